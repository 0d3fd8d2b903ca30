#include "check/check.h"

#include <errno.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <utility>

#include "config_file/config_file.h"
#include "changes/changed_keys.h"
#include "changes/journal.h"
#include "changes/validate.h"
#include "config/config.h"
#include "check/elf_runpath.h"
#include "methods/extlib.h"
#include "ops/operations.h"
#include "ops/profile.h"
#include "config/suggest.h"
#include "trust/trust.h"
#include "util/bounds.h"
#include "util/raii.h"

namespace qel {

namespace {

// ---------------------------------------------------------------------------
// Adapters: the only places where the check reaches into the parts of the
// library that carry out the operations. Each does what the operations do,
// by calling the code they call; when that code changes, only these follow.
// ---------------------------------------------------------------------------

// The profile, opened as getProfileValue opens it: the trusted open.
int openProfileAsOperationsDo(const char *path, Distrust *why) { return openTrustedFile(path, why); }

// An operation prepared from its entry and "lib_path" as the operations
// prepare it, with stand-in texts for the caller's; the status alone
// counts, the refusal says why.
int prepareAsOperationsDo(const Call &call, Op op, const char *entry, const char *libPath, const char *key, const char *value,
                          Action *action, FillRefusal *refusal) {
  MallocString entryCopy(dupString(entry));
  MallocString libPathCopy(libPath != nullptr ? dupString(libPath) : nullptr);
  if (!entryCopy || (libPath != nullptr && !libPathCopy)) return QEL_ENOMEM;
  return prepareEntry(call, op, std::move(entryCopy), std::move(libPathCopy), key, value, action, refusal).status();
}

// A method's library opened, the method looked up and the library closed
// again, as the operations do it before the call; nothing is called.
Failure probeMethodAsOperationsDo(const char *libPath, const char *methodName) {
  return probeMethod(libPath, methodName);
}

// The lock file, or a file beside it, judged as the operations' opener
// judges it, without the creation of a missing one: the check writes
// nothing.
LockJudgement judgeLockAsOperationsDo(const char *path, Distrust *why) { return judgeTrustedLock(path, why); }

// Whether the operations would refuse entryName of the call's profile as a
// line cut at the value field's end.
bool entryCutAsOperationsSee(Call &call, const char *entryName) {
  return call.profile.value(entryName).failure == ProfileFailure::cut;
}

// ---------------------------------------------------------------------------

// The value field of a key=value line.
constexpr int kCutValueBytes = static_cast<int>(kFieldBytes);

const char *const kStorageFile = kPlaceholderNames[kStoragePlaceholder];

// The names of the profile's rules begin so.
const char kRuleEntryPrefix[] = "valid.";

// The stand-in texts of the filling. Neither holds a "%", so a placeholder
// found in the filled command is one the filler left as written.
const char kStandInKey[] = "key";
const char kStandInValue[] = "value";

// The operations' names, those a method may serve or all, as a list:
// "get, set and commit".
void listOperations(char *list, size_t size, bool methodsOnly) {
  size_t n = 0, listed = 0, total = 0;
  for (size_t i = 0; i < kOperationCount; ++i)
    if (!methodsOnly || operationRow(static_cast<Op>(i)).method != MethodForm::none) ++total;
  list[0] = '\0';
  for (size_t i = 0; i < kOperationCount; ++i) {
    const OperationRow &row = operationRow(static_cast<Op>(i));
    if (methodsOnly && row.method == MethodForm::none) continue;
    const char *separator = listed == 0 ? "" : listed + 1 == total ? " and " : ", ";
    int added = snprintf(list + n, size - n, "%s%s", separator, row.name);
    if (added < 0 || static_cast<size_t>(added) >= size - n) return;
    n += static_cast<size_t>(added);
    ++listed;
  }
}

size_t occurrences(const char *text, const char *name) {
  size_t n = 0;
  size_t len = strlen(name);
  for (const char *at = strstr(text, name); at != nullptr; at = strstr(at + len, name)) ++n;
  return n;
}

// Copies text into a buffer of size bytes; false when it does not fit.
bool keep(char *buffer, size_t size, const char *text) {
  size_t len = strnlen(text, size);
  if (len == size) {
    buffer[0] = '\0';
    return false;
  }
  memcpy(buffer, text, len + 1);
  return true;
}

}  // namespace

Check::Check(qelFindingCallback report, void *context)
    : report_(report), context_(context), hook_{&Check::seen, this} {}

void Check::say(int kind, const char *format, ...) {
  char *text = finding_;
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof finding_, format, ap);
  va_end(ap);
  // One finding, one line, whatever bytes a path or an entry holds.
  for (char *c = text; *c != '\0'; ++c)
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) *c = '?';
  if (report_ != nullptr) report_(context_, kind, text);
}

