// Rotation of the log generations in the caller's thread and the start of
// their compression on a detached thread.
//
// Processes that share a log rotate it under an exclusive flock of the live
// log, and only while the log path still names the file they locked: a
// process that finds the log rotated by another once it holds the lock
// leaves it alone, and one whose lock is busy appends to the live log as a
// process does while its own compression runs. The lock sits on the live log
// rather than on a file beside it, which another user could plant or hold.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "log/log.h"
#include "trust/trust.h"
#include "util/clock.h"
#include "util/raii.h"

namespace qel {

std::atomic<bool> rotationToken{false};

bool acquireRotationToken() { return !rotationToken.exchange(true, std::memory_order_acquire); }

void releaseRotationToken() { rotationToken.store(false, std::memory_order_release); }

bool rotationDue(uint64_t currentSize, const RotationCheck &check) {
  return currentSize > 0 && currentSize + check.messageLength > check.logSize;
}

namespace {

// Room for a name the kernel takes, terminator included.
constexpr size_t kNameSize = PATH_MAX;

// The process whose compression thread runs, or 0. A child forked meanwhile
// inherits the token and this, but not the thread.
std::atomic<pid_t> compressingPid{0};

// The thread reads a whole generation and compresses it with buffers on the
// heap; its own frames are a few name buffers, a directory stream and zlib's.
constexpr size_t kCompressionStackSize = 256 * 1024;

// The start data of the compression thread: its own copy of the log path and
// the generation count, in one block that the thread frees.
struct CompressionJob {
  int32_t count;
  char *path() { return reinterpret_cast<char *>(this + 1); }
};

// A name cut to fit would belong to another file, so a step whose name does
// not fit is skipped instead.
bool formName(char *buf, size_t size, const char *format, const char *path, int32_t k) {
  int len = snprintf(buf, size, format, path, k);
  return len >= 0 && static_cast<size_t>(len) < size;
}

template <size_t N>
bool formName(char (&buf)[N], const char *format, const char *path, int32_t k) {
  return formName(buf, N, format, path, k);
}

bool exists(const char *name) { return access(name, F_OK) == 0; }

int32_t clampCount(int32_t count) { return count > kMaxLogCount ? kMaxLogCount : count; }

bool sameFile(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether path names the file open on fd.
bool namesFile(const char *path, int fd) {
  struct stat byName, byFd;
  return lstat(path, &byName) == 0 && fstat(fd, &byFd) == 0 && sameFile(byName, byFd);
}

int flockRetry(int fd, int operation) {
  int rc;
  do {
    rc = flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// The live log, opened for its lock only (create: made when missing), or -1
// when something qel would not write is there. Looked at before it is
// opened, so that no fifo is.
int openLiveForLock(const char *path, bool create) {
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
  struct stat st;
  int fd;
  if (lstat(path, &st) != 0) {
    if (errno != ENOENT || !create) return -1;
    fd = open(path, kFlags | O_CREAT | O_EXCL, 0600);
  } else {
    if (!isOwnLogFile(st)) return -1;
    fd = open(path, kFlags);
  }
  UniqueFd live(fd);
  struct stat opened;
  if (!live || fstat(live.get(), &opened) != 0 || !isOwnLogFile(opened)) return -1;
  return live.release();
}

// The live log leaves its name in the same step as a fresh empty log takes
// it, so another user never finds the name free. Where the file system
// cannot exchange two names, the fresh log follows the rename at once.
void moveLiveToFirst(const char *path, const char *first) {
  constexpr int kFreshFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
  if (!exists(path)) return;
  int fd = open(first, kFreshFlags, 0600);
  // A plain generation 1 still there (one generation only, or a failed
  // rename) is replaced, as the rename would replace it.
  if (fd < 0 && errno == EEXIST && unlink(first) == 0) fd = open(first, kFreshFlags, 0600);
  if (fd >= 0) {
    close(fd);
    if (renameat2(AT_FDCWD, first, AT_FDCWD, path, RENAME_EXCHANGE) == 0) return;
    unlink(first);
  }
  if (rename(path, first) == 0) {
    fd = open(path, kFreshFlags, 0600);
    if (fd >= 0) close(fd);
  }
}

void *compressLogs(void *arg) {
  CompressionJob *job = static_cast<CompressionJob *>(arg);
  sweepStaleTemporaries(job->path());
  char name[kNameSize];
  for (int64_t k = 1; k <= job->count; ++k) {
    if (formName(name, "%s.%d", job->path(), static_cast<int32_t>(k)) && exists(name))
      compressFile(name, job->path());
  }
  free(job);
  compressingPid.store(0, std::memory_order_release);
  releaseRotationToken();
  // Returning rather than pthread_exit(): the latter unwinds through
  // libgcc_s, which a device without the C++ runtime may not have.
  return nullptr;
}

}  // namespace

bool holdLiveLogShared(const char *logPath, int fd, int waitMs) {
  for (int waited = 0; flockRetry(fd, LOCK_SH | LOCK_NB) != 0; ++waited) {
    if (errno != EWOULDBLOCK || waited >= waitMs) return true;
    struct timespec pause = {0, 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  if (namesFile(logPath, fd)) return true;
  flock(fd, LOCK_UN);
  return false;
}

int lockLiveLog(const char *logPath, int waitMs) {
  for (int waited = 0, moved = 0;;) {
    UniqueFd live(openLiveForLock(logPath, true));
    if (!live) return -1;
    if (flockRetry(live.get(), LOCK_EX | LOCK_NB) != 0) {
      // A file system without flock: the renames go ahead as they always did.
      if (errno != EWOULDBLOCK) return live.release();
      if (waited >= waitMs) return -1;
      struct timespec pause = {0, 1000 * 1000};
      nanosleep(&pause, nullptr);
      ++waited;
      continue;
    }
    if (namesFile(logPath, live.get())) return live.release();
    // Rotated between the open and the lock: the lock is on a generation.
    if (++moved == 100) return -1;
  }
}

bool shiftGenerations(const char *logPath, int32_t logCount) {
  logCount = clampCount(logCount);
  // Two names of a generation, on the heap: the caller's thread may have a
  // small stack. A name past kNameSize is skipped like one that does not fit.
  size_t len = strnlen(logPath, kNameSize);
  size_t size = len + 16 < kNameSize ? len + 16 : kNameSize;
  MallocString names(static_cast<char *>(malloc(2 * size)));
  if (!names) return false;
  char *from = names.get();
  char *to = names.get() + size;
  for (int32_t k = logCount; k >= 2; --k) {
    if (formName(from, size, "%s.%d", logPath, k - 1) && formName(to, size, "%s.%d", logPath, k) && exists(from))
      rename(from, to);
    if (formName(from, size, "%s.%d.gz", logPath, k - 1) && formName(to, size, "%s.%d.gz", logPath, k) &&
        exists(from))
      rename(from, to);
  }
  if (logCount >= 1 && formName(to, size, "%s.%d", logPath, 1)) moveLiveToFirst(logPath, to);
  return true;
}

int32_t rotateLogs(const char *logPath, int32_t logCount, const RotationCheck *check, int liveFd) {
  logCount = clampCount(logCount);
  if (logCount <= 0) return 0;
  if (!acquireRotationToken()) return -1;
  auto token = onScopeExit(releaseRotationToken);

  UniqueFd own;
  int live = liveFd;
  if (live < 0) {
    own.reset(openLiveForLock(logPath, false));
    live = own.get();
    // What qel would not write (a device, a fifo, another user's file) it
    // does not move either.
    struct stat st;
    if (live < 0 && lstat(logPath, &st) == 0) return 0;
  }
  bool locked = false;
  if (live >= 0) {
    if (flockRetry(live, LOCK_EX | LOCK_NB) == 0) {
      locked = true;
    } else if (errno == EWOULDBLOCK) {
      return -1;
    }
  } else if (check != nullptr) {
    return 0;
  }
  auto unlock = onScopeExit([&] {
    if (locked) flock(live, LOCK_UN);
  });
  if (live >= 0) {
    // The size rule again, now that no other process can rotate: one that
    // did since this one looked has left a fresh live log at the path.
    struct stat st;
    if (!namesFile(logPath, live) || fstat(live, &st) != 0) return -1;
    if (check != nullptr && !rotationDue(static_cast<uint64_t>(st.st_size), *check)) return 0;
  }
  // Without memory for the names nothing moves; the line goes to the live log.
  if (!shiftGenerations(logPath, logCount)) return -1;
  if (locked) flock(live, LOCK_UN);
  unlock.dismiss();

  size_t len = strlen(logPath);
  CompressionJob *job = static_cast<CompressionJob *>(malloc(sizeof(CompressionJob) + len + 1));
  if (job == nullptr) return 0;
  job->count = logCount;
  memcpy(job->path(), logPath, len + 1);

  pthread_attr_t attr;
  bool haveAttr = pthread_attr_init(&attr) == 0;
  if (haveAttr) pthread_attr_setstacksize(&attr, kCompressionStackSize);
  pthread_t thread;
  compressingPid.store(getpid(), std::memory_order_relaxed);
  int rc = pthread_create(&thread, haveAttr ? &attr : nullptr, compressLogs, job);
  if (haveAttr) pthread_attr_destroy(&attr);
  if (rc != 0) {
    compressingPid.store(0, std::memory_order_relaxed);
    free(job);
    return -1;
  }
  token.dismiss();
  if (pthread_detach(thread) != 0) return -1;
  return 0;
}

bool compressionRunning() { return compressingPid.load(std::memory_order_acquire) == getpid(); }

}  // namespace qel

extern "C" int qelWaitForLogCompression(long millis) {
  const int64_t deadline = qel::monotonicMillis() + (millis > 0 ? millis : 0);
  while (qel::compressionRunning()) {
    int64_t left = deadline - qel::monotonicMillis();
    if (left <= 0) return QEL_ETIMEOUT;
    // Its end is seen within a millisecond.
    struct timespec pause = {0, 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return QEL_OK;
}
