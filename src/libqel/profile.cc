#include "libqel/profile.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <utility>

#include "config_file/config_file.h"
#include "funk/funk.h"
#include "libqel/check.h"
#include "libqel/extlib.h"
#include "libqel/reason.h"
#include "libqel/shell_fill.h"
#include "libqel/trust.h"
#include "libqel/trusted_text.h"
#include "log/log.h"
#include "qel.h"
#include "util/raii.h"

namespace qel {

namespace {

const char kKey[] = "%KEY%";
const char kValue[] = "%VALUE%";
const char kStorageFile[] = "%STORAGE_FILE%";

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

// The entry of an operation into *entry and, when libPath is given (GET,
// SET, COMMIT), the "lib_path" value into *libPath, both from one read of
// the profile. QEL_ENOCOMMAND, logged, when the profile has no such entry
// (or is not there, or not trusted); "lib_path" is looked at only once the
// entry was found.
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

// The runner, unless the thread only plans (qelPlan): the command is then
// recorded instead of run, and the operation goes on as after a command
// that printed nothing.
RunResult runOrPlan(const char *command) {
  if (planCommand(command)) return RunResult{};
  return runCommand(command);
}

// Fills entry. When memory runs out nothing is run: a command with its
// storage path left out would work on a file named "%STORAGE_FILE%" in the
// working directory and still report success.
int buildCommand(const char *entry, const Placeholder *placeholders, size_t count,
                 MallocString *command) {
  char *out = nullptr;
  const char *reason = nullptr;
  int status = fillTemplate(entry, placeholders, count, &out, &reason);
  if (status == QEL_EPROFILE) {
    QEL_LOG(QEL_LOG_ERROR, "libqel", "Template '%s' can not be filled safely: %s\n", entry, reason);
    setReason("Template '%s' can not be filled safely: %s", entry, reason);
  } else if (status == QEL_ENOMEM) {
    setReason("out of memory while forming the command");
  }
  if (status == QEL_OK) command->reset(out);
  return status;
}

// GET and UNSET: a template that must hold "%KEY%", filled with the key
// and the storage file.
int buildKeyCommand(const char *entry, const char *key, MallocString *command) {
  if (strstr(entry, kKey) == nullptr) {
    QEL_LOG(QEL_LOG_ERROR, "libqel", "Template '%s' can not be found in Profile\n", kKey);
    setReason("Template '%s' can not be found in Profile", kKey);
    return QEL_EPROFILE;
  }
  Placeholder placeholders[] = {{kKey, key}, {kStorageFile, configuredStorageFile()}};
  return buildCommand(entry, placeholders, 2, command);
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

// The status of a run for an operation: the failures to run, and for SET,
// UNSET and COMMIT (shellMustRun) a shell that could not run the command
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

// SET, UNSET and COMMIT succeed only when their command ran and printed
// nothing: printing is how a command reports that its work failed.
int expectNoOutput(const char *operation, const char *command, int failure) {
  RunResult run = runOrPlan(command);
  int status = runStatus(operation, run, true);
  if (status != QEL_OK) return status;
  if (run.output && run.output[0] != '\0') {
    QEL_LOG(QEL_LOG_INFO, "libqel", "Respond from system:\n%s\n", run.output.get());
    char printed[kExcerptBytes + 1];
    excerpt(run.output.get(), printed);
    if (printed[0] != '\0')
      setReason("command printed: %s", printed);
    else
      setReason("command printed only line ends");
    return failure;
  }
  return QEL_OK;
}

}  // namespace

void getProfileValues(const char *path, const char *const names[], ProfileValue values[], size_t count) {
  auto all = [&](ProfileFailure failure) {
    for (size_t i = 0; i < count; ++i) values[i] = {MallocString(), failure};
  };
  if (path == nullptr) return all(ProfileFailure::missing);
  Distrust why;
  TrustedText file;
  if (!readTrustedText(TextSlot::profile, path, &why, &file)) {
    if (why.refusal != Refusal::untrusted) return all(ProfileFailure::missing);
    QEL_LOG(QEL_LOG_ERROR, "libqel", "Profile '%s' is not trusted: %s\n", path, why.reason());
    setReason("profile '%s': %s", path, why.reason());
    return all(ProfileFailure::untrusted);
  }
  EntryRead reads[kMostProfileValues];
  if (count > kMostProfileValues) count = kMostProfileValues;
  if (file.fd)
    readConfigEntries(file.fd.get(), names, reads, count);
  else
    readConfigEntriesText(file.text, file.size, names, reads, count);
  for (size_t i = 0; i < count; ++i) {
    switch (reads[i].status) {
      case EntryStatus::found:
        values[i] = {std::move(reads[i].value), ProfileFailure::none};
        break;
      case EntryStatus::missing:
        values[i] = {MallocString(), ProfileFailure::missing};
        break;
      case EntryStatus::noMemory:
        values[i] = {MallocString(), ProfileFailure::noMemory};
        break;
      case EntryStatus::cut:
        values[i] = {MallocString(), ProfileFailure::cut};
        break;
    }
  }
}

ProfileValue getProfileValue(const char *path, const char *entryName) {
  ProfileValue v{MallocString(), ProfileFailure::missing};
  getProfileValues(path, &entryName, &v, 1);
  if (v.failure == ProfileFailure::cut) profileEntryCut(path, entryName);
  return v;
}

ProfileFailure profileEntryCut(const char *path, const char *entryName) {
  // What would run is not what the line says.
  QEL_LOG(QEL_LOG_ERROR, "libqel", "Profile '%s': the line of '%s' is longer than its value can be, refused\n",
          path, entryName);
  setReason("profile '%s': the line of '%s' is longer than its value can be (4096 bytes), refused", path,
            entryName);
  return ProfileFailure::cut;
}

void cutAtLineEnd(char *text) {
  if (text != nullptr) text[strcspn(text, "\r\n")] = '\0';
}

int doGet(const char *key, char **value) {
  if (key == nullptr || value == nullptr) return QEL_ENOMEM;
  MallocString entry, libPath;
  if (int status = readEntry("get", &entry, &libPath); status != QEL_OK) return status;
  if (libPath) return extLibGet(key, value, libPath.get(), entry.get());
  MallocString command;
  int status = buildKeyCommand(entry.get(), key, &command);
  if (status != QEL_OK) return status;
  QEL_LOG(QEL_LOG_DEBUG, "libqel", "GET command: '%s'\n", command.get());
  RunResult run = runOrPlan(command.get());
  // A value lost (no memory, cut, given up on) is not "no value".
  status = runStatus("GET", run, false);
  if (status != QEL_OK) return status;
  *value = run.output.release();
  cutAtLineEnd(*value);
  return QEL_OK;
}

int doSet(const char *key, const char *value) {
  if (key == nullptr || value == nullptr) return QEL_ENOMEM;
  MallocString entry, libPath;
  if (int status = readEntry("set", &entry, &libPath); status != QEL_OK) return status;
  if (libPath) return extLibSet(key, value, libPath.get(), entry.get());
  if (strstr(entry.get(), kKey) == nullptr || strstr(entry.get(), kValue) == nullptr) {
    QEL_LOG(QEL_LOG_ERROR, "libqel", "Template '%s' or '%s' can not be found in Profile\n", kKey,
            kValue);
    setReason("Template '%s' or '%s' can not be found in Profile", kKey, kValue);
    return QEL_EPROFILE;
  }
  // A storage-file profile puts the value into sed's s/// expression. Without
  // the escaped copy the value would end the expression at its first "/".
  MallocString escaped;
  if (strstr(entry.get(), kStorageFile) != nullptr) {
    escaped.reset(strReplace(value, "/", "\\/"));
    if (!escaped) {
      setReason("out of memory while escaping the value of SET");
      return QEL_ENOMEM;
    }
  }
  Placeholder placeholders[] = {
      {kKey, key}, {kValue, escaped ? escaped.get() : value}, {kStorageFile, configuredStorageFile()}};
  MallocString command;
  int status = buildCommand(entry.get(), placeholders, 3, &command);
  if (status != QEL_OK) return status;
  QEL_LOG(QEL_LOG_DEBUG, "libqel", "SET command: '%s'\n", command.get());
  return expectNoOutput("SET", command.get(), QEL_ESETOUTPUT);
}

int doUnset(const char *key) {
  if (key == nullptr) return QEL_ENOMEM;
  MallocString entry;
  if (int status = readEntry("unset", &entry, nullptr); status != QEL_OK) return status;
  MallocString command;
  int status = buildKeyCommand(entry.get(), key, &command);
  if (status != QEL_OK) return status;
  QEL_LOG(QEL_LOG_DEBUG, "libqel", "UNSET command: '%s'\n", command.get());
  return expectNoOutput("UNSET", command.get(), QEL_EUNSETOUTPUT);
}

int doShow(char **content) {
  if (content == nullptr) return QEL_ENOMEM;
  MallocString entry;
  if (int status = readEntry("show", &entry, nullptr); status != QEL_OK) return status;
  Placeholder placeholders[] = {{kStorageFile, configuredStorageFile()}};
  MallocString command;
  int status = buildCommand(entry.get(), placeholders, 1, &command);
  if (status != QEL_OK) return status;
  QEL_LOG(QEL_LOG_DEBUG, "libqel", "SHOW command: '%s'\n", command.get());
  RunResult run = runOrPlan(command.get());
  status = runStatus("SHOW", run, false);
  if (status != QEL_OK) return status;
  *content = run.output.release();
  return QEL_OK;
}

int doCommit() {
  MallocString entry, libPath;
  if (int status = readEntry("commit", &entry, &libPath); status != QEL_OK) return status;
  if (libPath) return extLibCommit(libPath.get(), entry.get());
  Placeholder placeholders[] = {{kStorageFile, configuredStorageFile()}};
  MallocString command;
  int status = buildCommand(entry.get(), placeholders, 1, &command);
  if (status != QEL_OK) return status;
  QEL_LOG(QEL_LOG_DEBUG, "libqel", "COMMIT command: '%s'\n", command.get());
  return expectNoOutput("COMMIT", command.get(), QEL_ECOMMITOUTPUT);
}

int runNoticeCommand(const char *command) {
  QEL_LOG(QEL_LOG_DEBUG, "libqel", "NOTIFY command: '%s'\n", command);
  return expectNoOutput("NOTIFY", command, QEL_ERUN);
}

}  // namespace qel
