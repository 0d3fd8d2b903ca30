// The wait for the lock file's flock, first come, first served between
// processes.
//
// flock() has no queue: of the processes that try for a lock just released,
// the one that holds it in tight turns, whose next call follows at once,
// takes it again before a waiter has looked. So a process that finds the
// lock held takes a *ticket*, an OFD read lock on one byte at kTicketBase
// plus the monotonic time it came, and tries the flock only while no ticket
// before its own is held; a process about to take the flock at once first
// looks whether anyone holds a ticket. Read locks work on a descriptor opened
// for reading and never conflict with each other, and OFD locks are
// independent of flock() on a local file system and belong to the open file:
// a process that dies, or closes the file, leaves its ticket at once.
//
// A waiter sleeps until the file is closed by anyone (inotify), which every
// hold ends with once its flock is dropped, so the next in line looks at once;
// without inotify it looks again after a pause that grows with the wait.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "lockfile/lock.h"
#include "util/clock.h"
#include "util/raii.h"

namespace qel {

namespace {

// Without inotify the pause between looks is a sixteenth of the time waited
// so far, within these bounds; with it a look is made at least this often,
// for a close that came before the flock was dropped (a holder that died).
constexpr int64_t kFirstPauseNanos = 10 * 1000;
constexpr int64_t kLongestPauseNanos = 32 * 1000 * 1000;

// A waiter behind a ticket that has not moved, with nothing closed either,
// for this long (a process stopped while it waited, say) tries the lock
// itself all the same.
constexpr int64_t kTurnPatienceNanos = 1000 * 1000 * 1000;

struct flock byteRange(short type, off_t start, off_t length) {
  struct flock range = {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = start;
  range.l_len = length;
  return range;
}

enum class Ahead { none, someone, unusable };

// Whether another open of the file holds a ticket from `from` on and before
// `before` (0: to the end); *which is the first such ticket taken. Unusable
// where the kernel or the file system has no OFD locks.
Ahead ticketAhead(int fd, off_t from, off_t before, off_t *which) {
  struct flock range = byteRange(F_WRLCK, from, before == 0 ? 0 : before - from);
  if (fcntl(fd, F_OFD_GETLK, &range) != 0) return Ahead::unusable;
  if (range.l_type == F_UNLCK) return Ahead::none;
  *which = range.l_start;
  return Ahead::someone;
}

bool takeTicket(int fd, off_t *ticket) {
  *ticket = kLockTicketBase + static_cast<off_t>(monotonicNanos());
  struct flock range = byteRange(F_RDLCK, *ticket, 1);
  return fcntl(fd, F_OFD_SETLK, &range) == 0;
}

void leaveTicket(int fd, off_t ticket) {
  struct flock range = byteRange(F_UNLCK, ticket, 1);
  fcntl(fd, F_OFD_SETLK, &range);
}

// Network file systems make flock() out of byte-range locks, which the
// tickets would then conflict with.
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

// The process's inotify instance, made by its first wait and kept: closing
// one waits for a grace period of the kernel's, milliseconds that the waiter
// would spend holding the lock it just took. Used under apiLock.
std::atomic<int> closesFd{-1};

// Every close of the lock file by any process, as inotify reports it.
class Closes {
 public:
  explicit Closes(const char *path) {
    int fd = closesFd.load(std::memory_order_relaxed);
    if (fd < 0) {
      fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      closesFd.store(fd, std::memory_order_relaxed);
    }
    if (fd < 0 || inotify_add_watch(fd, path, IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_DONT_FOLLOW) < 0) return;
    fd_ = fd;
    // Closes from before, this process's own among them, are told apart
    // only by their time.
    drain();
  }
  // Sleeps at most nanos, less when the file is closed; whether it was.
  // Without inotify (fd_ -1, which ppoll passes over) it only sleeps. A
  // signal cuts the sleep short; the caller's loop looks at the clock.
  bool wait(int64_t nanos) {
    struct timespec t = {static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
    struct pollfd in = {fd_, POLLIN, 0};
    if (ppoll(&in, 1, &t, nullptr) <= 0) return false;
    drain();
    return true;
  }

 private:
  void drain() {
    alignas(struct inotify_event) char events[512];
    while (read(fd_, events, sizeof events) > 0) {
    }
  }
  int fd_ = -1;
};

// The wait once the first try found the lock held (or a ticket taken).
int waitForLock(int fd, const char *path, long boundMillis, bool tickets) {
  FineSleeps fine;
  const int64_t start = monotonicNanos();
  const int64_t deadline = start + static_cast<int64_t>(boundMillis) * 1000000;
  off_t ticket = 0;
  bool queued = tickets && takeTicket(fd, &ticket);
  auto leave = onScopeExit([&] {
    if (queued) leaveTicket(fd, ticket);
  });
  Closes closes(path);
  // The ticket seen ahead, and since when it has stood with nothing closed.
  off_t ahead = 0;
  int64_t still = start;
  for (int64_t now = start;; now = monotonicNanos()) {
    off_t first = 0;
    Ahead behind = queued ? ticketAhead(fd, kLockTicketBase, ticket, &first) : Ahead::none;
    if (first != ahead) {
      ahead = first;
      still = now;
    }
    if (behind != Ahead::someone || now - still >= kTurnPatienceNanos) {
      int error = tryLock(fd);
      if (error != EWOULDBLOCK) return error;
    }
    if (now >= deadline) return kLockWaitTimedOut;
    // The next in line looks as often as the first: the one ahead of it
    // may have the lock already. The others look less often the longer
    // they have waited; a close wakes them all.
    off_t second = 0;
    bool next = behind != Ahead::someone || ticketAhead(fd, first + 1, ticket, &second) != Ahead::someone;
    int64_t pause = pauseAfter(next ? now - still : now - start);
    const int64_t patience = still + kTurnPatienceNanos - now;
    if (behind == Ahead::someone && patience > 0 && patience < pause) pause = patience;
    if (deadline - now < pause) pause = deadline - now;
    if (closes.wait(pause > 0 ? pause : 0)) still = monotonicNanos();
  }
}

}  // namespace

void forgetClosesAfterFork() {
  int fd = closesFd.exchange(-1, std::memory_order_relaxed);
  if (fd >= 0) close(fd);
}

int takeLockInTurn(int fd, const char *path, long boundMillis) {
  // The uncontended call costs a look at the tickets and one try.
  off_t first = 0;
  Ahead ahead = ticketAhead(fd, kLockTicketBase, 0, &first);
  if (ahead != Ahead::someone) {
    int error = tryLock(fd);
    if (error != EWOULDBLOCK) return error;
  }
  return waitForLock(fd, path, boundMillis, ahead != Ahead::unusable && !flockIsByteRanges(fd));
}

}  // namespace qel
