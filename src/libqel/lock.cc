/*
 * Opens the lock file through the trust check, waits a bounded time for the lock and keeps the
 * descriptor in fd_ only once the lock is taken. Each failure is logged, sets the thread's reason
 * and leaves fd_ as it was.
 */
#include "libqel/lock.h"

#include <errno.h>
#include <string.h>
#include <sys/file.h>

#include <atomic>
#include <utility>

#include "libqel/reason.h"
#include "libqel/trust.h"
#include "libqel/trusted_text.h"
#include "log/log.h"
#include "qel.h"

namespace qel {

namespace {

std::atomic<long> lockWaitMillis{kLockWaitMillis};

// The lock file as last opened: while its path names the very same file,
// unchanged, its directories are not looked at again. Used only with apiLock
// held.
KnownFile knownLock;

}  // namespace

void setLockWaitForTesting(long millis) {
  // Zero or a negative number puts the default wait back.
  lockWaitMillis.store(millis > 0 ? millis : kLockWaitMillis, std::memory_order_relaxed);
}

int LockFileHold::acquire(const char *path) {
  Distrust why;
  // Read before the open, so the time remembered with the file is not later than the check it
  // stands for.
  Clocks now = clocksNow();
  TrustedFile seen;
  UniqueFd fd(openTrustedLock(path, &why, &seen, knownLock.knownAs(path, now)));
  if (!fd) {
    // After a refusal the next acquire starts with nothing remembered.
    knownLock.forget();
    QEL_LOG(QEL_LOG_ERROR, "libqel", "Can not use lock file: %s\n", why.text);
    setReason("lock file %s", why.text);
    return QEL_ECONFIG;
  }
  knownLock.remember(path, seen, now);
  const long bound = lockWaitMillis.load(std::memory_order_relaxed);
  int error = takeLockInTurn(fd.get(), bound);
  if (error == kLockWaitTimedOut) {
    QEL_LOG(QEL_LOG_ERROR, "libqel", "Lock file '%s' still held by another process after %ld ms\n", path, bound);
    setReason("lock file %s: still held by another process after %ld ms", path, bound);
    return QEL_ETIMEOUT;
  }
  if (error != 0) {
    QEL_LOG(QEL_LOG_ERROR, "libqel", "Can not lock file '%s': %s\n", path, strerror(error));
    setReason("lock file %s: %s", path, strerror(error));
    return QEL_ECONFIG;
  }
  fd_ = std::move(fd);
  return QEL_OK;
}

}  // namespace qel
