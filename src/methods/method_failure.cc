#include "methods/method_failure.h"

#include <stdio.h>

#include "qel.h"

namespace qel {

namespace {

// The scope of the method this thread is calling, or null. Plain data: no
// constructor runs for a new thread.
thread_local MethodCallScope *currentScope;

}  // namespace

MethodCallScope::MethodCallScope() : outer_(currentScope) { currentScope = this; }

MethodCallScope::~MethodCallScope() { currentScope = outer_; }

void MethodCallScope::report(const char *reason) {
  reported_ = Failure::because(QEL_EMETHOD, "%s", reason != nullptr ? reason : "");
}

Failure MethodCallScope::result(const Failure &outcome, const char *methodName) const {
  if (!failed()) return outcome;
  char lead[320];
  snprintf(lead, sizeof lead, "Method '%.256s' reported a failure", methodName);
  return failAndLogIn(lead, QEL_EMETHOD, "%s", reported_.reason());
}

}  // namespace qel

extern "C" void qelMethodFailed(const char *reason) {
  if (qel::currentScope != nullptr) qel::currentScope->report(reason);
}
