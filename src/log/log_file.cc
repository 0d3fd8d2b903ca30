// Opening the log: only a file that no one else controls is written.
//
// A line costs one open, one fstat (the check on the descriptor that is then
// written, and the size for the rotation rule), one write and one close. The
// open alone cannot refuse a fifo that has a reader, so a path is looked at
// with lstat before it is opened until an open has found a log there that
// may be written; from then on it is opened directly, and the lstat comes
// back after any refusal or failure. What an open finds is checked on its
// descriptor either way, so no line reaches a fifo or a file of another
// user; the lstat keeps qel from opening one at all. Once a log of the
// effective user or root stands in a sticky directory such as /tmp, no other
// user can remove or rename it, and a rotation hands the name straight from
// the old log to a fresh one, so the name is never free for a fifo.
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
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log/log.h"

namespace qel {

namespace {

// O_NONBLOCK: a fifo without a reader fails at once (ENXIO) instead of
// waiting for one. O_NOFOLLOW: a symbolic link at the path fails (ELOOP).
constexpr int kWriteFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

// Hash of the path at which the last open found a log that may be written;
// 0 for none.
std::atomic<uint64_t> trustedPath{0};

// The file (device, inode) of the path (by its hash) last found to be an
// entry of a trusted directory, so that a log with links that stays put is
// not judged again at every line; 0 for none.
std::atomic<uint64_t> trustedEntry{0};

bool ownedByUs(const struct stat &st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

uint64_t entryHash(uint64_t path, const struct stat &st) {
  uint64_t h = path;
  for (uint64_t part : {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)})
    h = (h ^ part) * 1099511628211u;
  return h == 0 ? 1 : h;
}

// Whether st, the file open at path, needs its directory to be trusted.
bool needsTrustedDirectory(const struct stat &st) {
  return st.st_nlink != 1 || (S_ISREG(st.st_mode) && (st.st_mode & S_IROTH) != 0);
}

// Whether the file st is an entry of a trusted directory under the last
// name of path. The directory is opened and the name looked up in it, so
// the directory judged is the one that holds the file.
bool inTrustedDirectory(const char *path, const struct stat &st) {
  const char *slash = strrchr(path, '/');
  const char *name = slash != nullptr ? slash + 1 : path;
  size_t dirLen = slash == nullptr ? 0 : slash == path ? 1 : static_cast<size_t>(slash - path);
  char dir[4097];
  if (dirLen >= sizeof dir || *name == '\0') return false;
  if (dirLen == 0) {
    memcpy(dir, ".", 2);
  } else {
    memcpy(dir, path, dirLen);
    dir[dirLen] = '\0';
  }
  UniqueFd d(openRetrying(AT_FDCWD, dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat ds, es;
  return d && fstat(d.get(), &ds) == 0 && ownedByUs(ds) && (ds.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
         fstatat(d.get(), name, &es, AT_SYMLINK_NOFOLLOW) == 0 && es.st_dev == st.st_dev &&
         es.st_ino == st.st_ino;
}

// The words for a file that needs a trusted directory and is not in one.
void refusedOutsideTrust(const struct stat &st, char (&reason)[96]) {
  if (st.st_nlink != 1)
    snprintf(reason, sizeof reason, "has %lu links in a directory others can write",
             static_cast<unsigned long>(st.st_nlink));
  else
    snprintf(reason, sizeof reason, "readable by others (mode %04o) in a directory others can write",
             static_cast<unsigned>(st.st_mode & 07777));
}

LogOpen checkOpened(const char *path, int fd, OpenedLog &out, char (&reason)[96]) {
  out.fd.reset(fd);
  if (fstat(fd, &out.st) != 0) {
    out.fd.reset();
    return LogOpen::Dropped;
  }
  if (refusedLog(out.st, reason)) {
    out.fd.reset();
    return LogOpen::Refused;
  }
  if (needsTrustedDirectory(out.st)) {
    uint64_t entry = entryHash(pathHash(path), out.st);
    if (trustedEntry.load(std::memory_order_relaxed) != entry) {
      if (!inTrustedDirectory(path, out.st)) {
        refusedOutsideTrust(out.st, reason);
        out.fd.reset();
        return LogOpen::Refused;
      }
      trustedEntry.store(entry, std::memory_order_relaxed);
    }
  }
  return LogOpen::Opened;
}

// lstat first, so that nothing that must not be written is opened.
LogOpen openCarefully(const char *path, OpenedLog &out, char (&reason)[96]) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat st;
    if (lstat(path, &st) != 0) {
      if (errno != ENOENT) return LogOpen::Dropped;
      // O_EXCL opens nothing that was planted since: it creates or fails.
      int fd = openRetrying(AT_FDCWD, path, kWriteFlags | O_CREAT | O_EXCL, 0600);
      if (fd >= 0) return checkOpened(path, fd, out, reason);
      if (errno == EEXIST) continue;
      return LogOpen::Unopenable;
    }
    if (refusedLog(st, reason)) return LogOpen::Refused;
    int fd = openRetrying(AT_FDCWD, path, kWriteFlags);
    if (fd >= 0) return checkOpened(path, fd, out, reason);
    // Replaced since the lstat: look again.
    if (errno == ENOENT || errno == ELOOP || errno == ENXIO || errno == EISDIR) continue;
    return LogOpen::Unopenable;
  }
  return LogOpen::Unopenable;
}

}  // namespace

uint64_t pathHash(const char *path) {
  uint64_t h = 14695981039346656037u;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(path); *p != '\0'; ++p)
    h = (h ^ *p) * 1099511628211u;
  return h == 0 ? 1 : h;
}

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

LogOpen openLog(const char *path, OpenedLog &out, char (&reason)[96]) {
  uint64_t h = pathHash(path);
  if (trustedPath.load(std::memory_order_relaxed) == h) {
    int fd = openRetrying(AT_FDCWD, path, kWriteFlags | O_CREAT, 0600);
    if (fd >= 0) {
      LogOpen r = checkOpened(path, fd, out, reason);
      if (r != LogOpen::Opened) trustedPath.store(0, std::memory_order_relaxed);
      if (r != LogOpen::Dropped) return r;
    }
    trustedPath.store(0, std::memory_order_relaxed);
  }
  LogOpen r = openCarefully(path, out, reason);
  if (r == LogOpen::Opened) trustedPath.store(h, std::memory_order_relaxed);
  return r;
}

}  // namespace qel
