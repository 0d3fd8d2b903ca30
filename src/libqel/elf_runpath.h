// What a method library's dynamic section asks of the loader's search. qel
// loads a library named by a path through /proc/self/fd/N, so "$ORIGIN" in
// its RUNPATH or RPATH names /proc/self/fd, not the library's directory.
#ifndef QEL_LIBQEL_ELF_RUNPATH_H
#define QEL_LIBQEL_ELF_RUNPATH_H

namespace qel {

// Whether the ELF file open on fd (readable) has "$ORIGIN" or "${ORIGIN}" in
// its DT_RUNPATH or DT_RPATH. Reads at most a few hundred kilobytes with
// pread; a file that is not an ELF file of this machine's byte order, or
// whose dynamic section does not add up, has none.
bool runpathUsesOrigin(int fd);

// The same for the library at libPath, a path opened under the trust rule
// (trust.h); false when it cannot be opened or is not trusted.
bool libraryUsesOrigin(const char *libPath);

}  // namespace qel

#endif  // QEL_LIBQEL_ELF_RUNPATH_H
