// Small owners for the resources the library takes: a descriptor, a malloc'd
// block, a pthread mutex and a scope guard. Header-only and free of the C++
// runtime: nothing here allocates with new or throws.
#ifndef QEL_UTIL_RAII_H
#define QEL_UTIL_RAII_H

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <utility>

namespace qel {

// Move-only descriptor owner. close() is never retried on EINTR: on Linux the
// descriptor is gone either way, and a retry could close a reused number.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
  UniqueFd &operator=(UniqueFd &&other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Keeps errno, so an error path can close and still report the cause.
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      int saved = errno;
      ::close(fd_);
      errno = saved;
    }
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// Owner of a block from malloc/realloc, released with free.
template <typename T>
class MallocPtr {
 public:
  MallocPtr() = default;
  explicit MallocPtr(T *p) : p_(p) {}
  MallocPtr(MallocPtr &&other) noexcept : p_(other.release()) {}
  MallocPtr &operator=(MallocPtr &&other) noexcept {
    reset(other.release());
    return *this;
  }
  MallocPtr(const MallocPtr &) = delete;
  MallocPtr &operator=(const MallocPtr &) = delete;
  ~MallocPtr() { reset(); }

  T *get() const { return p_; }
  T &operator[](size_t i) const { return p_[i]; }
  explicit operator bool() const { return p_ != nullptr; }
  T *release() {
    T *p = p_;
    p_ = nullptr;
    return p;
  }
  void reset(T *p = nullptr) {
    if (p_ != p) {
      int saved = errno;
      free(p_);
      errno = saved;
    }
    p_ = p;
  }
  // Grows or shrinks the block; on failure the old block stays owned.
  bool resize(size_t count) {
    void *n = realloc(p_, count * sizeof(T));
    if (n == nullptr) return false;
    p_ = static_cast<T *>(n);
    return true;
  }

 private:
  T *p_ = nullptr;
};

using MallocString = MallocPtr<char>;

// Copy of text in a block of its own from malloc, or null.
inline char *dupString(const char *text, size_t len) {
  char *copy = static_cast<char *>(malloc(len + 1));
  if (copy == nullptr) return nullptr;
  memcpy(copy, text, len);
  copy[len] = '\0';
  return copy;
}
inline char *dupString(const char *text) { return dupString(text, strlen(text)); }

// openat() again after a signal cuts it short; dir may be AT_FDCWD.
inline int openRetrying(int dir, const char *name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = openat(dir, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Holds a pthread mutex for the scope.
class MutexGuard {
 public:
  explicit MutexGuard(pthread_mutex_t &m) : m_(m) { pthread_mutex_lock(&m_); }
  ~MutexGuard() { pthread_mutex_unlock(&m_); }
  MutexGuard(const MutexGuard &) = delete;
  MutexGuard &operator=(const MutexGuard &) = delete;

 private:
  pthread_mutex_t &m_;
};

// Runs a callable at scope exit unless dismissed.
template <typename F>
class ScopeGuard {
 public:
  explicit ScopeGuard(F f) : f_(std::move(f)) {}
  ScopeGuard(ScopeGuard &&other) noexcept : f_(std::move(other.f_)), active_(other.active_) {
    other.active_ = false;
  }
  ScopeGuard(const ScopeGuard &) = delete;
  ScopeGuard &operator=(const ScopeGuard &) = delete;
  ~ScopeGuard() {
    if (active_) f_();
  }
  void dismiss() { active_ = false; }

 private:
  F f_;
  bool active_ = true;
};

template <typename F>
ScopeGuard<F> onScopeExit(F f) {
  return ScopeGuard<F>(std::move(f));
}

}  // namespace qel

#endif  // QEL_UTIL_RAII_H
