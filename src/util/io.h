// Reads and writes that a signal does not cut short: a call that fails with
// EINTR is made again, and the "Fully" forms go on until all is moved.
#ifndef QEL_UTIL_IO_H
#define QEL_UTIL_IO_H

#include <errno.h>
#include <stddef.h>
#include <sys/types.h>
#include <unistd.h>

namespace qel {

// One read() or pread(): what it returns.
inline ssize_t readRetrying(int fd, void *to, size_t n) {
  ssize_t got;
  do {
    got = ::read(fd, to, n);
  } while (got < 0 && errno == EINTR);
  return got;
}

inline ssize_t preadRetrying(int fd, void *to, size_t n, off_t at) {
  ssize_t got;
  do {
    got = ::pread(fd, to, n, at);
  } while (got < 0 && errno == EINTR);
  return got;
}

// The descriptor's position, for the loops below that take an offset.
constexpr off_t kAtPosition = -1;

// Reads until n bytes are in or the file ends (from the descriptor's
// position, or from at): the bytes read, fewer than n only at the end of the
// file, or -1 with errno when a read fails.
inline ssize_t preadFully(int fd, void *to, size_t n, off_t at) {
  size_t done = 0;
  while (done < n) {
    char *p = static_cast<char *>(to) + done;
    ssize_t got = at == kAtPosition ? readRetrying(fd, p, n - done)
                                    : preadRetrying(fd, p, n - done, at + static_cast<off_t>(done));
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

inline ssize_t readFully(int fd, void *to, size_t n) { return preadFully(fd, to, n, kAtPosition); }

// Writes all n bytes (at the descriptor's position, or at at); false with
// errno when a write fails, and when one writes nothing (errno EIO), which
// would otherwise loop for ever.
inline bool pwriteFully(int fd, const void *from, size_t n, off_t at) {
  const char *p = static_cast<const char *>(from);
  while (n > 0) {
    ssize_t put = at == kAtPosition ? ::write(fd, p, n) : ::pwrite(fd, p, n, at);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      if (put == 0) errno = EIO;
      return false;
    }
    p += put;
    n -= static_cast<size_t>(put);
    if (at != kAtPosition) at += static_cast<off_t>(put);
  }
  return true;
}

inline bool writeFully(int fd, const void *from, size_t n) { return pwriteFully(fd, from, n, kAtPosition); }

}  // namespace qel

#endif  // QEL_UTIL_IO_H
