// The public frame: the five operations, the status texts, the path
// overrides and the current-path queries.
#include <errno.h>
#include <pthread.h>
#include <string.h>

#include <iterator>

#include "qel.h"

#include "changes/change_set.h"
#include "changes/changed_keys.h"
#include "check/check.h"
#include "config/config.h"
#include "methods/extlib.h"
#include "methods/loader_lock.h"
#include "lockfile/lock.h"
#include "ops/operations.h"
#include "failure/failure.h"
#include "trust/trust.h"
#include "trust/trusted_text.h"
#include "log/log.h"
#include "util/bounds.h"
#include "util/fair_lock.h"
#include "util/raii.h"

extern "C" {
extern const char *const errorList[10];
const char *const errorList[10] = {
    "Out of memory",
    "Can not get profile path",
    "Command not defined",
    "Profile corupted",  // spelt so since the first release; callers compare the text
    "Can not read config file",
    "Can not open ext. library path",
    "Can not find method in ext. library",
    "Empty return from SET was expected",
    "Empty return from UNSET was expected",
    "Empty return from COMMIT was expected",
};
char currentProfile[qel::kFieldBytes + 1];
}

namespace qel {
namespace {
// The statuses after the ten of errorList, whose size is fixed.
const char *const laterStatuses[] = {
    "Can not run command",
    "Command timed out",
    "Value changed since it was read",
    "Changes could not be undone",
    "Method reported a failure",
    "Can not use lock file",
    "Invalid argument",
    "No change set awaits confirmation with this token",
    "A change set awaits confirmation",
    "Value not allowed",
};
constexpr int kLastStatus = -static_cast<int>(sizeof errorList / sizeof errorList[0] +
                                              sizeof laterStatuses / sizeof laterStatuses[0]);
static_assert(kLastStatus == QEL_EVALUE, "every status has its text");
}  // namespace
}  // namespace qel

namespace qel {

namespace {

// Why the thread's last call failed, as qelLastError hands it out: the one
// per-thread reason, written only by publish. Plain data with static
// storage: no constructor runs for a new thread.
thread_local char lastReason[kReasonBytes];

// Hands the call's failure on to the thread's lastReason; its status.
int publish(const Failure &failure) {
  // Both end at kReasonBytes - 1 bytes.
  strcpy(lastReason, failure.reason());
  return failure.status();
}

// Serialises the operations and the loading paths of the queries, in the
// order the calls came: a thread calling in a loop cannot keep taking it
// from the others. Statically initialised, so it needs no set-up, and never
// destroyed.
FairLock apiLock;

// Whether the calling thread is inside an operation or query, holding
// apiLock. Plain data with static storage: no constructor runs for a new
// thread.
thread_local bool threadInCall;

// In the child of a fork only the forking thread lives. Had it made a call
// (a method that forks, the runner's own fork), that call goes on and ends
// as in the parent. Otherwise the calls in flight are gone with their
// threads: apiLock is freed, and what they were holding or writing (the
// kept texts, the files known, the lock file's descriptor, lockFile) is
// dropped, so the child's first call starts clean. Only async-signal-safe
// work: the parent may have had any number of threads.
void afterForkInChild() {
  releaseLoaderAfterFork();
  restartLogAfterFork();
  if (threadInCall) {
    apiLock.restartAfterFork(true);
    return;
  }
  apiLock.restartAfterFork(false);
  forgetTrustedTexts();
  forgetKnownLibrary();
  dropLockFileAfterFork();
  // Left to the child, not freed: the call that owned it may have been
  // freeing it.
  lockFile = nullptr;
  lastReason[0] = '\0';
}

// Set under apiLock; a registration that failed is tried again by the next
// call.
bool forkHandlerRegistered;

// Marks the thread as inside a call for the call's length, and registers the
// fork handler with its first call.
class InCall {
 public:
  InCall() {
    threadInCall = true;
    if (!forkHandlerRegistered) forkHandlerRegistered = pthread_atfork(holdLoaderForFork, releaseLoaderAfterFork, afterForkInChild) == 0;
  }
  ~InCall() { threadInCall = false; }
  InCall(const InCall &) = delete;
  InCall &operator=(const InCall &) = delete;
};
constexpr const char *kNoConfig = "can not open config";

const char *shown(const char *text) { return text != nullptr ? text : "(null)"; }

// One call's hold on the library: apiLock, the strings of globalConfig
// once loaded and, for the operations and their dry runs when qel.conf
// names a "lock_file", the lock on that file; all released on every path
// out, the lock file before apiLock. The call's failure is its own until
// the frame ends, which publishes it as the thread's reason.
class Frame {
 public:
  // A dry run takes the lock file as its operation would, but finishes no
  // journal: that would run commands.
  enum Scope { thisProcess, allProcesses, allProcessesDryRun };

