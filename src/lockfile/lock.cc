#include "lockfile/lock.h"

#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <utility>

#include "trust/trust.h"
#include "trust/trusted_text.h"
#include "log/log.h"
#include "util/clock.h"
#include "qel.h"

namespace qel {

namespace {

std::atomic<long> lockWaitMillis{kLockWaitMillis};

// The lock file as last opened: while its path names the very same file,
// unchanged, its directories are not looked at again. Used only with apiLock
// held.
KnownFile knownLock;

// The descriptor of the lock held now, and its file, for the child of a
// fork: its copy of the descriptor would keep the lock after the call that
// took it has ended. -1 while no lock is held.
std::atomic<int> heldFd{-1};
std::atomic<dev_t> heldDev{0};
std::atomic<ino_t> heldIno{0};

// Held while the lock's descriptor and its record disagree; a fork waits for it.
pthread_mutex_t recordLock = PTHREAD_MUTEX_INITIALIZER;

}  // namespace

void setLockWaitForTesting(long millis) {
  lockWaitMillis.store(millis > 0 ? millis : kLockWaitMillis, std::memory_order_relaxed);
}

Failure LockFileHold::acquire(const char *path, bool reading) {
  Distrust why;
  Clocks now = clocksNow();
  TrustedFile seen;
  {
    MutexGuard record(recordLock);
    UniqueFd fd(openTrustedLock(path, &why, &seen, knownLock.knownAs(path, now), reading));
    if (fd) {
      // Recorded before the lock is taken: every child that has a copy of
      // the descriptor finds it recorded.
      heldDev.store(seen.st.st_dev, std::memory_order_relaxed);
      heldIno.store(seen.st.st_ino, std::memory_order_relaxed);
      heldFd.store(fd.get(), std::memory_order_release);
      fd_ = std::move(fd);
    }
  }
  if (!fd_) {
    knownLock.forget();
    return failAndLog(QEL_ELOCK, "can not use lock file: %s", why.text);
  }
  knownLock.remember(path, seen, now);
  auto unrecord = onScopeExit([this] { release(); });
  const long bound = lockWaitMillis.load(std::memory_order_relaxed);
  int error = takeLockInTurn(fd_.get(), path, bound);
  if (error == kLockWaitTimedOut)
    return failAndLog(QEL_ETIMEOUT, "lock file '%s' still held by another process after %ld ms", path, bound);
  if (error != 0) return failAndLog(QEL_ELOCK, "can not lock file '%s': %s", path, strerror(error));
  unrecord.dismiss();
  since_ = monotonicNanos();
  return Failure();
}

void LockFileHold::release() {
  if (!fd_) return;
  // Dropped before the close that wakes the waiters.
  flock(fd_.get(), LOCK_UN);
  if (since_ != 0) noteLockHeld(monotonicNanos() - since_);
  since_ = 0;
  MutexGuard record(recordLock);
  fd_.reset();
  heldFd.store(-1, std::memory_order_release);
}

void holdLockFileForFork() { pthread_mutex_lock(&recordLock); }

void releaseLockFileAfterFork() { pthread_mutex_unlock(&recordLock); }

void dropLockFileAfterFork() {
  knownLock.forget();
  forgetClosesAfterFork();
  int fd = heldFd.load(std::memory_order_acquire);
  if (fd < 0) return;
  heldFd.store(-1, std::memory_order_relaxed);
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_dev == heldDev.load(std::memory_order_relaxed) &&
      st.st_ino == heldIno.load(std::memory_order_relaxed))
    close(fd);
}

}  // namespace qel
