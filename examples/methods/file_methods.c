/* An example method library: GET, SET, COMMIT and DISCARD of a profile with
 * "lib_path" (see profiles/methods.profile.in). It keeps KEY=VALUE lines in
 * qel's storage file, in the format of profiles/storage-file.sh, so the
 * profile's UNSET and SHOW commands work on the same file.
 *
 * How a device vendor writes such a library
 *  - Export one C function per operation, under the name the profile's
 *    entry gives ("get=fileGet"), with the signature qel.h gives it:
 *        qelGetMethod     const char *get(const char *key);
 *        qelSetMethod     void set(const char *key, const char *value);
 *        qelCommitMethod  void commit(void);
 *        qelDiscardMethod void discard(void);
 *    Declaring the functions through these types (below) makes a
 *    definition with another signature fail to compile.
 *    Build it as a shared object (here a CMake MODULE) and name it in
 *    "lib_path", by absolute path or as a bare name the loader searches.
 *    A library named by a path must be trusted like the profile: a regular
 *    file owned by root or by the user running qel, writable by neither
 *    group nor others.
 *  - Key and value arrive exactly as the caller gave them: no placeholder,
 *    no quoting, no escaping. The text a get method returns is copied by
 *    qel before it closes the library, so it only has to stay valid until
 *    the method has returned; return null for "no value".
 *  - qel opens the library for every call and closes it afterwards: keep
 *    nothing in memory between calls, and release on unload what a call
 *    left behind (see releaseValue below). The methods of one call (the
 *    gets of qelGetMany, the sets and the commit of a change set) share one
 *    load. With a lock file, the library is loaded before the lock is taken
 *    and unloaded after it is released: constructors and destructors run
 *    outside it, the methods inside.
 *  - set, commit and discard return nothing. A method that fails calls
 *    qelMethodFailed(reason) before it returns: the operation then fails
 *    with QEL_EMETHOD and that reason (qelLastError()), a get's text is not
 *    handed out, and qelApply undoes the set; qel writes the reason to its
 *    log once. Every failure below does so.
 *  - The methods run inside qel's operation, with its configuration loaded
 *    and its lock held: globalConfig.storageFile and the log settings may be
 *    read, but the methods must not call qelGet() or the other operations,
 *    which would wait for that lock.
 *
 * What this one does: a key holding "=" or a line end ("\n", "\r"), or a
 * value holding a line end, is not stored; set then reports the failure and
 * leaves the file unchanged. set writes a new file beside the storage file
 * (".NAME.XXXXXX", a new file of mode 0600 made with O_EXCL, so nothing
 * planted under a name is followed), flushes it to the disk and renames it
 * over the old one, then flushes the directory: readers, and the file after
 * a power cut, see the old or the new version, never a mixture or a
 * truncated file. commit copies the storage file to the same path with
 * ".saved" added, in the same way; discard copies that committed copy back
 * over the storage file, and fails (changing nothing) when there is none.
 *
 * set, commit and discard hold an exclusive flock(2) on the storage file's
 * directory from reading a file to the rename, the lock
 * profiles/storage-file.sh takes too, so writers in several processes (this
 * library, the script's unset) never lose each other's changes. A writer
 * makes its new files only under that lock, so any ".NAME.XXXXXX" of the
 * storage file or its copy found while holding it was left by a writer that
 * was killed: each writer removes those first (sweepStale). The directory
 * must not be writable by others: whoever can write it can replace the
 * storage file. */
#include <dirent.h>
#include <errno.h>
#include <stdarg.h>
#include <fcntl.h>
#include <qel.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

/* The methods, declared with the types qel calls them through. */
EXPORT __typeof__(*(qelGetMethod)0) fileGet;
EXPORT __typeof__(*(qelSetMethod)0) fileSet;
EXPORT __typeof__(*(qelCommitMethod)0) fileCommit;
EXPORT __typeof__(*(qelDiscardMethod)0) fileDiscard;

/* The last value fileGet returned: it must outlive the method, and is
 * released by the next call or when qel closes the library. */
static char *lastValue;

__attribute__((destructor)) static void releaseValue(void) {
  free(lastValue);
  lastValue = NULL;
}

/* Reports a failure to qel, which then fails the operation with
 * QEL_EMETHOD and this text as qelLastError(), and logs it. */
