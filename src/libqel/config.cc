#include "libqel/config.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iterator>

#include "config_file/config_file.h"
#include "libqel/reason.h"
#include "libqel/trust.h"
#include "libqel/trusted_text.h"
#include "log/log.h"
#include "util/raii.h"

extern "C" {
const char *confPath[6] = {".", "/tmp", "/opt/etc", "/etc", "/opt/vandrel/etc", "/sysconfig"};
int confPathIndex;
char extConfigFile[4097];
char extProfile[4097];
char extStorageFile[4097];
}

namespace qel {

char *lockFile;

namespace {

constexpr int kCandidates = static_cast<int>(std::size(confPath));
constexpr uint32_t kDefaultLogSize = 1048576;
constexpr int32_t kDefaultLogCount = 5;
constexpr const char *kDefaultLogFile = "/tmp/qel.log";
// The most rotated generations kept. The log writer is to own this number;
// use its constant once it has one.
constexpr int32_t kMaxLogCount = 99;

// A decimal number as written: leading blanks, one sign, then digits up to
// the first other byte, at most len bytes; no digits give 0. The magnitude
// stops growing at 2 to the power 32, past every value that fits.
struct Decimal {
  bool negative;
  uint64_t magnitude;
};

Decimal decimal(const char *text, size_t len) {
  constexpr uint64_t kCap = uint64_t{1} << 32;
  size_t i = 0;
  while (i < len && isBlank(static_cast<unsigned char>(text[i]))) ++i;
  Decimal d{false, 0};
  if (i < len && (text[i] == '+' || text[i] == '-')) d.negative = text[i++] == '-';
  for (; i < len && text[i] >= '0' && text[i] <= '9'; ++i) {
    d.magnitude = d.magnitude * 10u + static_cast<uint64_t>(text[i] - '0');
    if (d.magnitude > kCap) d.magnitude = kCap;
  }
  return d;
}

struct [[nodiscard]] LogCount {
  int32_t count;
  bool clamped;
};

// A "log_count" value: above kMaxLogCount it is kMaxLogCount, clamped; zero
// and negative numbers keep their meaning.
LogCount logCountOf(const char *text) {
  Decimal d = decimal(text, strlen(text));
  if (!d.negative) {
    if (d.magnitude > static_cast<uint64_t>(kMaxLogCount)) return {kMaxLogCount, true};
    return {static_cast<int32_t>(d.magnitude), false};
  }
  if (d.magnitude >= uint64_t{1} << 31) return {INT32_MIN, false};
  return {-static_cast<int32_t>(d.magnitude), false};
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

// Room for a value shown in a note about it.
constexpr size_t kShownValue = 48;

struct Loaded {
  MallocString profileFile;
  MallocString storageFile;
  MallocString logFile;
  MallocString lockFile;
  uint32_t logSize = 0;
  int32_t logCount = 0;
  uint32_t logLevel = 0;
  // The values that were out of bounds, as written (cut to fit), or "".
  char countClamped[kShownValue] = "";
  char sizeSaturated[kShownValue] = "";
};

// The candidates passed over in one search, with their reasons.
struct PassedOver {
  Distrust candidates[kCandidates];
  int count = 0;
};

void keepShown(const char *text, char *out) {
  size_t n = strnlen(text, kShownValue - 1);
  memcpy(out, text, n);
  out[n] = '\0';
}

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
  const char *size = getConfigValue(list, "log_size", nullptr);
  LogSize logSize = readLogSize(size);
  c->logSize = logSize.bytes;
  if (logSize.saturated) keepShown(size, c->sizeSaturated);
  const char *count = getConfigValue(list, "log_count", nullptr);
  LogCount logCount = count == nullptr ? LogCount{kDefaultLogCount, false} : logCountOf(count);
  c->logCount = logCount.count;
  if (logCount.clamped) keepShown(count, c->countClamped);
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

// What one candidate does to the search.
enum class Candidate {
  passedOver,  // go on with the next (one there but unreadable or untrusted is noted)
  read,        // the search ends with this file read, filled or not
  noMemory,    // the search ends for want of memory: a later candidate may name
               // another lock file, or none, so it never goes on past one it
               // could not look at
};

// Reads candidate i into *c.
Candidate readCandidate(int i, Loaded *c, PassedOver *passed, const ConfigSearchHook *hook) {
  errno = 0;
  MallocString path(candidatePath(i));
  if (!path) {
    // A null entry of confPath is no candidate at all.
    if (errno != ENOMEM) return Candidate::passedOver;
    tell(hook, {nullptr, "out of memory", nullptr, true});
    setReason("out of memory while forming the path of a qel.conf candidate");
    return Candidate::noMemory;
  }
  Distrust &why = passed->candidates[passed->count];
  TrustedText file;
  if (!readTrustedText(TextSlot::config, path.get(), &why, &file)) {
    tell(hook, {path.get(), why.text, nullptr, false});
    if (why.refusal != Refusal::missing) ++passed->count;
    return Candidate::passedOver;
  }
  ConfigRead read = file.fd ? getConfigFd(file.fd.get()) : getConfigText(file.text, file.size);
  tell(hook, {path.get(), nullptr, read.list, read.status == ReadStatus::noMemory});
  if (read.status == ReadStatus::noMemory) {
    setReason("%s: out of memory while reading it", path.get());
    return Candidate::noMemory;
  }
  if (read.status != ReadStatus::entries) return Candidate::read;
  bool filled = fill(read.list, c);
  freeConfig(read.list);
  if (filled) return Candidate::read;
  setReason("%s: out of memory while loading it", path.get());
  return Candidate::noMemory;
}

// What the search found wrong, once the log settings it found are in place.
void logNotes(const PassedOver &passed, const Loaded &c) {
  for (int i = 0; i < passed.count; ++i)
    QEL_LOG(QEL_LOG_ERROR, "libqel", "Config file passed over: %s\n", passed.candidates[i].text);
  if (c.countClamped[0] != '\0')
    QEL_LOG(QEL_LOG_ERROR, "libqel", "log_count '%s' is above %d: %d generations are kept\n", c.countClamped,
            kMaxLogCount, kMaxLogCount);
  if (c.sizeSaturated[0] != '\0')
    QEL_LOG(QEL_LOG_ERROR, "libqel", "log_size '%s' does not fit 32 bits: the log is rotated at %u bytes\n",
            c.sizeSaturated, static_cast<unsigned>(UINT32_MAX));
}

// Why no configuration could be used, for qelLastError.
void reasonForNone(const PassedOver &passed) {
  if (passed.count == 0) {
    setReason("no qel.conf found");
    return;
  }
  setReason("no usable qel.conf: %s", passed.candidates[0].text);
  for (int i = 1; i < passed.count; ++i) addReason("%s", passed.candidates[i].text);
}

}  // namespace

int openConfigCandidate(const char *path, Distrust *why) { return openTrustedFile(path, why); }

LogSize readLogSize(const char *text) {
  if (text == nullptr) return {kDefaultLogSize, false};
  size_t len = strlen(text);
  if (len <= 1) return {kDefaultLogSize, false};
  const char *unit = nullptr;
  for (char letter : {'k', 'm', 'K', 'M'}) {
    unit = strchr(text, letter);
    if (unit != nullptr) break;
  }
  if (unit == nullptr) return {kDefaultLogSize, false};
  uint64_t factor = (*unit == 'k' || *unit == 'K') ? 1024u : 1048576u;
  Decimal d = decimal(text, static_cast<size_t>(unit - text));
  // A negative size fits no more than a huge one.
  uint64_t bytes = d.negative && d.magnitude > 0 ? uint64_t{UINT32_MAX} + 1 : d.magnitude * factor;
  if (bytes > UINT32_MAX) return {UINT32_MAX, true};
  return {static_cast<uint32_t>(bytes), false};
}

uint32_t parseSize(const char *text) { return readLogSize(text).bytes; }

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
  PassedOver passed;
  for (; index < kCandidates; ++index) {
    Loaded loaded;
    Candidate r = readCandidate(index, &loaded, &passed, hook);
    if (r == Candidate::passedOver) continue;
    if (r == Candidate::read) {
      publish(&loaded);
      logNotes(passed, loaded);
      result = 0;
    }
    break;
  }
  if (index == kCandidates) reasonForNone(passed);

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