  // hook follows the configuration search (qelCheck).
  explicit Frame(Scope scope, const ConfigSearchHook *hook = nullptr)
      : guard_(apiLock), failure_(loadConfig(hook)), loaded_(failure_.ok()) {
    if (loaded_ && scope != thisProcess && lockFile != nullptr) {
      failure_ = lockHold_.acquire(lockFile);
      // A set its writer left half done is finished before anything else.
      if (failure_.ok() && scope == allProcesses) failure_ = recoverChanges(&notice_);
    }
  }
  ~Frame() {
    lockHold_.release();
    notice_.run(&failure_);
    if (loaded_) freeGlobalConfig();
    publish(failure_);
  }
  Frame(const Frame &) = delete;
  Frame &operator=(const Frame &) = delete;

  bool loaded() const { return loaded_; }
  // The notice of a successful COMMIT, run once the lock file is released.
  Notice *notice() { return &notice_; }
  // QEL_OK when the operation may run, else the status it returns at once.
  int status() const { return failure_.status(); }
  // The call's failure so far.
  Failure *failure() { return &failure_; }

  // The operation's outcome, kept to be published; on failure its reason
  // also names the misspelt keys of qel.conf. Its status.
  int result(const Failure &outcome) {
    failure_ = outcome;
    if (!failure_.ok()) addConfigHints(&failure_);
    return failure_.status();
  }

 private:
  FairLockGuard guard_;
  InCall inCall_;
  // Every file of the call is judged for the ids it began with.
  CallerIdsScope ids_;
  Failure failure_;
  bool loaded_;
  LockFileHold lockHold_;
  Notice notice_;
};

// The request line of an operation: its name and the texts it is given.
void logRequest(const OperationRow &row, const char *key, const char *value) {
  if ((row.filled & placeholderBit(kValuePlaceholder)) != 0)
    QEL_LOG(QEL_LOG_DEBUG, "libqel", "Request for %s key: '%s' value: '%s'\n", row.upper, shown(key),
            shown(value));
  else if ((row.filled & placeholderBit(kKeyPlaceholder)) != 0)
    QEL_LOG(QEL_LOG_DEBUG, "libqel", "Request for %s key: '%s'\n", row.upper, shown(key));
  else
    QEL_LOG(QEL_LOG_DEBUG, "libqel", "Request for %s\n", row.upper);
}

// The result line: what was handed out (a dump without the status), or the
// status alone.
void logResult(const OperationRow &row, char *const *out, int status) {
  const char *handedOut = out != nullptr ? *out : nullptr;
  switch (row.output) {
    case Output::firstLine:
      QEL_LOG(QEL_LOG_DEBUG, "libqel", "Result value: '%s' status: %d\n", shown(handedOut), status);
      return;
    case Output::all:
      QEL_LOG(QEL_LOG_DEBUG, "libqel", "Result content:\n%s\n", shown(handedOut));
      return;
    case Output::none:
      QEL_LOG(QEL_LOG_DEBUG, "libqel", "Result status: %d\n", status);
      return;
  }
}

// One operation in its frame, between its request and result lines.
int operate(Op op, const char *key, const char *value, char **out) {
  Frame frame(Frame::allProcesses);
  if (frame.status() != QEL_OK) return frame.status();
  const OperationRow &row = operationRow(op);
  logRequest(row, key, value);
  Failure outcome = runOperation(op, key, value, out);
  // A list that cannot be written is logged; the change stands.
  if (outcome.ok() && (op == Op::set || op == Op::unset)) (void)noteChangedKeys(&key, 1);
  logResult(row, out, outcome.status());
  int status = frame.result(outcome);
  if (status == QEL_OK && op == Op::commit) frame.notice()->prepare(frame.failure());
  return status;
}

// A bounded copy: the bytes of path up to its end, then NUL bytes up to
// 4096; byte 4096 is never written.
void setPath(char *buffer, const char *path) {
  if (path == nullptr) return;
  strncpy(buffer, path, kFieldBytes);
}

}  // namespace

}  // namespace qel

