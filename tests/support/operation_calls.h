// The profile operations called one by one, as the public entry points call
// them inside their frame: for tests that set globalConfig up themselves.
#ifndef QEL_TESTS_OPERATION_CALLS_H
#define QEL_TESTS_OPERATION_CALLS_H

#include "libqel/operations.h"

namespace qel {

inline int doGet(const char *key, char **value) { return runOperation(Op::get, key, nullptr, value); }
inline int doSet(const char *key, const char *value) { return runOperation(Op::set, key, value, nullptr); }
inline int doUnset(const char *key) { return runOperation(Op::unset, key, nullptr, nullptr); }
inline int doShow(char **content) { return runOperation(Op::show, nullptr, nullptr, content); }
inline int doCommit() { return runOperation(Op::commit, nullptr, nullptr, nullptr); }

}  // namespace qel

#endif  // QEL_TESTS_OPERATION_CALLS_H
