// The public frame: the five operations, the status texts, the path
// overrides and the current-path queries.
#include <errno.h>
#include <pthread.h>
#include <string.h>

#include <iterator>

#include "qel.h"

#include "api/delegate.h"
#include "changes/change_set.h"
#include "changes/changed_keys.h"
#include "changes/pending.h"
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
};
constexpr int kLastStatus = -static_cast<int>(sizeof errorList / sizeof errorList[0] +
                                              sizeof laterStatuses / sizeof laterStatuses[0]);
static_assert(kLastStatus == QEL_EPENDING, "every status has its text");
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
// kept texts, the files known, the lock file's descriptor, lockFile,
// configFile) is dropped, so the child's first call starts clean. Only async-signal-safe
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
  configFile = nullptr;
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
  // journal: that would run commands. The calls that settle a pending set
  // themselves finish the journal only.
  enum Scope { thisProcess, allProcesses, allProcessesDryRun, allProcessesOwnPending };

  // hook follows the configuration search (qelCheck). outs are where the
  // call hands out what its operation gives, for a setuid caller's
  // operation run in a child (delegate.h).
  explicit Frame(Scope scope, const ConfigSearchHook *hook = nullptr, const Outs &outs = Outs())
      : guard_(apiLock), failure_(loadConfig(hook)), loaded_(failure_.ok()) {
    if (loaded_ && scope != thisProcess && lockFile != nullptr) {
      if (Delegate::wanted(currentCallerIds())) {
        answered_ = delegate_.start(outs, &failure_);
        if (answered_ || !failure_.ok()) return;
      }
      failure_ = lockHold_.acquire(lockFile);
      // A set its writer left half done is finished before anything else,
      // then a pending set past its deadline put back.
      if (failure_.ok() && scope != allProcessesDryRun) failure_ = recoverChanges(&notice_);
      if (failure_.ok() && scope == allProcesses) failure_ = recoverPending(&notice_);
    }
  }
  ~Frame() {
    lockHold_.release();
    notice_.run(&failure_);
    if (loaded_) {
      logUnlogged(&failure_);
      freeGlobalConfig();
    }
    publish(failure_);
    if (delegate_.inChild()) delegate_.finish(failure_);
  }
  Frame(const Frame &) = delete;
  Frame &operator=(const Frame &) = delete;

  bool loaded() const { return loaded_; }
  // The notice of a successful COMMIT, run once the lock file is released.
  Notice *notice() { return &notice_; }
  // Whether the operation runs here: false when it failed before it began,
  // or ran in a child whose answer the call has (return status() then).
  bool proceeds() const { return failure_.ok() && !answered_; }
  // Whether the operation ran in a setuid caller's child, whose answer the
  // call has; inChild: whether this is that child.
  bool answered() const { return answered_; }
  bool inChild() const { return delegate_.inChild(); }
  // The status a call that does not proceed returns.
  int status() const { return failure_.status(); }
  // The call's failure so far.
  Failure *failure() { return &failure_; }

  // The operation's outcome, kept to be published; its reason also names
  // what qel.conf holds that is ignored, on success too. Its status.
  int result(const Failure &outcome) {
    failure_ = outcome;
    // Logged in the operation's own words; the notes on qel.conf are
    // logged once by the load.
    if (loaded_) logUnlogged(&failure_);
    addConfigHints(&failure_);
    return failure_.status();
  }
  // As status and result, for the five operations whose statuses stay as
  // they always were: a lock file, journal or changed-keys file that cannot
  // be used is QEL_ECONFIG for them.
  int firstStatus() { return asBefore(); }
  int operationResult(const Failure &outcome) {
    (void)result(outcome);
    return asBefore();
  }

 private:
  int asBefore() {
    if (failure_.status() == QEL_ELOCK) failure_.withStatus(QEL_ECONFIG);
    return failure_.status();
  }

  FairLockGuard guard_;
  InCall inCall_;
  // Every file of the call is judged for the ids it began with.
  CallerIdsScope ids_;
  Failure failure_;
  bool loaded_;
  LockFileHold lockHold_;
  Notice notice_;
  Delegate delegate_;
  bool answered_ = false;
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
  Outs outs;
  outs.text = out;
  Frame frame(Frame::allProcesses, nullptr, outs);
  if (!frame.proceeds()) return frame.firstStatus();
  const OperationRow &row = operationRow(op);
  logRequest(row, key, value);
  Failure outcome = runOperation(op, key, value, out);
  // A list that cannot be written is logged; the change stands.
  if (outcome.ok() && (op == Op::set || op == Op::unset)) (void)noteChangedKeys(&key, 1);
  logResult(row, out, outcome.status());
  int status = frame.operationResult(outcome);
  if (status == QEL_OK && op == Op::commit) frame.notice()->prepare(frame.failure());
  return status;
}

