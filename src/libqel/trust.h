// Which files the library lets decide what it runs.
#ifndef QEL_LIBQEL_TRUST_H
#define QEL_LIBQEL_TRUST_H

#include <stddef.h>

namespace qel {

// True when path names a regular file owned by root or by the effective user
// and writable by neither group nor others. On false, *reason (when reason is
// not null) receives a constant text saying why, and errno is stat's error
// when the file could not be examined, 0 when it is there but untrusted.
bool isTrustedFile(const char *path, const char **reason);

// Opens path read-only and close-on-exec and applies the same check to the
// opened file, so the file checked is the file read. Returns the descriptor,
// or -1: *reason is then a constant text for an untrusted file, or null when
// the file could not be opened at all.
int openTrustedFile(const char *path, const char **reason);

// Why a file was refused, as one line naming it: "PATH: reason".
struct Distrust {
  char text[512];
};

// Opens (and when missing creates, mode 0600) the lock file path for reading
// and writing, close-on-exec and never through a link, under the same rules
// as openTrustedFile. Returns the descriptor, or -1 with why->text set.
int openTrustedLock(const char *path, Distrust *why);

}  // namespace qel

#endif  // QEL_LIBQEL_TRUST_H
