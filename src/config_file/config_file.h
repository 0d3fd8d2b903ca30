// Internal interface of the key=value reader.
#ifndef QEL_CONFIG_FILE_CONFIG_FILE_H
#define QEL_CONFIG_FILE_CONFIG_FILE_H

#include "qel.h"

namespace qel {

// Reads a key=value file from an open descriptor (left open), with the same
// results as getConfig. Lets a caller read exactly the file it has checked.
// *outOfMemory (when given) tells whether a null list came from exhausted
// memory rather than from a file without entries.
ConfigList getConfigFd(int fd, bool *outOfMemory = nullptr);

// Trims text in place and appends a copy of it to *list, creating the list
// when *list is null. Returns the index of the new string, or -1; on failure
// *list is unchanged, still terminated and still owns all its strings.
int addConfigEntry(ConfigList *list, char *text);

// Strips blanks from both ends of text, in place. 0, or -1 for null text.
int trim(char *text);

// True for the space and the control characters 9 to 13.
bool isBlank(int c);

}  // namespace qel

#endif  // QEL_CONFIG_FILE_CONFIG_FILE_H