void Check::unknownKey(const char *file, const char *key, const char *like) {
  if (like != nullptr)
    say(QEL_FINDING_WARNING, "%s: unknown key '%s' is ignored (did you mean '%s'?)", file, key, like);
  else
    say(QEL_FINDING_WARNING, "%s: unknown key '%s' is ignored", file, key);
}

void Check::seen(void *context, const ConfigCandidate &candidate) {
  Check *self = static_cast<Check *>(context);
  if (candidate.outOfMemory) self->outOfMemory_ = true;
  if (candidate.path == nullptr) return;
  if (candidate.passedOver != nullptr) {
    struct stat st;
    bool missing = lstat(candidate.path, &st) != 0 && errno == ENOENT;
    bool override = strcmp(candidate.path, extConfigFile) == 0;
    self->say(missing && !override ? QEL_FINDING_INFO : QEL_FINDING_WARNING, "passed over%s: %s",
              override ? " (override)" : "", candidate.passedOver);
    return;
  }
  self->found_ = true;
  self->noEntries_ = candidate.entries == nullptr && !candidate.outOfMemory;
  keep(self->path_, sizeof self->path_, candidate.path);
  self->say(QEL_FINDING_INFO, "config: %s%s", candidate.path,
            strcmp(candidate.path, extConfigFile) == 0 ? " (override)" : "");
  if (candidate.entries != nullptr) self->configEntries(candidate.entries);
}

// The keys of the file read; what the configuration makes of each value that
// is not taken as written is kept for configValues.
void Check::configEntries(ConfigList entries) {
  size_t counts[kConfigKeyCount] = {};
  for (size_t i = 0; entries[i] != nullptr; i += 2) {
    const char *key = entries[i];
    const char *value = entries[i + 1];
    size_t k = configKeyIndex(key);
    if (k == kConfigKeyCount) {
      unknownKey("qel.conf", key, resembledConfigKey(key));
      continue;
    }
    if (++counts[k] == 2)
      say(QEL_FINDING_WARNING, "qel.conf: '%s' is given more than once: the first one counts", key);
    if (counts[k] > 1) continue;
    if (strcmp(key, "lock_file") == 0) hasLockFile_ = keep(lockFile_, sizeof lockFile_, value);
    ConfigReading reading;
    readConfigValue(k, value, &reading);
    if (reading.readAs[0] == '\0') continue;
    // A value too long for its buffer is shown empty.
    char shown[kValueBytes];
    keep(shown, sizeof shown, value);
    snprintf(readAs_[k], sizeof readAs_[k], "qel.conf: %s '%s' %s", key, shown, reading.readAs);
  }
}

// What the values of qel.conf say beside what the configuration makes of
// them, and the settings every operation uses.
void Check::configValues() {
  for (const char *finding : readAs_)
    if (finding[0] != '\0') say(QEL_FINDING_WARNING, "%s", finding);
  const Config &config = call_->config;
  if (config.logLevel() == 0)
    say(QEL_FINDING_INFO, "log: off");
  else
    say(QEL_FINDING_INFO, "log: %s at %s, rotated past %lu bytes, %d generations kept",
        config.logFile() != nullptr ? config.logFile() : "(none)", logLevelName(config.logLevel()),
        static_cast<unsigned long>(config.logSize()), static_cast<int>(config.logCount()));
  const char *storage = config.storageForCommands();
  if (storage != nullptr)
    say(QEL_FINDING_INFO, "storage: %s%s", storage, extStorageFile[0] != '\0' ? " (override)" : "");
  else
    say(QEL_FINDING_INFO, "storage: none");
}

