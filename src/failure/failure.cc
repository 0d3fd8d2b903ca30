#include "failure/failure.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "log/log.h"
#include "util/raii.h"

namespace qel {

void Failure::copy(const Failure &other) {
  status_ = other.status_;
  length_ = other.length_;
  logged_ = other.logged_;
  memcpy(reason_, other.reason_, static_cast<size_t>(length_) + 1);
}

void Failure::vappend(const char *format, va_list ap) {
  size_t at = length_;
  if (at >= sizeof reason_ - 1) return;
  // vsnprintf cuts at the end of the buffer and always terminates it.
  int n = vsnprintf(reason_ + at, sizeof reason_ - at, format, ap);
  if (n < 0) {
    reason_[at] = '\0';
    return;
  }
  size_t end = at + static_cast<size_t>(n);
  length_ = static_cast<unsigned short>(end < sizeof reason_ - 1 ? end : sizeof reason_ - 1);
}

Failure Failure::because(int status, const char *format, ...) {
  Failure f(status);
  va_list ap;
  va_start(ap, format);
  f.vappend(format, ap);
  va_end(ap);
  return f;
}

void Failure::add(const char *format, ...) {
  if (length_ > 0 && length_ + 2u < sizeof reason_) {
    memcpy(reason_ + length_, "; ", 3);
    length_ = static_cast<unsigned short>(length_ + 2);
  }
  va_list ap;
  va_start(ap, format);
  vappend(format, ap);
  va_end(ap);
}

Failure vfailAndLog(const char *lead, FailureAt at, const char *format, va_list ap) {
  // The log line is whole (a failure may name a whole profile entry, which
  // the reason cuts but the log shows), on the heap, since the caller's
  // thread may have a small stack; without memory for it the log shows the
  // reason.
  va_list again;
  va_copy(again, ap);
  int n = vsnprintf(nullptr, 0, format, again);
  va_end(again);
  MallocString whole(n >= 0 ? static_cast<char *>(malloc(static_cast<size_t>(n) + 1)) : nullptr);
  Failure f(at.status);
  if (whole) {
    vsnprintf(whole.get(), static_cast<size_t>(n) + 1, format, ap);
    f.add("%s", whole.get());
  } else {
    f.vappend(format, ap);
  }
  char *line = whole ? whole.get() : f.reason_;
  if (lead != nullptr) {
    printLogQel(QEL_LOG_ERROR, "libqel", at.line, at.error, "%s: %s\n", lead, line);
    f.logged_ = true;
  } else if (line[0] != '\0') {
    char first = line[0];
    bool lower = first >= 'a' && first <= 'z';
    printLogQel(QEL_LOG_ERROR, "libqel", at.line, at.error, "%c%s\n",
                lower ? static_cast<char>(first - 'a' + 'A') : first, line + 1);
    f.logged_ = true;
  }
  return f;
}

Failure failAndLog(FailureAt status, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  Failure f = vfailAndLog(nullptr, status, format, ap);
  va_end(ap);
  return f;
}

Failure failAndLogIn(const char *lead, FailureAt status, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  Failure f = vfailAndLog(lead, status, format, ap);
  va_end(ap);
  return f;
}

void logUnlogged(Failure *failure) {
  if (failure->ok() || failure->logged()) return;
  if (failure->hasReason())
    (void)failAndLog(FailureAt(failure->status(), __LINE__, 0), "%s", failure->reason());
  else
    printLogQel(QEL_LOG_ERROR, "libqel", __LINE__, 0, "%s\n", qelStrerror(failure->status()));
  failure->logged_ = true;
}

}  // namespace qel
