// A failure as one value: the status of an internal call and the reason for
// it, handed back to the caller, who owns it. Bounded and never allocated,
// so it can be made on a path where memory has run out. Only the public
// frame (api.cc) hands a reason on to the calling thread's qelLastError.
#ifndef QEL_LIBQEL_FAILURE_H
#define QEL_LIBQEL_FAILURE_H

#include <errno.h>
#include <stdarg.h>
#include <stddef.h>

#include "qel.h"

namespace qel {

// Room for a reason, terminator included; a longer one is cut.
constexpr size_t kReasonBytes = 1024;

// A failure's status where it is made: the log line names the line of the
// call that failed, and the errno of that moment, as QEL_LOG does.
struct FailureAt {
  int status, line, error;
  FailureAt(int s, int l = __builtin_LINE(), int e = errno) : status(s), line(l), error(e) {}  // NOLINT
};

class [[nodiscard]] Failure {
 public:
  // Success.
  Failure() { reason_[0] = '\0'; }
  // A bare status: a failure without a reason (or success, for QEL_OK).
  // Explicit, so that a failure made without its reason (because) is
  // written out as such and never slips in from a status.
  explicit Failure(int status) : status_(status) { reason_[0] = '\0'; }
  Failure(const Failure &other) { copy(other); }
  Failure &operator=(const Failure &other) {
    if (this != &other) copy(other);
    return *this;
  }

  // status with the formatted reason; nothing is logged here (failAndLog
  // below writes it to the log at once; logUnlogged at the call's end).
  static Failure because(int status, const char *format, ...) QEL_PRINTF(2, 3);

  int status() const { return status_; }
  bool ok() const { return status_ == QEL_OK; }
  // Never null; "" when there is none.
  const char *reason() const { return reason_; }
  bool hasReason() const { return length_ > 0; }
  // Whether the reason is in the log already, as failAndLog wrote it.
  bool logged() const { return logged_; }

  // Appends the formatted text to the reason, after "; " when it holds one
  // already. A success may carry a note so: the notice after a COMMIT.
  void add(const char *format, ...) QEL_PRINTF(2, 3);
  // The status replaced, the reason kept.
  Failure &withStatus(int status) {
    status_ = status;
    return *this;
  }

 private:
  void copy(const Failure &other);
  void vappend(const char *format, va_list ap);

  friend Failure vfailAndLog(const char *lead, FailureAt status, const char *format, va_list ap);
  friend void logUnlogged(Failure *failure);

  int status_ = QEL_OK;
  unsigned short length_ = 0;
  bool logged_ = false;
  // Only the first length_ + 1 bytes are ever written or read.
  char reason_[kReasonBytes];
};

// The failure of status for the formatted reason, written to the log at
// ERROR in the same words, its first letter a capital: the one way a reason
// and its log line are made together.
Failure failAndLog(FailureAt status, const char *format, ...) QEL_PRINTF(2, 3);
// As failAndLog, the log line being "LEAD: REASON": for a failure of a named
// part ("SET command failed") whose reason stands on its own.
Failure failAndLogIn(const char *lead, FailureAt status, const char *format, ...) QEL_PRINTF(3, 4);
// failAndLogIn with the arguments in ap; lead null for failAndLog's log line.
Failure vfailAndLog(const char *lead, FailureAt status, const char *format, va_list ap) QEL_PRINTF(3, 0);
// Writes a failure that failAndLog did not log to the log at ERROR, in the
// words of its reason (its status's text when it has none): a call's
// failure reaches the log once, as its caller reads it.
void logUnlogged(Failure *failure);

}  // namespace qel

#endif  // QEL_LIBQEL_FAILURE_H