void Check::lockFile() {
  if (!hasLockFile_) return;
  Distrust why;
  switch (judgeLockAsOperationsDo(lockFile_, &why)) {
    case LockJudgement::refused:
      say(QEL_FINDING_ERROR, "lock_file: %s", why.text);
      return;
    case LockJudgement::creatable:
      say(QEL_FINDING_INFO, "lock_file: %s (missing; the first operation creates it)", lockFile_);
      return;
    case LockJudgement::usable:
      say(QEL_FINDING_INFO, "lock_file: %s", lockFile_);
      break;
  }
  // The journal and the lists of changed keys this configuration reads,
  // where there, are opened by its rule.
  MallocString beside[3];
  Failure named = pathBesideLock(call_->config, kJournalSuffix, &beside[0]);
  if (named.ok()) named = changedKeysPaths(call_->config, &beside[1], &beside[2]);
  if (!named.ok()) {
    say(QEL_FINDING_ERROR, "lock_file: %s", named.reason());
    return;
  }
  for (const MallocString &name : beside) {
    const char *path = name.get();
    struct stat st;
    if (lstat(path, &st) != 0 && errno == ENOENT) continue;
    if (judgeLockAsOperationsDo(path, &why) == LockJudgement::refused) say(QEL_FINDING_ERROR, "lock_file: %s", why.text);
  }
}

void Check::profile() {
  const char *path = call_->profile.path();
  if (path == nullptr) {
    say(QEL_FINDING_ERROR, "profile: none configured (profile_file): every operation fails with status %d",
        QEL_ENOCOMMAND);
    return;
  }
  const char *override = extProfile[0] != '\0' ? " (override)" : "";
  Distrust why;
  UniqueFd fd(openProfileAsOperationsDo(path, &why));
  if (!fd) {
    say(QEL_FINDING_ERROR, "profile%s: %s: every operation fails with status %d", override, why.text,
        QEL_ENOCOMMAND);
    return;
  }
  ConfigRead read = getConfigFd(fd.get());
  ConfigList list = read.list;
  if (list == nullptr) {
    if (read.status == ReadStatus::noMemory)
      outOfMemory_ = true;
    else
      say(QEL_FINDING_ERROR, "profile%s: %s holds no entries: every operation fails with status %d",
          override, path, QEL_ENOCOMMAND);
    return;
  }
  auto release = onScopeExit([list] { freeConfig(list); });
  say(QEL_FINDING_INFO, "profile: %s%s", path, override);

  profileKeys(list);
  char methodNames[128], allNames[128];
  listOperations(methodNames, sizeof methodNames, true);
  listOperations(allNames, sizeof allNames, false);
  const char *libPath = getConfigValue(list, "lib_path", nullptr);
  if (libPath != nullptr)
    say(QEL_FINDING_INFO, "lib_path: %s%s", libPath,
        strchr(libPath, '/') == nullptr ? " (a bare name: the loader's search finds it)" : "");
  char (&missing)[kFieldBytes + 1] = scratch_;
  if (libPath != nullptr && strchr(libPath, '/') != nullptr && originFailsFor(libPath, missing))
    say(QEL_FINDING_WARNING, "lib_path: its RUNPATH uses $ORIGIN, which names /proc/self/fd when qel loads it: "
        "%s is not found beside it", missing);
  if (libPath != nullptr && entryCutAsOperationsSee(*call_, "lib_path"))
    say(QEL_FINDING_ERROR,
        "lib_path: its line is longer than a value can be (%d bytes): %s fail with status %d", kCutValueBytes,
        methodNames, QEL_EPROFILE);
  size_t defined = 0, methods = 0;
  for (size_t i = 0; i < kOperationCount; ++i) {
    const OperationRow &row = operationRow(static_cast<Op>(i));
    if (getConfigValue(list, row.name, nullptr) == nullptr) continue;
    ++defined;
    if (row.method != MethodForm::none) ++methods;
  }
  for (size_t i = 0; i < kOperationCount; ++i) operation(list, libPath, static_cast<Op>(i));
  notify(getConfigValue(list, operationRow(Op::notify).name, nullptr));
  // The validator is judged as an operation is; without it no value is refused by one.
  if (getConfigValue(list, operationRow(Op::validate).name, nullptr) != nullptr) operation(list, libPath, Op::validate);
  rules(list);
  if (defined == 0)
    say(QEL_FINDING_ERROR, "profile: defines none of %s", allNames);
  else if (libPath != nullptr && methods == 0)
    say(QEL_FINDING_WARNING, "profile: lib_path is given, but none of %s: it is never used", methodNames);
}

