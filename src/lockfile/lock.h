// The lock that orders operations across processes: an exclusive flock() on
// the file "lock_file" of qel.conf names, held by each operation from just
// after qel.conf was read until its command or method has returned.
// apiLock still orders the threads of one process; this lock orders the
// processes, whose commands would otherwise read and rewrite the same
// storage file at the same time.
#ifndef QEL_LIBQEL_LOCK_H
#define QEL_LIBQEL_LOCK_H

#include <stdint.h>
#include <sys/types.h>

#include "failure/failure.h"
#include "util/raii.h"

namespace qel {

// How long an operation waits for the lock file by default: twice the 30 s
// of silence a command may use in all, so a waiter outlasts one whole
// command that goes quiet, with room for the calls queued before it.
constexpr long kLockWaitMillis = 60000;

// Replaces the wait bound; millis <= 0 restores the default. For tests,
// which cannot wait a minute; no configuration reaches it.
void setLockWaitForTesting(long millis);

// What takeLockInTurn gives when the bound passed with the lock still held.
constexpr int kLockWaitTimedOut = -1;

// Where the tickets of the processes waiting for the lock begin: each is an
// OFD read lock on the byte at this offset plus the monotonic nanoseconds at
// which its process came.
constexpr off_t kLockTicketBase = 1;

// Takes the exclusive flock of the lock file open on fd (for reading or
// writing) at path, first come, first served with the other processes that
// want it, waiting at most boundMillis. 0 when held; kLockWaitTimedOut; or
// flock's error number.
int takeLockInTurn(int fd, const char *path, long boundMillis);

// How long a hold of the lock lasted, from when it was taken until it was
// dropped, which the waits of this process take as the least time a turn of
// the line lasts.
void noteLockHeld(int64_t nanos);

// In the child of a fork: closes the child's copy of the descriptor through
// which the waits learn of the lock file's closes, which the parent's waits
// would otherwise share. Async-signal-safe.
void forgetClosesAfterFork();

// One operation's hold on the lock file; released when the object goes
// (closing the descriptor drops the lock, as the kernel does for a process
// that dies holding it).
class LockFileHold {
 public:
  LockFileHold() = default;
  ~LockFileHold() { release(); }
  LockFileHold(const LockFileHold &) = delete;
  LockFileHold &operator=(const LockFileHold &) = delete;

  // Opens path (created with mode 0600 when missing, never through a link,
  // close-on-exec, trusted like qel.conf; for reading only when it exists
  // and reading is set) and takes the lock, waiting at
  // most the bound. QEL_OK when held; QEL_ELOCK when the file cannot be
  // opened, is not trusted or cannot be locked; QEL_ETIMEOUT when another
  // holder kept it past the bound. Each failure is logged at ERROR in the
  // words of its reason.
  Failure acquire(const char *path, bool reading = false);
  // Drops the lock before the hold goes.
  void release();

 private:
  UniqueFd fd_;
  int64_t since_ = 0;
};

// In the child of a fork made while another thread held the lock: closes the
// child's copy of that descriptor, which would otherwise keep the lock for
// as long as the child lives, and forgets the lock file known. Only for a
// child whose forking thread was not inside an operation. Async-signal-safe.
void dropLockFileAfterFork();

// The fork handlers' part. fork() copies the descriptor table first and the
// memory after it, while the other threads run on: a child could find the
// lock's descriptor open in its table but already unrecorded in its memory,
// and then hold the lock for as long as it lives. So the descriptor is
// opened and recorded, and closed and unrecorded, under a mutex that the
// forking thread holds across the fork; after it, in the parent and in the
// child, it gives it back.
void holdLockFileForFork();
void releaseLockFileAfterFork();

}  // namespace qel

#endif  // QEL_LIBQEL_LOCK_H
