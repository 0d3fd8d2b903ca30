#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "runner/runner.h"

namespace qel {
namespace {

constexpr size_t kReaperStack = 64 * 1024;
constexpr int kParkingSlots = 64;

// Children whose collection could not be handed to a thread (no thread
// could be made). Swept without waiting by every later run and by every
// reaper thread when its own child has ended.
std::atomic<pid_t> parked[kParkingSlots];
std::atomic<int> parkedCount{0};

// One wait for pid, repeated only when a signal cuts it short. A child that
// has only stopped or continued has not ended: that gives 0, as running.
pid_t waitOnce(pid_t pid, int options) {
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid, &status, options);
  } while (r < 0 && errno == EINTR);
  if (r == pid && !WIFEXITED(status) && !WIFSIGNALED(status)) return 0;
  return r;
}

void *reap(void *arg) {
  waitOnce(static_cast<pid_t>(reinterpret_cast<intptr_t>(arg)), 0);
  collectParkedChildren();
  return nullptr;
}

bool startReaper(pid_t pid) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  size_t least = static_cast<size_t>(PTHREAD_STACK_MIN);
  size_t stack = least > kReaperStack ? least : kReaperStack;
  pthread_attr_setstacksize(&attr, stack);
  // The reaper takes no signal: a signal meant for the process must reach
  // one of the program's own threads, as if the library had no thread.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pthread_t thread;
  int error = pthread_create(&thread, &attr, reap, reinterpret_cast<void *>(static_cast<intptr_t>(pid)));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  pthread_attr_destroy(&attr);
  return error == 0;
}

// A process descriptor for pid, readable once it has ended; -1 where the
// kernel has none (ENOSYS before Linux 5.3, EPERM or ENOSYS under a seccomp
// filter) or none is left. Built with QEL_RUNNER_NO_PIDFD it never has one, so
// the tests run the checks that replace it.
int openPidfd(pid_t pid) {
#if defined(SYS_pidfd_open) && !defined(QEL_RUNNER_NO_PIDFD)
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

bool parkChild(pid_t pid) {
  for (std::atomic<pid_t> &slot : parked) {
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, pid)) {
      parkedCount.fetch_add(1);
      return true;
    }
  }
  return false;
}

void collectParkedChildren() {
  if (parkedCount.load() == 0) return;
  for (std::atomic<pid_t> &slot : parked) {
    // Taking the slot first makes this thread the only one that may wait
    // for that pid, so a pid already collected is never waited for again.
    pid_t pid = slot.exchange(0);
    if (pid == 0) continue;
    parkedCount.fetch_sub(1);
    // Parking again fails only when every slot was taken meanwhile; the
    // child is then left uncollected.
    if (waitOnce(pid, WNOHANG) == 0) parkChild(pid);
  }
}

void collectChild(pid_t pid) {
  collectParkedChildren();
  // Ended and collected, or collected by the program itself (SIGCHLD
  // ignored, or its own wait for any child).
  if (waitOnce(pid, WNOHANG | WUNTRACED | WCONTINUED) != 0) return;
  if (startReaper(pid)) return;
  parkChild(pid);
}

Shell::Shell(pid_t pid) : pid_(pid), pidfd_(openPidfd(pid)) {}

Shell::~Shell() {
  if (!ended_) collectChild(pid_);
}

bool Shell::check(bool pollFdReady) {
  if (ended_) return true;
  int status = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &status, WNOHANG | WUNTRACED | WCONTINUED);
  } while (r < 0 && errno == EINTR);
  if (r == pid_ && (WIFEXITED(status) || WIFSIGNALED(status))) {
    ended_ = statusKnown_ = true;
    status_ = status;
  } else if (r < 0) {
    ended_ = true;
  } else if (pollFdReady) {
    // The descriptor reports an end that the wait does not see yet: check
    // on each wakeup from here on rather than be woken by it again and again.
    pidfd_.reset();
  }
  return ended_;
}

bool Shell::awaitEnd(int ms) {
  int64_t deadline = monotonicMillis() + ms;
  while (!check()) {
    int left = msUntil(deadline);
    if (left == 0) return false;
    if (pidfd_) {
      struct pollfd entry = {pidfd_.get(), POLLIN, 0};
      int pr = poll(&entry, 1, left);
      if (pr > 0) check(true);
      else if (pr < 0 && errno != EINTR) return check();
    } else {
      // Without a descriptor to wait on, a short sleep between checks.
      poll(nullptr, 0, 1);
    }
  }
  return true;
}

}  // namespace qel
