// Which file at the log path may receive its lines: one that no one else
// controls.
//
// A log with more than one link, or one that others may read, is written
// only when it is an entry of a trusted directory (owned by the effective
// user or root, writable by neither group nor others): there only root or
// that user can have put it. In a directory others can write, such as /tmp,
// it may be a name someone else made for a file of root's (a hard link whose
// original was renamed away since), which must not receive values. The 0600
// log qel creates, with its one link, needs no look at its directory.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "trust/trust.h"
#include "util/path.h"
#include "util/raii.h"

namespace qel {

namespace {

bool ownedByUs(const struct stat &st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

}  // namespace

bool isOwnLogFile(const struct stat &st) {
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_nlink == 1 && ownedByUs(st);
}

bool refusedLog(const struct stat &st, char (&reason)[96]) {
  const char *kind = nullptr;
  switch (st.st_mode & S_IFMT) {
    case S_IFREG:
    case S_IFCHR:
      break;
    case S_IFLNK:
      kind = "a symbolic link";
      break;
    case S_IFIFO:
      kind = "a fifo";
      break;
    case S_IFDIR:
      kind = "a directory";
      break;
    case S_IFSOCK:
      kind = "a socket";
      break;
    case S_IFBLK:
      kind = "a block device";
      break;
    default:
      kind = "not a regular file";
      break;
  }
  if (kind != nullptr) {
    snprintf(reason, sizeof reason, "%s", kind);
  } else if (!ownedByUs(st)) {
    snprintf(reason, sizeof reason, "owned by uid %u", static_cast<unsigned>(st.st_uid));
  } else if (S_ISREG(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    snprintf(reason, sizeof reason, "writable by group or others (mode %04o)",
             static_cast<unsigned>(st.st_mode & 07777));
  } else {
    return false;
  }
  return true;
}

// Whether st, the file open at path, needs its directory to be trusted.
bool logNeedsTrustedDirectory(const struct stat &st) {
  return st.st_nlink != 1 || (S_ISREG(st.st_mode) && (st.st_mode & S_IROTH) != 0);
}

// Whether the file st is an entry of a trusted directory under the last
// name of path. The directory is opened and the name looked up in it, so
// the directory judged is the one that holds the file.
bool logInTrustedDirectory(const char *path, const struct stat &st) {
  // On the heap: the log is written from threads of any stack. Without
  // memory the directory is not judged, and so not trusted.
  size_t size = strlen(path) + 2;
  MallocString dir(static_cast<char *>(malloc(size)));
  if (!dir) return false;
  const char *name = splitPath(path, dir.get(), size);
  if (name == nullptr || *name == '\0') return false;
  UniqueFd d(openRetrying(AT_FDCWD, dir.get(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat ds, es;
  return d && fstat(d.get(), &ds) == 0 && ownedByUs(ds) && (ds.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
         fstatat(d.get(), name, &es, AT_SYMLINK_NOFOLLOW) == 0 && es.st_dev == st.st_dev &&
         es.st_ino == st.st_ino;
}

// The words for a file that needs a trusted directory and is not in one.
void logRefusedOutsideTrust(const struct stat &st, char (&reason)[96]) {
  if (st.st_nlink != 1)
    snprintf(reason, sizeof reason, "has %lu links in a directory others can write",
             static_cast<unsigned long>(st.st_nlink));
  else
    snprintf(reason, sizeof reason, "readable by others (mode %04o) in a directory others can write",
             static_cast<unsigned>(st.st_mode & 07777));
}

}  // namespace qel
