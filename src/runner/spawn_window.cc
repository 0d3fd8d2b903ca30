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

pthread_rwlock_t windowLock = PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP;

// Plain data with static storage: no constructor runs for a new thread.
thread_local bool threadInWindow;
// Whether the forking thread took the lock for the fork; a thread that forks
// from inside its own window (the secure shell's fork) does not.
thread_local bool tookForFork;

std::atomic<bool> forksWatched{false};
pthread_mutex_t watchLock = PTHREAD_MUTEX_INITIALIZER;

void beforeFork() {
  tookForFork = !threadInWindow;
  if (tookForFork) pthread_rwlock_wrlock(&windowLock);
}

void afterForkInParent() {
  if (tookForFork) pthread_rwlock_unlock(&windowLock);
  tookForFork = false;
}

// The child's thread has an id of its own, which an unlock of the write hold
// would not match: the lock starts afresh instead, free (no other thread
// lives to hold it) unless this thread was inside its window.
void afterForkInChild() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&windowLock, &attr);
  pthread_rwlockattr_destroy(&attr);
  if (threadInWindow) pthread_rwlock_rdlock(&windowLock);
  tookForFork = false;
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
  pthread_rwlock_rdlock(&windowLock);
  threadInWindow = true;
}

void SpawnWindow::end() {
  if (!threadInWindow) return;
  threadInWindow = false;
  pthread_rwlock_unlock(&windowLock);
}

}  // namespace qel
