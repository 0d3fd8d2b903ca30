// Loading "qel.conf" into globalConfig.
#ifndef QEL_LIBQEL_CONFIG_H
#define QEL_LIBQEL_CONFIG_H

#include <stdint.h>

#include "failure/failure.h"
#include "trust/trust.h"
#include "qel.h"

namespace qel {

// The "lock_file" entry of the loaded qel.conf, or null: allocated by
// loadConfig and released by freeGlobalConfig like the strings of
// globalConfig, whose layout cannot grow.
extern char *lockFile;
// The path of the qel.conf loaded, or null: held like lockFile.
extern char *configFile;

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

// Searches the candidates, fills globalConfig and confPathIndex and writes
// the configuration dump. Success when a readable file was found, else
// QEL_ECONFIG. Candidates that are there but unreadable or untrusted are
// passed over; their reasons go to the log of the configuration used, or,
// when none is found, to the reason. hook, when given, is told of every
// candidate tried, in order. Called with apiLock held.
Failure loadConfig(const ConfigSearchHook *hook = nullptr);

// The keys of qel.conf, each read by one row of config.cc's table.
constexpr size_t kConfigKeyCount = 7;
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

// Adds to *failure's reason what the qel.conf last loaded holds that the
// library ignores: each unknown key (with the known key it resembles), and
// a "log_level" that names no level. A failure of the operation may come
// from it, and a success is told of it too. The load logs the same notes at
// ERROR once for each content of the file. Called with apiLock held.
void addConfigHints(Failure *failure);

// Opens path as the search opens a candidate: readable and trusted. The
// descriptor (close-on-exec), or -1 with why saying why not.
int openConfigCandidate(const char *path, Distrust *why);
// Releases the three strings of globalConfig, lockFile and configFile; the
// numbers stay.
void freeGlobalConfig();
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
