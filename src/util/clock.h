// Readings of the clocks in whole units, for deadlines and time stamps.
#ifndef QEL_UTIL_CLOCK_H
#define QEL_UTIL_CLOCK_H

#include <stdint.h>
#include <time.h>

namespace qel {

inline int64_t nanosOf(const struct timespec &t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

inline int64_t monotonicNanos() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return nanosOf(t);
}

inline int64_t monotonicMillis() { return monotonicNanos() / 1000000; }

}  // namespace qel

#endif  // QEL_UTIL_CLOCK_H
