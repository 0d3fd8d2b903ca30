// Allocation failure by link-time wrapping: every test program is linked
// with --wrap for the allocation calls, so calls made by the library objects,
// by zlib when it is linked statically, and by the test itself land here
// first. Calls made inside shared libraries (libc's own, libstdc++'s operator
// new) are not reached; the few libc calls of the library that allocate
// inside libc (posix_spawn and its file actions, pthread_create, dlopen) are
// wrapped themselves and fail as they do when libc runs out of memory.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <spawn.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <atomic>
#include <new>

#include "support.h"

extern "C" {
void *__real_malloc(size_t);
void *__real_calloc(size_t, size_t);
void *__real_realloc(void *, size_t);
void __real_free(void *);
int __real_pthread_create(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
int __real_posix_spawn(pid_t *, const char *, const posix_spawn_file_actions_t *,
                       const posix_spawnattr_t *, char *const[], char *const[]);
int __real_posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t *, int, int);
void *__real_dlopen(const char *, int);
char *__real_dlerror(void);
}

namespace {

// One arming is a session: the thread that armed it and the threads it
// starts while armed count their allocations in it, in one sequence. A
// thread belongs to the session whose number it carries while that session
// is the current one.
std::atomic<unsigned> currentSession{0};
std::atomic<unsigned> lastSession{0};
std::atomic<long> failAt{0};
// The count and whether it fired live in a page shared with the children
// the library forks without exec (a setuid caller's operation): their
// allocations continue the arming's sequence, and their failure is seen.
struct Shared {
  std::atomic<long> seen;
  std::atomic<bool> fired;
};
Shared *shared;
thread_local unsigned session = 0;

bool armed() { return session != 0 && session == currentSession.load(std::memory_order_acquire); }

bool shouldFail() {
  if (!armed()) return false;
  long n = failAt.load();
  if (n == 0 || shared->seen.fetch_add(1) + 1 != n) return false;
  shared->fired = true;
  errno = ENOMEM;
  return true;
}

// Blocks allocated in a session and not yet freed, by any thread. Open
// addressing over a fixed table, so tracking itself never allocates.
constexpr size_t kSlots = size_t{1} << 16;
constexpr uintptr_t kEmpty = 0;
constexpr uintptr_t kRemoved = 1;
uintptr_t slots[kSlots];
std::atomic<long> liveBlocks{0};
bool overflowed = false;
std::atomic_flag tableLock = ATOMIC_FLAG_INIT;

class TableGuard {
 public:
  TableGuard() {
    while (tableLock.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~TableGuard() { tableLock.clear(std::memory_order_release); }
};

size_t slotOf(const void *p) { return (reinterpret_cast<uintptr_t>(p) >> 4) * 0x9E3779B97F4A7C15u >> 48; }

void track(void *p) {
  TableGuard guard;
  for (size_t i = slotOf(p), probes = 0; probes < kSlots; ++probes, i = (i + 1) % kSlots) {
    if (slots[i] == kEmpty || slots[i] == kRemoved) {
      slots[i] = reinterpret_cast<uintptr_t>(p);
      ++liveBlocks;
      return;
    }
  }
  overflowed = true;
}

bool untrack(void *p) {
  if (p == nullptr || liveBlocks.load() == 0) return false;
  TableGuard guard;
  for (size_t i = slotOf(p), probes = 0; probes < kSlots; ++probes, i = (i + 1) % kSlots) {
    if (slots[i] == kEmpty) return false;
    if (slots[i] == reinterpret_cast<uintptr_t>(p)) {
      slots[i] = kRemoved;
      --liveBlocks;
      return true;
    }
  }
  return false;
}

void resetTable() {
  TableGuard guard;
  memset(slots, 0, sizeof slots);
  liveBlocks = 0;
  overflowed = false;
}

void *tracked(void *p) {
  if (p != nullptr && armed()) track(p);
  return p;
}

// Threads started in a session join it before their own code runs.
struct ThreadStart {
  void *(*body)(void *);
  void *arg;
  unsigned session;
};

void *startInSession(void *p) {
  ThreadStart start = *static_cast<ThreadStart *>(p);
  __real_free(p);
  session = start.session;
  return start.body(start.arg);
}

// Set when a wrapped dlopen failed for memory: libc then has no reason to
// give either, which is the loader's answer the library must handle.
thread_local bool dlopenFailedWithoutReason = false;

}  // namespace

extern "C" {

void *__wrap_malloc(size_t n) { return shouldFail() ? nullptr : tracked(__real_malloc(n)); }

void *__wrap_calloc(size_t n, size_t size) {
  return shouldFail() ? nullptr : tracked(__real_calloc(n, size));
}

void *__wrap_realloc(void *p, size_t n) {
  if (shouldFail()) return nullptr;
  bool wasTracked = untrack(p);
  void *q = __real_realloc(p, n);
  if (q == nullptr) {
    // realloc(p, 0) may free p; any other failure leaves p as it was.
    if (wasTracked && n != 0) track(p);
    return nullptr;
  }
  if (wasTracked || (p == nullptr && armed())) track(q);
  return q;
}

void __wrap_free(void *p) {
  untrack(p);
  __real_free(p);
}

char *__wrap_strdup(const char *s) {
  size_t len = strlen(s);
  char *copy = static_cast<char *>(__wrap_malloc(len + 1));
  if (copy != nullptr) memcpy(copy, s, len + 1);
  return copy;
}

char *__wrap_strndup(const char *s, size_t n) {
  size_t len = strnlen(s, n);
  char *copy = static_cast<char *>(__wrap_malloc(len + 1));
  if (copy != nullptr) {
    memcpy(copy, s, len);
    copy[len] = '\0';
  }
  return copy;
}

int __wrap_pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*body)(void *),
                          void *arg) {
  if (!armed()) return __real_pthread_create(thread, attr, body, arg);
  // A thread's stack and descriptor are allocated by libc; it gives EAGAIN.
  if (shouldFail()) return EAGAIN;
  auto *start = static_cast<ThreadStart *>(__real_malloc(sizeof(ThreadStart)));
  if (start == nullptr) return EAGAIN;
  *start = ThreadStart{body, arg, session};
  int rc = __real_pthread_create(thread, attr, startInSession, start);
  if (rc != 0) __real_free(start);
  return rc;
}

int __wrap_posix_spawn(pid_t *pid, const char *path, const posix_spawn_file_actions_t *actions,
                       const posix_spawnattr_t *attr, char *const argv[], char *const envp[]) {
  if (shouldFail()) return ENOMEM;
  return __real_posix_spawn(pid, path, actions, attr, argv, envp);
}

int __wrap_posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t *actions, int fd, int newfd) {
  if (shouldFail()) return ENOMEM;
  return __real_posix_spawn_file_actions_adddup2(actions, fd, newfd);
}

