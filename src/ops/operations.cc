#include "ops/operations.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <utility>

#include "runner/runner.h"
#include "methods/extlib.h"
#include "ops/profile.h"
#include "shell/shell_fill.h"
#include "log/log.h"
#include "qel.h"

namespace qel {

namespace {

constexpr unsigned kKey = placeholderBit(kKeyPlaceholder);
constexpr unsigned kValue = placeholderBit(kValuePlaceholder);
constexpr unsigned kStorage = placeholderBit(kStoragePlaceholder);
constexpr unsigned kKeys = placeholderBit(kKeysPlaceholder);
constexpr unsigned kKeysFile = placeholderBit(kKeysFilePlaceholder);

// In the order of Op. A new operation is a row here, a public wrapper in
// api.cc and a row of the tool's commands.
const OperationRow kOperations[] = {
    {"get", "GET", kKey, kKey | kStorage, MethodForm::get, Output::firstLine, QEL_OK},
    {"set", "SET", kKey | kValue, kKey | kValue | kStorage, MethodForm::set, Output::none, QEL_ESETOUTPUT},
    {"unset", "UNSET", kKey, kKey | kStorage, MethodForm::none, Output::none, QEL_EUNSETOUTPUT},
    {"show", "SHOW", 0, kStorage, MethodForm::none, Output::all, QEL_OK},
    {"commit", "COMMIT", 0, kStorage, MethodForm::commit, Output::none, QEL_ECOMMITOUTPUT},
    // Puts the last committed state back; no status of its own for output.
    {"discard", "DISCARD", 0, kStorage, MethodForm::commit, Output::none, QEL_ERUN},
    // A notice that prints, like one the shell cannot run, has failed.
    {"notify", "NOTIFY", 0, kKeys | kKeysFile, MethodForm::none, Output::none, QEL_ERUN},
    // What it prints is its reason to refuse the value.
    {"validate", "VALIDATE", kValue, kKey | kValue, MethodForm::validate, Output::reason, QEL_EVALUE},
};
static_assert(sizeof kOperations / sizeof kOperations[0] == kOperationCount + 2, "every operation has its row");

const char *shownPath(const char *path) { return path != nullptr ? path : "(none configured)"; }

Failure readLibPath(const Profile &profile, ProfileValue *v, const Failure &file, MallocString *libPath);

// The entry of an operation into *entry and, when libPath is given (an
// operation a method may serve), the "lib_path" value into *libPath, both
// from one read of the profile. QEL_ENOCOMMAND, logged, when the profile
// has no such entry (or is not there, or not trusted: the reason says
// which); "lib_path" is looked at only once the entry was found.
Failure readEntry(Profile &profile, const char *name, MallocString *entry, MallocString *libPath) {
  const char *path = profile.path();
  const char *names[] = {name, "lib_path"};
  ProfileValue v[] = {{MallocString(), ProfileFailure::missing}, {MallocString(), ProfileFailure::missing}};
  Failure file = profile.values(names, v, libPath != nullptr ? 2 : 1);
  if (v[0].failure == ProfileFailure::none) {
    *entry = std::move(v[0].text);
    return libPath != nullptr ? readLibPath(profile, &v[1], file, libPath) : Failure();
  }
  // The line log readers match names the entry alone; the reason says why.
  if (v[0].failure == ProfileFailure::missing || v[0].failure == ProfileFailure::untrusted)
    QEL_LOG(QEL_LOG_ERROR, "libqel", "Value '%s' not defined in Profile\n", name);
  return profileValueFailure(path, name, v[0].failure, file);
}

// The "lib_path" value into *libPath (null when the profile names none),
// logged when present. When it cannot be read whole (memory, a cut line) the
// operation's entry, a method's name, must not run as a command: the status
// says why.
Failure readLibPath(const Profile &profile, ProfileValue *v, const Failure &file, MallocString *libPath) {
  if (v->failure == ProfileFailure::missing) return Failure();
  if (v->failure != ProfileFailure::none) return profileValueFailure(profile.path(), "lib_path", v->failure, file);
  *libPath = std::move(v->text);
  // Names the key, not its value, as it always has: log readers match the line.
  QEL_LOG(QEL_LOG_INFO, "libqel", "Found library_path '%s' in Profile\n", "lib_path");
  return Failure();
}

// Appends "'NAME'" to list (size bytes, holding n), after separator when
// it holds one already.
void listName(char *list, size_t size, size_t *n, const char *separator, const char *name) {
  int added = snprintf(list + *n, size - *n, "%s'%s'", *n > 0 ? separator : "", name);
  if (added > 0 && static_cast<size_t>(added) < size - *n) *n += static_cast<size_t>(added);
}

}  // namespace

unsigned lackingPlaceholders(const OperationRow &row, const char *entry) {
  unsigned missing = 0;
  for (unsigned p = 0; p < kPlaceholderCount; ++p)
    if ((row.required & placeholderBit(p)) != 0 && strstr(entry, kPlaceholderNames[p]) == nullptr)
      missing |= placeholderBit(p);
  return missing;
}

namespace {

// QEL_EPROFILE, logged, when entry lacks a placeholder the row requires. The
// log line names every one it requires, whichever is missing, as log
// readers expect; the reason names those missing, and the entry.
Failure requirePlaceholders(const Call &call, const OperationRow &row, const char *entry) {
  unsigned missing = lackingPlaceholders(row, entry);
  if (missing == 0) return Failure();
  char names[64] = "", lacking[64] = "";
  size_t n = 0, m = 0;
  for (unsigned p = 0; p < kPlaceholderCount; ++p) {
    if ((row.required & placeholderBit(p)) == 0) continue;
    listName(names, sizeof names, &n, " or ", kPlaceholderNames[p]);
    if ((missing & placeholderBit(p)) != 0) listName(lacking, sizeof lacking, &m, " and ", kPlaceholderNames[p]);
  }
  QEL_LOG(QEL_LOG_ERROR, "libqel", "Template %s can not be found in Profile\n", names);
  return Failure::because(QEL_EPROFILE, "Template %s can not be found in the '%s' entry of profile '%s'", lacking,
                          row.name, shownPath(call.profile.path()));
}

// Fills entry. When memory runs out nothing is run: a command with its
// storage path left out would work on a file named "%STORAGE_FILE%" in the
// working directory and still report success.
Failure buildCommand(const char *entry, const Placeholder *placeholders, size_t count, MallocString *command,
                     FillRefusal *refusal) {
  char *out = nullptr;
  const char *reason = nullptr;
  size_t *offset = refusal != nullptr ? &refusal->offset : nullptr;
  unsigned notes = 0;
  int status = fillTemplate(entry, placeholders, count, &out, &reason, offset, &notes);
  if (refusal != nullptr) {
    refusal->sedScript = (notes & kNoteSedScript) != 0;
    refusal->mayBeOption = (notes & kNoteMayBeOption) != 0;
  }
  if (status == QEL_EPROFILE) {
    if (refusal != nullptr) refusal->reason = reason;
    return failAndLog(QEL_EPROFILE, "Template '%s' can not be filled safely: %s", entry, reason);
  }
  if (status != QEL_OK) return Failure::because(QEL_ENOMEM, "out of memory while forming the command");
  command->reset(out);
  return Failure();
}

// The row's placeholders filled into entry, in the order of the names.
Failure fillEntry(const Call &call, const OperationRow &row, const char *entry, const Action &action,
                  MallocString *command, FillRefusal *refusal) {
  const char *value = action.value;
  const char *texts[kPlaceholderCount] = {action.key, value, call.config.storageForCommands(), "", action.keysFile};
  // In an entry that names the storage file each "/" of the value arrives
  // as "\/", as helpers written for it expect; in sed's script the filler
  // escapes the value for sed instead.
  bool slashes = (row.filled & kValue) != 0 && strstr(entry, kPlaceholderNames[kStoragePlaceholder]) != nullptr;
  Placeholder placeholders[kPlaceholderCount];
  size_t count = 0;
  for (unsigned p = 0; p < kPlaceholderCount; ++p) {
    if ((row.filled & placeholderBit(p)) == 0) continue;
    Placeholder &filled = placeholders[count++];
    filled = {kPlaceholderNames[p], texts[p]};
    filled.slashes = slashes && p == kValuePlaceholder;
    if (p != kKeysPlaceholder) continue;
    filled.asWords = true;
    filled.words = action.keys;
    filled.wordCount = action.keyCount;
  }
  return buildCommand(entry, placeholders, count, command, refusal);
}

// Room for a one-line excerpt of a command's output in a reason or a log
// line.
constexpr size_t kExcerptBytes = 512;

// The start of text (null allowed) as one line: at most kExcerptBytes
// bytes, each run of line ends written "; ", other control bytes as blanks,
// line ends at its start and its end left out.
void excerpt(const char *text, char (&line)[kExcerptBytes + 1]) {
  size_t n = 0;
  bool lineEnd = false;
  for (const char *p = text != nullptr ? text : ""; *p != '\0' && n < kExcerptBytes; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '\n' || c == '\r') {
      lineEnd = n > 0;
      continue;
    }
    if (lineEnd) {
      if (n + 3 > kExcerptBytes) break;
      line[n++] = ';';
      line[n++] = ' ';
      lineEnd = false;
    }
    line[n++] = c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c);
  }
  line[n] = '\0';
}

