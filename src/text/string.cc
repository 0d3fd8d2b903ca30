#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "qel.h"

extern "C" char *String(const char *format, ...) {
  if (format == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  va_list args;
  va_start(args, format);
  va_list sizing;
  va_copy(sizing, args);
  const int callerErrno = errno;
  errno = 0;
  int n = vsnprintf(nullptr, 0, format, sizing);
  va_end(sizing);
  if (n < 0) {
    // A conversion the formatter rejects, a character it cannot encode, or
    // a length past INT_MAX: keep the formatter's cause when it gave one.
    if (errno == 0) errno = EINVAL;
    va_end(args);
    return nullptr;
  }
  errno = callerErrno;
  const size_t size = static_cast<size_t>(n) + 1;
  char *block = static_cast<char *>(malloc(size));
  if (block == nullptr) {
    errno = ENOMEM;
    va_end(args);
    return nullptr;
  }
  // Bounded all the same: an argument another thread changes between the
  // passes must not take the text past the block.
  vsnprintf(block, size, format, args);
  va_end(args);
  return block;
}