// The profile's keys: the operations' entries and "lib_path", each once.
void Check::profileKeys(ConfigList list) {
  // The operations' entries, "notify", "validate" and "lib_path"; the
  // rules are judged on their own.
  constexpr size_t kRows = static_cast<size_t>(Op::validate) + 1;
  constexpr size_t kKnown = kRows + 1;
  const char *keys[kKnown];
  for (size_t i = 0; i < kRows; ++i) keys[i] = operationRow(static_cast<Op>(i)).name;
  keys[kRows] = "lib_path";
  size_t counts[kKnown] = {};
  for (size_t i = 0; list[i] != nullptr; i += 2) {
    const char *key = list[i];
    if (strncmp(key, kRuleEntryPrefix, sizeof kRuleEntryPrefix - 1) == 0) continue;
    size_t k = 0;
    while (k < kKnown && strcmp(key, keys[k]) != 0) ++k;
    if (k < kKnown) {
      if (++counts[k] == 2)
        say(QEL_FINDING_WARNING, "profile: '%s' is given more than once: the first one counts", key);
      continue;
    }
    unknownKey("profile", key, resembled(key, keys));
  }
}

// One operation of the profile, prepared as the operation would prepare it
// (with stand-in texts for the caller's) and judged; nothing is run.
void Check::operation(ConfigList profile, const char *libPath, Op op) {
  const OperationRow &row = operationRow(op);
  const char *entry = getConfigValue(profile, row.name, nullptr);
  if (entry == nullptr) {
    say(QEL_FINDING_INFO, "%s: not defined (fails with status %d)", row.name, QEL_ENOCOMMAND);
    return;
  }
  if (entryCutAsOperationsSee(*call_, row.name)) {
    say(QEL_FINDING_ERROR, "%s: its line is longer than a value can be (%d bytes): nothing runs (fails with status %d)",
        row.name, kCutValueBytes, QEL_EPROFILE);
    return;
  }
  if (libPath == nullptr || row.method == MethodForm::none) {
    say(QEL_FINDING_INFO, "%s: command %s", row.name, entry);
    // An entry that lacks a placeholder is refused before it is filled.
    if (!placeholdersFound(row, entry)) return;
  }
  Action action;
  FillRefusal refusal;
  int status = prepareAsOperationsDo(*call_, op, entry, libPath, kStandInKey, kStandInValue, &action, &refusal);
  if (status == QEL_ENOMEM)
    outOfMemory_ = true;
  else if (status != QEL_OK)
    refusedFill(row, entry, refusal, status);
  else if (action.isMethod())
    methodFound(row, action);
  else
    commandFilled(row, entry, action.command.get(), refusal.sedScript);
}

// The placeholders entry holds beside those the row requires and fills;
// false when one it requires is missing.
bool Check::placeholdersFound(const OperationRow &row, const char *entry) {
  unsigned lacking = lackingPlaceholders(row, entry);
  for (unsigned p = 0; p < kPlaceholderCount; ++p) {
    if ((lacking & placeholderBit(p)) != 0)
      say(QEL_FINDING_ERROR, "%s: the command lacks %s (fails with status %d)", row.name,
          kPlaceholderNames[p], QEL_EPROFILE);
  }
  for (unsigned p = 0; p < kPlaceholderCount; ++p) {
    if ((row.filled & placeholderBit(p)) != 0 || strstr(entry, kPlaceholderNames[p]) == nullptr) continue;
    if (row.filled == 0)
      say(QEL_FINDING_WARNING, "%s: %s stays as written: %s runs its command without filling it", row.name,
          kPlaceholderNames[p], row.upper);
    else
      say(QEL_FINDING_WARNING, "%s: %s stays as written: %s does not fill it", row.name, kPlaceholderNames[p],
          row.upper);
  }
  if ((row.filled & placeholderBit(kStoragePlaceholder)) != 0 && call_->config.storageForCommands() == nullptr &&
      strstr(entry, kStorageFile) != nullptr)
    say(QEL_FINDING_WARNING, "%s: %s stays as written: no storage file is configured", row.name,
        kStorageFile);
  unknownPlaceholders(row, entry);
  return lacking == 0;
}

