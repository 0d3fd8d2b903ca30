#include "methods/loader_lock.h"

#include <pthread.h>

namespace qel {

namespace {

pthread_mutex_t loaderLock = PTHREAD_MUTEX_INITIALIZER;

// Plain data with static storage: no constructor runs for a new thread.
thread_local bool threadHoldsLoader;
// Whether the forking thread took the lock for the fork.
thread_local bool tookForFork;

}  // namespace

bool takeLoaderLock() {
  if (threadHoldsLoader) return false;
  pthread_mutex_lock(&loaderLock);
  threadHoldsLoader = true;
  return true;
}

void giveLoaderLock(bool took) {
  if (!took) return;
  threadHoldsLoader = false;
  pthread_mutex_unlock(&loaderLock);
}

LoaderGuard::LoaderGuard() : took_(takeLoaderLock()) {}

LoaderGuard::~LoaderGuard() { giveLoaderLock(took_); }

void holdLoaderForFork() {
  tookForFork = !threadHoldsLoader;
  if (tookForFork) pthread_mutex_lock(&loaderLock);
}

void releaseLoaderAfterFork() {
  if (tookForFork) pthread_mutex_unlock(&loaderLock);
  tookForFork = false;
}

}  // namespace qel
