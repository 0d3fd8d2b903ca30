// The checker module's entry point, and the library's parts the checker
// calls, each reaching the library that loaded the module through its table:
// the module holds no copy of them, and links only the checker's own code, so
// a call of anything else fails its link.
#include <stdarg.h>
#include <string.h>

#include <utility>

#include "changes/validate.h"
#include "check/check.h"
#include "config_file/config_file.h"
#include "methods/loader_lock.h"

namespace qel {

namespace {

// The table of the library that loaded the module: the same one from every
// call, stored by each.
const CheckHost *table;

const CheckHost *host() { return __atomic_load_n(&table, __ATOMIC_RELAXED); }

}  // namespace

int openTrustedFile(const char *path, Distrust *why) { return host()->openTrustedFile(path, why); }
LockJudgement judgeTrustedLock(const char *path, Distrust *why) { return host()->judgeTrustedLock(path, why); }
Failure pathBesideLock(const Config &config, const char *suffix, MallocString *path) {
  return host()->pathBesideLock(config, suffix, path);
}
Failure changedKeysPaths(const Config &config, MallocString *own, MallocString *firstFormat) {
  return host()->changedKeysPaths(config, own, firstFormat);
}
void Failure::copy(const Failure &other) { host()->copyFailure(this, other); }
Failure Failure::because(int status, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  Failure made = host()->failureBecause(status, format, ap);
  va_end(ap);
  return made;
}
Failure prepareEntry(const Call &call, Op op, MallocString entry, MallocString libPath, const char *key,
                     const char *value, Action *action, FillRefusal *refusal) {
  return host()->prepareEntry(call, op, std::move(entry), std::move(libPath), key, value, action, refusal);
}
Failure probeMethod(const char *libPath, const char *methodName) { return host()->probeMethod(libPath, methodName); }
ProfileValue Profile::value(const char *name) { return host()->profileValue(this, name); }
const OperationRow &operationRow(Op op) { return host()->operationRow(op); }
unsigned lackingPlaceholders(const OperationRow &row, const char *entry) {
  return host()->lackingPlaceholders(row, entry);
}
size_t configKeyIndex(const char *key) { return host()->configKeyIndex(key); }
const char *resembledConfigKey(const char *key) { return host()->resembledConfigKey(key); }
void readConfigValue(size_t i, const char *text, ConfigReading *out) { host()->readConfigValue(i, text, out); }
void Resemblance::consider(const char *known) { host()->consider(this, known); }
const char *logLevelName(uint32_t level) { return host()->logLevelName(level); }
ConfigRead getConfigFd(int fd) { return host()->getConfigFd(fd); }
Failure readRule(const char *rule) { return host()->readRule(rule); }
size_t listRules(const char *const *profile, const char **names, const char **rules, size_t room) {
  return host()->listRules(profile, names, rules, room);
}
LoaderGuard::LoaderGuard() : took_(host()->takeLoaderLock()) {}
LoaderGuard::~LoaderGuard() { host()->giveLoaderLock(took_); }

}  // namespace qel

extern "C" __attribute__((visibility("default"))) int qelCheckModuleRun(const qel::CheckHost *library,
                                                                        qelFindingCallback report, void *context) {
  if (library->size != sizeof(qel::CheckHost) || strcmp(library->version, QEL_CHECK_VERSION) != 0)
    return QEL_ELIBOPEN;
  __atomic_store_n(&qel::table, library, __ATOMIC_RELAXED);
  return qel::runCheck(*library, report, context);
}