void *__wrap_dlopen(const char *file, int mode) {
  if (shouldFail()) {
    dlopenFailedWithoutReason = true;
    return nullptr;
  }
  return __real_dlopen(file, mode);
}

char *__wrap_dlerror(void) {
  char *reason = __real_dlerror();
  if (dlopenFailedWithoutReason) {
    dlopenFailedWithoutReason = false;
    return nullptr;
  }
  return reason;
}
}

namespace qel::test {

void failAllocationAt(long n) {
  resetTable();
  if (shared == nullptr) {
    void *page = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) abort();
    shared = new (page) Shared{};
  }
  shared->seen = 0;
  shared->fired = false;
  failAt = n;
  session = ++lastSession;
  currentSession.store(session, std::memory_order_release);
}

void disarmAllocationFailure() {
  failAt = 0;
  currentSession.store(0, std::memory_order_release);
  session = 0;
}

bool allocationFailureFired() { return shared != nullptr && shared->fired; }

long allocationsCounted() { return shared != nullptr ? shared->seen.load() : 0; }

long liveTrackedBlocks() {
  TableGuard guard;
  return overflowed ? -1 : liveBlocks.load();
}

long forEachAllocationFailure(const std::function<void()> &body) {
  long n = 1;
  for (;; ++n) {
    failAllocationAt(n);
    body();
    bool hit = shared->fired;
    disarmAllocationFailure();
    if (!hit) return n - 1;
  }
}

}  // namespace qel::test
