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
// Which files may be the log is the trust rule's (trust/trust.h); this is
// how the log is opened under it.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log/log.h"
#include "trust/trust.h"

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

uint64_t entryHash(uint64_t path, const struct stat &st) {
  uint64_t h = path;
  for (uint64_t part : {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)})
    h = (h ^ part) * 1099511628211u;
  return h == 0 ? 1 : h;
}

// pathKey: pathHash(path), which the caller has at hand.
LogOpen checkOpened(const char *path, uint64_t pathKey, int fd, OpenedLog &out, char (&reason)[96]) {
  out.fd.reset(fd);
  if (fstat(fd, &out.st) != 0) {
    out.fd.reset();
    return LogOpen::Dropped;
  }
  if (refusedLog(out.st, reason)) {
    out.fd.reset();
    return LogOpen::Refused;
  }
  if (logNeedsTrustedDirectory(out.st)) {
    uint64_t entry = entryHash(pathKey, out.st);
    if (trustedEntry.load(std::memory_order_relaxed) != entry) {
      if (!logInTrustedDirectory(path, out.st)) {
        logRefusedOutsideTrust(out.st, reason);
        out.fd.reset();
        return LogOpen::Refused;
      }
      trustedEntry.store(entry, std::memory_order_relaxed);
    }
  }
  return LogOpen::Opened;
}

// lstat first, so that nothing that must not be written is opened.
LogOpen openCarefully(const char *path, uint64_t pathKey, OpenedLog &out, char (&reason)[96]) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    struct stat st;
    if (lstat(path, &st) != 0) {
      if (errno != ENOENT) return LogOpen::Dropped;
      // O_EXCL opens nothing that was planted since: it creates or fails.
      int fd = openRetrying(AT_FDCWD, path, kWriteFlags | O_CREAT | O_EXCL, 0600);
      if (fd >= 0) return checkOpened(path, pathKey, fd, out, reason);
      if (errno == EEXIST) continue;
      return LogOpen::Unopenable;
    }
    if (refusedLog(st, reason)) return LogOpen::Refused;
    int fd = openRetrying(AT_FDCWD, path, kWriteFlags);
    if (fd >= 0) return checkOpened(path, pathKey, fd, out, reason);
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

LogOpen openLog(const char *path, OpenedLog &out, char (&reason)[96]) {
  uint64_t h = pathHash(path);
  if (trustedPath.load(std::memory_order_relaxed) == h) {
    int fd = openRetrying(AT_FDCWD, path, kWriteFlags | O_CREAT, 0600);
    if (fd >= 0) {
      LogOpen r = checkOpened(path, h, fd, out, reason);
      if (r != LogOpen::Opened) trustedPath.store(0, std::memory_order_relaxed);
      if (r != LogOpen::Dropped) return r;
    }
    trustedPath.store(0, std::memory_order_relaxed);
  }
  LogOpen r = openCarefully(path, h, out, reason);
  if (r == LogOpen::Opened) trustedPath.store(h, std::memory_order_relaxed);
  return r;
}

}  // namespace qel
