#include "libqel/elf_runpath.h"

#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "libqel/loader_lock.h"
#include "trust/trust.h"
#include "util/raii.h"

namespace qel {

namespace {

// Bounds on what is read: a library has a dozen program headers and a few
// dozen dynamic entries.
constexpr unsigned kMostHeaders = 256;
constexpr unsigned kMostDynamic = 1024;
constexpr unsigned kMostNeeded = 64;
constexpr size_t kMostPath = kFieldBytes;

// A short read counts as a failure, so callers use *out only when it was filled whole.
template <typename T>
bool readAt(int fd, uint64_t offset, T *out) {
  // Offsets come from the file itself; one above this bound could turn negative in the cast to
  // off_t.
  if (offset > static_cast<uint64_t>(INT64_MAX) - sizeof *out) return false;
  ssize_t got;
  do {
    got = pread(fd, out, sizeof *out, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(sizeof *out);
}

struct Elf64 {
  using Ehdr = Elf64_Ehdr;
  using Phdr = Elf64_Phdr;
  using Dyn = Elf64_Dyn;
};
struct Elf32 {
  using Ehdr = Elf32_Ehdr;
  using Phdr = Elf32_Phdr;
  using Dyn = Elf32_Dyn;
};

// The file offset of the loaded address vaddr, through the PT_LOAD headers.
template <typename E>
bool offsetOf(int fd, const typename E::Ehdr &eh, uint64_t vaddr, uint64_t *offset) {
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    typename E::Phdr ph;
    if (!readAt(fd, eh.e_phoff + uint64_t{i} * sizeof ph, &ph)) return false;
    if (ph.p_type == PT_LOAD && vaddr >= ph.p_vaddr && vaddr - ph.p_vaddr < ph.p_filesz) {
      *offset = ph.p_offset + (vaddr - ph.p_vaddr);
      return true;
    }
  }
  return false;
}

// The string at offset at of the file, at most room bytes and kMostPath.
bool readString(int fd, uint64_t at, uint64_t room, char (&text)[kMostPath + 1]) {
  // Unlike readAt, a short read is accepted, as the table may end near the end of the file. The
  // bytes may run past the string's own terminator, where users of text stop anyway.
  size_t want = room < kMostPath ? static_cast<size_t>(room) : kMostPath;
  ssize_t got;
  do {
    got = pread(fd, text, want, static_cast<off_t>(at));
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  text[got] = '\0';
  return true;
}

bool namesOrigin(const char *text) {
  return strstr(text, "$ORIGIN") != nullptr || strstr(text, "${ORIGIN}") != nullptr;
}

// Whether the library named needed is loaded in this process already: the
// loader then takes it without searching.
bool loaded(const char *needed) {
  LoaderGuard loader;
  // RTLD_NOLOAD loads nothing, but a handle it returns still counts as a reference, which dlclose
  // has to give back.
  void *handle = dlopen(needed, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

template <typename E>
bool originFails(int fd, char (&missing)[kMostPath + 1]) {
  typename E::Ehdr eh;
  if (!readAt(fd, 0, &eh) || eh.e_phentsize != sizeof(typename E::Phdr) || eh.e_phnum > kMostHeaders) return false;
  typename E::Phdr dynamic{};
  bool found = false;
  for (unsigned i = 0; i < eh.e_phnum && !found; ++i) {
    if (!readAt(fd, eh.e_phoff + uint64_t{i} * sizeof dynamic, &dynamic)) return false;
    found = dynamic.p_type == PT_DYNAMIC;
  }
  if (!found) return false;
  uint64_t strtab = 0, strsz = 0, paths[2], needed[kMostNeeded];
  unsigned pathCount = 0, neededCount = 0;
  uint64_t entries = dynamic.p_filesz / sizeof(typename E::Dyn);
  for (uint64_t i = 0; i < entries && i < kMostDynamic; ++i) {
    typename E::Dyn d;
    if (!readAt(fd, dynamic.p_offset + i * sizeof d, &d) || d.d_tag == DT_NULL) break;
    if (d.d_tag == DT_STRTAB) strtab = d.d_un.d_ptr;
    if (d.d_tag == DT_STRSZ) strsz = d.d_un.d_val;
    if ((d.d_tag == DT_RUNPATH || d.d_tag == DT_RPATH) && pathCount < 2) paths[pathCount++] = d.d_un.d_val;
    if (d.d_tag == DT_NEEDED && neededCount < kMostNeeded) needed[neededCount++] = d.d_un.d_val;
  }
  uint64_t tableAt;
  if (pathCount == 0 || !offsetOf<E>(fd, eh, strtab, &tableAt)) return false;
  char text[kMostPath + 1];
  bool origin = false;
  for (unsigned i = 0; i < pathCount && !origin; ++i)
    origin = paths[i] < strsz && readString(fd, tableAt + paths[i], strsz - paths[i], text) && namesOrigin(text);
  if (!origin) return false;
  for (unsigned i = 0; i < neededCount; ++i) {
    if (needed[i] >= strsz || !readString(fd, tableAt + needed[i], strsz - needed[i], missing)) continue;
    if (strchr(missing, '/') == nullptr && !loaded(missing)) return true;
  }
  return false;
}

}  // namespace

bool originFailsFor(int fd, char (&missing)[kFieldBytes + 1]) {
  unsigned char ident[EI_NIDENT];
  if (!readAt(fd, 0, &ident) || memcmp(ident, ELFMAG, SELFMAG) != 0) return false;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (ident[EI_DATA] != ELFDATA2LSB) return false;
#else
  if (ident[EI_DATA] != ELFDATA2MSB) return false;
#endif
  if (ident[EI_CLASS] == ELFCLASS64) return originFails<Elf64>(fd, missing);
  if (ident[EI_CLASS] == ELFCLASS32) return originFails<Elf32>(fd, missing);
  return false;
}

bool originFailsFor(const char *libPath, char (&missing)[kFieldBytes + 1]) {
  Distrust why;
  UniqueFd fd(openTrustedFile(libPath, &why));
  return fd && originFailsFor(fd.get(), missing);
}

}  // namespace qel
