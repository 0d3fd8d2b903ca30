// The key=value reader on arbitrary file contents, read from a memory file
// through getConfigFd (and each key through readConfigEntries), against a model built on the scan format the format
// is defined by: "%256[^=]=%4096[^\n]" on each line, comments and lines
// without two fields passed over, both fields trimmed of blanks.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config_file/config_file.h"
#include "qel.h"

namespace {

bool blank(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

std::string trimmed(const char *s) {
  std::string t(s);
  size_t b = 0;
  while (b < t.size() && blank(static_cast<unsigned char>(t[b]))) ++b;
  size_t e = t.size();
  while (e > b && blank(static_cast<unsigned char>(t[e - 1]))) --e;
  return t.substr(b, e - b);
}

std::vector<std::string> model(const uint8_t *data, size_t size) {
  std::vector<std::string> out;
  size_t pos = 0;
  static char key[257];
  static char value[4097];
  while (pos < size) {
    const void *nl = memchr(data + pos, '\n', size - pos);
    size_t end = nl != nullptr ? static_cast<size_t>(static_cast<const uint8_t *>(nl) - data) + 1 : size;
    // The scan sees the line as a C string, up to its first NUL.
    std::string line(reinterpret_cast<const char *>(data + pos), end - pos);
    pos = end;
    memset(key, 0, sizeof key);
    memset(value, 0, sizeof value);
    if (sscanf(line.c_str(), "%256[^=]=%4096[^\n]", key, value) != 2) continue;
    if (key[0] == '#') continue;
    out.push_back(trimmed(key));
    out.push_back(trimmed(value));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static int fd = memfd_create("qel-fuzz-config", MFD_CLOEXEC);
  if (fd < 0) abort();
  if (ftruncate(fd, 0) != 0) abort();
  size_t done = 0;
  while (done < size) {
    ssize_t w = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (w <= 0) abort();
    done += static_cast<size_t>(w);
  }
  if (lseek(fd, 0, SEEK_SET) != 0) abort();

  qel::ConfigRead read = qel::getConfigFd(fd);
  if (read.status == qel::ReadStatus::noMemory) abort();
  ConfigList list = read.list;
  std::vector<std::string> expected = model(data, size);

  if (expected.empty()) {
    if (list != nullptr) abort();
    return 0;
  }
  if (list == nullptr) abort();
  size_t n = 0;
  while (list[n] != nullptr) ++n;
  if (n != expected.size()) abort();
  for (size_t i = 0; i < n; ++i) {
    if (expected[i] != list[i]) abort();
  }
  // The first occurrence of each key is what a lookup gives.
  for (size_t i = 0; i < n; i += 2) {
    const char *found = getConfigValue(list, list[i], nullptr);
    size_t first = 0;
    while (strcmp(list[first], list[i]) != 0) first += 2;
    if (found != list[first + 1]) abort();
    // The reader of single entries finds the same value, or tells that its line was cut.
    if (lseek(fd, 0, SEEK_SET) != 0) abort();
    qel::EntryRead entry{qel::MallocString(), qel::EntryStatus::missing};
    qel::readConfigEntries(fd, &list[i], &entry, 1);
    if (entry.status == qel::EntryStatus::missing || entry.status == qel::EntryStatus::noMemory) abort();
    if (entry.status == qel::EntryStatus::found && strcmp(entry.value.get(), found) != 0) abort();
  }
  freeConfig(list);
  return 0;
}
