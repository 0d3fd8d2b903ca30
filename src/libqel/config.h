// Loading "qel.conf" into globalConfig.
#ifndef QEL_LIBQEL_CONFIG_H
#define QEL_LIBQEL_CONFIG_H

#include <stdint.h>

namespace qel {

// The "lock_file" entry of the loaded qel.conf, or null: allocated by
// loadConfig and released by freeGlobalConfig like the strings of
// globalConfig, whose layout cannot grow.
extern char *lockFile;

// Searches the candidates, fills globalConfig and confPathIndex and writes
// the configuration dump. 0 when a readable file was found, -1 otherwise.
// Called with apiLock held.
int loadConfig();
// Releases the three strings of globalConfig and lockFile; the numbers stay.
void freeGlobalConfig();
// The byte count of a "log_size" value.
uint32_t parseSize(const char *text);

}  // namespace qel

#endif  // QEL_LIBQEL_CONFIG_H
