// Internal interface of the key=value reader.
#ifndef QEL_CONFIG_FILE_CONFIG_FILE_H
#define QEL_CONFIG_FILE_CONFIG_FILE_H

#include "qel.h"

namespace qel {

// Reads a key=value file from an open descriptor (left open), with the same
// results as getConfig. Lets a caller read exactly the file it has checked.
ConfigList getConfigFd(int fd);

}  // namespace qel

#endif  // QEL_CONFIG_FILE_CONFIG_FILE_H
