// gzip compression of one plain generation, the whole-file read behind it,
// and the removal of temporaries that ended processes left behind.
//
// A generation is compressed into a temporary "P.k.gz.XXXXXX" that its
// compression holds under an exclusive flock; a process that ends midway
// leaves the temporary unlocked, and the next compression of the log (in any
// process) removes it. The plain generation stays until its compressed copy
// has taken its name, so it is compressed again later instead.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "log/log.h"
#include "trust/trust.h"
#include "util/path.h"
#include "util/raii.h"
#include "util/io.h"

namespace qel {

void (*compressionHook)(const char *temporary) = nullptr;

namespace {

// Room for a name the kernel takes, terminator included.
constexpr size_t kNameSize = PATH_MAX;

// How long a compression waits for the live log's lock before it leaves its
// generation plain for a later rotation. Holders keep it for a few renames.
constexpr int kCommitWaitMs = 2000;

constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

bool sameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opens name for reading only when lstat finds a file that passes accept,
// so that a fifo planted under the name is never opened; st is the status of
// the opened file. -1 otherwise.
int openChecked(const char *name, bool (*accept)(const struct stat &), struct stat &st) {
  struct stat byName;
  if (lstat(name, &byName) != 0 || !accept(byName)) return -1;
  UniqueFd file(openRetrying(AT_FDCWD, name, kReadFlags));
  if (!file || fstat(file.get(), &st) != 0 || !sameFile(st, byName) || !accept(st)) return -1;
  return file.release();
}

bool isRegular(const struct stat &st) { return S_ISREG(st.st_mode); }

// The size bytes of the file open on fd, from where it stands, in a new
// block; null on any failure, also when the file holds more than size.
char *readWhole(int fd, size_t size) {
  MallocString buf(static_cast<char *>(malloc(size)));
  if (!buf) return nullptr;
  if (readFully(fd, buf.get(), size) != static_cast<ssize_t>(size)) return nullptr;
  // A file that grew since fstat (a writer that opened it before the
  // rotation) is left for a later rotation rather than compressed in part.
  char extra;
  if (readRetrying(fd, &extra, 1) != 0) return nullptr;
  return buf.release();
}

bool sizeFits(const struct stat &st) { return st.st_size > 0 && st.st_size <= INT32_MAX; }

// Whether name is "<base>.<k>.gz.XXXXXX": a compression temporary of the log
// whose file name is base.
bool isTemporaryOf(const char *name, const char *base, size_t baseLen) {
  if (strncmp(name, base, baseLen) != 0 || name[baseLen] != '.') return false;
  const char *p = name + baseLen + 1;
  const char *digits = p;
  while (*p >= '0' && *p <= '9') ++p;
  if (p == digits || strncmp(p, ".gz.", 4) != 0) return false;
  p += 4;
  size_t n = 0;
  for (; p[n] != '\0'; ++n) {
    char c = p[n];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return n == 6;
}

}  // namespace

void compressFile(const char *name, const char *livePath) {
  struct stat st;
  UniqueFd in(openChecked(name, isOwnLogFile, st));
  if (!in || !sizeFits(st)) return;
  size_t size = static_cast<size_t>(st.st_size);
  MallocString content(readWhole(in.get(), size));
  if (!content) return;

  char target[kNameSize];
  int len = snprintf(target, sizeof target, "%s.gz", name);
  if (len < 0 || static_cast<size_t>(len) >= sizeof target) return;
  // The compressed copy is built under a private name (created 0600, never
  // through a link), locked so that no sweep takes it while it is written,
  // and takes the generation's name only once it is whole.
  char temp[kNameSize];
  len = snprintf(temp, sizeof temp, "%s.XXXXXX", target);
  if (len < 0 || static_cast<size_t>(len) >= sizeof temp) return;
  UniqueFd held(mkostemp(temp, O_CLOEXEC));
  if (!held) return;
  // Declared after held, so the temporary goes before its lock does.
  auto removeTemp = onScopeExit([&temp] { unlink(temp); });
  if (flock(held.get(), LOCK_EX | LOCK_NB) != 0) return;
  if (compressionHook != nullptr) compressionHook(temp);

  // zlib closes the descriptor it is given; the lock stays with held.
  int gzFd = fcntl(held.get(), F_DUPFD_CLOEXEC, 0);
  if (gzFd < 0) return;
  gzFile gz = gzdopen(gzFd, "wb");
  if (gz == nullptr) {
    close(gzFd);
    return;
  }
  int written = gzwrite(gz, content.get(), static_cast<unsigned>(size));
  int closed = gzclose(gz);
  if (written != static_cast<int>(size) || closed != Z_OK) return;

  // Under the live log's lock no rotation moves a generation, so the name
  // still holds the file read, or the copy is dropped: a rotation moved the
  // file, or another compression took it, or a writer added to it.
  UniqueFd lock;
  if (livePath != nullptr) {
    lock.reset(lockLiveLog(livePath, kCommitWaitMs));
    if (!lock) return;
  }
  struct stat now, after;
  if (lstat(name, &now) != 0 || !sameFile(now, st)) return;
  if (fstat(in.get(), &after) != 0 || after.st_size != st.st_size) return;
  if (rename(temp, target) != 0) return;
  removeTemp.dismiss();
  unlink(name);
}

void sweepStaleTemporaries(const char *logPath) {
  char dir[kNameSize];
  const char *base = splitPath(logPath, dir, sizeof dir);
  if (base == nullptr) return;
  size_t baseLen = strlen(base);
  if (baseLen == 0) return;

  int dirFd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return;
  DIR *d = fdopendir(dirFd);
  if (d == nullptr) {
    close(dirFd);
    return;
  }
  uid_t me = geteuid();
  while (struct dirent *e = readdir(d)) {
    if (!isTemporaryOf(e->d_name, base, baseLen)) continue;
    struct stat byName, st;
    if (fstatat(dirFd, e->d_name, &byName, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(byName.st_mode) ||
        byName.st_uid != me || byName.st_nlink != 1)
      continue;
    UniqueFd temp(openRetrying(dirFd, e->d_name, kReadFlags));
    if (!temp || fstat(temp.get(), &st) != 0 || !sameFile(st, byName)) continue;
    // A compression that runs holds its temporary locked; one whose process
    // ended holds nothing.
    if (flock(temp.get(), LOCK_EX | LOCK_NB) == 0) unlinkat(dirFd, e->d_name, 0);
  }
  closedir(d);
}

int32_t readFile(const char *name, char **out) {
  *out = nullptr;
  struct stat st;
  UniqueFd file(openChecked(name, isRegular, st));
  if (!file || !sizeFits(st)) return 0;
  MallocString buf(readWhole(file.get(), static_cast<size_t>(st.st_size)));
  if (!buf) return 0;
  if (close(file.release()) != 0) return 0;
  *out = buf.release();
  return static_cast<int32_t>(st.st_size);
}

}  // namespace qel
