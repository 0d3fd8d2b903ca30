/*
 * Carries a method's failure report back to its caller through two flags of the calling thread,
 * which a MethodCallScope resets at both ends of its life. Scopes must not nest: the end of an
 * inner one clears the outer one's marks too.
 */
#include "libqel/method_failure.h"

#include "libqel/reason.h"
#include "log/log.h"
#include "qel.h"

namespace qel {

namespace {

// Plain data: no constructor runs for a new thread.
thread_local bool inMethodCall;
thread_local bool methodFailed;

}  // namespace

MethodCallScope::MethodCallScope() {
  inMethodCall = true;
  methodFailed = false;
}

MethodCallScope::~MethodCallScope() {
  inMethodCall = false;
  methodFailed = false;
}

bool MethodCallScope::failed() const { return methodFailed; }

int MethodCallScope::result(int status, const char *methodName) const {
  if (!methodFailed) return status;
  QEL_LOG(QEL_LOG_ERROR, "libqel", "Method '%s' reported a failure: %s\n", methodName, currentReason());
  return QEL_EMETHOD;
}

}  // namespace qel

extern "C" void qelMethodFailed(const char *reason) {
  // Outside a method call the report is dropped and the thread's reason stays untouched.
  if (!qel::inMethodCall) return;
  qel::methodFailed = true;
  qel::setReason("%s", reason != nullptr ? reason : "");
}