// The failure of an operation's command, logged led by its name.
QEL_PRINTF(3, 4)
Failure failCommandAndLog(const char *operation, FailureAt status, const char *format, ...) {
  char lead[32];
  snprintf(lead, sizeof lead, "%s command failed", operation);
  va_list ap;
  va_start(ap, format);
  Failure f = vfailAndLog(lead, status, format, ap);
  va_end(ap);
  return f;
}

// The status of a run for an operation: the failures to run, and where the
// shell must have run the command (shellMustRun) a shell that could not
// (126: found but not executable, 127: not found) or that a signal ended.
// Any other exit status leaves the decision to the output.
Failure runStatus(const char *operation, const RunResult &run, bool shellMustRun) {
  switch (run.failure) {
    case RunFailure::none:
      break;
    case RunFailure::noMemory:
      return failCommandAndLog(operation, QEL_ENOMEM, "out of memory while running the command");
    case RunFailure::cannotStart:
      if (run.step != nullptr)
        return failCommandAndLog(operation, QEL_ERUN,
                                 "command could not be started: can not %s for a setuid caller: %s", run.step,
                                 strerror(run.error));
      return failCommandAndLog(operation, QEL_ERUN, "command could not be started: %s", strerror(run.error));
    case RunFailure::timedOut:
      return failCommandAndLog(operation, QEL_ETIMEOUT, "command silent for %d s in all, left running", kSilentSeconds);
    case RunFailure::outputTooLong:
      return failCommandAndLog(operation, QEL_ERUN, "output longer than %zu bytes", kOutputLimit);
  }
  if (!shellMustRun || !run.shellEnded) return Failure();
  bool signalled = run.termSignal != 0;
  if (!signalled && run.exitStatus != 126 && run.exitStatus != 127) return Failure();
  char errorStart[kExcerptBytes + 1];
  excerpt(run.errorText.get(), errorStart);
  const char *separator = errorStart[0] != '\0' ? ": " : "";
  if (signalled)
    return failCommandAndLog(operation, QEL_ERUN, "command ended by signal %d%s%s", run.termSignal, separator,
                             errorStart);
  return failCommandAndLog(operation, QEL_ERUN, "command ended with status %d%s%s", run.exitStatus, separator,
                           errorStart);
}