__attribute__((format(printf, 1, 2))) static void fail(const char *format, ...) {
  char reason[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(reason, sizeof reason, format, ap);
  va_end(ap);
  qelMethodFailed(reason);
}

static const char *storePath(void) {
  const char *path = globalConfig.storageFile;
  return path != NULL && *path != '\0' ? path : NULL;
}

/* Whether line (without its "\n") is the line of key. */
static int isLineOf(const char *line, size_t length, const char *key, size_t keyLength) {
  return length > keyLength && line[keyLength] == '=' && memcmp(line, key, keyLength) == 0 &&
         memchr(line, '=', keyLength) == NULL;
}

EXPORT const char *fileGet(const char *key) {
  const char *path = storePath();
  char *line = NULL;
  size_t size = 0;
  ssize_t n;
  size_t keyLength = strlen(key);
  FILE *in;
  releaseValue();
  if (path == NULL) return NULL;
  in = fopen(path, "re");
  if (in == NULL) {
    if (errno != ENOENT) fail("fileGet: cannot read %s: %s", path, strerror(errno));
    return NULL;
  }
  while ((n = getline(&line, &size, in)) > 0) {
    size_t length = (size_t)n;
    if (line[length - 1] == '\n') line[--length] = '\0';
    if (isLineOf(line, length, key, keyLength)) {
      memmove(line, line + keyLength + 1, length - keyLength);
      lastValue = line;
      line = NULL;
      break;
    }
  }
  free(line);
  if (ferror(in)) {
    fail("fileGet: cannot read %s: %s", path, strerror(errno));
    releaseValue();
  }
  fclose(in);
  return lastValue;
}

/* Writes all of data to fd. */
static int writeAll(int fd, const char *data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    data += n;
    length -= (size_t)n;
  }
  return 0;
}

/* Opens the directory that holds path, for its lock and its fsync. */
static int openDirectoryOf(const char *path) {
  const char *slash = strrchr(path, '/');
  char *dir;
  int fd;
  if (slash == NULL) return open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  dir = strndup(path, slash == path ? 1 : (size_t)(slash - path));
  if (dir == NULL) return -1;
  fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  free(dir);
  return fd;
}

static int lockExclusive(int fd) {
  int r;
  do r = flock(fd, LOCK_EX);
  while (r != 0 && errno == EINTR);
  return r;
}

/* Whether name is ".BASE.XXXXXX" or ".BASE.saved.XXXXXX": a new file made
 * for the storage file BASE or for its copy. */