// The values of keys[0..count) in one block, as a setuid caller's child
// hands them back: for each key 'v', its value and a NUL, or 'n' alone.
Failure packValues(char *const *read, size_t count, char **block, size_t *length) {
  size_t size = 0;
  for (size_t i = 0; i < count; ++i) size += 1 + (read[i] != nullptr ? strlen(read[i]) + 1 : 0);
  char *packed = static_cast<char *>(malloc(size + 1));
  if (packed == nullptr) return fail(QEL_ENOMEM, "out of memory while handing back %zu values", count);
  char *at = packed;
  for (size_t i = 0; i < count; ++i) {
    *at++ = read[i] != nullptr ? 'v' : 'n';
    if (read[i] == nullptr) continue;
    size_t n = strlen(read[i]) + 1;
    memcpy(at, read[i], n);
    at += n;
  }
  *at = '\0';
  *block = packed;
  *length = size;
  return Failure();
}

// packValues undone into read[0..count); on failure nothing is left
// allocated.
Failure unpackValues(const char *block, size_t length, size_t count, char **read) {
  size_t at = 0, i = 0;
  for (; i < count && at < length; ++i) {
    char kind = block[at++];
    if (kind == 'n') continue;
    size_t n = strnlen(block + at, length - at);
    if (kind != 'v' || n == length - at) break;
    read[i] = strndup(block + at, n);
    if (read[i] == nullptr) break;
    at += n + 1;
  }
  if (i == count && at == length) return Failure();
  for (size_t j = 0; j < count; ++j) {
    free(read[j]);
    read[j] = nullptr;
  }
  return fail(QEL_ENOMEM, "out of memory while taking %zu values", count);
}

