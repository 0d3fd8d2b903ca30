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
// The first few in line sleep until the file is closed by anyone (inotify),
// which every hold ends with once its flock is dropped, so the next in line
// looks at once; without inotify they look again after a pause that grows
// with the wait. The others know their place in the line and sleep for about
// the time the line takes to bring them near its head, so that a close wakes
// only a few. Where holds are short, the first in line (and the second, with
// CPUs to spare) spins instead of sleeping, since waking takes a good part
// of such a hold.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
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

// Every close of the lock file by any process, as inotify reports it, while
// watched: a close costs the closer a little for each process that watches,
// so only those near the head of the line do.
class Closes {
 public:
  explicit Closes(const char *path) : path_(path) {}
  ~Closes() { unwatch(); }
  Closes(const Closes &) = delete;
  Closes &operator=(const Closes &) = delete;

  // Sleeps at most nanos, less when the file is closed while watching;
  // whether it was. Without inotify it only sleeps. A signal cuts the sleep
  // short; the caller's loop looks at the clock.
  bool wait(int64_t nanos, bool watching) {
    if (watching)
      watch();
    else
      unwatch();
    struct timespec t = {static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
    struct pollfd in = {watch_ >= 0 ? fd_ : -1, POLLIN, 0};
    if (ppoll(&in, 1, &t, nullptr) <= 0) return false;
    drain();
    return true;
  }

 private:
  void watch() {
    if (watch_ != -1) return;
    fd_ = closesFd.load(std::memory_order_relaxed);
    if (fd_ < 0) {
      fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
      closesFd.store(fd_, std::memory_order_relaxed);
    }
    watch_ = fd_ >= 0 ? inotify_add_watch(fd_, path_, IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_DONT_FOLLOW) : -1;
    if (watch_ < 0) watch_ = kUnusable;
    // Closes from before, this process's own among them, are told apart
    // only by their time.
    if (watch_ >= 0) drain();
  }
  void unwatch() {
    if (watch_ < 0) return;
    inotify_rm_watch(fd_, watch_);
    watch_ = -1;
  }
  void drain() {
    alignas(struct inotify_event) char events[512];
    while (read(fd_, events, sizeof events) > 0) {
    }
  }
  // watch_ when inotify cannot watch the file.
  static constexpr int kUnusable = -2;
  const char *path_;
  int fd_ = -1;
  int watch_ = -1;
};

// How many tickets ahead of its own a waiter counts: enough to tell how far
// back it stands in any line a device sees.
constexpr int kCountedAhead = 64;

// The tickets ahead of a waiter's own. Every one of them was taken before
// its own, so the line ahead only grows shorter: they are counted once, and
// after that a look at the first is enough while they leave in the order
// they came. The kernel gives back the conflicting lock taken first, so
// each look of the count finds the next in that order.
class LineAhead {
 public:
  LineAhead(int fd, off_t ticket) : fd_(fd), ticket_(ticket) {}
  LineAhead(const LineAhead &) = delete;
  LineAhead &operator=(const LineAhead &) = delete;

  // How many tickets other opens of the file hold before this waiter's
  // (at most kCountedAhead), and in *first the first of them (0: none);
  // -1 where the kernel or the file system has no OFD locks.
  int look(off_t *first) {
    *first = 0;
    if (counted_ >= 0) {
      Ahead ahead = ticketAhead(fd_, kLockTicketBase, ticket_, first);
      if (ahead == Ahead::unusable) return -1;
      if (ahead == Ahead::none) return 0;
      for (int i = 0; i < counted_; ++i)
        if (seen_[i] == *first) return counted_ - i;
    }
    return count(first);
  }

 private:
  int count(off_t *first) {
    counted_ = 0;
    for (off_t from = kLockTicketBase; counted_ < kCountedAhead; ++counted_) {
      off_t which = 0;
      Ahead ahead = ticketAhead(fd_, from, ticket_, &which);
      if (ahead == Ahead::unusable) {
        if (counted_ == 0) counted_ = -1;
        break;
      }
      if (ahead == Ahead::none) break;
      seen_[counted_] = which;
      from = which + 1;
    }
    if (counted_ > 0) *first = seen_[0];
    return counted_;
  }

