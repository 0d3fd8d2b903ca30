// Loading "qel.conf" into the value a call holds.
#ifndef QEL_LIBQEL_CONFIG_H
#define QEL_LIBQEL_CONFIG_H

#include <stddef.h>
#include <stdint.h>

#include "failure/failure.h"
#include "trust/trust.h"
#include "qel.h"
#include "util/raii.h"

namespace qel {

// One candidate of the search, as a ConfigSearchHook is told of it.
struct ConfigCandidate {
  const char *path;        // null when it could not be formed for want of memory
  const char *passedOver;  // why the search went on past it ("PATH: reason"); null for the file read
  ConfigList entries;      // the file read: its entries, null when it holds none
  bool outOfMemory;        // the path could not be formed, or the file not read, for want of memory
};

// Lets a caller (qelCheck) follow the search exactly as an operation runs it.
struct ConfigSearchHook {
  void (*seen)(void *context, const ConfigCandidate &candidate);
  void *context;
};

// The keys of qel.conf, each read by one row of config.cc's table.
constexpr size_t kConfigKeyCount = 7;

// The configuration one call loaded, held by the call's frame and passed
// down to what depends on it. For the call's length its log settings, the
// profile and the storage file are also published in globalConfig, for the
// log writer and for programs that read it (a method library); the value
// takes them back when it goes. Not copyable: the strings are its own.
class Config {
 public:
  Config() = default;
  ~Config() { freeGlobalConfig(); }
  Config(const Config &) = delete;
  Config &operator=(const Config &) = delete;

  // Each null when not configured.
  const char *profileFile() const { return texts_[kProfile].get(); }
  const char *storageFile() const { return texts_[kStorage].get(); }
  const char *logFile() const { return texts_[kLog].get(); }
  // The "lock_file" entry: no field of globalConfig, whose layout cannot grow.
  const char *lockFile() const { return texts_[kLock].get(); }
  // The path of the qel.conf loaded, or null.
  const char *file() const { return file_.get(); }
  uint32_t logSize() const { return static_cast<uint32_t>(numbers_[kSize]); }
  int32_t logCount() const { return static_cast<int32_t>(numbers_[kCount]); }
  uint32_t logLevel() const { return static_cast<uint32_t>(numbers_[kLevel]); }
  // The storage file to put in place of "%STORAGE_FILE%", or null when none
  // (or an empty one) is configured: the placeholder then stays as written.
  const char *storageForCommands() const {
    const char *s = storageFile();
    return s != nullptr && s[0] != '\0' ? s : nullptr;
  }

  // Adds to *failure's reason what this qel.conf holds that the library
  // ignores: each unknown key (with the known key it resembles), and a
  // "log_level" that names no level. A failure of the operation may come
  // from it, and a success is told of it too. The load logs the same notes
  // at ERROR once for each content of the file.
  void addHints(Failure *failure) const;

 private:
  friend struct ConfigLoading;
  // The rows of config.cc's table.
  enum Row { kProfile, kStorage, kLog, kSize, kCount, kLevel, kLock };
  // Takes this value's strings back from globalConfig, which is then left
  // with null strings and the numbers of the load; the value frees them.
  void freeGlobalConfig();

  MallocString file_;
  MallocString texts_[kConfigKeyCount];
  int64_t numbers_[kConfigKeyCount] = {};
  // What the library ignores: the first few unknown keys (each with the
  // known key it resembles, or null), how many there are, and a "log_level"
  // that names no level.
  static constexpr size_t kShown = 48;
  struct Hint {
    char key[kShown];
    const char *like;
  };
  Hint hints_[3] = {};
  size_t hintCount_ = 0;
  size_t unknownCount_ = 0;
  char unknownLevel_[kShown] = {};
  bool levelUnknown_ = false;
};

// Searches the candidates, fills *config (empty before), publishes it in
// globalConfig, sets confPathIndex and writes the configuration dump.
// Success when a readable file was found, else QEL_ECONFIG. Candidates that
// are there but unreadable or untrusted are passed over; their reasons go to
// the log of the configuration used, or, when none is found, to the reason.
// hook, when given, is told of every candidate tried, in order. Called with
// apiLock held.
Failure loadConfig(Config *config, const ConfigSearchHook *hook = nullptr);

// *out as base with the profile and the storage file given (each null
// allowed), not published: for a set finished through the configuration that
// made it. False when memory runs out.
bool deriveConfig(const Config &base, const char *profile, const char *storage, Config *out);

// For tests that run the operations without the frame: *config given the
// paths (each null allowed), not published; false when memory runs out.
bool setConfigForTesting(Config *config, const char *profile, const char *storage, const char *lockFile);

// The index of key among them, or kConfigKeyCount for an unknown key.
size_t configKeyIndex(const char *key);
// The known key that an unknown one is most likely a misspelling of, or null.
const char *resembledConfigKey(const char *key);

// What the configuration makes of the value of one key.
struct ConfigReading {
  int64_t number;     // a number's value (0 for a text, which is copied as it is)
  // Empty when the value is taken as written; else, for qel check, what it
  // is read as, to follow "KEY 'VALUE' ": "is read as 1048576 bytes".
  char readAs[112];
  // Empty unless the number is out of bounds; else the note the log gets,
  // to follow "KEY 'VALUE' ": "is above 99: 99 generations are kept".
  char beyond[80];
};
// Reads text, the value of key i (null when the key is absent), as the
// loading does.
void readConfigValue(size_t i, const char *text, ConfigReading *out);
// "ERROR", "DEBUG" or "INFO" for the three levels, "?" for any other.
const char *logLevelName(uint32_t level);

// Opens path as the search opens a candidate: readable and trusted. The
// descriptor (close-on-exec), or -1 with why saying why not.
int openConfigCandidate(const char *path, Distrust *why);
// qelCheckConfigFile: whether path would be used as qel.conf.
Failure checkConfigFile(const char *path);
// The byte count of a "log_size" value: a number with a unit letter (k, m,
// K, M; the first of them found decides), else the default 1048576. A size
// that does not fit 32 bits, too large or negative, is UINT32_MAX and
// saturated.
struct [[nodiscard]] LogSize {
  uint32_t bytes;
  bool saturated;
};
LogSize readLogSize(const char *text);

}  // namespace qel

#endif  // QEL_LIBQEL_CONFIG_H
