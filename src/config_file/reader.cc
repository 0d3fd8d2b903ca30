#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "config_file/config_file.h"
#include "util/raii.h"

namespace qel {

namespace {

constexpr size_t kKeyWidth = 256;
constexpr size_t kValueWidth = 4096;
// No byte of a line past the key field, its "=" and the value field can
// change what the line gives, so only that much of a line is kept.
constexpr size_t kLineBytes = kKeyWidth + 1 + kValueWidth;
constexpr size_t kReadBytes = 16384;
static_assert(kReadBytes > kLineBytes, "a kept line must leave room to read");

struct Range {
  const char *begin;
  size_t len;
};

Range trimmed(const char *text, size_t len) {
  size_t begin = 0;
  while (begin < len && isBlank(static_cast<unsigned char>(text[begin]))) ++begin;
  while (len > begin && isBlank(static_cast<unsigned char>(text[len - 1]))) --len;
  return Range{text + begin, len - begin};
}

// The entry of one line, read from its first byte the way the scan format
// "%256[^=]=%4096[^\n]" reads it: the line counts only up to a NUL byte, the
// key is 1 to 256 bytes before the first "=", the value 1 to 4096 bytes up to
// the line end. A key whose first byte is "#" marks a comment.
bool scanLine(const char *line, size_t len, Range *key, Range *value) {
  if (const void *nul = memchr(line, '\0', len)) len = static_cast<size_t>(static_cast<const char *>(nul) - line);
  size_t k = 0;
  while (k < len && k < kKeyWidth && line[k] != '=') ++k;
  if (k == 0 || k == len || line[k] != '=') return false;
  if (line[0] == '#') return false;
  const char *v = line + k + 1;
  size_t rest = len - k - 1;
  size_t n = 0;
  while (n < rest && n < kValueWidth && v[n] != '\n') ++n;
  if (n == 0) return false;
  *key = trimmed(line, k);
  *value = trimmed(v, n);
  return true;
}

// The strings gathered so far, in an array that grows geometrically; it is
// cut to exact size once the file has been read.
class Entries {
 public:
  Entries() = default;
  Entries(const Entries &) = delete;
  Entries &operator=(const Entries &) = delete;
  ~Entries() {
    for (size_t i = 0; i < count_; ++i) free(slots_[i]);
  }

  bool add(Range key, Range value) {
    if (count_ + 3 > capacity_) {
      size_t capacity = capacity_ == 0 ? 16 : capacity_ * 2;
      if (!slots_.resize(capacity)) return false;
      capacity_ = capacity;
    }
    MallocString k(dupString(key.begin, key.len));
    if (!k) return false;
    MallocString v(dupString(value.begin, value.len));
    if (!v) return false;
    slots_[count_++] = k.release();
    slots_[count_++] = v.release();
    return true;
  }

  // Hands over an exactly sized, terminated list, or null when there is no
  // entry or (*noMemory set) memory ran out.
  ConfigList release(bool *noMemory) {
    if (count_ == 0) return nullptr;
    slots_[count_] = nullptr;
    if (!slots_.resize(count_ + 1)) {
      *noMemory = true;
      return nullptr;
    }
    count_ = 0;
    capacity_ = 0;
    return slots_.release();
  }

 private:
  MallocPtr<char *> slots_;
  size_t count_ = 0;
  size_t capacity_ = 0;
};

}  // namespace

ConfigList getConfigFd(int fd, bool *outOfMemory) {
  // Every early return below is for memory.
  bool unused;
  bool &noMemory = outOfMemory != nullptr ? *outOfMemory : unused;
  noMemory = true;
  MallocString buf(static_cast<char *>(malloc(kReadBytes)));
  if (!buf) return nullptr;
  Entries entries;
  auto take = [&entries](const char *line, size_t len) {
    Range key, value;
    return !scanLine(line, len, &key, &value) || entries.add(key, value);
  };

  size_t start = 0;
  size_t len = 0;
  // Set while the rest of an overlong line, already taken, is passed over.
  bool skipping = false;
  bool end = false;
  for (;;) {
    while (start < len) {
      char *line = buf.get() + start;
      size_t avail = len - start;
      char *nl = static_cast<char *>(memchr(line, '\n', avail));
      if (skipping) {
        if (nl == nullptr) {
          start = len;
          break;
        }
        skipping = false;
      } else if (nl != nullptr) {
        if (!take(line, static_cast<size_t>(nl - line) + 1)) return nullptr;
      } else if (avail >= kLineBytes) {
        if (!take(line, kLineBytes)) return nullptr;
        skipping = true;
        start += kLineBytes;
        continue;
      } else {
        break;
      }
      start = static_cast<size_t>(nl - buf.get()) + 1;
    }
    if (end) {
      if (!skipping && start < len && !take(buf.get() + start, len - start)) return nullptr;
      break;
    }
    memmove(buf.get(), buf.get() + start, len - start);
    len -= start;
    start = 0;
    ssize_t got;
    do {
      got = read(fd, buf.get() + len, kReadBytes - len);
    } while (got < 0 && errno == EINTR);
    // A read error ends the file like its end does: what was read counts.
    if (got <= 0)
      end = true;
    else
      len += static_cast<size_t>(got);
  }
  noMemory = false;
  return entries.release(&noMemory);
}

}  // namespace qel

extern "C" QEL_EXPORT ConfigList getConfig(const char *path) {
  if (path == nullptr) return nullptr;
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;
  qel::UniqueFd file(fd);
  return qel::getConfigFd(file.get());
}