  const int fd_;
  const off_t ticket_;
  // The tickets counted, in the order they came; -1 before the count.
  int counted_ = -1;
  off_t seen_[kCountedAhead];
};

// How many waiters at the head of the line watch the lock file's closes:
// the first, which tries the lock at each, and those that must be awake by
// the time they are first. A close wakes only these; the others sleep for
// about the time the line takes to bring them within this reach.
constexpr int kWatchers = 3;

// How long this process's last hold of the lock lasted; until it has held
// it once, a turn is taken to last kFirstTurnGuessNanos.
std::atomic<int64_t> lastHoldNanos{0};
constexpr int64_t kFirstTurnGuessNanos = 20 * 1000;

// About what waking from a sleep takes, which passing the lock on to a
// waiter that sleeps adds to a hold.
constexpr int64_t kWakeNanos = 30 * 1000;

// How long a turn of the line is taken to last: as seen, but never longer
// than one of this process's own holds and a wake. A line slowed once (by a
// waiter that slept into its turn) must not make every waiter sleep longer,
// which would slow it further.
int64_t turnOf(int64_t seen) {
  int64_t hold = lastHoldNanos.load(std::memory_order_relaxed);
  const int64_t most = hold > 0 ? hold + kWakeNanos : kFirstTurnGuessNanos;
  return seen > 0 && seen < most ? seen : most;
}

// Where holds are this short, the first in line spins for the lock instead
// of sleeping until the close; on a machine with CPUs to spare so does the
// second, which is first a moment after the first has taken the lock.
// Waking from a sleep takes tens of microseconds, a good part of such a
// hold, while the lock would stand free.
constexpr int64_t kLongestSpunHoldNanos = 200 * 1000;
constexpr long kCpusForTwoSpinners = 4;

// The CPUs this process may run on, as counted at its first wait.
long usableCpus() {
  static std::atomic<long> cpus{0};
  long n = cpus.load(std::memory_order_relaxed);
  if (n == 0) {
    cpu_set_t set;
    n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    cpus.store(n, std::memory_order_relaxed);
  }
  return n;
}

// Looks at the line (null: none), and tries the lock whenever first in it,
// until the lock is taken or until; between looks, about a microsecond
// passes on the clock. 0 when taken, EWOULDBLOCK at until, else flock's
// error.
int spinForTurn(int fd, LineAhead *line, int64_t until) {
  for (;;) {
    off_t first = 0;
    if (line == nullptr || line->look(&first) <= 0) {
      int error = tryLock(fd);
      if (error != EWOULDBLOCK) return error;
    }
    int64_t now = monotonicNanos();
    if (now >= until) return EWOULDBLOCK;
    for (const int64_t next = now + 1000; monotonicNanos() < next;) {
    }
  }
}

// The wait in line (queued: behind ticket) until the lock is taken, the
// bound has passed or flock fails.
int waitInLine(int fd, const char *path, long boundMillis, bool queued, off_t ticket) {
  FineSleeps fine;
  const int64_t start = monotonicNanos();
  const int64_t deadline = start + static_cast<int64_t>(boundMillis) * 1000000;
  Closes closes(path);
  LineAhead line(fd, ticket);
  // The ticket seen first in line, and since when it has stood with
  // nothing closed.
  off_t ahead = 0;
  int64_t still = start;
  // How far back this waiter stood when it last saw the line move, and
  // when; and how long a turn takes, as measured then.
  int lastPlace = -1;
  int64_t lastMove = start;
  int64_t turn = turnOf(0);
  // How many at the head of the line spin, for holds of how long (this
  // process's last), since when this waiter is first, and whether it spun
  // at either place yet.
  const int64_t spinHold = lastHoldNanos.load(std::memory_order_relaxed);
  const long cpus = usableCpus();
  const int spinners = spinHold <= 0 || spinHold > kLongestSpunHoldNanos || cpus < 2 ? 0
                       : cpus < kCpusForTwoSpinners                                ? 1
                                                                                   : 2;
  int64_t firstAt = 0;
  bool spun[2] = {false, false};
  for (int64_t now = start;; now = monotonicNanos()) {
    off_t first = 0;
    int place = queued ? line.look(&first) : 0;
    if (first != ahead) {
      ahead = first;
      still = now;
    }
    if (place <= 0 || now - still >= kTurnPatienceNanos) {
      int error = tryLock(fd);
      if (error != EWOULDBLOCK) return error;
    }
    if (now >= deadline) return kLockWaitTimedOut;
    if (lastPlace < 0 || place < lastPlace) {
      if (lastPlace > 0) turn = turnOf((now - lastMove) / (lastPlace - place));
      lastPlace = place;
      lastMove = now;
    }
    int64_t pause;
    const bool watching = place < kWatchers;
    int64_t spinFrom = 0;
    if (place >= 0 && place < spinners && !spun[place]) {
      // The first begins a wake before the hold it waits for is due to
      // end, the second at once; each spins for twice a hold and a wake,
      // once at each place.
      if (place == 0 && firstAt == 0) firstAt = now;
      spinFrom = place == 0 ? firstAt + spinHold - kWakeNanos : now;
      if (now >= spinFrom) {
        spun[place] = true;
        const int64_t until = now + 2 * spinHold + kWakeNanos;
        int error = spinForTurn(fd, queued ? &line : nullptr, until < deadline ? until : deadline);
        if (error != EWOULDBLOCK) return error;
        continue;
      }
    }
    if (watching) {
      // The first two in line look as often as at the start: the one
      // ahead of the second may have the lock already. The others look
      // less often the longer they have waited.
      pause = pauseAfter(place <= 1 ? now - still : now - start);
    } else {
      // Half the time the line should take to bring it within reach, so
      // that a line that speeds up still finds it awake.
      pause = (place - kWatchers + 1) * turn / 2;
      if (pause < kFirstPauseNanos) pause = kFirstPauseNanos;
      if (pause > kLongestPauseNanos) pause = kLongestPauseNanos;
    }
    const int64_t patience = still + kTurnPatienceNanos - now;
    if (place > 0 && patience > 0 && patience < pause) pause = patience;
    if (spinFrom > now && spinFrom - now < pause) pause = spinFrom - now;
    if (deadline - now < pause) pause = deadline - now;
    if (closes.wait(pause > 0 ? pause : 0, watching)) still = monotonicNanos();
  }
}

// The wait once the first try found the lock held: in line behind a ticket
// when tickets can be used.
int waitForLock(int fd, const char *path, long boundMillis, bool tickets) {
  off_t ticket = 0;
  const bool queued = tickets && takeTicket(fd, &ticket);
  const int error = waitInLine(fd, path, boundMillis, queued, ticket);
  if (!queued) return error;
  leaveTicket(fd, ticket);
  return error;
}

}  // namespace

void noteLockHeld(int64_t nanos) { lastHoldNanos.store(nanos, std::memory_order_relaxed); }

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