// A command that must print nothing succeeds only when it did: printing is
// how a command reports that its work failed.
Failure expectNoOutput(const OperationRow &row, const RunResult &run) {
  if (run.output && run.output[0] != '\0') {
    QEL_LOG(QEL_LOG_INFO, "libqel", "Respond from system:\n%s\n", run.output.get());
    char printed[kExcerptBytes + 1];
    excerpt(run.output.get(), printed);
    if (printed[0] != '\0') return Failure::because(row.printedStatus, "command printed: %s", printed);
    return Failure::because(row.printedStatus, "command printed only line ends");
  }
  return Failure();
}

Failure callMethod(const Action &action, char **out) {
  const char *library = action.library.get();
  const char *method = action.method.get();
  switch (action.row().method) {
    case MethodForm::get:
      return extLibGet(action.key, out, library, method, action.ahead);
    case MethodForm::set:
      return extLibSet(action.key, action.value, library, method, action.ahead);
    case MethodForm::commit:
      return extLibCommit(library, method, action.ahead);
    case MethodForm::validate:
      return extLibValidate(action.key, action.value, out, library, method, action.ahead);
    case MethodForm::none:
      break;
  }
  return Failure::because(QEL_ENOCOMMAND, "%s has no method form", action.row().upper);
}

}  // namespace

