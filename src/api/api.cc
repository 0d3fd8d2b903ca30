// The public frame: the five operations, the status texts, the path
// overrides and the current-path queries.
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <iterator>
#include <new>
#include <type_traits>

#include "qel.h"

#include "api/delegate.h"
#include "changes/change_set.h"
#include "changes/changed_keys.h"
#include "changes/pending.h"
#include "changes/validate.h"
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

namespace qel {
namespace {
// The texts of every status, element k that of status -(k+1).
#define QEL_STATUS_TEXT_(name, value, text) text,
constexpr const char *kStatusTexts[] = {QEL_STATUSES(QEL_STATUS_TEXT_)};
#undef QEL_STATUS_TEXT_
constexpr int kStatusCount = static_cast<int>(sizeof kStatusTexts / sizeof kStatusTexts[0]);

// Whether the list runs -1, -2, ... without a gap, as the lookup needs.
constexpr bool statusesInOrder() {
  int k = 0;
#define QEL_STATUS_IN_ORDER_(name, value, text) \
  if ((value) != -++k) return false;
  QEL_STATUSES(QEL_STATUS_IN_ORDER_)
#undef QEL_STATUS_IN_ORDER_
  return true;
}
static_assert(statusesInOrder(), "the statuses run from -1 down without a gap");
static_assert(kStatusCount >= 10, "errorList holds the first ten statuses");
}  // namespace
}  // namespace qel

extern "C" {
// The same texts, not copies: a caller may compare errorList's pointers
// with qelStrerror's.
extern const char *const errorList[10];
const char *const errorList[10] = {
    qel::kStatusTexts[0], qel::kStatusTexts[1], qel::kStatusTexts[2], qel::kStatusTexts[3], qel::kStatusTexts[4],
    qel::kStatusTexts[5], qel::kStatusTexts[6], qel::kStatusTexts[7], qel::kStatusTexts[8], qel::kStatusTexts[9],
};
char currentProfile[qel::kFieldBytes + 1];
}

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
// kept texts, the files known, the lock file's descriptor) is dropped, so
// the child's first call starts clean. Only async-signal-safe work: the
// parent may have had any number of threads.
void afterForkInChild() {
  releaseLoaderAfterFork();
  releaseLockFileAfterFork();
  restartLogAfterFork();
  restartWalkAfterFork();
  if (threadInCall) {
    apiLock.restartAfterFork(true);
    return;
  }
  apiLock.restartAfterFork(false);
  forgetTrustedTexts();
  forgetKnownLibrary();
  dropLockFileAfterFork();
  lastReason[0] = '\0';
}

void beforeFork() {
  holdLoaderForFork();
  holdLockFileForFork();
}

void afterForkInParent() {
  releaseLockFileAfterFork();
  releaseLoaderAfterFork();
}

// Set under apiLock; a registration that failed is tried again by the next
// call.
bool forkHandlerRegistered;

// What every call holds for its length: apiLock, the thread's mark of being
// inside a call (the fork handler is registered with the first), and the
// ids its files are judged for.
class CallHold {
 public:
  CallHold() : guard_(apiLock) {
    threadInCall = true;
    if (!forkHandlerRegistered)
      forkHandlerRegistered = pthread_atfork(beforeFork, afterForkInParent, afterForkInChild) == 0;
  }
  ~CallHold() { threadInCall = false; }
  CallHold(const CallHold &) = delete;
  CallHold &operator=(const CallHold &) = delete;

 private:
  FairLockGuard guard_;
  // Every file of the call is judged for the ids it began with.
  CallerIdsScope ids_;
};

constexpr const char *kNoConfig = "can not open config";

const char *shown(const char *text) { return text != nullptr ? text : "(null)"; }