// Upper-case words between percent signs look like placeholders but are
// none: a misspelt one stays in the command as written.
void Check::unknownPlaceholders(const OperationRow &row, const char *entry) {
  for (const char *at = strchr(entry, '%'); at != nullptr; at = strchr(at + 1, '%')) {
    size_t n = 1;
    while ((at[n] >= 'A' && at[n] <= 'Z') || at[n] == '_') ++n;
    if (at[n] != '%' || n < 3) continue;
    bool known = false;
    for (const char *name : kPlaceholderNames)
      known = known || (strncmp(at, name, n + 1) == 0 && name[n + 1] == '\0');
    if (!known)
      say(QEL_FINDING_WARNING, "%s: %.*s is no placeholder and stays as written", row.name,
          static_cast<int>(n + 1), at);
    at += n;
  }
}

void Check::refusedFill(const OperationRow &row, const char *entry, const FillRefusal &refusal, int status) {
  if (refusal.offset < strlen(entry))
    say(QEL_FINDING_ERROR, "%s: the command cannot be filled safely: %s, at byte %zu (fails with status %d)",
        row.name, refusal.reason, refusal.offset, status);
  else
    say(QEL_FINDING_ERROR, "%s: the command cannot be filled safely: %s (fails with status %d)", row.name,
        refusal.reason, status);
}

// The method found in its library, as the operation would find it before
// the call; it is not called.
void Check::methodFound(const OperationRow &row, const Action &action) {
  const char *method = action.method.get(), *library = action.library.get();
  Failure probed = probeMethodAsOperationsDo(library, method);
  if (probed.ok())
    say(QEL_FINDING_INFO, "%s: method %s in %s", row.name, method, library);
  else if (probed.status() == QEL_ENOMEM)
    outOfMemory_ = true;
  else
    say(QEL_FINDING_ERROR, "%s: method %s in %s: %s (fails with status %d)", row.name, method, library,
        probed.hasReason() ? probed.reason() : qelStrerror(probed.status()), probed.status());
}

// What the filler noticed about a command it filled.
void Check::commandFilled(const OperationRow &row, const char *entry, const char *command, bool sedScript) {
  if (sedScript)
    say(QEL_FINDING_WARNING, "%s: a placeholder stands in sed's script: qel escapes the text for sed, or refuses "
        "it, but a helper that takes the texts as arguments after -- keeps them data in every form", row.name);
  commentedPlaceholders(row, entry, command);
}

// A placeholder still in the filled command stood in a comment.
void Check::commentedPlaceholders(const OperationRow &row, const char *entry, const char *command) {
  for (unsigned p = 0; p < kPlaceholderCount; ++p) {
    if ((row.filled & placeholderBit(p)) == 0) continue;
    // Without a storage file the filler leaves that placeholder as written.
    if (p == kStoragePlaceholder && call_->config.storageForCommands() == nullptr) continue;
    const char *name = kPlaceholderNames[p];
    size_t left = occurrences(command, name);
    if (left == 0) continue;
    if (left == occurrences(entry, name) && (row.required & placeholderBit(p)) != 0)
      say(QEL_FINDING_WARNING, "%s: %s stands only in a comment: it never reaches the command", row.name,
          name);
    else
      say(QEL_FINDING_WARNING, "%s: %s in a comment stays as written", row.name, name);
  }
}

