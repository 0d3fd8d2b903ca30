// The profile operations called one by one, as the public entry points call
// them inside their frame: for tests that set globalConfig up themselves.
// Each call makes the configuration of globalConfig's profile and storage
// file, and its profile read once, as a frame would.
// Each gives the status, and keeps the failure in lastFailure.
#ifndef QEL_TESTS_OPERATION_CALLS_H
#define QEL_TESTS_OPERATION_CALLS_H

#include "config/config.h"
#include "failure/failure.h"
#include "ops/operations.h"
#include "ops/profile.h"

namespace qel {

inline thread_local Failure lastFailure;

inline int kept(const Failure &failure) {
  lastFailure = failure;
  return failure.status();
}

// The call of globalConfig's profile and storage file, for the functions
// that take one.
struct TestCall {
  Config config;
  Profile profile{made(&config)};
  Call call{config, profile};
  operator Call &() { return call; }

  static const char *made(Config *c) {
    return setConfigForTesting(c, globalConfig.profileFile, globalConfig.storageFile, nullptr) ? c->profileFile()
                                                                                               : nullptr;
  }
};

inline Failure runAsCalled(Op op, const char *key, const char *value, char **out) {
  Config config;
  if (!setConfigForTesting(&config, globalConfig.profileFile, globalConfig.storageFile, nullptr))
    return Failure::because(QEL_ENOMEM, "out of memory while making the test's configuration");
  Profile profile(config.profileFile());
  Call call{config, profile};
  return runOperation(call, op, key, value, out);
}

inline int doGet(const char *key, char **value) { return kept(runAsCalled(Op::get, key, nullptr, value)); }
inline int doSet(const char *key, const char *value) { return kept(runAsCalled(Op::set, key, value, nullptr)); }
inline int doUnset(const char *key) { return kept(runAsCalled(Op::unset, key, nullptr, nullptr)); }
inline int doShow(char **content) { return kept(runAsCalled(Op::show, nullptr, nullptr, content)); }
inline int doCommit() { return kept(runAsCalled(Op::commit, nullptr, nullptr, nullptr)); }

}  // namespace qel

#endif  // QEL_TESTS_OPERATION_CALLS_H
