// A fork by another thread between the making of a command's pipes and the
// closing of their write ends after the spawn would give the child copies of
// those ends: the reader then sees no end of the command's output for as
// long as the child lives. A fork therefore waits, before it forks, until no
// thread is in that window, which lasts no longer than a spawn.
#include <pthread.h>

#include <atomic>

#include "runner/runner.h"

namespace qel {

namespace {

// How many threads are in their window, under windowLock; a fork waits on
// windowEmpty until none is. The fork holds windowLock across itself and
// both sides release it after, so the child finds it as the forking thread
// left it.
pthread_mutex_t windowLock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t windowEmpty = PTHREAD_COND_INITIALIZER;
unsigned threadsInWindow;

// Plain data with static storage: no constructor runs for a new thread.
thread_local bool threadInWindow;

std::atomic<bool> forksWatched{false};
pthread_mutex_t watchLock = PTHREAD_MUTEX_INITIALIZER;

// A thread that forks from inside its own window (the secure shell's fork)
// waits for no other: the others' windows end without it.
void beforeFork() {
  pthread_mutex_lock(&windowLock);
  while (!threadInWindow && threadsInWindow > 0) pthread_cond_wait(&windowEmpty, &windowLock);
}

void afterForkInParent() { pthread_mutex_unlock(&windowLock); }

// Only the forking thread lives in the child: the window is its or no one's.
// The condition variable starts afresh, since waiters of the parent's may
// have left it in a state no thread of the child can finish.
void afterForkInChild() {
  threadsInWindow = threadInWindow ? 1 : 0;
  windowEmpty = PTHREAD_COND_INITIALIZER;
  pthread_mutex_unlock(&windowLock);
}

// Registered with the first run; a registration that failed is tried again
// by the next.
void watchForks() {
  if (forksWatched.load(std::memory_order_acquire)) return;
  MutexGuard guard(watchLock);
  if (!forksWatched.load(std::memory_order_relaxed))
    forksWatched.store(pthread_atfork(beforeFork, afterForkInParent, afterForkInChild) == 0, std::memory_order_release);
}

}  // namespace

SpawnWindow::SpawnWindow() {
  watchForks();
  MutexGuard guard(windowLock);
  ++threadsInWindow;
  threadInWindow = true;
}

void SpawnWindow::end() {
  if (!threadInWindow) return;
  MutexGuard guard(windowLock);
  threadInWindow = false;
  if (--threadsInWindow == 0) pthread_cond_broadcast(&windowEmpty);
}

}  // namespace qel