// How far beyond this process an operation's frame reaches. A dry run takes
// the lock file as its operation would, but finishes no journal: that would
// run commands. An operation that only reads (and its dry run) takes a lock
// file that exists through a descriptor opened for reading, so it works on a
// read-only file system too. The calls that settle a pending set themselves
// (qelConfirm, qelRevert, qelPending) finish the journal only; qelRecover's
// operation is the journal's recovery itself.
enum class Reach {
  allProcesses,
  allProcessesReading,
  allProcessesDryRun,
  allProcessesReadingDryRun,
  allProcessesOwnPending,
  allProcessesRecovery
};

// The reach of a dry run of the operation named.
Reach dryRunOf(const char *operation) {
  bool reads = operation != nullptr && (strcmp(operation, "get") == 0 || strcmp(operation, "show") == 0);
  return reads ? Reach::allProcessesReadingDryRun : Reach::allProcessesDryRun;
}

// The keys an operation only reads (only set): it answers beside a journal
// that cannot be finished when the journal names none of them. Every other
// operation, a writer or a dump of every key, waits until it is finished.
struct Reads {
  bool only = false;
  const char *const *keys = nullptr;
  size_t count = 0;
  // Whether the library of the methods the call runs, the one that serves
  // op, is loaded before the lock file is taken and unloaded once it is
  // released, so that the hold covers the methods' work alone.
  bool ahead = false;
  Op op = Op::get;
};

// What a change set reads: through the library of its SETs' methods.
Reads changeSetReads() {
  Reads reads;
  reads.ahead = true;
  reads.op = Op::set;
  return reads;
}

// The statuses a frame's caller returns. The five operations and their dry
// runs keep the statuses they always had: a lock file, journal or
// changed-keys file that cannot be used is QEL_ECONFIG for them.
enum class Statuses { asBefore, all };

// The frame's notify step, one copy for every frame.
__attribute__((noinline)) void notify(const Call &call, Notice *notice, LockFileHold *lock, Failure *failure) {
  if (!notice->run(call, failure)) return;
  Failure again = lock->acquire(call.config.lockFile());
  if (again.ok())
    notice->settle();
  else
    failure->add("the notice ran, but its keys could not be cleared, and will be told again: %s", again.reason());
  lock->release();
}

