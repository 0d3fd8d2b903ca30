// The method library's RUNPATH reader (originFailsFor) on arbitrary files,
// read from a memory file. Checked: when it answers that "$ORIGIN" fails,
// the file names "$ORIGIN" or "${ORIGIN}" and the missing library's name,
// which is a bare name of at most a path's length that is not loaded.
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "check/elf_runpath.h"
#include "util/bounds.h"

namespace {

bool holds(const uint8_t *data, size_t size, const char *text) {
  return memmem(data, size, text, strlen(text)) != nullptr;
}

int fileOf(const uint8_t *data, size_t size) {
  int fd = memfd_create("elf", MFD_CLOEXEC);
  if (fd < 0) abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int fd = fileOf(data, size);
  char missing[qel::kFieldBytes + 1];
  memset(missing, 'x', sizeof missing);
  bool fails = qel::originFailsFor(fd, missing);
  close(fd);
  if (!fails) return 0;
  size_t n = strnlen(missing, sizeof missing);
  if (n == sizeof missing) abort();
  if (!holds(data, size, "$ORIGIN") && !holds(data, size, "${ORIGIN}")) abort();
  if (!holds(data, size, missing) || strchr(missing, '/') != nullptr) abort();
  void *loaded = dlopen(missing, RTLD_LAZY | RTLD_NOLOAD);
  if (loaded != nullptr) abort();
  return 0;
}
