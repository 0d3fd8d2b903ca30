// Allocation failure by link-time wrapping: every test program is linked
// with --wrap for the allocation calls, so calls made by the library objects
// (and the test itself) land here first.
#include <errno.h>
#include <stddef.h>
#include <string.h>

#include "support.h"

extern "C" {
void *__real_malloc(size_t);
void *__real_calloc(size_t, size_t);
void *__real_realloc(void *, size_t);
}

namespace {
thread_local long failAt = 0;
thread_local long seen = 0;
thread_local bool fired = false;

bool shouldFail() {
  if (failAt == 0) return false;
  if (++seen != failAt) return false;
  fired = true;
  errno = ENOMEM;
  return true;
}
}  // namespace

extern "C" {

void *__wrap_malloc(size_t n) { return shouldFail() ? nullptr : __real_malloc(n); }

void *__wrap_calloc(size_t n, size_t size) {
  return shouldFail() ? nullptr : __real_calloc(n, size);
}

void *__wrap_realloc(void *p, size_t n) { return shouldFail() ? nullptr : __real_realloc(p, n); }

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
}

namespace qel::test {

void failAllocationAt(long n) {
  seen = 0;
  fired = false;
  failAt = n;
}

void disarmAllocationFailure() { failAt = 0; }

bool allocationFailureFired() { return fired; }

long forEachAllocationFailure(const std::function<void()> &body) {
  long n = 1;
  for (;; ++n) {
    failAllocationAt(n);
    body();
    bool hit = fired;
    disarmAllocationFailure();
    if (!hit) return n - 1;
  }
}

}  // namespace qel::test
