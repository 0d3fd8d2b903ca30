// What a method library's dynamic section asks of the loader's search. qel
// loads a library named by a path through /proc/self/fd/N, so "$ORIGIN" in
// its RUNPATH or RPATH names /proc/self/fd, not the library's directory: a
// library it needs that is not loaded already is not found beside it.
#ifndef QEL_LIBQEL_ELF_RUNPATH_H
#define QEL_LIBQEL_ELF_RUNPATH_H

#include "util/bounds.h"

namespace qel {

// Whether the ELF file open on fd (readable) has "$ORIGIN" or "${ORIGIN}" in
// its DT_RUNPATH or DT_RPATH and needs (DT_NEEDED) a library by a bare name
// that this process has not loaded; the first such name goes to missing.
// Reads a bounded part of the file with pread; a file that is not an ELF
// file of this machine's byte order, or whose dynamic section does not add
// up, gives false.
bool originFailsFor(int fd, char (&missing)[kFieldBytes + 1]);

// The same for the library at libPath, opened under the trust rule
// (trust.h); false when it cannot be opened or is not trusted.
bool originFailsFor(const char *libPath, char (&missing)[kFieldBytes + 1]);

}  // namespace qel

#endif  // QEL_LIBQEL_ELF_RUNPATH_H