static int isNewFileName(const char *name, const char *base) {
  size_t n = strlen(base);
  int i;
  if (name[0] != '.' || strncmp(name + 1, base, n) != 0) return 0;
  name += 1 + n;
  if (strncmp(name, ".saved.", 7) == 0) name += 6;
  if (name[0] != '.') return 0;
  for (i = 1; i <= 6; i++) {
    char c = name[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return 0;
  }
  return name[7] == '\0';
}

/* Removes the new files that killed writers left beside the storage file
 * base, in the directory open on dirFd (locked): only regular files of
 * this user, never through a link. */
static void sweepStale(int dirFd, const char *base) {
  int fd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  DIR *dir = fd < 0 ? NULL : fdopendir(fd);
  struct dirent *e;
  struct stat st;
  uid_t me = geteuid();
  if (dir == NULL) {
    if (fd >= 0) close(fd);
    return;
  }
  rewinddir(dir);
  while ((e = readdir(dir)) != NULL)
    if (isNewFileName(e->d_name, base) && fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && st.st_uid == me)
      unlinkat(dirFd, e->d_name, 0);
  closedir(dir);
}

/* Opens and locks the directory of the storage file path, then sweeps it.
 * The descriptor (closing it releases the lock), or -1 once the failure is
 * reported. */
static int lockStore(const char *method, const char *path) {
  const char *slash = strrchr(path, '/');
  int dirFd = openDirectoryOf(path);
  if (dirFd < 0) {
    fail("%s: cannot open the directory of %s: %s", method, path, strerror(errno));
    return -1;
  }
  if (lockExclusive(dirFd) != 0) {
    fail("%s: cannot lock the directory of %s: %s", method, path, strerror(errno));
    close(dirFd);
    return -1;
  }
  sweepStale(dirFd, slash != NULL ? slash + 1 : path);
  return dirFd;
}

/* Creates a new file ".<name of target>.XXXXXX" beside target, mode 0600,
 * never through anything already there; the name goes to *tmpPath. */
static int createBeside(const char *target, char **tmpPath) {
  const char *slash = strrchr(target, '/');
  int dirLength = slash != NULL ? (int)(slash - target) + 1 : 0;
  size_t size = strlen(target) + sizeof "..XXXXXX";
  int fd;
  *tmpPath = malloc(size);
  if (*tmpPath == NULL) return -1;
  snprintf(*tmpPath, size, "%.*s.%s.XXXXXX", dirLength, target, target + dirLength);
  fd = mkostemp(*tmpPath, O_CLOEXEC);
  if (fd < 0) {
    free(*tmpPath);
    *tmpPath = NULL;
  }
  return fd;
}

/* Flushes and closes fd, renames tmpPath over target and flushes the
 * directory (dirFd), which holds the rename; removes tmpPath when anything
 * before the rename fails. Returns 0 on success. */
static int finish(int fd, int ok, char *tmpPath, const char *target, int dirFd) {
  if (ok && fsync(fd) != 0) ok = 0;
  if (close(fd) != 0) ok = 0;
  if (ok && rename(tmpPath, target) != 0) ok = 0;
  if (!ok) unlink(tmpPath);
  free(tmpPath);
  if (ok && fsync(dirFd) != 0) ok = 0;
  return ok ? 0 : -1;
}

/* Copies the lines of the store but those of key to fd, with the line of
 * key (when value is not null) in place of the first of them or at the
 * end. */
static int rewrite(int fd, FILE *in, const char *key, const char *value) {
  char *line = NULL;
  size_t size = 0;
  ssize_t n;
  size_t keyLength = strlen(key);
  int written = 0, ok = 1;
  while (ok && in != NULL && (n = getline(&line, &size, in)) > 0) {
    size_t length = (size_t)n - (line[n - 1] == '\n');
    if (isLineOf(line, length, key, keyLength)) {
      if (written) continue;
      written = 1;
      ok = writeAll(fd, key, keyLength) == 0 && writeAll(fd, "=", 1) == 0 &&
           writeAll(fd, value, strlen(value)) == 0 && writeAll(fd, "\n", 1) == 0;
      continue;
    }
    ok = writeAll(fd, line, length) == 0 && writeAll(fd, "\n", 1) == 0;
  }
  free(line);
  if (ok && in != NULL && ferror(in)) ok = 0;
  if (ok && !written)
    ok = writeAll(fd, key, keyLength) == 0 && writeAll(fd, "=", 1) == 0 &&
         writeAll(fd, value, strlen(value)) == 0 && writeAll(fd, "\n", 1) == 0;
  return ok;
}

EXPORT void fileSet(const char *key, const char *value) {
  const char *path = storePath();
  char *tmpPath;
  FILE *in;
  int fd, ok, dirFd;
  if (path == NULL) {
    fail("fileSet: no storage file configured");
    return;
  }
  if (strpbrk(key, "=\n\r") != NULL) {
    fail("fileSet: a key holding '=' or a line end cannot be stored");
    return;
  }
  if (strpbrk(value, "\n\r") != NULL) {
    fail("fileSet: a value holding a line end cannot be stored");
    return;
  }
  dirFd = lockStore("fileSet", path);
  if (dirFd < 0) return;
  in = fopen(path, "re");
  if (in == NULL && errno != ENOENT) {
    fail("fileSet: cannot read %s: %s", path, strerror(errno));
    close(dirFd);
    return;
  }
  fd = createBeside(path, &tmpPath);
  if (fd < 0) {
    fail("fileSet: cannot create a new file beside %s: %s", path, strerror(errno));
  } else {
    ok = rewrite(fd, in, key, value);
    if (finish(fd, ok, tmpPath, path, dirFd) != 0)
      fail("fileSet: cannot replace %s: %s", path, strerror(errno));
  }
  if (in != NULL) fclose(in);
  close(dirFd);
}

/* Replaces target with a copy of source (an empty file when source is
 * missing, unless mustExist) through a new file beside it; target's
 * directory is open and locked on dirFd. */
static void copyOver(const char *method, const char *source, const char *target, int dirFd, int mustExist) {
  /* A method runs on its caller's stack, which may be small: the copy goes
   * through a small buffer (stdio reads ahead in blocks anyway). */
  char *tmpPath, buffer[1024];
  size_t n;
  int fd, ok = 1;
  FILE *in = fopen(source, "re");
  if (in == NULL && errno == ENOENT && mustExist) {
    fail("%s: there is no committed copy %s", method, source);
    return;
  }
  if (in == NULL && errno != ENOENT) {
    fail("%s: cannot read %s: %s", method, source, strerror(errno));
    return;
  }
  fd = createBeside(target, &tmpPath);
  if (fd < 0) {
    fail("%s: cannot create a new file beside %s: %s", method, target, strerror(errno));
  } else {
    while (ok && in != NULL && (n = fread(buffer, 1, sizeof buffer, in)) > 0)
      ok = writeAll(fd, buffer, n) == 0;
    if (in != NULL && ferror(in)) ok = 0;
    if (finish(fd, ok, tmpPath, target, dirFd) != 0)
      fail("%s: cannot replace %s: %s", method, target, strerror(errno));
  }
  if (in != NULL) fclose(in);
}

/* Copies the storage file to its committed copy, or (back) that copy
 * back over the storage file, under the directory's lock. */
static void copyStore(const char *method, int back) {
  const char *path = storePath();
  char *copy;
  int dirFd;
  if (path == NULL) {
    fail("%s: no storage file configured", method);
    return;
  }
  copy = malloc(strlen(path) + sizeof ".saved");
  if (copy == NULL) {
    fail("%s: out of memory", method);
    return;
  }
  strcpy(copy, path);
  strcat(copy, ".saved");
  dirFd = lockStore(method, path);
  if (dirFd >= 0) {
    if (back)
      copyOver(method, copy, path, dirFd, 1);
    else
      copyOver(method, path, copy, dirFd, 0);
    close(dirFd);
  }
  free(copy);
}

EXPORT void fileCommit(void) { copyStore("fileCommit", 0); }

/* Puts the last committed state back: the copy fileCommit made. */
EXPORT void fileDiscard(void) { copyStore("fileDiscard", 1); }