using qel::Frame;

extern "C" {

int qelGet(const char *key, char **value) { return qel::operate(qel::Op::get, key, nullptr, value); }

int qelSet(const char *key, const char *value) { return qel::operate(qel::Op::set, key, value, nullptr); }

int qelUnset(const char *key) { return qel::operate(qel::Op::unset, key, nullptr, nullptr); }

int qelShow(char **content) { return qel::operate(qel::Op::show, nullptr, nullptr, content); }

int qelCommit(void) { return qel::operate(qel::Op::commit, nullptr, nullptr, nullptr); }

int qelApply(const qelChange *changes, size_t count, size_t *failed) {
  size_t ignored;
  if (failed == nullptr) failed = &ignored;
  *failed = count;
  Frame frame(Frame::allProcesses);
  if (frame.status() != QEL_OK) return frame.status();
  QEL_LOG(QEL_LOG_DEBUG, "libqel", "Request for APPLY of %zu changes\n", count);
  qel::Failure outcome = qel::applyChanges(changes, count, failed, frame.notice());
  QEL_LOG(QEL_LOG_DEBUG, "libqel", "Result status: %d change: %zu\n", outcome.status(), *failed);
  // The notice's failure, if any, is added once the lock file is released.
  return frame.result(outcome);
}

int qelChangedKeys(char **keys, size_t *length) {
  Frame frame(Frame::allProcesses);
  if (frame.status() != QEL_OK) return frame.status();
  if (keys == nullptr || length == nullptr) return QEL_ENOMEM;
  qel::MallocString data;
  size_t size = 0;
  qel::Failure outcome = qel::readChangedKeys(&data, &size);
  if (outcome.ok()) {
    *keys = data.release();
    *length = size;
  }
  return frame.result(outcome);
}

const char *qelStrerror(int status) {
  constexpr int listed = static_cast<int>(sizeof errorList / sizeof errorList[0]);
  if (status >= -listed && status <= -1) return errorList[-status - 1];
  if (status >= qel::kLastStatus && status < -listed) return qel::laterStatuses[-status - listed - 1];
  return "Undefined error";
}

const char *qelLastError(void) { return qel::lastReason; }

int qelCheckConfigFile(const char *path) { return qel::publish(qel::checkConfigFile(path)); }

// The check and the dry runs leave the log as it was, from the loading of
// the configuration on.
int qelCheck(qelFindingCallback report, void *context) {
  qel::Check check(report, context);
  qel::ThreadLogMute mute;
  Frame frame(Frame::thisProcess, check.searchHook());
  int status = check.run(frame.loaded());
  // Without a configuration the search's reason stands.
  if (!frame.loaded()) return frame.result(qel::Failure(*frame.failure()).withStatus(status));
  return frame.result(status);
}

// A dry run takes the frame an operation takes, the lock file included, so
// it fails where the operation would before running anything.
int qelPlan(const char *operation, const char *key, const char *value, char **plan) {
  qel::ThreadLogMute mute;
  Frame frame(Frame::allProcessesDryRun);
  if (frame.status() != QEL_OK) return frame.status();
  return frame.result(qel::planOperation(operation, key, value, plan));
}

void qelSetConfigFile(const char *path) { qel::setPath(extConfigFile, path); }
void qelSetProfile(const char *path) { qel::setPath(extProfile, path); }
void qelSetStorageFile(const char *path) { qel::setPath(extStorageFile, path); }

const char *qelGetCurrentProfile(void) {
  if (extProfile[0] != '\0') return extProfile;
  Frame frame(Frame::thisProcess);
  const char *answer = frame.loaded() ? globalConfig.profileFile : qel::kNoConfig;
  // A configuration without "profile_file" answers with the empty string.
  qel::setPath(currentProfile, answer != nullptr ? answer : "");
  return currentProfile;
}

const char *qelGetCurrentConfig(void) {
  if (extConfigFile[0] != '\0') return extConfigFile;
  Frame frame(Frame::thisProcess);
  if (!frame.loaded() || confPathIndex < 0 || confPathIndex >= static_cast<int>(std::size(confPath)) ||
      confPath[confPathIndex] == nullptr)
    return qel::kNoConfig;
  return confPath[confPathIndex];
}

}  // extern "C"
