#include "config/config.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iterator>
#include <utility>

#include "config_file/config_file.h"
#include "config/suggest.h"
#include "trust/trust.h"
#include "trust/trusted_text.h"
#include "log/log.h"
#include "util/bounds.h"
#include "util/raii.h"

extern "C" {
const char *confPath[6] = {".", "/tmp", "/opt/etc", "/etc", "/opt/vandrel/etc", "/sysconfig"};
int confPathIndex;
char extConfigFile[qel::kFieldBytes + 1];
char extProfile[qel::kFieldBytes + 1];
char extStorageFile[qel::kFieldBytes + 1];
}

namespace qel {

namespace {

constexpr int kCandidates = static_cast<int>(std::size(confPath));
constexpr uint32_t kDefaultLogSize = 1048576;
constexpr int32_t kDefaultLogCount = 5;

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

// Whether the len bytes of text are digits, at least one.
bool allDigits(const char *text, size_t len) {
  if (len == 0) return false;
  for (size_t i = 0; i < len; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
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

// The names of the levels 1 to 3.
const char *const kLevelNames[] = {"ERROR", "DEBUG", "INFO"};
static_assert(QEL_LOG_ERROR == 1 && QEL_LOG_DEBUG == 2 && QEL_LOG_INFO == 3, "levels in kLevelNames order");

uint32_t logLevelOf(const char *text) {
  if (text == nullptr) return 0;
  for (uint32_t level = 1; level <= std::size(kLevelNames); ++level)
    if (strcmp(text, kLevelNames[level - 1]) == 0) return level;
  return 0;
}

// The parsers of the three numbers; text is null when the key is absent.
void readSize(const char *text, ConfigReading *out) {
  LogSize size = readLogSize(text);
  out->number = size.bytes;
  if (size.saturated)
    snprintf(out->beyond, sizeof out->beyond, "does not fit 32 bits: the log is rotated at %u bytes",
             static_cast<unsigned>(UINT32_MAX));
  if (text == nullptr) return;
  // As written: digits and one unit letter, and a count of bytes that fits.
  size_t len = strlen(text);
  bool asWritten = len >= 2 && strchr("kmKM", text[len - 1]) != nullptr && allDigits(text, len - 1) &&
                   !size.saturated;
  if (!asWritten)
    snprintf(out->readAs, sizeof out->readAs, "is read as %lu bytes%s", static_cast<unsigned long>(size.bytes),
             allDigits(text, len) ? " (a size needs its unit: 512k, 1M)" : "");
}

void readCount(const char *text, ConfigReading *out) {
  if (text == nullptr) {
    out->number = kDefaultLogCount;
    return;
  }
  LogCount count = logCountOf(text);
  out->number = count.count;
  if (count.clamped)
    snprintf(out->beyond, sizeof out->beyond, "is above %d: %d generations are kept", kMaxLogCount, kMaxLogCount);
  if (count.clamped || !allDigits(text, strlen(text)))
    snprintf(out->readAs, sizeof out->readAs, "is read as %d", static_cast<int>(count.count));
}

void readLevel(const char *text, ConfigReading *out) {
  out->number = logLevelOf(text);
  if (text != nullptr && out->number == 0)
    snprintf(out->readAs, sizeof out->readAs,
             "turns logging off (the levels are ERROR, DEBUG and INFO, in capitals)");
}

// Where a loaded value is published in globalConfig: one of its strings or
// numbers, or nowhere.
struct Field {
  char **text;
  uint32_t *u32;
  int32_t *i32;
};

constexpr Field to(char **text) { return {text, nullptr, nullptr}; }
constexpr Field to(uint32_t *number) { return {nullptr, number, nullptr}; }
constexpr Field to(int32_t *number) { return {nullptr, nullptr, number}; }
constexpr Field kNowhere = {nullptr, nullptr, nullptr};

// One key of qel.conf.
// The texts in the rows, not behind pointers: fewer relocations.
struct ConfigKey {
  char name[13];
  char shownAs[13];  // its line of the configuration dump
  // A number's parser; null for a text, which is copied as it is.
  void (*read)(const char *text, ConfigReading *out);
  const char *override;  // a text: what replaces the entry while it holds a path, or null
  const char *absent;    // a text: what an absent key gives (null: none)
  bool shownWhenSet;     // the dump shows it only when it is set
  Field published;
};

// In the order of the dump, and of Config's rows.
const ConfigKey kKeys[] = {
    {"profile_file", "Profile path", nullptr, extProfile, nullptr, false, to(&globalConfig.profileFile)},
    {"storage_file", "Storage file", nullptr, extStorageFile, nullptr, false, to(&globalConfig.storageFile)},
    {"log_file", "Log path", nullptr, nullptr, "/tmp/qel.log", false, to(&globalConfig.logFile)},
    {"log_size", "Log size", readSize, nullptr, nullptr, false, to(&globalConfig.logSize)},
    {"log_count", "Log count", readCount, nullptr, nullptr, false, to(&globalConfig.logCount)},
    {"log_level", "Log level", readLevel, nullptr, nullptr, false, to(&globalConfig.logLevel)},
    {"lock_file", "Lock file", nullptr, nullptr, nullptr, true, kNowhere},
};
static_assert(std::size(kKeys) == kConfigKeyCount, "one row for every key");

// Room for a value shown in a note about it.
constexpr size_t kShownValue = 48;

void keepShown(const char *text, char *out) {
  size_t n = strnlen(text, kShownValue - 1);
  memcpy(out, text, n);
  out[n] = '\0';
}

// The path of candidate i, or null when it cannot be formed.
char *candidatePath(int i) {
  if (i == 0 && extConfigFile[0] != '\0') return dupString(extConfigFile);
  if (confPath[i] == nullptr) return nullptr;
  return String("%s/%s", confPath[i], "qel.conf");
}

// What a search loads: the value, the path of the file read, and the log's
// note on each number out of bounds, or "".
struct Loaded {
  Config *config = nullptr;
  MallocString file;
  char beyond[kConfigKeyCount][kShownValue + 96] = {};
  // A digest of the file's path and entries, which the notes are made from.
  uint64_t notesDigest = 0;
};

// What the notes were made from when they were last logged. A process logs
// them once for each change of the file.
uint64_t loggedDigest;
bool notesLogged;

uint64_t digest(uint64_t h, const char *text) {
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; ++p)
    h = (h ^ *p) * 1099511628211u;
  return (h ^ 0xff) * 1099511628211u;
}

}  // namespace

// What the loading does to the value it fills.
struct ConfigLoading {
  // Fills c->config from list; false when a copy fails for memory, with
  // c->config cleared.
  static bool fill(ConfigList list, Loaded *c) {
    Config *config = c->config;
    for (size_t i = 0; i < kConfigKeyCount; ++i) {
      const ConfigKey &key = kKeys[i];
      const char *text = key.override != nullptr && key.override[0] != '\0'
                             ? key.override
                             : getConfigValue(list, key.name, key.absent);
      if (key.read == nullptr) {
        if (text == nullptr) continue;
        config->texts_[i].reset(dupString(text));
        if (!config->texts_[i]) {
          clear(config);
          return false;
        }
        continue;
      }
      ConfigReading reading;
      readConfigValue(i, text, &reading);
      config->numbers_[i] = reading.number;
      if (reading.beyond[0] == '\0') continue;
      char shown[kShownValue];
      keepShown(text, shown);
      // A note too long for its room is cut.
      if (snprintf(c->beyond[i], sizeof c->beyond[i], "%s '%s' %s", key.name, shown, reading.beyond) < 0)
        c->beyond[i][0] = '\0';
    }
    for (size_t i = 0; list[i] != nullptr; i += 2) {
      if (configKeyIndex(list[i]) != kConfigKeyCount) continue;
      if (config->unknownCount_++ >= std::size(config->hints_)) continue;
      Config::Hint &hint = config->hints_[config->hintCount_++];
      keepShown(list[i], hint.key);
      hint.like = resembledConfigKey(list[i]);
    }
    const char *level = getConfigValue(list, "log_level", nullptr);
    config->levelUnknown_ = level != nullptr && logLevelOf(level) == 0;
    if (config->levelUnknown_) keepShown(level, config->unknownLevel_);
    c->notesDigest = 14695981039346656037u;
    for (size_t i = 0; list[i] != nullptr; ++i) c->notesDigest = digest(c->notesDigest, list[i]);
    return true;
  }

