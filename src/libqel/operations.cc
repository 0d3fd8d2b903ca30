#include "libqel/operations.h"

#include <stdio.h>
#include <string.h>

#include <utility>

#include "runner/runner.h"
#include "libqel/extlib.h"
#include "libqel/profile.h"
#include "libqel/reason.h"
#include "libqel/shell_fill.h"
#include "log/log.h"
#include "qel.h"

namespace qel {

const char *const kPlaceholderNames[kPlaceholderCount] = {"%KEY%", "%VALUE%", "%STORAGE_FILE%", "%KEYS%"};

namespace {

constexpr unsigned kKey = placeholderBit(kKeyPlaceholder);
constexpr unsigned kValue = placeholderBit(kValuePlaceholder);
constexpr unsigned kStorage = placeholderBit(kStoragePlaceholder);
constexpr unsigned kKeys = placeholderBit(kKeysPlaceholder);

// In the order of Op. A new operation is a row here, a public wrapper in
// api.cc and a row of the tool's commands.
const OperationRow kOperations[] = {
    {"get", "GET", kKey, kKey | kStorage, MethodForm::get, Output::firstLine, QEL_OK},
    {"set", "SET", kKey | kValue, kKey | kValue | kStorage, MethodForm::set, Output::none, QEL_ESETOUTPUT},
    {"unset", "UNSET", kKey, kKey | kStorage, MethodForm::none, Output::none, QEL_EUNSETOUTPUT},
    {"show", "SHOW", 0, kStorage, MethodForm::none, Output::all, QEL_OK},
    {"commit", "COMMIT", 0, kStorage, MethodForm::commit, Output::none, QEL_ECOMMITOUTPUT},
    // A notice that prints, like one the shell cannot run, has failed.
    {"notify", "NOTIFY", 0, kKeys, MethodForm::none, Output::none, QEL_ERUN},
};
static_assert(sizeof kOperations / sizeof kOperations[0] == kOperationCount + 1, "every operation has its row");

const char *configuredStorageFile() {
  const char *s = globalConfig.storageFile;
  return s != nullptr && s[0] != '\0' ? s : nullptr;
}

const char *shownPath(const char *path) { return path != nullptr ? path : "(none configured)"; }

int outOfMemoryReading(const char *name) {
  setReason("out of memory while reading '%s' of profile '%s'", name, shownPath(globalConfig.profileFile));
  return QEL_ENOMEM;
}

int readLibPath(ProfileValue *v, MallocString *libPath);

// The entry of an operation into *entry and, when libPath is given (an
// operation a method may serve), the "lib_path" value into *libPath, both
// from one read of the profile. QEL_ENOCOMMAND, logged, when the profile
// has no such entry (or is not there, or not trusted); "lib_path" is looked
// at only once the entry was found.
int readEntry(const char *name, MallocString *entry, MallocString *libPath) {
  const char *names[] = {name, "lib_path"};
  ProfileValue v[] = {{MallocString(), ProfileFailure::missing}, {MallocString(), ProfileFailure::missing}};
  getProfileValues(globalConfig.profileFile, names, v, libPath != nullptr ? 2 : 1);
  switch (v[0].failure) {
    case ProfileFailure::none:
      *entry = std::move(v[0].text);
      return libPath != nullptr ? readLibPath(&v[1], libPath) : QEL_OK;
    case ProfileFailure::noMemory:
      return outOfMemoryReading(name);
    case ProfileFailure::cut:
      profileEntryCut(globalConfig.profileFile, name);
      return QEL_EPROFILE;
    case ProfileFailure::missing:
      setReason("profile '%s' gives no '%s' entry", shownPath(globalConfig.profileFile), name);
      break;
    case ProfileFailure::untrusted:
      break;
  }
  QEL_LOG(QEL_LOG_ERROR, "libqel", "Value '%s' not defined in Profile\n", name);
  return QEL_ENOCOMMAND;
}

// The "lib_path" value into *libPath (null when the profile names none),
// logged when present. When it cannot be read whole (memory, a cut line) the
// operation's entry, a method's name, must not run as a command: the status
// says why.
int readLibPath(ProfileValue *v, MallocString *libPath) {
  switch (v->failure) {
    case ProfileFailure::none:
      *libPath = std::move(v->text);
      // Names the key, not its value, as it always has: log readers match the line.
      QEL_LOG(QEL_LOG_INFO, "libqel", "Found library_path '%s' in Profile\n", "lib_path");
      return QEL_OK;
    case ProfileFailure::missing:
      return QEL_OK;
    case ProfileFailure::noMemory:
      return outOfMemoryReading("lib_path");
    case ProfileFailure::cut:
      profileEntryCut(globalConfig.profileFile, "lib_path");
      return QEL_EPROFILE;
    case ProfileFailure::untrusted:
      break;
  }
  return QEL_ENOCOMMAND;
}

// QEL_EPROFILE, logged, when entry lacks a placeholder the row requires; the
// message names every one it requires, whichever is missing.
int requirePlaceholders(const OperationRow &row, const char *entry) {
  bool complete = true;
  char names[64] = "";
  size_t n = 0;
  for (unsigned p = 0; p < kPlaceholderCount; ++p) {
    if ((row.required & placeholderBit(p)) == 0) continue;
    complete = complete && strstr(entry, kPlaceholderNames[p]) != nullptr;
    int added = snprintf(names + n, sizeof names - n, "%s'%s'", n > 0 ? " or " : "", kPlaceholderNames[p]);
    if (added > 0 && static_cast<size_t>(added) < sizeof names - n) n += static_cast<size_t>(added);
  }
  if (complete) return QEL_OK;
  QEL_LOG(QEL_LOG_ERROR, "libqel", "Template %s can not be found in Profile\n", names);
  setReason("Template %s can not be found in Profile", names);
  return QEL_EPROFILE;
}

// Fills entry. When memory runs out nothing is run: a command with its
// storage path left out would work on a file named "%STORAGE_FILE%" in the
// working directory and still report success.
int buildCommand(const char *entry, const Placeholder *placeholders, size_t count, MallocString *command,
                 FillRefusal *refusal) {
  char *out = nullptr;
  const char *reason = nullptr;
  size_t *offset = refusal != nullptr ? &refusal->offset : nullptr;
  int status = fillTemplate(entry, placeholders, count, &out, &reason, offset);
  if (status == QEL_EPROFILE) {
    QEL_LOG(QEL_LOG_ERROR, "libqel", "Template '%s' can not be filled safely: %s\n", entry, reason);
    setReason("Template '%s' can not be filled safely: %s", entry, reason);
    if (refusal != nullptr) refusal->reason = reason;
  } else if (status == QEL_ENOMEM) {
    setReason("out of memory while forming the command");
  }
  if (status == QEL_OK) command->reset(out);
  return status;
}

// The row's placeholders filled into entry, in the order of the names.
int fillEntry(const OperationRow &row, const char *entry, const Action &action, MallocString *command,
              FillRefusal *refusal) {
  const char *value = action.value;
  const char *texts[kPlaceholderCount] = {action.key, value, configuredStorageFile(), ""};
  // A storage-file profile puts the value into sed's s/// expression. Without
  // the escaped copy the value would end the expression at its first "/".
  MallocString escaped;
  if ((row.filled & kValue) != 0 && strstr(entry, kPlaceholderNames[kStoragePlaceholder]) != nullptr) {
    escaped.reset(strReplace(value, "/", "\\/"));
    if (!escaped) {
      setReason("out of memory while escaping the value of %s", row.upper);
      return QEL_ENOMEM;
    }
    texts[kValuePlaceholder] = escaped.get();
  }
  Placeholder placeholders[kPlaceholderCount];
  size_t count = 0;
  for (unsigned p = 0; p < kPlaceholderCount; ++p)
    if ((row.filled & placeholderBit(p)) != 0) placeholders[count++] = {kPlaceholderNames[p], texts[p]};
  if ((row.filled & kKeys) != 0) {
    Placeholder &keys = placeholders[count - 1];
    keys.asWords = true;
    keys.words = action.keys;
    keys.wordCount = action.keyCount;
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

// The reason already set, logged as the operation's failure.
int failed(const char *operation, int status) {
  QEL_LOG(QEL_LOG_ERROR, "libqel", "%s command failed: %s\n", operation, currentReason());
  return status;
}

// The status of a run for an operation: the failures to run, and where the
// shell must have run the command (shellMustRun) a shell that could not
// (126: found but not executable, 127: not found) or that a signal ended.
// Any other exit status leaves the decision to the output.
int runStatus(const char *operation, const RunResult &run, bool shellMustRun) {
  switch (run.failure) {
    case RunFailure::none:
      break;
    case RunFailure::noMemory:
      setReason("out of memory while running the command");
      return failed(operation, QEL_ENOMEM);
    case RunFailure::cannotStart:
      setReason("command could not be started: %s", strerror(run.error));
      return failed(operation, QEL_ERUN);
    case RunFailure::timedOut:
      setReason("command silent for %d s in all, left running", kSilentSeconds);
      return failed(operation, QEL_ETIMEOUT);
    case RunFailure::outputTooLong:
      setReason("output longer than %zu bytes", kOutputLimit);
      return failed(operation, QEL_ERUN);
  }
  if (!shellMustRun || !run.shellEnded) return QEL_OK;
  bool signalled = run.termSignal != 0;
  if (!signalled && run.exitStatus != 126 && run.exitStatus != 127) return QEL_OK;
  char errorStart[kExcerptBytes + 1];
  excerpt(run.errorText.get(), errorStart);
  const char *separator = errorStart[0] != '\0' ? ": " : "";
  if (signalled)
    setReason("command ended by signal %d%s%s", run.termSignal, separator, errorStart);
  else
    setReason("command ended with status %d%s%s", run.exitStatus, separator, errorStart);
  return failed(operation, QEL_ERUN);
}

// A command that must print nothing succeeds only when it did: printing is
// how a command reports that its work failed.
int expectNoOutput(const OperationRow &row, const RunResult &run) {
  if (run.output && run.output[0] != '\0') {
    QEL_LOG(QEL_LOG_INFO, "libqel", "Respond from system:\n%s\n", run.output.get());
    char printed[kExcerptBytes + 1];
    excerpt(run.output.get(), printed);
    if (printed[0] != '\0')
      setReason("command printed: %s", printed);
    else
      setReason("command printed only line ends");
    return row.printedStatus;
  }
  return QEL_OK;
}

int callMethod(const Action &action, char **out) {
  const char *library = action.library.get();
  const char *method = action.method.get();
  switch (action.row().method) {
    case MethodForm::get:
      return extLibGet(action.key, out, library, method);
    case MethodForm::set:
      return extLibSet(action.key, action.value, library, method);
    case MethodForm::commit:
      return extLibCommit(library, method);
    case MethodForm::none:
      break;
  }
  return QEL_ENOCOMMAND;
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

int prepareOperation(Op op, const char *key, const char *value, Action *action) {
  const OperationRow &row = operationRow(op);
  if (((row.filled & kKey) != 0 && key == nullptr) || ((row.filled & kValue) != 0 && value == nullptr))
    return QEL_ENOMEM;
  MallocString entry, libPath;
  int status = readEntry(row.name, &entry, row.method != MethodForm::none ? &libPath : nullptr);
  if (status != QEL_OK) return status;
  return prepareEntry(op, std::move(entry), std::move(libPath), key, value, action);
}

int prepareEntry(Op op, MallocString entry, MallocString libPath, const char *key, const char *value,
                 Action *action, FillRefusal *refusal) {
  const OperationRow &row = operationRow(op);
  action->op = op;
  action->key = key;
  action->value = value;
  if (libPath && row.method != MethodForm::none) {
    action->library = std::move(libPath);
    action->method = std::move(entry);
    return QEL_OK;
  }
  if (int status = requirePlaceholders(row, entry.get()); status != QEL_OK) return status;
  if (row.filled == 0) {
    action->command = std::move(entry);
    return QEL_OK;
  }
  return fillEntry(row, entry.get(), *action, &action->command, refusal);
}

int runAction(const Action &action, char **out) {
  if (action.isMethod()) return callMethod(action, out);
  const OperationRow &row = action.row();
  QEL_LOG(QEL_LOG_DEBUG, "libqel", "%s command: '%s'\n", row.upper, action.command.get());
  RunResult run = runCommand(action.command.get());
  // A value lost (no memory, cut, given up on) is not "no value".
  int status = runStatus(row.upper, run, row.output == Output::none);
  if (status != QEL_OK) return status;
  switch (row.output) {
    case Output::firstLine:
      *out = run.output.release();
      cutAtLineEnd(*out);
      return QEL_OK;
    case Output::all:
      *out = run.output.release();
      return QEL_OK;
    case Output::none:
      break;
  }
  return expectNoOutput(row, run);
}

int runOperation(Op op, const char *key, const char *value, char **out) {
  if (operationRow(op).output != Output::none && out == nullptr) return QEL_ENOMEM;
  Action action;
  int status = prepareOperation(op, key, value, &action);
  if (status != QEL_OK) return status;
  return runAction(action, out);
}

int describeAction(const Action &action, char **text) {
  char *described = action.isMethod() ? String("method %s in %s", action.method.get(), action.library.get())
                                      : dupString(action.command.get());
  if (described == nullptr) {
    setReason("out of memory while describing the %s", action.isMethod() ? "method" : "command");
    return QEL_ENOMEM;
  }
  *text = described;
  return QEL_OK;
}

int planOperation(const char *name, const char *key, const char *value, char **plan) {
  if (plan == nullptr) return QEL_ENOMEM;
  Op op;
  if (!findOperation(name, &op)) return QEL_ENOCOMMAND;
  Action action;
  int status = prepareOperation(op, key, value, &action);
  if (status != QEL_OK) return status;
  return describeAction(action, plan);
}

}  // namespace qel
