// Loading "qel.conf" into globalConfig.
#ifndef QEL_LIBQEL_CONFIG_H
#define QEL_LIBQEL_CONFIG_H

#include <stdint.h>

#include "libqel/trust.h"
#include "qel.h"

namespace qel {

// The "lock_file" entry of the loaded qel.conf, or null: allocated by
// loadConfig and released by freeGlobalConfig like the strings of
// globalConfig, whose layout cannot grow.
extern char *lockFile;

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
// the configuration dump. 0 when a readable file was found, -1 otherwise.
// Candidates that are there but unreadable or untrusted are passed over;
// their reasons go to the log of the configuration used, or, when none is
// found, to the thread's reason. hook, when given, is told of every
// candidate tried, in order. Called with apiLock held.
int loadConfig(const ConfigSearchHook *hook = nullptr);

// Opens path as the search opens a candidate: readable and trusted. The
// descriptor (close-on-exec), or -1 with why saying why not.
int openConfigCandidate(const char *path, Distrust *why);
// Releases the three strings of globalConfig and lockFile; the numbers stay.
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
// readLogSize's byte count alone.
uint32_t parseSize(const char *text);

}  // namespace qel

#endif  // QEL_LIBQEL_CONFIG_H
