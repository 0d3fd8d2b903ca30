// Loading "qel.conf" into globalConfig.
#ifndef QEL_LIBQEL_CONFIG_H
#define QEL_LIBQEL_CONFIG_H

#include <stdint.h>

namespace qel {

// Searches the candidates, fills globalConfig and confPathIndex and writes
// the configuration dump. 0 when a readable file was found, -1 otherwise.
// Candidates that are there but unreadable or untrusted are passed over;
// their reasons go to the log of the configuration used, or, when none is
// found, to the thread's reason. Called with apiLock held.
int loadConfig();
// Releases the three strings of globalConfig; the numbers stay.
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