const OperationRow &operationRow(Op op) { return kOperations[static_cast<size_t>(op)]; }

bool findOperation(const char *name, Op *op) {
  if (name == nullptr) return false;
  for (size_t i = 0; i < kOperationCount; ++i) {
    if (strcmp(name, kOperations[i].name) != 0) continue;
    *op = static_cast<Op>(i);
    return true;
  }
  return false;
}

MallocString methodLibraryFor(Profile &profile, Op op) {
  const OperationRow &row = operationRow(op);
  const char *names[] = {row.name, "lib_path"};
  ProfileValue v[] = {{MallocString(), ProfileFailure::missing}, {MallocString(), ProfileFailure::missing}};
  (void)profile.values(names, v, 2);
  if (row.method == MethodForm::none || v[0].failure != ProfileFailure::none) return MallocString();
  return v[1].failure == ProfileFailure::none ? std::move(v[1].text) : MallocString();
}

Failure prepareOperation(Call &call, Op op, const char *key, const char *value, Action *action) {
  const OperationRow &row = operationRow(op);
  // A caller's copy of its key or value that failed arrives as null.
  bool noKey = (row.filled & kKey) != 0 && key == nullptr;
  if (noKey || ((row.filled & kValue) != 0 && value == nullptr))
    return Failure::because(QEL_ENOMEM, "out of memory: no %s to fill the '%s' entry with", noKey ? "key" : "value",
                            row.name);
  // An empty key is stored as a line "=VALUE" no read can name again.
  if ((row.filled & kKey) != 0 && key[0] == '\0') return Failure::because(QEL_EARGUMENT, "an empty key is no key");
  MallocString entry, libPath;
  Failure read = readEntry(call.profile, row.name, &entry, row.method != MethodForm::none ? &libPath : nullptr);
  if (!read.ok()) return read;
  return prepareEntry(call, op, std::move(entry), std::move(libPath), key, value, action);
}

Failure prepareEntry(const Call &call, Op op, MallocString entry, MallocString libPath, const char *key, const char *value,
                     Action *action, FillRefusal *refusal) {
  const OperationRow &row = operationRow(op);
  action->op = op;
  action->key = key;
  action->value = value;
  if (libPath && row.method != MethodForm::none) {
    action->library = std::move(libPath);
    action->method = std::move(entry);
    action->ahead = call.ahead;
    return Failure();
  }
  if (Failure lacking = requirePlaceholders(call, row, entry.get()); !lacking.ok()) return lacking;
  if (row.filled == 0) {
    action->command = std::move(entry);
    return Failure();
  }
  return fillEntry(call, row, entry.get(), *action, &action->command, refusal);
}

Failure runAction(const Action &action, char **out) {
  if (action.isMethod()) return callMethod(action, out);
  const OperationRow &row = action.row();
  QEL_LOG(QEL_LOG_DEBUG, "libqel", "%s command: '%s'\n", row.upper, action.command.get());
  RunResult run = runCommand(action.command.get());
  // A value lost (no memory, cut, given up on) is not "no value".
  Failure ran = runStatus(row.upper, run, row.output == Output::none || row.output == Output::reason);
  if (!ran.ok()) return ran;
  switch (row.output) {
    case Output::reason:
      if (run.output && run.output[0] != '\0') {
        *out = run.output.release();
        return Failure();
      }
      if (run.shellEnded && run.termSignal == 0 && run.exitStatus != 0)
        return failCommandAndLog(row.upper, QEL_ERUN, "command ended with status %d and gave no reason",
                                 run.exitStatus);
      return Failure();
    case Output::firstLine:
      *out = run.output.release();
      cutAtLineEnd(*out);
      return Failure();
    case Output::all:
      *out = run.output.release();
      return Failure();
    case Output::none:
      break;
  }
  return expectNoOutput(row, run);
}

Failure prepareIfDefined(Call &call, Op op, const char *key, const char *value, Action *action, bool *defined) {
  ProfileFailure found = call.profile.value(operationRow(op).name).failure;
  *defined = found != ProfileFailure::missing && found != ProfileFailure::untrusted;
  if (!*defined) return Failure();
  return prepareOperation(call, op, key, value, action);
}