// The frame of the operations, qelApply, qelGetMany, qelChangedKeys and the
// dry runs, one step after the other. The operation, given the call, the
// call's notice and whether it runs in a setuid caller's child, returns its
// outcome; the frame logs a failure not logged yet, names in its reason what
// qel.conf holds that is ignored (on success too), hands it on to the
// thread's reason and returns its status. outs are where the call hands out
// what its operation gives, for a setuid caller's operation run in a child
// (delegate.h): the caller then gets the child's answer, and the operation
// does not run here.
// One body for every caller's operation, reached through a plain function
// (inFrame below): not a copy of the frame for each.
using FrameOperation = Failure (*)(void *operation, Call &call, Notice *notice, bool inChild);
int runFrame(Reach reach, Statuses statuses, const Reads &reads, const Outs &outs, FrameOperation operate,
             void *operation) {
  CallHold hold;
  Config config;
  Failure failure = loadConfig(&config);
  if (!failure.ok()) return publish(failure);
  Profile profile(config.profileFile());
  LibraryAhead ahead;
  Call call{config, profile, &ahead};
  Notice notice;
  LockFileHold lock;
  Delegate delegate;
  bool answered = false;
  if (config.lockFile() != nullptr) {
    if (Delegate::wanted(currentCallerIds())) answered = delegate.start(outs, &failure);
    if (!answered && failure.ok() && reads.ahead) {
      if (MallocString library = methodLibraryFor(profile, reads.op)) ahead.load(std::move(library));
    }
    if (!answered && failure.ok())
      failure = lock.acquire(config.lockFile(),
                             reach == Reach::allProcessesReading || reach == Reach::allProcessesReadingDryRun);
  }
  // Recover: a set its writer left half done is finished before anything
  // else; then a pending set past its deadline, or from before this boot,
  // is put back; then the notices owed by a process that is gone are made
  // due. A journal that cannot be finished holds back every writer and
  // every read of a key it names; a read of other keys answers beside it,
  // and says so (nothing is put back or made due meanwhile). Without a lock
  // file there is nothing beside it to look at.
  const bool recover = !answered && config.lockFile() != nullptr;
  const bool dryRun = reach == Reach::allProcessesDryRun || reach == Reach::allProcessesReadingDryRun;
  JournalSeen seen;
  int leftBeside = QEL_OK;
  if (recover && failure.ok() && !dryRun && reach != Reach::allProcessesRecovery) {
    failure = recoverChanges(call, &notice, &seen);
    if (!failure.ok() && reads.only && !journalNamesAny(seen, reads.keys, reads.count)) {
      logUnlogged(&failure);
      leftBeside = failure.status();
      failure = Failure();
    }
  }
  if (recover && failure.ok() && leftBeside == QEL_OK &&
      (reach == Reach::allProcesses || reach == Reach::allProcessesReading))
    failure = recoverPending(call, &notice);
  if (recover && failure.ok() && !dryRun && leftBeside == QEL_OK && reach != Reach::allProcessesRecovery)
    notice.recover(call);
  // Operate.
  if (!answered && failure.ok()) {
    failure = operate(operation, call, &notice, delegate.inChild());
    if (leftBeside != QEL_OK)
      failure.add("read beside the unfinished set of journal '%s' (%s), which names none of these keys",
                  seen.path.get(), qelStrerror(leftBeside));
    // Logged in the operation's own words; the notes on qel.conf are logged
    // once by the load.
    logUnlogged(&failure);
    config.addHints(&failure);
  }
  lock.release();
  ahead.unload();
  // Notify: each notice due runs once the lock file is released, then its
  // keys leave the notices owed under the lock file again.
  notify(call, &notice, &lock, &failure);
  logUnlogged(&failure);
  if (statuses == Statuses::asBefore && failure.status() == QEL_ELOCK) failure.withStatus(QEL_ECONFIG);
  int status = publish(failure);
  if (delegate.inChild()) delegate.finish(failure);
  return status;
}

template <typename Operation>
int inFrame(Reach reach, Statuses statuses, const Reads &reads, const Outs &outs, Operation operation) {
  return runFrame(
      reach, statuses, reads, outs,
      [](void *op, Call &call, Notice *notice, bool inChild) {
        return (*static_cast<Operation *>(op))(call, notice, inChild);
      },
      &operation);
}

// A call made wrongly, refused before its frame: its failure, logged and
// with the notes on qel.conf, as a frame gives it.
int refused(Failure failure) {
  CallHold hold;
  Config config;
  if (loadConfig(&config).ok()) logUnlogged(&failure);
  config.addHints(&failure);
  return publish(failure);
}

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
    case Output::reason:
      QEL_LOG(QEL_LOG_DEBUG, "libqel", "Result status: %d\n", status);
      return;
  }
}

// prepareOperation into *outcome, in a frame entered only once the value is
// judged: the judging goes deep, and the caller's frame then holds no
// failure but its outcome.
__attribute__((noinline)) void prepareInto(Failure *outcome, Call &call, Op op, const char *key, const char *value,
                                           Action *action) {
  *outcome = prepareOperation(call, op, key, value, action);
}

