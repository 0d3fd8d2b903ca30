// A lock that no waiter goes without for long.
//
// A plain mutex lets the thread that has just released it take it again
// before a woken waiter runs, so among threads that call in a loop one of
// them can go without for seconds. Handing the lock to the longest waiter
// at every release would end that, but makes each release wait for a
// sleeping thread to be scheduled, which costs a third of the throughput of
// short holds on a busy machine. FairLock does both in turn: while the
// longest waiter has waited less than kPatienceNanos, a release lets
// whoever comes first take the lock (the waiter woken among them); once it
// has waited longer, the release hands the lock to it directly. Waiters are
// queued in the order they came and each one's patience starts when it is
// the longest waiter, so each one waits at most its place in the queue
// times (kPatienceNanos plus one hold), and between two hand-overs the lock
// is free for whoever comes first for kPatienceNanos. Uncontended it costs two lock
// and unlock pairs of its inner mutex. Statically initialised and never
// destroyed, like a mutex with PTHREAD_MUTEX_INITIALIZER; the wait is not a
// cancellation point.
#ifndef QEL_UTIL_FAIR_LOCK_H
#define QEL_UTIL_FAIR_LOCK_H

#include <pthread.h>

#include "util/clock.h"

namespace qel {

class FairLock {
 public:
  // How long the longest waiter lets others take the lock before it.
  static constexpr int64_t kPatienceNanos = 1000000;

  constexpr FairLock() = default;
  FairLock(const FairLock &) = delete;
  FairLock &operator=(const FairLock &) = delete;

  void lock() {
    pthread_mutex_lock(&inner_);
    if (!held_) {
      held_ = true;
      pthread_mutex_unlock(&inner_);
      return;
    }
    Waiter self;
    if (tail_ != nullptr) {
      tail_->next = &self;
    } else {
      head_ = &self;
      self.since = monotonicNanos();
    }
    tail_ = &self;
    // A waiter cancelled here would leave its place in the queue to nobody.
    int cancel;
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel);
    for (;;) {
      if (self.given) break;
      // Woken as the longest waiter with the lock free: it takes it.
      if (!held_ && head_ == &self) {
        pop();
        held_ = true;
        break;
      }
      pthread_cond_wait(&self.wake, &inner_);
    }
    pthread_setcancelstate(cancel, nullptr);
    pthread_mutex_unlock(&inner_);
    // Whoever signalled did so before releasing inner_, which this thread
    // has held since: nobody touches self any more.
    pthread_cond_destroy(&self.wake);
  }

  // How many threads wait for the lock now.
  int waiting() {
    pthread_mutex_lock(&inner_);
    int n = 0;
    for (const Waiter *w = head_; w != nullptr; w = w->next) ++n;
    pthread_mutex_unlock(&inner_);
    return n;
  }

  // In the child of a fork only the forking thread lives: the waiters are
  // gone, and one of them may have held the inner mutex. holderLives says
  // whether the forking thread itself holds the lock; otherwise it is free.
  void restartAfterFork(bool holderLives) {
    pthread_mutex_init(&inner_, nullptr);
    head_ = nullptr;
    tail_ = nullptr;
    held_ = holderLives;
  }

  void unlock() {
    pthread_mutex_lock(&inner_);
    Waiter *first = head_;
    if (first != nullptr && monotonicNanos() - first->since >= kPatienceNanos) {
      // held_ stays set: the lock passes straight to the longest waiter.
      pop();
      first->given = true;
    } else {
      held_ = false;
    }
    if (first != nullptr) pthread_cond_signal(&first->wake);
    pthread_mutex_unlock(&inner_);
  }

 private:
  struct Waiter {
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
    Waiter *next = nullptr;
    int64_t since = 0;  // when it became the longest waiter
    bool given = false;
  };

  // The next waiter becomes the longest one, and its patience starts.
  void pop() {
    head_ = head_->next;
    if (head_ == nullptr)
      tail_ = nullptr;
    else
      head_->since = monotonicNanos();
  }

  pthread_mutex_t inner_ = PTHREAD_MUTEX_INITIALIZER;
  bool held_ = false;
  Waiter *head_ = nullptr;
  Waiter *tail_ = nullptr;
};

class FairLockGuard {
 public:
  explicit FairLockGuard(FairLock &lock) : lock_(lock) { lock_.lock(); }
  ~FairLockGuard() { lock_.unlock(); }
  FairLockGuard(const FairLockGuard &) = delete;
  FairLockGuard &operator=(const FairLockGuard &) = delete;

 private:
  FairLock &lock_;
};

}  // namespace qel

#endif  // QEL_UTIL_FAIR_LOCK_H