// The values of keys[0..count) read under one frame, so under one hold of
// the lock file: handed to values only when every read succeeded.
int getMany(const char *const *keys, size_t count, char **values) {
  if ((count > 0 && keys == nullptr) || values == nullptr) {
    Frame frame(Frame::thisProcess);
    return frame.result(Failure::because(QEL_EARGUMENT, "no %s given", values == nullptr ? "values" : "keys"));
  }
  MallocPtr<char *> read(static_cast<char **>(calloc(count > 0 ? count : 1, sizeof(char *))));
  bool handedOut = false;
  auto release = onScopeExit([&] {
    for (size_t i = 0; read && i < count && !handedOut; ++i) free(read.get()[i]);
  });
  // A setuid caller's child hands the values back in one block.
  char *block = nullptr;
  size_t blockLength = 0;
  Outs outs;
  outs.text = &block;
  outs.length = &blockLength;
  Frame frame(Frame::allProcesses, nullptr, outs);
  MallocString packed;
  if (frame.answered()) packed.reset(block);
  if (!read) return frame.result(fail(QEL_ENOMEM, "out of memory while reading %zu keys", count));
  if (frame.answered() && frame.status() == QEL_OK) {
    if (Failure taken = unpackValues(packed.get(), blockLength, count, read.get()); !taken.ok())
      return frame.result(taken);
  } else if (!frame.proceeds()) {
    return frame.status();
  } else {
    for (size_t i = 0; i < count; ++i)
      if (keys[i] == nullptr) return frame.result(Failure::because(QEL_EARGUMENT, "key %zu is null", i + 1));
    const OperationRow &row = operationRow(Op::get);
    for (size_t i = 0; i < count; ++i) {
      logRequest(row, keys[i], nullptr);
      Failure outcome = runOperation(Op::get, keys[i], nullptr, &read.get()[i]);
      logResult(row, &read.get()[i], outcome.status());
      if (!outcome.ok()) return frame.result(outcome);
    }
    if (frame.inChild()) return frame.result(packValues(read.get(), count, &block, &blockLength));
  }
  for (size_t i = 0; i < count; ++i) values[i] = read.get()[i];
  handedOut = true;
  return frame.result(Failure());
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

int qelGetMany(const char *const *keys, size_t count, char **values) { return qel::getMany(keys, count, values); }

int qelSet(const char *key, const char *value) { return qel::operate(qel::Op::set, key, value, nullptr); }

int qelUnset(const char *key) { return qel::operate(qel::Op::unset, key, nullptr, nullptr); }

int qelShow(char **content) { return qel::operate(qel::Op::show, nullptr, nullptr, content); }

int qelCommit(void) { return qel::operate(qel::Op::commit, nullptr, nullptr, nullptr); }

int qelApply(const qelChange *changes, size_t count, size_t *failed) {
  size_t ignored;
  if (failed == nullptr) failed = &ignored;
  *failed = count;
  qel::Outs outs;
  outs.count = failed;
  Frame frame(Frame::allProcesses, nullptr, outs);
  if (!frame.proceeds()) return frame.status();
  QEL_LOG(QEL_LOG_DEBUG, "libqel", "Request for APPLY of %zu changes\n", count);
  qel::Failure outcome = qel::applyChanges(changes, count, failed, frame.notice());
  QEL_LOG(QEL_LOG_DEBUG, "libqel", "Result status: %d change: %zu\n", outcome.status(), *failed);
  // The notice's failure, if any, is added once the lock file is released.
  return frame.result(outcome);
}

int qelApplyConfirmed(const qelChange *changes, size_t count, unsigned seconds, char **token, size_t *failed) {
  size_t ignored;
  if (failed == nullptr) failed = &ignored;
  *failed = count;
  if (token == nullptr) {
    Frame frame(Frame::thisProcess);
    return frame.result(qel::Failure::because(QEL_EARGUMENT, "no token given"));
  }
  qel::Outs outs;
  outs.count = failed;
  outs.text = token;
  Frame frame(Frame::allProcesses, nullptr, outs);
  if (!frame.proceeds()) return frame.status();
  QEL_LOG(QEL_LOG_DEBUG, "libqel", "Request for APPLY of %zu changes, confirmed within %u s\n", count, seconds);
  qel::Arming arming;
  qel::Failure outcome = arming.prepare(seconds);
  qel::MallocString copy(outcome.ok() ? strdup(arming.token()) : nullptr);
  if (outcome.ok() && !copy) outcome = qel::Failure::because(QEL_ENOMEM, "out of memory while making the token");
  if (outcome.ok()) outcome = qel::applyChanges(changes, count, failed, frame.notice(), arming.record());
  if (outcome.ok()) {
    if (qel::Failure armed = arming.arm(frame.notice()); !armed.ok()) outcome = armed;
  }
  if (outcome.ok()) *token = copy.release();
  QEL_LOG(QEL_LOG_DEBUG, "libqel", "Result status: %d change: %zu\n", outcome.status(), *failed);
  return frame.result(outcome);
}

namespace qel {
namespace {

// qelConfirm and qelRevert: success when token's set became what action
// makes it.
int settle(const char *token, SettleAction action, Settled wanted) {
  Frame frame(Frame::allProcessesOwnPending);
  if (!frame.proceeds()) return frame.status();
  Settled settled;
  Failure outcome = settlePending(token, action, frame.notice(), &settled);
  if (outcome.ok() && settled != wanted) {
    Failure none = Failure::because(QEL_ENOTPENDING, "no change set awaits confirmation with the token '%.40s'",
                                    shown(token));
    if (outcome.hasReason()) none.add("%s", outcome.reason());
    outcome = none;
  }
  return frame.result(outcome);
}

// A pending set's description in one block, as a setuid caller's child
// hands it back: the set itself, then its two lists.
Failure packPending(qelPendingSet *set, char **block, size_t *length) {
  size_t size = sizeof *set + set->keysLength + set->changedLength;
  char *packed = static_cast<char *>(malloc(size));
  if (packed == nullptr) return fail(QEL_ENOMEM, "out of memory while handing back the pending set");
  memcpy(packed, set, sizeof *set);
  if (set->keysLength > 0) memcpy(packed + sizeof *set, set->keys, set->keysLength);
  if (set->changedLength > 0) memcpy(packed + sizeof *set + set->keysLength, set->changed, set->changedLength);
  free(set->keys);
  free(set->changed);
  *block = packed;
  *length = size;
  return Failure();
}

Failure unpackPending(const char *block, size_t length, qelPendingSet *set) {
  qelPendingSet got;
  if (length < sizeof got) return fail(QEL_ENOMEM, "the pending set handed back is cut short");
  memcpy(&got, block, sizeof got);
  if (got.keysLength > length - sizeof got || got.changedLength != length - sizeof got - got.keysLength)
    return fail(QEL_ENOMEM, "the pending set handed back is cut short");
  MallocString keys(got.keysLength > 0 ? static_cast<char *>(malloc(got.keysLength)) : nullptr);
  MallocString changed(got.changedLength > 0 ? static_cast<char *>(malloc(got.changedLength)) : nullptr);
  if ((got.keysLength > 0 && !keys) || (got.changedLength > 0 && !changed))
    return fail(QEL_ENOMEM, "out of memory while taking the pending set");
  if (keys) memcpy(keys.get(), block + sizeof got, got.keysLength);
  if (changed) memcpy(changed.get(), block + sizeof got + got.keysLength, got.changedLength);
  got.keys = keys.release();
  got.changed = changed.release();
  got.token[sizeof got.token - 1] = '\0';
  *set = got;
  return Failure();
}

int pending(qelPendingSet *set) {
  if (set == nullptr) {
    Frame frame(Frame::thisProcess);
    return frame.result(Failure::because(QEL_EARGUMENT, "no pending set given"));
  }
  char *block = nullptr;
  size_t blockLength = 0;
  Outs outs;
  outs.text = &block;
  outs.length = &blockLength;
  Frame frame(Frame::allProcesses, nullptr, outs);
  MallocString packed;
  if (frame.answered()) packed.reset(block);
  if (frame.answered() && frame.status() == QEL_OK) return frame.result(unpackPending(packed.get(), blockLength, set));
  if (!frame.proceeds()) return frame.status();
  // What the recovery did is told beside the set.
  Failure recovered(*frame.failure());
  qelPendingSet described;
  Failure outcome = describePending(&described);
  if (outcome.ok() && frame.inChild()) outcome = packPending(&described, &block, &blockLength);
  else if (outcome.ok()) *set = described;
  if (recovered.hasReason()) outcome.add("%s", recovered.reason());
  return frame.result(outcome);
}

}  // namespace
}  // namespace qel

int qelConfirm(const char *token) {
  return qel::settle(token, qel::SettleAction::confirm, qel::Settled::confirmed);
}

int qelRevert(const char *token) { return qel::settle(token, qel::SettleAction::revert, qel::Settled::reverted); }

int qelPending(qelPendingSet *set) { return qel::pending(set); }

int qelChangedKeys(char **keys, size_t *length) {
  qel::Outs outs;
  if (keys != nullptr && length != nullptr) {
    outs.text = keys;
    outs.length = length;
  }
  Frame frame(Frame::allProcesses, nullptr, outs);
  if (!frame.proceeds()) return frame.status();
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
  qel::Outs outs;
  outs.text = plan;
  Frame frame(Frame::allProcessesDryRun, nullptr, outs);
  if (!frame.proceeds()) return frame.firstStatus();
  return frame.operationResult(qel::planOperation(operation, key, value, plan));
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
