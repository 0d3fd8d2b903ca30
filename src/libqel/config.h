// Loading "qel.conf" into globalConfig.
#ifndef QEL_LIBQEL_CONFIG_H
#define QEL_LIBQEL_CONFIG_H

#include <stdint.h>

namespace qel {

// Searches the candidates, fills globalConfig and confPathIndex and writes
// the configuration dump. 0 when a readable file was found, -1 otherwise.
// Called with apiLock held.
int loadConfig();
// Releases the three strings of globalConfig; the numbers stay.
void freeGlobalConfig();
// The byte count of a "log_size" value.
uint32_t parseSize(const char *text);

}  // namespace qel

#endif  // QEL_LIBQEL_CONFIG_H
