// The wait for the lock file's flock, in turns between processes.
//
// flock() has no queue: of the processes that try for a lock just released,
// the one that holds it in tight turns, whose next call follows at once,
// takes it again before a waiter that polls has looked. So a process that
// has waited takes the *turn*, an OFD write lock on the file's first byte,
// which is independent of flock() on a local file system, and keeps it until
// it has the flock. A process about to take the flock first looks whether
// another holds the turn, and if so waits behind it. Both locks belong to
// the open file, so a process that dies, or closes the file, leaves the
// turn free at once.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/vfs.h>
#include <time.h>

#include "lockfile/lock.h"
#include "util/clock.h"
#include "util/raii.h"

namespace qel {

namespace {

// The pause between tries is a sixteenth of the time waited so far, so a
// wait ends at most a sixteenth later than the lock came free, within these
// bounds: a short call ahead is followed closely, and a long wait costs a
// try every 32 ms.
constexpr int64_t kFirstPauseNanos = 10 * 1000;
constexpr int64_t kLongestPauseNanos = 32 * 1000 * 1000;

// A waiter whose turn has been held by another for this long (a process
// stopped while it waited, say) tries the lock itself all the same.
constexpr int64_t kTurnPatienceNanos = 1000 * 1000 * 1000;

enum class Turn { free, heldByOther, unusable };

struct flock turnRange(short type) {
  struct flock range = {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 1;
  return range;
}

// Whether another open of the file holds the turn; unusable where the
// kernel or the file system has no OFD locks.
Turn lookAtTurn(int fd) {
  struct flock range = turnRange(F_WRLCK);
  if (fcntl(fd, F_OFD_GETLK, &range) != 0) return Turn::unusable;
  return range.l_type == F_UNLCK ? Turn::free : Turn::heldByOther;
}

// Takes the turn without waiting: free when taken (held by this open from
// now on), heldByOther when another has it.
Turn takeTurn(int fd) {
  struct flock range = turnRange(F_WRLCK);
  if (fcntl(fd, F_OFD_SETLK, &range) == 0) return Turn::free;
  return errno == EAGAIN || errno == EACCES ? Turn::heldByOther : Turn::unusable;
}

void leaveTurn(int fd) {
  struct flock range = turnRange(F_UNLCK);
  fcntl(fd, F_OFD_SETLK, &range);
}

// Network file systems make flock() out of byte-range locks, which the turn
// would then conflict with.
bool flockIsByteRanges(int fd) {
  constexpr long kNfs = 0x6969, kSmb = 0x517B, kCifs = 0xFF534D42, kSmb2 = 0xFE534D42;
  struct statfs fs;
  if (fstatfs(fd, &fs) != 0) return true;
  long type = static_cast<long>(fs.f_type);
  return type == kNfs || type == kSmb || type == kCifs || type == kSmb2;
}

// One try without waiting: 0 when taken, else flock's error (EWOULDBLOCK
// while another open of the file holds it).
int tryLock(int fd) {
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

int64_t pauseAfter(int64_t waited) {
  int64_t pause = waited / 16;
  if (pause < kFirstPauseNanos) return kFirstPauseNanos;
  return pause < kLongestPauseNanos ? pause : kLongestPauseNanos;
}

void sleepNanos(int64_t nanos) {
  struct timespec t = {static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
  // A signal cuts the pause short; the caller's loop looks at the clock.
  nanosleep(&t, nullptr);
}

// The kernel lets a sleep run on by the thread's timer slack, 50 us by
// default, which would stretch the first pauses sixfold; the waiting
// thread's slack is made fine for the wait and then restored.
class FineSleeps {
 public:
  FineSleeps() : saved_(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0)) {
    if (saved_ > kFineNanos) prctl(PR_SET_TIMERSLACK, kFineNanos, 0, 0, 0);
  }
  ~FineSleeps() {
    if (saved_ > kFineNanos) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(saved_), 0, 0, 0);
  }
  FineSleeps(const FineSleeps &) = delete;
  FineSleeps &operator=(const FineSleeps &) = delete;

 private:
  static constexpr long kFineNanos = 1000;
  long saved_;
};

// The wait once the first try found the lock held (or the turn another's).
int waitForLock(int fd, long boundMillis, bool turns) {
  FineSleeps fine;
  const int64_t start = monotonicNanos();
  const int64_t deadline = start + static_cast<int64_t>(boundMillis) * 1000000;
  bool mine = false;
  auto leave = onScopeExit([&] {
    if (mine) leaveTurn(fd);
  });
  for (int64_t now = start;; now = monotonicNanos()) {
    if (turns && !mine) {
      Turn t = takeTurn(fd);
      mine = t == Turn::free;
      turns = t != Turn::unusable;
    }
    // Behind another's turn the lock is left to that waiter.
    if (!turns || mine || now - start >= kTurnPatienceNanos) {
      int error = tryLock(fd);
      if (error != EWOULDBLOCK) return error;
    }
    if (now >= deadline) return kLockWaitTimedOut;
    int64_t pause = pauseAfter(now - start);
    sleepNanos(pause < deadline - now ? pause : deadline - now);
  }
}

}  // namespace

int takeLockInTurn(int fd, long boundMillis) {
  // The uncontended call costs a look at the turn and one try.
  Turn turn = lookAtTurn(fd);
  if (turn != Turn::heldByOther) {
    int error = tryLock(fd);
    if (error != EWOULDBLOCK) return error;
  }
  return waitForLock(fd, boundMillis, turn != Turn::unusable && !flockIsByteRanges(fd));
}

}  // namespace qel
