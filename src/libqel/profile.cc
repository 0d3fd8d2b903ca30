#include "libqel/profile.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "config_file/config_file.h"
#include "funk/funk.h"
#include "libqel/check.h"
#include "libqel/extlib.h"
#include "libqel/shell_fill.h"
#include "libqel/trust.h"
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

// The entry of an operation, logged when the profile has none.
char *readEntry(const char *name) {
  char *entry = getProfileValue(globalConfig.profileFile, name);
  if (entry == nullptr)
    QEL_LOG(QEL_LOG_ERROR, "libqel", "Value '%s' not defined in Profile\n", name);
  return entry;
}

// The "lib_path" value into *libPath (null when the profile names none),
// logged when present. QEL_ENOMEM when it could not be read for want of
// memory: a method profile's entry must then not run as a command.
int readLibPath(MallocString *libPath) {
  bool outOfMemory = false;
  libPath->reset(getProfileValue(globalConfig.profileFile, "lib_path", &outOfMemory));
  if (outOfMemory) return QEL_ENOMEM;
  if (*libPath) QEL_LOG(QEL_LOG_INFO, "libqel", "Found library_path '%s' in Profile\n", "lib_path");
  return QEL_OK;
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

char *getProfileValue(const char *path, const char *entryName, bool *outOfMemory) {
  bool unused;
  bool &noMemory = outOfMemory != nullptr ? *outOfMemory : unused;
  noMemory = false;
  if (path == nullptr || access(path, R_OK) != 0) return nullptr;
  const char *reason = nullptr;
  UniqueFd fd(openTrustedFile(path, &reason));
  if (!fd) {
    if (reason != nullptr)
      QEL_LOG(QEL_LOG_ERROR, "libqel", "Profile '%s' is not trusted: %s\n", path, reason);
    return nullptr;
  }
  ConfigList list = getConfigFd(fd.get(), &noMemory);
  if (list == nullptr) return nullptr;
  const char *value = getConfigValue(list, entryName, nullptr);
  char *copy = value != nullptr ? dupString(value) : nullptr;
  noMemory = value != nullptr && copy == nullptr;
  freeConfig(list);
  return copy;
}

void cutAtLineEnd(char *text) {
  if (text != nullptr) text[strcspn(text, "\r\n")] = '\0';
}

int doGet(const char *key, char **value) {
  if (key == nullptr || value == nullptr) return QEL_ENOMEM;
  MallocString entry(readEntry("get"));
  if (!entry) return QEL_ENOCOMMAND;
  MallocString libPath;
  if (readLibPath(&libPath) != QEL_OK) return QEL_ENOMEM;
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
  MallocString entry(readEntry("set"));
  if (!entry) return QEL_ENOCOMMAND;
  MallocString libPath;
  if (readLibPath(&libPath) != QEL_OK) return QEL_ENOMEM;
  if (libPath) return extLibSet(key, value, libPath.get(), entry.get());
  if (strstr(entry.get(), kKey) == nullptr || strstr(entry.get(), kValue) == nullptr) {
    QEL_LOG(QEL_LOG_ERROR, "libqel", "Template '%s' or '%s' can not be found in Profile\n", kKey,
            kValue);
    return QEL_EPROFILE;
  }
  // A storage-file profile puts the value into sed's s/// expression; when
  // the escaped copy cannot be made the value goes in as it is.
  MallocString escaped;
  if (strstr(entry.get(), kStorageFile) != nullptr) escaped.reset(strReplace(value, "/", "\\/"));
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
  MallocString entry(readEntry("unset"));
  if (!entry) return QEL_ENOCOMMAND;
  MallocString command;
  int status = buildKeyCommand(entry.get(), key, &command);
  if (status != QEL_OK) return status;
  QEL_LOG(QEL_LOG_DEBUG, "libqel", "UNSET command: '%s'\n", command.get());
  return expectNoOutput(command.get(), QEL_EUNSETOUTPUT);
}

int doShow(char **content) {
  if (content == nullptr) return QEL_ENOMEM;
  MallocString entry(readEntry("show"));
  if (!entry) return QEL_ENOCOMMAND;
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
  MallocString entry(readEntry("commit"));
  if (!entry) return QEL_ENOCOMMAND;
  MallocString libPath;
  if (readLibPath(&libPath) != QEL_OK) return QEL_ENOMEM;
  if (libPath) return extLibCommit(libPath.get(), entry.get());
  QEL_LOG(QEL_LOG_DEBUG, "libqel", "COMMIT command: '%s'\n", entry.get());
  return expectNoOutput(entry.get(), QEL_ECOMMITOUTPUT);
}

}  // namespace qel