// Each rule read as the operations read it before they judge a value.
void Check::rules(ConfigList list) {
  constexpr size_t kShown = 64;
  const char *names[kShown], *texts[kShown];
  size_t count = listRules(list, names, texts, kShown);
  for (size_t i = 0; i < count && i < kShown; ++i) {
    Failure read = readRule(texts[i]);
    if (read.status() == QEL_ENOMEM)
      outOfMemory_ = true;
    else if (!read.ok())
      say(QEL_FINDING_ERROR, "%s: the rule '%s' cannot be read: %s (setting a key it holds for fails with status %d)",
          names[i], texts[i], read.reason(), QEL_EPROFILE);
    else
      say(QEL_FINDING_INFO, "%s: rule %s", names[i], texts[i]);
  }
  if (count > kShown)
    say(QEL_FINDING_WARNING, "profile: %zu rules, the first %zu judged here (qel rules lists them all)", count, kShown);
  for (size_t i = 0; list[i] != nullptr; i += 2) {
    if (strncmp(list[i], kRuleEntryPrefix, sizeof kRuleEntryPrefix - 1) != 0) continue;
    for (size_t j = 0; j < i; j += 2) {
      if (strcmp(list[j], list[i]) != 0) continue;
      say(QEL_FINDING_WARNING, "profile: '%s' is given more than once: the first one counts", list[i]);
      break;
    }
  }
}

// The notice after a COMMIT: filled with stand-in keys by the filler the
// notice uses.
void Check::notify(const char *entry) {
  if (entry == nullptr) return;
  say(QEL_FINDING_INFO, "notify: command %s", entry);
  if (!hasLockFile_)
    say(QEL_FINDING_WARNING, "notify: without lock_file the changed keys are not kept: it runs after every "
        "COMMIT with %%KEYS%% empty");
  const char *const keys[] = {kStandInKey, kStandInKey};
  Action action;
  action.keys = keys;
  action.keyCount = 2;
  action.keysFile = "/keys-file";
  FillRefusal refusal;
  int status = prepareAsOperationsDo(*call_, Op::notify, entry, nullptr, nullptr, nullptr, &action, &refusal);
  if (status == QEL_ENOMEM)
    outOfMemory_ = true;
  else if (status != QEL_OK)
    say(QEL_FINDING_ERROR, "notify: the command cannot be filled safely: %s, at byte %zu (it never runs)",
        refusal.reason, refusal.offset);
  // The keys file's path is the lock file's: no option.
  else if (refusal.mayBeOption && strstr(entry, kPlaceholderNames[kKeysPlaceholder]) != nullptr)
    say(QEL_FINDING_WARNING, "notify: %%KEYS%% does not follow --: a key that begins with - reaches the command "
        "as an option");
}

Failure Check::run(Call *call) {
  constexpr const char *kOutOfMemory = "out of memory while checking: the findings may be incomplete";
  if (outOfMemory_) return Failure::because(QEL_ENOMEM, "%s", kOutOfMemory);
  call_ = call;
  if (call == nullptr) {
    // A file was read, so what failed was a copy of its paths.
    if (found_) return Failure::because(QEL_ENOMEM, "%s", kOutOfMemory);
    say(QEL_FINDING_ERROR, "config: no trusted, readable qel.conf: every operation fails with status %d",
        QEL_ECONFIG);
    return Failure::because(QEL_ECONFIG, "no trusted, readable qel.conf");
  }
  if (noEntries_) {
    say(QEL_FINDING_WARNING, "qel.conf: %s holds no entries: the operations run without a profile and a log",
        path_);
    if (extProfile[0] != '\0' || extStorageFile[0] != '\0')
      say(QEL_FINDING_WARNING, "qel.conf: the overrides apply only to a qel.conf with entries");
  }
  configValues();
  lockFile();
  profile();
  if (outOfMemory_) return Failure::because(QEL_ENOMEM, "%s", kOutOfMemory);
  return Failure();
}

int runCheck(const CheckHost &host, qelFindingCallback report, void *context) {
  // The check keeps what it found and the texts it says: some 12 KiB, on the
  // heap since the caller's thread may have a small stack.
  MallocPtr<Check> room(static_cast<Check *>(malloc(sizeof(Check))));
  if (!room) return host.refuse(QEL_ENOMEM, "out of memory while starting the check");
  Check *check = new (room.get()) Check(report, context);
  auto end = onScopeExit([check] { check->~Check(); });
  return host.inFrame(check->searchHook(), [](void *c, Call *call) { return static_cast<Check *>(c)->run(call); },
                      check);
}

}  // namespace qel