// One operation, between its request and result lines. DISCARD came after
// the five, with the lock file's own status.
int operate(Op op, const char *key, const char *value, char **out) {
  Outs outs;
  outs.text = out;
  const Reach reach = op == Op::get || op == Op::show ? Reach::allProcessesReading : Reach::allProcesses;
  const Statuses statuses = op == Op::discard ? Statuses::all : Statuses::asBefore;
  // GET reads its key alone; SHOW dumps every key.
  Reads reads;
  reads.only = op == Op::get;
  reads.keys = &key;
  reads.count = op == Op::get ? 1 : 0;
  reads.ahead = true;
  reads.op = op;
  return inFrame(reach, statuses, reads, outs, [=](Call &call, Notice *notice, bool) {
    const OperationRow &row = operationRow(op);
    logRequest(row, key, value);
    Action action;
    Failure outcome = row.output != Output::none && out == nullptr
                          ? Failure::because(QEL_ENOMEM, "%s: no place given for what it hands out", row.upper)
                          : Failure();
    // A value is judged before anything runs for it or is recorded.
    if (outcome.ok() && op == Op::set && key != nullptr && key[0] != '\0' && value != nullptr) {
      const qelChange change{key, value, QEL_ANY, nullptr};
      size_t failed = 0;
      (void)valuesAllowed(call, &change, 1, &failed, false, &outcome);
    }
    if (outcome.ok()) prepareInto(&outcome, call, op, key, value, &action);
    // What a change or a COMMIT is to be told with is written before it
    // runs: what cannot be recorded is not changed.
    if (outcome.ok() && (op == Op::set || op == Op::unset)) outcome = noteChangedKeys(call.config, &key, 1);
    const bool tells = op == Op::commit || op == Op::discard;
    if (outcome.ok() && tells) outcome = notice->owe(call);
    if (outcome.ok()) {
      outcome = runAction(action, out);
      if (tells) notice->committed(call, &outcome, op);
    }
    logResult(row, out, outcome.status());
    return outcome;
  });
}

// The values of keys[0..count) in one block, as a setuid caller's child
// hands them back: for each key 'v', its value and a NUL, or 'n' alone.
Failure packValues(char *const *read, size_t count, char **block, size_t *length) {
  size_t size = 0;
  for (size_t i = 0; i < count; ++i) size += 1 + (read[i] != nullptr ? strlen(read[i]) + 1 : 0);
  char *packed = static_cast<char *>(malloc(size + 1));
  if (packed == nullptr) return failAndLog(QEL_ENOMEM, "out of memory while handing back %zu values", count);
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
  return failAndLog(QEL_ENOMEM, "out of memory while taking %zu values", count);
}

// The values of keys[0..count) read under one frame, so under one hold of
// the lock file: handed to values only when every read succeeded.
// The values of keys[0..count) read under one frame, so under one hold of
// the lock file: handed to values only when every read succeeded.
int getMany(const char *const *keys, size_t count, char **values) {
  if ((count > 0 && keys == nullptr) || values == nullptr)
    return refused(Failure::because(QEL_EARGUMENT, "no %s given", values == nullptr ? "values" : "keys"));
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
  Reads reads;
  reads.only = true;
  reads.keys = keys;
  reads.count = count;
  reads.ahead = true;
  int status = inFrame(Reach::allProcessesReading, Statuses::all, reads, outs, [&](Call &call, Notice *, bool inChild) {
    if (!read) return failAndLog(QEL_ENOMEM, "out of memory while reading %zu keys", count);
    for (size_t i = 0; i < count; ++i)
      if (keys[i] == nullptr) return Failure::because(QEL_EARGUMENT, "key %zu is null", i + 1);
    const OperationRow &row = operationRow(Op::get);
    for (size_t i = 0; i < count; ++i) {
      logRequest(row, keys[i], nullptr);
      Failure outcome = runOperation(call, Op::get, keys[i], nullptr, &read.get()[i]);
      logResult(row, &read.get()[i], outcome.status());
      if (!outcome.ok()) return outcome;
    }
    if (inChild) return packValues(read.get(), count, &block, &blockLength);
    return Failure();
  });
  // The block is there only when the values came from a setuid caller's
  // child.
  MallocString packed(block);
  if (status != QEL_OK) return status;
  if (!read) return publish(failAndLog(QEL_ENOMEM, "out of memory while reading %zu keys", count));
  if (packed) {
    if (Failure taken = unpackValues(packed.get(), blockLength, count, read.get()); !taken.ok())
      return publish(taken);
  }
  for (size_t i = 0; i < count; ++i) values[i] = read.get()[i];
  handedOut = true;
  return QEL_OK;
}

