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
char *runOrPlan(const char *command, bool *outOfMemory) {
  if (planCommand(command)) {
    *outOfMemory = false;
    return nullptr;
  }
  return runShellCommand(command, outOfMemory);
}

// Fills entry. When memory runs out nothing is run: a command with its
// storage path left out would work on a file named "%STORAGE_FILE%" in the
// working directory and still report success.
int buildCommand(const char *entry, const Placeholder *placeholders, size_t count,
                 MallocString *command) {
  char *out = nullptr;
  const char *reason = nullptr;
  int status = fillTemplate(entry, placeholders, count, &out, &reason);
  if (status == QEL_EPROFILE)
    QEL_LOG(QEL_LOG_ERROR, "libqel", "Template '%s' can not be filled safely: %s\n", entry, reason);
  if (status == QEL_OK) command->reset(out);
  return status;
}

// GET and UNSET: a template that must hold "%KEY%", filled with the key
// and the storage file.
int buildKeyCommand(const char *entry, const char *key, MallocString *command) {
  if (strstr(entry, kKey) == nullptr) {
    QEL_LOG(QEL_LOG_ERROR, "libqel", "Template '%s' can not be found in Profile\n", kKey);
    return QEL_EPROFILE;
  }
  Placeholder placeholders[] = {{kKey, key}, {kStorageFile, configuredStorageFile()}};
  return buildCommand(entry, placeholders, 2, command);
}

// SET, UNSET and COMMIT succeed only when their command printed nothing. A
// command that could not be run for want of memory printed nothing either,
// but did not do its work: out of memory, not success.
int expectNoOutput(const char *command, int failure) {
  bool outOfMemory = false;
  MallocString out(runOrPlan(command, &outOfMemory));
  if (outOfMemory) return QEL_ENOMEM;
  if (out && out[0] != '\0') {
    QEL_LOG(QEL_LOG_INFO, "libqel", "Respond from system:\n%s\n", out.get());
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
  bool outOfMemory = false;
  MallocString output(runOrPlan(command.get(), &outOfMemory));
  // A value lost for want of memory is not "no value".
  if (outOfMemory) return QEL_ENOMEM;
  *value = output.release();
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
  return expectNoOutput(command.get(), QEL_ESETOUTPUT);
}

int doUnset(const char *key) {
  if (key == nullptr) return QEL_ENOMEM;
  MallocString entry;
  if (int status = readEntry("unset", &entry, nullptr); status != QEL_OK) return status;
  MallocString command;
  int status = buildKeyCommand(entry.get(), key, &command);
  if (status != QEL_OK) return status;
  QEL_LOG(QEL_LOG_DEBUG, "libqel", "UNSET command: '%s'\n", command.get());
  return expectNoOutput(command.get(), QEL_EUNSETOUTPUT);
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
  bool outOfMemory = false;
  MallocString output(runOrPlan(command.get(), &outOfMemory));
  if (outOfMemory) return QEL_ENOMEM;
  *content = output.release();
  return QEL_OK;
}

int doCommit() {
  MallocString entry, libPath;
  if (int status = readEntry("commit", &entry, &libPath); status != QEL_OK) return status;
  if (libPath) return extLibCommit(libPath.get(), entry.get());
  QEL_LOG(QEL_LOG_DEBUG, "libqel", "COMMIT command: '%s'\n", entry.get());
  return expectNoOutput(entry.get(), QEL_ECOMMITOUTPUT);
}

}  // namespace qel
