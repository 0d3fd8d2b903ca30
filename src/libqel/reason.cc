#include "libqel/reason.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace qel {

namespace {

// Plain data with static storage: no constructor runs for a new thread.
thread_local char reason[kReasonBytes];

void append(size_t at, const char *format, va_list ap) {
  if (at >= sizeof reason - 1) return;
  // vsnprintf cuts at the end of the buffer and always terminates it.
  vsnprintf(reason + at, sizeof reason - at, format, ap);
}

}  // namespace

void clearReason() { reason[0] = '\0'; }

void setReason(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  append(0, format, ap);
  va_end(ap);
}

void addReason(const char *format, ...) {
  size_t at = strnlen(reason, sizeof reason);
  if (at > 0 && at + 2 < sizeof reason) {
    memcpy(reason + at, "; ", 3);
    at += 2;
  }
  va_list ap;
  va_start(ap, format);
  append(at, format, ap);
  va_end(ap);
}

bool reasonIsEmpty() { return reason[0] == '\0'; }

const char *currentReason() { return reason; }

}  // namespace qel