__attribute__((noinline)) void planInto(Call &call, const char *operation, const char *key, const char *value,
                                        Action *action, Failure *outcome) {
  *outcome = planOperation(call, operation, key, value, action);
}

// planOperation into *outcome (success before the call), the value of a set
// judged first as the set judges it: its validator runs. No failure is held
// on the stack but *outcome while the value is judged: a regex match takes
// much of it.
void planJudgedInto(Failure *outcome, Call &call, const char *operation, const char *key, const char *value,
                    Action *action) {
  Op op;
  if (findOperation(operation, &op) && op == Op::set && key != nullptr && key[0] != '\0' && value != nullptr) {
    const qelChange change{key, value, QEL_ANY, nullptr};
    size_t failed = 0;
    if (!valuesAllowed(call, &change, 1, &failed, false, outcome)) return;
  }
  planInto(call, operation, key, value, action, outcome);
}

// The pieces of qelApplyConfirmed that hold a failure of their own, in
// frames of their own: its frame is on the stack while values are judged.
__attribute__((noinline)) int refuseNoToken() {
  return refused(Failure::because(QEL_EARGUMENT, "no token given"));
}

__attribute__((noinline)) void armInto(Failure *outcome, Arming *arming, Call &call, Notice *notice) {
  if (Failure armed = arming->arm(call, notice); !armed.ok()) *outcome = armed;
}

__attribute__((noinline)) void describeInto(Failure *outcome, const Action &action, char **plan) {
  *outcome = describeAction(action, plan);
}

}  // namespace

// The check and the dry runs leave the log as it was, from the loading of
// the configuration on.
int checkInFrame(const ConfigSearchHook *hook, Failure (*run)(void *check, Call *call), void *check) {
  ThreadLogMute mute;
  CallHold hold;
  Config config;
  Failure loaded = loadConfig(&config, hook);
  Profile profile(config.profileFile());
  Call call{config, profile};
  Failure outcome = run(check, loaded.ok() ? &call : nullptr);
  // Without a configuration the search's reason stands.
  if (!loaded.ok()) return publish(loaded.withStatus(outcome.status()));
  logUnlogged(&outcome);
  config.addHints(&outcome);
  return publish(outcome);
}

int publishCheckFailure(const Failure &failure) { return publish(failure); }

namespace {

// A bounded copy: the bytes of path up to its end, then NUL bytes up to
// 4096; byte 4096 is never written.
void setPath(char *buffer, const char *path) {
  if (path == nullptr) return;
  strncpy(buffer, path, kFieldBytes);
}

}  // namespace

}  // namespace qel