  // Note i of the notes about config, into out; false past the last.
  static bool note(const Config &config, size_t i, char *out, size_t size) {
    if (i < config.hintCount_) {
      const Config::Hint &hint = config.hints_[i];
      if (hint.like != nullptr)
        snprintf(out, size, "qel.conf: unknown key '%s' is ignored (did you mean '%s'?)", hint.key, hint.like);
      else
        snprintf(out, size, "qel.conf: unknown key '%s' is ignored", hint.key);
      return true;
    }
    i -= config.hintCount_;
    if (i == 0 && config.unknownCount_ > config.hintCount_) {
      snprintf(out, size, "qel.conf: %zu more unknown keys are ignored", config.unknownCount_ - config.hintCount_);
      return true;
    }
    if (config.unknownCount_ > config.hintCount_) --i;
    if (i == 0 && config.levelUnknown_) {
      snprintf(out, size,
               "qel.conf: log_level '%s' is no level: logging is off (the levels are ERROR, DEBUG and INFO)",
               config.unknownLevel_);
      return true;
    }
    return false;
  }

  static void keepFile(Config *config, MallocString file) { config->file_ = std::move(file); }

  static void clear(Config *config) {
    for (size_t i = 0; i < kConfigKeyCount; ++i) {
      config->texts_[i].reset();
      config->numbers_[i] = 0;
    }
    config->hintCount_ = 0;
    config->unknownCount_ = 0;
    config->levelUnknown_ = false;
  }

