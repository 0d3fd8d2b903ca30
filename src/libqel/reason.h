// Why the calling thread's operation failed: one bounded line per thread,
// read by qelLastError. Never allocates, so it can be written on a path
// where memory has run out.
#ifndef QEL_LIBQEL_REASON_H
#define QEL_LIBQEL_REASON_H

#include <stddef.h>
#include <string.h>

#include "qel.h"

namespace qel {

// Room for the reason, terminator included; a longer one is cut.
constexpr size_t kReasonBytes = 1024;

// Empties the thread's reason; done at the start of every operation and
// after its success.
void clearReason();

// Replaces the thread's reason with the formatted text.
void setReason(const char *format, ...) QEL_PRINTF(1, 2);

// Appends the formatted text to the thread's reason, after "; " when it
// already holds one.
void addReason(const char *format, ...) QEL_PRINTF(1, 2);

// Whether the thread's reason is empty.
bool reasonIsEmpty();

// The thread's reason; never null.
const char *currentReason();

// A copy of the thread's reason as it was when made, to be put back after
// work that sets reasons of its own.
struct SavedReason {
  char text[kReasonBytes];
  SavedReason() {
    size_t n = strnlen(currentReason(), kReasonBytes - 1);
    memcpy(text, currentReason(), n);
    text[n] = '\0';
  }
};

}  // namespace qel

#endif  // QEL_LIBQEL_REASON_H