extern "C" {

int qelGet(const char *key, char **value) { return qel::operate(qel::Op::get, key, nullptr, value); }

int qelGetMany(const char *const *keys, size_t count, char **values) { return qel::getMany(keys, count, values); }

int qelSet(const char *key, const char *value) { return qel::operate(qel::Op::set, key, value, nullptr); }

int qelUnset(const char *key) { return qel::operate(qel::Op::unset, key, nullptr, nullptr); }

int qelShow(char **content) { return qel::operate(qel::Op::show, nullptr, nullptr, content); }

int qelCommit(void) { return qel::operate(qel::Op::commit, nullptr, nullptr, nullptr); }

int qelDiscard(void) { return qel::operate(qel::Op::discard, nullptr, nullptr, nullptr); }

int qelApply(const qelChange *changes, size_t count, size_t *failed) {
  size_t ignored;
  if (failed == nullptr) failed = &ignored;
  *failed = count;
  qel::Outs outs;
  outs.count = failed;
  return qel::inFrame(qel::Reach::allProcesses, qel::Statuses::all, qel::changeSetReads(), outs, [=](qel::Call &call, qel::Notice *notice, bool) {
    QEL_LOG(QEL_LOG_DEBUG, "libqel", "Request for APPLY of %zu changes\n", count);
    qel::Failure outcome = qel::applyChanges(call, changes, count, failed, notice);
    QEL_LOG(QEL_LOG_DEBUG, "libqel", "Result status: %d change: %zu\n", outcome.status(), *failed);
    return outcome;
  });
}

int qelApplyConfirmed(const qelChange *changes, size_t count, unsigned seconds, char **token, size_t *failed) {
  size_t ignored;
  if (failed == nullptr) failed = &ignored;
  *failed = count;
  if (token == nullptr) return qel::refuseNoToken();
  qel::Outs outs;
  outs.count = failed;
  outs.text = token;
  return qel::inFrame(qel::Reach::allProcesses, qel::Statuses::all, qel::changeSetReads(), outs, [=](qel::Call &call, qel::Notice *notice,
                                                                               bool) {
    QEL_LOG(QEL_LOG_DEBUG, "libqel", "Request for APPLY of %zu changes, confirmed within %u s\n", count, seconds);
    qel::Arming arming;
    qel::Failure outcome = arming.prepare(call, seconds);
    qel::MallocString copy(outcome.ok() ? qel::dupString(arming.token()) : nullptr);
    if (outcome.ok() && !copy) outcome = qel::Failure::because(QEL_ENOMEM, "out of memory while making the token");
    if (outcome.ok()) qel::applyChangesInto(&outcome, call, changes, count, failed, notice, arming.record());
    if (outcome.ok()) qel::armInto(&outcome, &arming, call, notice);
    if (outcome.ok()) *token = copy.release();
    QEL_LOG(QEL_LOG_DEBUG, "libqel", "Result status: %d change: %zu\n", outcome.status(), *failed);
    return outcome;
  });
}

}  // extern "C"

namespace qel {
namespace {

// qelConfirm and qelRevert: success when token's set became what action
// makes it.
int settle(const char *token, SettleAction action, Settled wanted) {
  Outs outs;
  return inFrame(Reach::allProcessesOwnPending, Statuses::all, Reads(), outs, [=](Call &call, Notice *notice, bool) {
    Settled settled;
    Failure outcome = settlePending(call, token, action, notice, &settled);
    if (!outcome.ok() || settled == wanted) return outcome;
    // What a revert due meanwhile did stays told.
    return Failure::because(QEL_ENOTPENDING, "no change set awaits confirmation with the token '%.40s'%s%s",
                            shown(token), outcome.hasReason() ? "; " : "", outcome.reason());
  });
}

// A pending set's description in one block, as a setuid caller's child
// hands it back: the set itself, then its two lists.
Failure packPending(qelPendingSet *set, char **block, size_t *length) {
  size_t size = sizeof *set + set->keysLength + set->changedLength;
  char *packed = static_cast<char *>(malloc(size));
  if (packed != nullptr) {
    memcpy(packed, set, sizeof *set);
    if (set->keysLength > 0) memcpy(packed + sizeof *set, set->keys, set->keysLength);
    if (set->changedLength > 0) memcpy(packed + sizeof *set + set->keysLength, set->changed, set->changedLength);
  }
  free(set->keys);
  free(set->changed);
  if (packed == nullptr) return failAndLog(QEL_ENOMEM, "out of memory while handing back the pending set");
  *block = packed;
  *length = size;
  return Failure();
}

Failure unpackPending(const char *block, size_t length, qelPendingSet *set) {
  qelPendingSet got;
  if (length < sizeof got) return failAndLog(QEL_ENOMEM, "the pending set handed back is cut short");
  memcpy(&got, block, sizeof got);
  if (got.keysLength > length - sizeof got || got.changedLength != length - sizeof got - got.keysLength)
    return failAndLog(QEL_ENOMEM, "the pending set handed back is cut short");
  MallocString keys(got.keysLength > 0 ? static_cast<char *>(malloc(got.keysLength)) : nullptr);
  MallocString changed(got.changedLength > 0 ? static_cast<char *>(malloc(got.changedLength)) : nullptr);
  if ((got.keysLength > 0 && !keys) || (got.changedLength > 0 && !changed))
    return failAndLog(QEL_ENOMEM, "out of memory while taking the pending set");
  if (keys) memcpy(keys.get(), block + sizeof got, got.keysLength);
  if (changed) memcpy(changed.get(), block + sizeof got + got.keysLength, got.changedLength);
  got.keys = keys.release();
  got.changed = changed.release();
  got.token[sizeof got.token - 1] = '\0';
  *set = got;
  return Failure();
}

// qelPending: the recovery of a pending set past its deadline, told, then
// the set that still waits.
int pending(qelPendingSet *set) {
  if (set == nullptr) return refused(Failure::because(QEL_EARGUMENT, "no pending set given"));
  char *block = nullptr;
  size_t blockLength = 0;
  Outs outs;
  outs.text = &block;
  outs.length = &blockLength;
  qelPendingSet described;
  int status = inFrame(Reach::allProcessesOwnPending, Statuses::all, Reads(), outs, [&](Call &call, Notice *notice,
                                                                                bool inChild) {
    // What the recovery did is told beside the set.
    MallocString note;
    {
      Failure recovered = recoverPending(call, notice);
      if (!recovered.ok()) return recovered;
      if (recovered.hasReason()) note.reset(dupString(recovered.reason()));
    }
    Failure outcome = describePending(call, &described);
    if (outcome.ok() && inChild) outcome = packPending(&described, &block, &blockLength);
    if (note) outcome.add("%s", note.get());
    return outcome;
  });
  // The block is there only when the set came from a setuid caller's child.
  MallocString packed(block);
  if (status != QEL_OK) return status;
  if (packed) {
    if (Failure taken = unpackPending(packed.get(), blockLength, set); !taken.ok()) return publish(taken);
    return QEL_OK;
  }
  *set = described;
  return QEL_OK;
}

}  // namespace
}  // namespace qel

