#include "libqel/config.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "config_file/config_file.h"
#include "libqel/trust.h"
#include "log/log.h"
#include "util/raii.h"

extern "C" {
QEL_EXPORT const char *confPath[6] = {".", "/tmp", "/opt/etc", "/etc", "/opt/vandrel/etc", "/sysconfig"};
QEL_EXPORT int confPathIndex;
QEL_EXPORT char extConfigFile[4097];
QEL_EXPORT char extProfile[4097];
QEL_EXPORT char extStorageFile[4097];
}

namespace qel {

char *lockFile;

namespace {

constexpr int kCandidates = 6;
constexpr uint32_t kDefaultLogSize = 1048576;
constexpr int32_t kDefaultLogCount = 5;
constexpr const char *kDefaultLogFile = "/tmp/qel.log";

// Leading blanks, one sign, then decimal digits up to the first other byte,
// at most len bytes; no digits give 0. Kept modulo 2 to the power 32.
uint32_t decimal(const char *text, size_t len) {
  size_t i = 0;
  while (i < len && isBlank(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < len && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint32_t n = 0;
  for (; i < len && text[i] >= '0' && text[i] <= '9'; ++i) n = n * 10u + static_cast<uint32_t>(text[i] - '0');
  return negative ? 0u - n : n;
}

uint32_t logLevelOf(const char *text) {
  if (text == nullptr) return 0;
  if (strcmp(text, "ERROR") == 0) return QEL_LOG_ERROR;
  if (strcmp(text, "DEBUG") == 0) return QEL_LOG_DEBUG;
  if (strcmp(text, "INFO") == 0) return QEL_LOG_INFO;
  return 0;
}

// The path of candidate i, or null when it cannot be formed.
char *candidatePath(int i) {
  if (i == 0 && extConfigFile[0] != '\0') return dupString(extConfigFile);
  if (confPath[i] == nullptr) return nullptr;
  return String("%s/%s", confPath[i], "qel.conf");
}

struct Loaded {
  MallocString profileFile;
  MallocString storageFile;
  MallocString logFile;
  MallocString lockFile;
  uint32_t logSize = 0;
  int32_t logCount = 0;
  uint32_t logLevel = 0;
};

// A copy of the override when it is set, else of the entry's value (null
// when absent). False when a copy was needed and failed.
bool copyEntry(const char *override, ConfigList list, const char *key, MallocString *out) {
  const char *text = override[0] != '\0' ? override : getConfigValue(list, key, nullptr);
  if (text == nullptr) return true;
  out->reset(dupString(text));
  return static_cast<bool>(*out);
}

bool fill(ConfigList list, Loaded *c) {
  if (!copyEntry(extProfile, list, "profile_file", &c->profileFile)) return false;
  if (!copyEntry(extStorageFile, list, "storage_file", &c->storageFile)) return false;
  c->logFile.reset(dupString(getConfigValue(list, "log_file", kDefaultLogFile)));
  if (!c->logFile) return false;
  if (!copyEntry("", list, "lock_file", &c->lockFile)) return false;
  c->logSize = parseSize(getConfigValue(list, "log_size", nullptr));
  const char *count = getConfigValue(list, "log_count", nullptr);
  c->logCount = count == nullptr ? kDefaultLogCount : static_cast<int32_t>(decimal(count, strlen(count)));
  c->logLevel = logLevelOf(getConfigValue(list, "log_level", nullptr));
  return true;
}

void publish(Loaded *c) {
  LogSettingsGuard guard;
  globalConfig.profileFile = c->profileFile.release();
  globalConfig.storageFile = c->storageFile.release();
  globalConfig.logFile = c->logFile.release();
  lockFile = c->lockFile.release();
  globalConfig.logSize = c->logSize;
  globalConfig.logCount = c->logCount;
  globalConfig.logLevel = c->logLevel;
}

void tell(const ConfigSearchHook *hook, const ConfigCandidate &candidate) {
  if (hook != nullptr) hook->seen(hook->context, candidate);
}

// Reads candidate i into *c. -1 to go on with the next candidate, 0 when the
// search ends with the file read (filled or not), 1 when it ends for memory.
int readCandidate(int i, Loaded *c, const ConfigSearchHook *hook) {
  errno = 0;
  MallocString path(candidatePath(i));
  if (!path) {
    // A null entry of confPath is no candidate at all.
    if (errno == ENOMEM) tell(hook, {nullptr, "out of memory", nullptr, true});
    return -1;
  }
  Distrust why;
  UniqueFd file(openConfigCandidate(path.get(), &why));
  if (!file) {
    tell(hook, {path.get(), why.text, nullptr, false});
    return -1;
  }
  bool outOfMemory = false;
  ConfigList list = getConfigFd(file.get(), &outOfMemory);
  tell(hook, {path.get(), nullptr, list, outOfMemory});
  if (list == nullptr) return 0;
  bool filled = fill(list, c);
  freeConfig(list);
  if (filled) return 0;
  return 1;
}

}  // namespace

int openConfigCandidate(const char *path, Distrust *why) {
  why->text[0] = '\0';
  if (access(path, R_OK) != 0) {
    snprintf(why->text, sizeof why->text, "%s: %s", path,
             errno == ENOENT ? "missing" : strerror(errno));
    return -1;
  }
  // An untrusted file is passed over like an unreadable one.
  const char *reason = nullptr;
  int fd = openTrustedFile(path, &reason);
  if (fd < 0) {
    if (reason != nullptr)
      snprintf(why->text, sizeof why->text, "%s: not trusted: %s", path, reason);
    else
      snprintf(why->text, sizeof why->text, "%s: %s", path, strerror(errno));
  }
  return fd;
}

uint32_t parseSize(const char *text) {
  if (text == nullptr) return kDefaultLogSize;
  size_t len = strlen(text);
  if (len <= 1) return kDefaultLogSize;
  const char *unit = nullptr;
  for (char letter : {'k', 'm', 'K', 'M'}) {
    unit = strchr(text, letter);
    if (unit != nullptr) break;
  }
  if (unit == nullptr) return kDefaultLogSize;
  uint32_t factor = (*unit == 'k' || *unit == 'K') ? 1024u : 1048576u;
  return decimal(text, static_cast<size_t>(unit - text)) * factor;
}

int loadConfig(const ConfigSearchHook *hook) {
  {
    // A program may have put strings of its own here; they are not ours to free.
    LogSettingsGuard guard;
    globalConfig = qelGlobalConfig{};
  }
  free(lockFile);
  lockFile = nullptr;
  int result = -1;
  int index = 0;
  for (; index < kCandidates; ++index) {
    Loaded loaded;
    int r = readCandidate(index, &loaded, hook);
    if (r < 0) continue;
    if (r == 0) {
      publish(&loaded);
      result = 0;
    }
    break;
  }

  const char *dir = index < kCandidates ? confPath[index] : nullptr;
  QEL_LOG(QEL_LOG_INFO, "libqel", "- Begin config -\n");
  QEL_LOG(QEL_LOG_INFO, "libqel", "Config path: '%s'\n", dir);
  QEL_LOG(QEL_LOG_INFO, "libqel", "Profile path: '%s'\n", globalConfig.profileFile);
  QEL_LOG(QEL_LOG_INFO, "libqel", "Storage file: '%s'\n", globalConfig.storageFile);
  QEL_LOG(QEL_LOG_INFO, "libqel", "Log path: '%s'\n", globalConfig.logFile);
  QEL_LOG(QEL_LOG_INFO, "libqel", "Log size: %ld\n", static_cast<long>(globalConfig.logSize));
  QEL_LOG(QEL_LOG_INFO, "libqel", "Log count: %d\n", globalConfig.logCount);
  QEL_LOG(QEL_LOG_INFO, "libqel", "Log level: %d\n", static_cast<int>(globalConfig.logLevel));
  if (lockFile != nullptr) QEL_LOG(QEL_LOG_INFO, "libqel", "Lock file: '%s'\n", lockFile);
  QEL_LOG(QEL_LOG_INFO, "libqel", "- End config -\n");

  confPathIndex = index;
  return result;
}

void freeGlobalConfig() {
  LogSettingsGuard guard;
  free(globalConfig.storageFile);
  globalConfig.storageFile = nullptr;
  free(globalConfig.profileFile);
  globalConfig.profileFile = nullptr;
  free(globalConfig.logFile);
  globalConfig.logFile = nullptr;
  free(lockFile);
  lockFile = nullptr;
}

}  // namespace qel
