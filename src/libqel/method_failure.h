// What a method of a method library reports through qelMethodFailed during
// its call: a per-thread mark, set only between beginMethodCall and
// endMethodCall of the thread that calls the method.
#ifndef QEL_LIBQEL_METHOD_FAILURE_H
#define QEL_LIBQEL_METHOD_FAILURE_H

namespace qel {

// For the length of one method call in this thread: qelMethodFailed is
// heard, its reason becomes the thread's reason.
class MethodCallScope {
 public:
  MethodCallScope();
  ~MethodCallScope();
  MethodCallScope(const MethodCallScope &) = delete;
  MethodCallScope &operator=(const MethodCallScope &) = delete;

  // Whether the method has called qelMethodFailed so far.
  bool failed() const;
  // status, or QEL_EMETHOD (logged at ERROR with the method's name) when the
  // method reported a failure.
  int result(int status, const char *methodName) const;
};

}  // namespace qel

#endif  // QEL_LIBQEL_METHOD_FAILURE_H