extern "C" {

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
  return qel::inFrame(qel::Reach::allProcesses, qel::Statuses::all, qel::Reads(), outs, [=](qel::Call &call, qel::Notice *, bool) {
    if (keys == nullptr || length == nullptr)
      return qel::Failure::because(QEL_ENOMEM, "no place given for the keys or their length");
    qel::MallocString data;
    size_t size = 0;
    qel::Failure outcome = qel::readChangedKeys(call.config, &data, &size);
    if (outcome.ok()) {
      *keys = data.release();
      *length = size;
    }
    return outcome;
  });
}

int qelRecover(char **report) {
  if (report == nullptr) return qel::refused(qel::Failure::because(QEL_EARGUMENT, "no report given"));
  *report = nullptr;
  size_t length = 0;
  qel::Outs outs;
  outs.text = report;
  outs.length = &length;
  return qel::inFrame(qel::Reach::allProcessesRecovery, qel::Statuses::all, qel::Reads(), outs,
                      [report, &length](qel::Call &call, qel::Notice *notice, bool) {
                        QEL_LOG(QEL_LOG_DEBUG, "libqel", "Request for RECOVER\n");
                        qel::JournalSeen seen;
                        qel::Failure outcome = qel::recoverChanges(call, notice, &seen);
                        // Notices owed by a process that is gone, as the frame makes them due.
                        if (outcome.ok()) notice->recover(call);
                        qel::MallocString made;
                        if (qel::describeRecovery(seen, outcome, &made, &length)) {
                          *report = made.release();
                        } else if (outcome.ok()) {
                          outcome = qel::Failure::because(QEL_ENOMEM, "out of memory while describing the journal");
                        } else {
                          outcome.add("out of memory while describing it");
                        }
                        QEL_LOG(QEL_LOG_DEBUG, "libqel", "Result status: %d\n", outcome.status());
                        return outcome;
                      });
}

const char *qelStrerror(int status) {
  if (status >= -qel::kStatusCount && status <= -1) return qel::kStatusTexts[-status - 1];
  return "Undefined error";
}

const char *qelLastError(void) { return qel::lastReason; }

int qelCheckConfigFile(const char *path) { return qel::publish(qel::checkConfigFile(path)); }

