#include "check/elf_runpath.h"

#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "methods/loader_lock.h"
#include "trust/trust.h"
#include "util/raii.h"
#include "util/io.h"

namespace qel {

namespace {

// Bounds on what is read: a library has a dozen program headers and a few
// dozen dynamic entries.
constexpr unsigned kMostHeaders = 256;
constexpr unsigned kMostDynamic = 1024;
constexpr unsigned kMostNeeded = 64;
constexpr size_t kMostPath = kFieldBytes;

template <typename T>
bool readAt(int fd, uint64_t offset, T *out) {
  if (offset > static_cast<uint64_t>(INT64_MAX) - sizeof *out) return false;
  return preadFully(fd, out, sizeof *out, static_cast<off_t>(offset)) == static_cast<ssize_t>(sizeof *out);
}

// The fields read of either class of file, widened: one walk serves both.
struct Segment {
  uint32_t type;
  uint64_t offset, vaddr, filesz;
};
struct Entry {
  int64_t tag;
  uint64_t val;
};
struct Layout {
  bool wide;  // ELFCLASS64
  uint64_t phoff;
  unsigned phnum;
};

template <typename Phdr>
bool readSegmentAs(int fd, uint64_t at, Segment *s) {
  Phdr ph;
  if (!readAt(fd, at, &ph)) return false;
  *s = {ph.p_type, ph.p_offset, ph.p_vaddr, ph.p_filesz};
  return true;
}

template <typename Dyn>
bool readEntryAs(int fd, uint64_t at, Entry *e) {
  Dyn d;
  if (!readAt(fd, at, &d)) return false;
  *e = {d.d_tag, d.d_un.d_val};
  return true;
}

template <typename Ehdr, typename Phdr>
bool readLayoutAs(int fd, Layout *layout) {
  Ehdr eh;
  if (!readAt(fd, 0, &eh) || eh.e_phentsize != sizeof(Phdr) || eh.e_phnum > kMostHeaders) return false;
  layout->phoff = eh.e_phoff;
  layout->phnum = eh.e_phnum;
  return true;
}

size_t segmentSize(const Layout &l) { return l.wide ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr); }
size_t entrySize(const Layout &l) { return l.wide ? sizeof(Elf64_Dyn) : sizeof(Elf32_Dyn); }

// Program header i.
bool readSegment(int fd, const Layout &l, unsigned i, Segment *s) {
  uint64_t at = l.phoff + uint64_t{i} * segmentSize(l);
  return l.wide ? readSegmentAs<Elf64_Phdr>(fd, at, s) : readSegmentAs<Elf32_Phdr>(fd, at, s);
}

bool readEntry(int fd, const Layout &l, uint64_t at, Entry *e) {
  return l.wide ? readEntryAs<Elf64_Dyn>(fd, at, e) : readEntryAs<Elf32_Dyn>(fd, at, e);
}

// The file offset of the loaded address vaddr, through the PT_LOAD headers.
bool offsetOf(int fd, const Layout &l, uint64_t vaddr, uint64_t *offset) {
  for (unsigned i = 0; i < l.phnum; ++i) {
    Segment ph;
    if (!readSegment(fd, l, i, &ph)) return false;
    if (ph.type == PT_LOAD && vaddr >= ph.vaddr && vaddr - ph.vaddr < ph.filesz) {
      *offset = ph.offset + (vaddr - ph.vaddr);
      return true;
    }
  }
  return false;
}

// The string at offset at of the file, at most room bytes and kMostPath.
bool readString(int fd, uint64_t at, uint64_t room, char (&text)[kMostPath + 1]) {
  size_t want = room < kMostPath ? static_cast<size_t>(room) : kMostPath;
  ssize_t got = preadFully(fd, text, want, static_cast<off_t>(at));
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
  void *handle = dlopen(needed, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

bool originFails(int fd, const Layout &l, char (&missing)[kMostPath + 1]) {
  Segment dynamic{};
  bool found = false;
  for (unsigned i = 0; i < l.phnum && !found; ++i) {
    if (!readSegment(fd, l, i, &dynamic)) return false;
    found = dynamic.type == PT_DYNAMIC;
  }
  if (!found) return false;
  uint64_t strtab = 0, strsz = 0, paths[2], needed[kMostNeeded];
  unsigned pathCount = 0, neededCount = 0;
  uint64_t entries = dynamic.filesz / entrySize(l);
  for (uint64_t i = 0; i < entries && i < kMostDynamic; ++i) {
    Entry d;
    if (!readEntry(fd, l, dynamic.offset + i * entrySize(l), &d) || d.tag == DT_NULL) break;
    if (d.tag == DT_STRTAB) strtab = d.val;
    if (d.tag == DT_STRSZ) strsz = d.val;
    if ((d.tag == DT_RUNPATH || d.tag == DT_RPATH) && pathCount < 2) paths[pathCount++] = d.val;
    if (d.tag == DT_NEEDED && neededCount < kMostNeeded) needed[neededCount++] = d.val;
  }
  uint64_t tableAt;
  if (pathCount == 0 || !offsetOf(fd, l, strtab, &tableAt)) return false;
  // The RUNPATH is read where the name missing goes after it: one path's
  // room on a stack that may be small.
  bool origin = false;
  for (unsigned i = 0; i < pathCount && !origin; ++i)
    origin = paths[i] < strsz && readString(fd, tableAt + paths[i], strsz - paths[i], missing) &&
             namesOrigin(missing);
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
  Layout layout{ident[EI_CLASS] == ELFCLASS64, 0, 0};
  bool read = layout.wide ? readLayoutAs<Elf64_Ehdr, Elf64_Phdr>(fd, &layout)
                          : ident[EI_CLASS] == ELFCLASS32 && readLayoutAs<Elf32_Ehdr, Elf32_Phdr>(fd, &layout);
  return read && originFails(fd, layout, missing);
}

bool originFailsFor(const char *libPath, char (&missing)[kFieldBytes + 1]) {
  Distrust why;
  UniqueFd fd(openTrustedFile(libPath, &why));
  return fd && originFailsFor(fd.get(), missing);
}

}  // namespace qel