  // Lends config's strings and numbers to globalConfig.
  static void publish(const Config &config) {
    LogSettingsGuard guard;
    for (size_t i = 0; i < kConfigKeyCount; ++i) {
      const Field &f = kKeys[i].published;
      if (f.text != nullptr)
        *f.text = config.texts_[i].get();
      else if (f.u32 != nullptr)
        *f.u32 = static_cast<uint32_t>(config.numbers_[i]);
      else if (f.i32 != nullptr)
        *f.i32 = static_cast<int32_t>(config.numbers_[i]);
    }
  }

  static void unpublish(const Config &config) {
    LogSettingsGuard guard;
    for (size_t i = 0; i < kConfigKeyCount; ++i) {
      char **text = kKeys[i].published.text;
      if (text != nullptr && *text != nullptr && *text == config.texts_[i].get()) *text = nullptr;
    }
  }

  static const char *text(const Config &config, size_t i) { return config.texts_[i].get(); }
  static long long number(const Config &config, size_t i) { return config.numbers_[i]; }

  static bool derive(const Config &base, const char *profile, const char *storage, Config *out) {
    clear(out);
    for (size_t i = 0; i < kConfigKeyCount; ++i) {
      const char *text = i == Config::kProfile ? profile : i == Config::kStorage ? storage : base.texts_[i].get();
      out->numbers_[i] = base.numbers_[i];
      if (text == nullptr) continue;
      out->texts_[i].reset(dupString(text));
      if (!out->texts_[i]) return false;
    }
    if (base.file_) {
      out->file_.reset(dupString(base.file_.get()));
      if (!out->file_) return false;
    }
    return true;
  }

