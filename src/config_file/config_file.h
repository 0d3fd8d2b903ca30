// Internal interface of the key=value reader.
#ifndef QEL_CONFIG_FILE_CONFIG_FILE_H
#define QEL_CONFIG_FILE_CONFIG_FILE_H

#include "qel.h"
#include "util/raii.h"

namespace qel {

// How reading a whole file ended.
enum class ReadStatus { entries, empty, noMemory };

struct [[nodiscard]] ConfigRead {
  ConfigList list;  // the caller's, with freeConfig; null unless status is entries
  ReadStatus status;
};

// Reads a key=value file from an open descriptor (left open), with the same
// list as getConfig. Lets a caller read exactly the file it has checked, and
// tell a file without entries from exhausted memory.
ConfigRead getConfigFd(int fd);
// The same for a file's whole text, already read (len bytes, not terminated).
ConfigRead getConfigText(const char *text, size_t len);

// How looking up one entry ended. cut: the entry's line holds, past the
// 4096-byte value field or after a NUL byte, bytes other than blanks and NUL
// bytes, so the value taken is not all the line says.
enum class EntryStatus { found, missing, cut, noMemory };

struct [[nodiscard]] EntryRead {
  MallocString value;  // the value when found
  EntryStatus status;
};

// The value of the first entry of each of keys[0..count) in the file read
// from fd (left open), the one getConfigValue would find in the list of
// getConfigFd, into out[0..count), and whether that entry's line was cut; in
// one pass that reads no further than the line that decides the last key.
// A copy that fails for memory makes only its own key noMemory; a read
// buffer that cannot be had makes every key noMemory. A null key is missing.
void readConfigEntries(int fd, const char *const keys[], EntryRead out[], size_t count);
// readConfigEntries on a file's whole text, already read.
void readConfigEntriesText(const char *text, size_t len, const char *const keys[], EntryRead out[], size_t count);

// True for the space and the control characters 9 to 13.
bool isBlank(int c);

}  // namespace qel

#endif  // QEL_CONFIG_FILE_CONFIG_FILE_H
