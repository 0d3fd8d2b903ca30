// What a method of a method library reports through qelMethodFailed during
// its call: heard only by the scope of the thread that calls the method.
#ifndef QEL_LIBQEL_METHOD_FAILURE_H
#define QEL_LIBQEL_METHOD_FAILURE_H

#include "failure/failure.h"

namespace qel {

// For the length of one method call in this thread: qelMethodFailed is
// heard, and its reason kept here.
class MethodCallScope {
 public:
  MethodCallScope();
  ~MethodCallScope();
  MethodCallScope(const MethodCallScope &) = delete;
  MethodCallScope &operator=(const MethodCallScope &) = delete;

  // Whether the method has called qelMethodFailed so far.
  bool failed() const { return !reported_.ok(); }
  // outcome, or QEL_EMETHOD (logged at ERROR with the method's name) with
  // the method's reason when it reported a failure.
  Failure result(const Failure &outcome, const char *methodName) const;

  // qelMethodFailed's work.
  void report(const char *reason);

 private:
  MethodCallScope *outer_;
  Failure reported_;
};

}  // namespace qel

#endif  // QEL_LIBQEL_METHOD_FAILURE_H