  static bool setForTesting(Config *config, const char *profile, const char *storage, const char *lockFile) {
    clear(config);
    const char *texts[] = {profile, storage, lockFile};
    const Config::Row rows[] = {Config::kProfile, Config::kStorage, Config::kLock};
    for (size_t i = 0; i < 3; ++i) {
      if (texts[i] == nullptr) continue;
      config->texts_[rows[i]].reset(dupString(texts[i]));
      if (!config->texts_[rows[i]]) return false;
    }
    return true;
  }
};

namespace {

// The candidates passed over in one search, with their reasons.
struct PassedOver {
  Distrust candidates[kCandidates];
  int count = 0;
};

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

// Reads candidate i into *c; *failure says why the search ended for want of
// memory.
Candidate readCandidate(int i, Loaded *c, PassedOver *passed, const ConfigSearchHook *hook, Failure *failure) {
  errno = 0;
  MallocString path(candidatePath(i));
  if (!path) {
    // A null entry of confPath is no candidate at all.
    if (errno != ENOMEM) return Candidate::passedOver;
    tell(hook, {nullptr, "out of memory", nullptr, true});
    *failure = Failure::because(QEL_ECONFIG, "out of memory while forming the path of a qel.conf candidate");
    return Candidate::noMemory;
  }
  Distrust &why = passed->candidates[passed->count];
  TrustedText file;
  if (!readTrustedText(TextSlot::config, path.get(), &why, &file)) {
    tell(hook, {path.get(), why.text, nullptr, false});
    ++passed->count;
    return Candidate::passedOver;
  }
  ConfigRead read = file.fd ? getConfigFd(file.fd.get()) : getConfigText(file.text, file.size);
  tell(hook, {path.get(), nullptr, read.list, read.status == ReadStatus::noMemory});
  if (read.status == ReadStatus::noMemory) {
    *failure = Failure::because(QEL_ECONFIG, "%s: out of memory while reading it", path.get());
    return Candidate::noMemory;
  }
  bool filled = read.status != ReadStatus::entries || ConfigLoading::fill(read.list, c);
  freeConfig(read.list);
  if (!filled) {
    *failure = Failure::because(QEL_ECONFIG, "%s: out of memory while loading it", path.get());
    return Candidate::noMemory;
  }
  c->notesDigest = digest(c->notesDigest, path.get());
  c->file = std::move(path);
  return Candidate::read;
}

// What the search found wrong, once the log settings it found are in place.
// A missing candidate is the usual case, not worth a line.
void logNotes(const PassedOver &passed, const Loaded &c) {
  for (int i = 0; i < passed.count; ++i)
    if (passed.candidates[i].refusal != Refusal::missing)
      QEL_LOG(QEL_LOG_ERROR, "libqel", "Config file passed over: %s\n", passed.candidates[i].text);
  for (const char *note : c.beyond)
    if (note[0] != '\0') QEL_LOG(QEL_LOG_ERROR, "libqel", "%s\n", note);
  // A check or dry run, whose log is muted, leaves the notes to the next
  // operation.
  if ((notesLogged && loggedDigest == c.notesDigest) || threadLogIsMuted()) return;
  char note[kShownValue * 3 + 128];
  bool any = false;
  for (size_t i = 0; ConfigLoading::note(*c.config, i, note, sizeof note); ++i) {
    QEL_LOG(QEL_LOG_ERROR, "libqel", "%s: %s\n", c.file.get(), note + strlen("qel.conf: "));
    any = true;
  }
  // Logged or not (a level that is no level turns the log off), the notes
  // of this file are done with until it changes.
  if (any) {
    notesLogged = true;
    loggedDigest = c.notesDigest;
  }
}

// Why no configuration could be used: every candidate tried, with why it
// was passed over.
Failure reasonForNone(const PassedOver &passed) {
  bool allMissing = true;
  for (int i = 0; i < passed.count; ++i) allMissing = allMissing && passed.candidates[i].refusal == Refusal::missing;
  const char *none = allMissing ? "no qel.conf found" : "no usable qel.conf";
  if (passed.count == 0) return Failure::because(QEL_ECONFIG, "%s", none);
  Failure f = Failure::because(QEL_ECONFIG, "%s: %s", none, passed.candidates[0].text);
  for (int i = 1; i < passed.count; ++i) f.add("%s", passed.candidates[i].text);
  return f;
}

void dump(int index, const char *file, const Config &config) {
  QEL_LOG(QEL_LOG_INFO, "libqel", "- Begin config -\n");
  QEL_LOG(QEL_LOG_INFO, "libqel", "Config path: '%s'\n", index < kCandidates ? confPath[index] : nullptr);
  QEL_LOG(QEL_LOG_INFO, "libqel", "Config file: '%s'\n", file);
  for (size_t i = 0; i < kConfigKeyCount; ++i) {
    const ConfigKey &key = kKeys[i];
    const char *text = ConfigLoading::text(config, i);
    if (key.read != nullptr)
      QEL_LOG(QEL_LOG_INFO, "libqel", "%s: %lld\n", key.shownAs, ConfigLoading::number(config, i));
    else if (text != nullptr || !key.shownWhenSet)
      QEL_LOG(QEL_LOG_INFO, "libqel", "%s: '%s'\n", key.shownAs, text);
  }
  QEL_LOG(QEL_LOG_INFO, "libqel", "- End config -\n");
}

}  // namespace

int openConfigCandidate(const char *path, Distrust *why) { return openTrustedFile(path, why); }

size_t configKeyIndex(const char *key) {
  size_t i = 0;
  while (i < kConfigKeyCount && strcmp(key, kKeys[i].name) != 0) ++i;
  return i;
}

const char *resembledConfigKey(const char *key) {
  Resemblance r(key);
  for (const ConfigKey &known : kKeys) r.consider(known.name);
  return r.best();
}

void readConfigValue(size_t i, const char *text, ConfigReading *out) {
  out->number = 0;
  out->readAs[0] = '\0';
  out->beyond[0] = '\0';
  if (kKeys[i].read != nullptr) kKeys[i].read(text, out);
}

const char *logLevelName(uint32_t level) {
  return level >= 1 && level <= std::size(kLevelNames) ? kLevelNames[level - 1] : "?";
}

void Config::addHints(Failure *failure) const {
  char note[kShownValue * 3 + 128];
  for (size_t i = 0; ConfigLoading::note(*this, i, note, sizeof note); ++i) failure->add("%s", note);
}

void Config::freeGlobalConfig() { ConfigLoading::unpublish(*this); }

bool deriveConfig(const Config &base, const char *profile, const char *storage, Config *out) {
  return ConfigLoading::derive(base, profile, storage, out);
}

bool setConfigForTesting(Config *config, const char *profile, const char *storage, const char *lockFile) {
  return ConfigLoading::setForTesting(config, profile, storage, lockFile);
}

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

Failure loadConfig(Config *config, const ConfigSearchHook *hook) {
  {
    // A program may have put strings of its own here; they are not ours to free.
    LogSettingsGuard guard;
    globalConfig = qelGlobalConfig{};
  }
  Failure result;
  int index = 0;
  PassedOver passed;
  Loaded loaded;
  loaded.config = config;
  for (; index < kCandidates; ++index) {
    Candidate r = readCandidate(index, &loaded, &passed, hook, &result);
    if (r == Candidate::passedOver) continue;
    if (r == Candidate::read) {
      ConfigLoading::publish(*config);
      logNotes(passed, loaded);
    }
    break;
  }
  if (index == kCandidates) result = reasonForNone(passed);
  dump(index, loaded.file.get(), *config);
  confPathIndex = index;
  if (result.ok()) ConfigLoading::keepFile(config, std::move(loaded.file));
  return result;
}

Failure checkConfigFile(const char *path) {
  if (path == nullptr || path[0] == '\0') return Failure::because(QEL_ECONFIG, "no configuration file named");
  if (strnlen(path, kFieldBytes + 1) > kFieldBytes)
    return Failure::because(QEL_ECONFIG, "the path of the configuration file is longer than %zu bytes", kFieldBytes);
  Distrust why;
  UniqueFd fd(openConfigCandidate(path, &why));
  if (!fd) return Failure::because(QEL_ECONFIG, "%s", why.text);
  return Failure();
}

}  // namespace qel
