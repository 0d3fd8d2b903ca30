// qelCheck and qelCheckConfigFile: what the operations would do, found
// without doing it.
#ifndef QEL_LIBQEL_CHECK_H
#define QEL_LIBQEL_CHECK_H

#include <stddef.h>
#include <stdint.h>

#include "config/config.h"
#include "config/suggest.h"
#include "failure/failure.h"
#include "ops/operations.h"
#include "ops/profile.h"
#include "qel.h"
#include "trust/trust.h"
#include "util/bounds.h"

namespace qel {

struct [[nodiscard]] ConfigRead;  // config_file/config_file.h

// One run of qelCheck. The frame loads the configuration with searchHook(),
// so the check follows the very search an operation makes; run() then looks
// at what was loaded. Findings go to the caller's callback as they are made.
class Check {
 public:
  Check(qelFindingCallback report, void *context);
  Check(const Check &) = delete;
  Check &operator=(const Check &) = delete;

  const ConfigSearchHook *searchHook() const { return &hook_; }

  // The rest of the check, with apiLock held and, unless call is null (no
  // configuration loaded), the call's configuration and profile. The
  // outcome of qelCheck.
  Failure run(Call *call);

 private:
  static constexpr size_t kValueBytes = 64;
  static constexpr size_t kPathBytes = kFieldBytes + 1;

  static void seen(void *context, const ConfigCandidate &candidate);
  void say(int kind, const char *format, ...) QEL_PRINTF(3, 4);
  // A key file ("qel.conf" or "profile") does not know; like: the known key
  // it most resembles, or null.
  void unknownKey(const char *file, const char *key, const char *like);
  void configEntries(ConfigList entries);
  void configValues();
  void lockFile();
  void profile();
  void profileKeys(ConfigList list);
  void operation(ConfigList profile, const char *libPath, Op op);
  bool placeholdersFound(const OperationRow &row, const char *entry);
  void unknownPlaceholders(const OperationRow &row, const char *entry);
  void refusedFill(const OperationRow &row, const char *entry, const FillRefusal &refusal, int status);
  void methodFound(const OperationRow &row, const Action &action);
  void commandFilled(const OperationRow &row, const char *entry, const char *command, bool sedScript);
  void commentedPlaceholders(const OperationRow &row, const char *entry, const char *command);
  void notify(const char *entry);
  void rules(ConfigList list);

  qelFindingCallback report_;
  void *context_;
  ConfigSearchHook hook_;
  bool outOfMemory_ = false;
  bool found_ = false;     // the search read a file
  bool noEntries_ = false;  // ... which held no entry
  // What the file read says, kept for the findings that need the loaded
  // configuration beside it.
  char path_[kPathBytes] = {};
  // For each key of qel.conf whose value is not taken as written, what it
  // is read as; or "".
  char readAs_[kConfigKeyCount][kValueBytes + 160] = {};
  char lockFile_[kPathBytes] = {};
  bool hasLockFile_ = false;
  Call *call_ = nullptr;
  // The text of the finding said last, and room for a path: held here, with
  // the check, rather than on a stack that may be small.
  char finding_[4608];
  char scratch_[kPathBytes];
};

// The library's own parts the checker uses beside its public interface. The
// library holds the checker as a module of its own (qel-check.so beside
// libqel.so.1), loaded for qelCheck alone, whose calls of these reach the
// very code and state of the library that loaded it through this table
// (check/module.cc), never a copy.
struct CheckHost {
  // The version and this table's size: module and library come from one build.
  const char *version;
  size_t size;
  // The call's hold, with the configuration loaded under hook; run(check,
  // call) with apiLock held (call null when none was loaded), its status
  // qelCheck's.
  int (*inFrame)(const ConfigSearchHook *hook, Failure (*run)(void *check, Call *call), void *check);
  // A check that could not begin: status with reason as the thread's reason.
  int (*refuse)(int status, const char *reason);
  int (*openTrustedFile)(const char *path, Distrust *why);
  LockJudgement (*judgeTrustedLock)(const char *path, Distrust *why);
  Failure (*pathBesideLock)(const Config &config, const char *suffix, MallocString *path);
  Failure (*changedKeysPaths)(const Config &config, MallocString *own, MallocString *firstFormat);
  void (*copyFailure)(Failure *to, const Failure &from);
  Failure (*failureBecause)(int status, const char *format, va_list ap);
  Failure (*prepareEntry)(const Call &call, Op op, MallocString entry, MallocString libPath, const char *key,
                          const char *value, Action *action, FillRefusal *refusal);
  Failure (*probeMethod)(const char *libPath, const char *methodName);
  ProfileValue (*profileValue)(Profile *profile, const char *name);
  const OperationRow &(*operationRow)(Op op);
  unsigned (*lackingPlaceholders)(const OperationRow &row, const char *entry);
  size_t (*configKeyIndex)(const char *key);
  const char *(*resembledConfigKey)(const char *key);
  void (*readConfigValue)(size_t i, const char *text, ConfigReading *out);
  void (*consider)(Resemblance *resemblance, const char *known);
  const char *(*logLevelName)(uint32_t level);
  ConfigRead (*getConfigFd)(int fd);
  bool (*takeLoaderLock)();
  void (*giveLoaderLock)(bool took);
  // The value rules of a profile (changes/validate.h).
  Failure (*readRule)(const char *rule);
  size_t (*listRules)(const char *const *profile, const char **names, const char **rules, size_t room);
};

// The library's table.
extern const CheckHost kCheckHost;

// The module's one entry point, by this name; its status qelCheck's.
using CheckEntry = int (*)(const CheckHost *host, qelFindingCallback report, void *context);
constexpr const char kCheckEntryName[] = "qelCheckModuleRun";

// qelCheck run by the checker at hand, through host.
int runCheck(const CheckHost &host, qelFindingCallback report, void *context);

// qelCheck: the checker linked in (the test programs) or, in libqel.so.1,
// the module loaded for the call and unloaded again.
int checkWith(qelFindingCallback report, void *context);

// The hold and configuration of a check, and a check that could not begin:
// failure as the thread's reason, its status returned (api.cc).
int checkInFrame(const ConfigSearchHook *hook, Failure (*run)(void *check, Call *call), void *check);
int publishCheckFailure(const Failure &failure);

}  // namespace qel

#endif  // QEL_LIBQEL_CHECK_H