Failure runOperation(Call &call, Op op, const char *key, const char *value, char **out) {
  if (operationRow(op).output != Output::none && out == nullptr)
    return Failure::because(QEL_ENOMEM, "%s: no place given for what it hands out", operationRow(op).upper);
  Action action;
  Failure prepared = prepareOperation(call, op, key, value, &action);
  if (!prepared.ok()) return prepared;
  return runAction(action, out);
}

Failure describeAction(const Action &action, char **text) {
  char *described = action.isMethod() ? String("method %s in %s", action.method.get(), action.library.get())
                                      : dupString(action.command.get());
  if (described == nullptr)
    return Failure::because(QEL_ENOMEM, "out of memory while describing the %s",
                            action.isMethod() ? "method" : "command");
  *text = described;
  return Failure();
}

Failure planOperation(Call &call, const char *name, const char *key, const char *value, Action *action) {
  Op op;
  if (name == nullptr) return Failure::because(QEL_ENOCOMMAND, "no operation named");
  if (!findOperation(name, &op))
    return Failure::because(QEL_ENOCOMMAND, "unknown operation '%s' (get, set, unset, show or commit)", name);
  Failure prepared = prepareOperation(call, op, key, value, action);
  if (!prepared.ok() || !action->isMethod()) return prepared;
  return judgeLibrary(action->library.get());
}

namespace {

// The command, method and library of a record, each null when absent.
using ActionTexts = const char *[3];

Failure packTexts(const ActionTexts &texts, qelAction **record) {
  size_t sizes[3] = {0, 0, 0};
  size_t size = sizeof(qelAction);
  for (size_t i = 0; i < 3; ++i) {
    if (texts[i] != nullptr) sizes[i] = strlen(texts[i]) + 1;
    size += sizes[i];
  }
  auto *packed = static_cast<qelAction *>(malloc(size));
  if (packed == nullptr) return Failure::because(QEL_ENOMEM, "out of memory while describing the action");
  char *at = reinterpret_cast<char *>(packed + 1);
  const char **fields[] = {&packed->command, &packed->method, &packed->library};
  for (size_t i = 0; i < 3; ++i) {
    *fields[i] = nullptr;
    if (texts[i] == nullptr) continue;
    memcpy(at, texts[i], sizes[i]);
    *fields[i] = at;
    at += sizes[i];
  }
  *record = packed;
  return Failure();
}

}  // namespace

Failure packAction(const Action &action, qelAction **record) {
  const ActionTexts texts = {action.command.get(), action.method.get(), action.library.get()};
  return packTexts(texts, record);
}

Failure flattenAction(const Action &action, char **block, size_t *length) {
  const ActionTexts texts = {action.command.get(), action.method.get(), action.library.get()};
  size_t size = 0;
  for (const char *text : texts) size += 1 + (text != nullptr ? strlen(text) + 1 : 0);
  char *flat = static_cast<char *>(malloc(size));
  if (flat == nullptr) return Failure::because(QEL_ENOMEM, "out of memory while describing the action");
  size_t at = 0;
  for (const char *text : texts) {
    flat[at++] = text != nullptr ? '1' : '0';
    if (text == nullptr) continue;
    size_t n = strlen(text) + 1;
    memcpy(flat + at, text, n);
    at += n;
  }
  *block = flat;
  *length = size;
  return Failure();
}

Failure unflattenAction(const char *block, size_t length, qelAction **record) {
  ActionTexts texts = {nullptr, nullptr, nullptr};
  size_t at = 0;
  for (const char *&text : texts) {
    if (block == nullptr || at >= length) return Failure::because(QEL_ENOMEM, "the dry run's answer is cut short");
    char present = block[at++];
    if (present == '0') continue;
    size_t n = at < length ? strnlen(block + at, length - at) : 0;
    if (present != '1' || at + n >= length) return Failure::because(QEL_ENOMEM, "the dry run's answer is cut short");
    text = block + at;
    at += n + 1;
  }
  if (at != length) return Failure::because(QEL_ENOMEM, "the dry run's answer is cut short");
  return packTexts(texts, record);
}

}  // namespace qel
