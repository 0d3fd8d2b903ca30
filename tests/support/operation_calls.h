// The profile operations called one by one, as the public entry points call
// them inside their frame: for tests that set globalConfig up themselves.
// Each gives the status, and keeps the failure in lastFailure.
#ifndef QEL_TESTS_OPERATION_CALLS_H
#define QEL_TESTS_OPERATION_CALLS_H

#include "failure/failure.h"
#include "ops/operations.h"

namespace qel {

inline thread_local Failure lastFailure;

inline int kept(const Failure &failure) {
  lastFailure = failure;
  return failure.status();
}

inline int doGet(const char *key, char **value) { return kept(runOperation(Op::get, key, nullptr, value)); }
inline int doSet(const char *key, const char *value) { return kept(runOperation(Op::set, key, value, nullptr)); }
inline int doUnset(const char *key) { return kept(runOperation(Op::unset, key, nullptr, nullptr)); }
inline int doShow(char **content) { return kept(runOperation(Op::show, nullptr, nullptr, content)); }
inline int doCommit() { return kept(runOperation(Op::commit, nullptr, nullptr, nullptr)); }

}  // namespace qel

#endif  // QEL_TESTS_OPERATION_CALLS_H
