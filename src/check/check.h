// qelCheck and qelCheckConfigFile: what the operations would do, found
// without doing it.
#ifndef QEL_LIBQEL_CHECK_H
#define QEL_LIBQEL_CHECK_H

#include <stddef.h>
#include <stdint.h>

#include "config/config.h"
#include "failure/failure.h"
#include "ops/operations.h"
#include "qel.h"
#include "util/bounds.h"

namespace qel {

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

// qelCheckConfigFile.
Failure checkConfigFile(const char *path);

}  // namespace qel

#endif  // QEL_LIBQEL_CHECK_H