int qelCheck(qelFindingCallback report, void *context) { return qel::checkWith(report, context); }

// A dry run takes the frame an operation takes, the lock file included, so
// it fails where the operation would before running anything.
int qelPlan(const char *operation, const char *key, const char *value, char **plan) {
  qel::ThreadLogMute mute;
  qel::Outs outs;
  outs.text = plan;
  return qel::inFrame(qel::dryRunOf(operation), qel::Statuses::asBefore, qel::Reads(), outs,
                      [=](qel::Call &call, qel::Notice *, bool) {
                        // The one failure of the frame is the one returned.
                        qel::Failure planned = plan == nullptr
                                                   ? qel::Failure::because(QEL_ENOMEM, "no place given for the plan")
                                                   : qel::Failure();
                        qel::Action action;
                        if (planned.ok()) qel::planJudgedInto(&planned, call, operation, key, value, &action);
                        if (planned.ok()) qel::describeInto(&planned, action, plan);
                        return planned;
                      });
}

static_assert(std::is_standard_layout<qelAction>::value, "qelAction is plain data");

int qelPlanAction(const char *operation, const char *key, const char *value, qelAction **action) {
  qel::ThreadLogMute mute;
  // A setuid caller's child hands the action back flattened, in one block:
  // the record's pointers would name the child's memory.
  char *block = nullptr;
  size_t blockLength = 0;
  qel::Outs outs;
  outs.text = &block;
  outs.length = &blockLength;
  int status = qel::inFrame(
      qel::dryRunOf(operation), qel::Statuses::asBefore, qel::Reads(), outs, [&](qel::Call &call, qel::Notice *, bool inChild) {
        if (action == nullptr) return qel::Failure::because(QEL_ENOMEM, "no place given for the action");
        qel::Action planned;
        qel::Failure outcome;
        qel::planJudgedInto(&outcome, call, operation, key, value, &planned);
        if (!outcome.ok()) return outcome;
        return inChild ? qel::flattenAction(planned, &block, &blockLength) : qel::packAction(planned, action);
      });
  // The block is there only when the action came from that child.
  qel::MallocString flat(block);
  if (status != QEL_OK || !flat) return status;
  return qel::publish(qel::unflattenAction(flat.get(), blockLength, action));
}

int qelRules(const char *key, char **rules) {
  qel::Outs outs;
  outs.text = rules;
  return qel::inFrame(qel::Reach::allProcessesDryRun, qel::Statuses::all, qel::Reads(), outs, [=](qel::Call &call, qel::Notice *, bool) {
    if (rules == nullptr) return qel::Failure::because(QEL_EARGUMENT, "no place for the rules given");
    return qel::describeRules(call, key, rules);
  });
}

void qelSetConfigFile(const char *path) { qel::setPath(extConfigFile, path); }
void qelSetProfile(const char *path) { qel::setPath(extProfile, path); }
void qelSetStorageFile(const char *path) { qel::setPath(extStorageFile, path); }

const char *qelGetCurrentProfile(void) {
  if (extProfile[0] != '\0') return extProfile;
  qel::CallHold hold;
  qel::Config config;
  qel::Failure loaded = qel::loadConfig(&config);
  const char *answer = loaded.ok() ? config.profileFile() : qel::kNoConfig;
  // A configuration without "profile_file" answers with the empty string.
  qel::setPath(currentProfile, answer != nullptr ? answer : "");
  qel::publish(loaded);
  return currentProfile;
}

const char *qelGetCurrentConfig(void) {
  if (extConfigFile[0] != '\0') return extConfigFile;
  qel::CallHold hold;
  qel::Config config;
  qel::Failure loaded = qel::loadConfig(&config);
  qel::publish(loaded);
  if (!loaded.ok() || confPathIndex < 0 || confPathIndex >= static_cast<int>(std::size(confPath)) ||
      confPath[confPathIndex] == nullptr)
    return qel::kNoConfig;
  return confPath[confPathIndex];
}

}  // extern "C"
