#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <utility>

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
// the line end. A key whose first byte is "#" marks a comment. line holds len
// bytes, with the line's "\n" when it ended. *cut tells whether the line, as
// far as it is here, holds more than the scan took: a byte after the value
// field's 4096 bytes or after a NUL that is neither a blank nor a NUL.
bool scanLine(const char *line, size_t len, Range *key, Range *value, bool *cut) {
  if (len > 0 && line[len - 1] == '\n') --len;
  size_t text = len;
  if (const void *nul = memchr(line, '\0', len)) text = static_cast<size_t>(static_cast<const char *>(nul) - line);
  size_t k = 0;
  while (k < text && k < kKeyWidth && line[k] != '=') ++k;
  if (k == 0 || k == text || line[k] != '=') return false;
  if (line[0] == '#') return false;
  const char *v = line + k + 1;
  size_t n = text - k - 1;
  if (n > kValueWidth) n = kValueWidth;
  if (n == 0) return false;
  *key = trimmed(line, k);
  *value = trimmed(v, n);
  *cut = false;
  for (const char *p = v + n; p < line + len && !*cut; ++p) *cut = *p != '\0' && !isBlank(static_cast<unsigned char>(*p));
  return true;
}

// What an entry sink answers.
enum class Take { more, enough, noMemory };

// Reads the lines of fd and gives each entry, in file order, to
// sink.entry(key, value, cut); sink.cutLater() follows when the rest of an
// overlong line, read after its entry was given, shows that entry cut.
// Reading stops at the end of the file or a read error (Take::more), when
// sink.entry said noMemory, or at the end of a line whose entry made it say
// enough.
template <typename Sink>
Take scanFile(int fd, Sink &sink) {
  MallocString buf(static_cast<char *>(malloc(kReadBytes)));
  if (!buf) return Take::noMemory;
  // After the entry of the line just read: the answer, and whether the line
  // is known to be cut already.
  Take answer = Take::more;
  bool gaveEntry = false;
  bool knownCut = false;
  auto take = [&](const char *line, size_t len) {
    Range key, value;
    gaveEntry = scanLine(line, len, &key, &value, &knownCut);
    if (gaveEntry) answer = sink.entry(key, value, knownCut);
    return answer != Take::noMemory;
  };
  // The bytes of an overlong line after its first kLineBytes.
  auto passOver = [&](const char *bytes, size_t len) {
    if (!gaveEntry || knownCut) return;
    for (size_t i = 0; i < len && !knownCut; ++i)
      knownCut = bytes[i] != '\0' && !isBlank(static_cast<unsigned char>(bytes[i]));
    if (knownCut) sink.cutLater();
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
          passOver(line, avail);
          start = len;
          break;
        }
        passOver(line, static_cast<size_t>(nl - line));
        skipping = false;
      } else if (nl != nullptr) {
        if (!take(line, static_cast<size_t>(nl - line) + 1)) return Take::noMemory;
      } else if (avail > kLineBytes) {
        // Longer than anything the scan can take: only its start counts.
        if (!take(line, kLineBytes)) return Take::noMemory;
        skipping = true;
        start += kLineBytes;
        continue;
      } else {
        break;
      }
      start = static_cast<size_t>(nl - buf.get()) + 1;
      if (answer == Take::enough) return Take::enough;
    }
    if (end) {
      if (!skipping && start < len && !take(buf.get() + start, len - start)) return Take::noMemory;
      return answer;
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

  Take entry(Range key, Range value, bool) {
    if (count_ + 3 > capacity_) {
      size_t capacity = capacity_ == 0 ? 16 : capacity_ * 2;
      if (!slots_.resize(capacity)) return Take::noMemory;
      capacity_ = capacity;
    }
    MallocString k(dupString(key.begin, key.len));
    if (!k) return Take::noMemory;
    MallocString v(dupString(value.begin, value.len));
    if (!v) return Take::noMemory;
    slots_[count_++] = k.release();
    slots_[count_++] = v.release();
    return Take::more;
  }
  void cutLater() {}

  // Hands over an exactly sized, terminated list.
  ConfigRead release() {
    if (count_ == 0) return {nullptr, ReadStatus::empty};
    slots_[count_] = nullptr;
    if (!slots_.resize(count_ + 1)) return {nullptr, ReadStatus::noMemory};
    count_ = 0;
    capacity_ = 0;
    return {slots_.release(), ReadStatus::entries};
  }

 private:
  MallocPtr<char *> slots_;
  size_t count_ = 0;
  size_t capacity_ = 0;
};

// Looks for the first entry of one key.
class FirstEntry {
 public:
  explicit FirstEntry(const char *key) : key_(key), keyLen_(strlen(key)) {}

  Take entry(Range key, Range value, bool cut) {
    if (key.len != keyLen_ || memcmp(key.begin, key_, keyLen_) != 0) return Take::more;
    value_.reset(dupString(value.begin, value.len));
    if (!value_) return Take::noMemory;
    cut_ = cut;
    return Take::enough;
  }
  void cutLater() { cut_ = true; }

  EntryRead result() {
    if (!value_) return {MallocString(), EntryStatus::missing};
    if (cut_) return {MallocString(), EntryStatus::cut};
    return {std::move(value_), EntryStatus::found};
  }

 private:
  const char *key_;
  size_t keyLen_;
  MallocString value_;
  bool cut_ = false;
};

}  // namespace

ConfigRead getConfigFd(int fd) {
  Entries entries;
  if (scanFile(fd, entries) == Take::noMemory) return {nullptr, ReadStatus::noMemory};
  return entries.release();
}

EntryRead readConfigEntry(int fd, const char *key) {
  if (key == nullptr) return {MallocString(), EntryStatus::missing};
  FirstEntry first(key);
  if (scanFile(fd, first) == Take::noMemory) return {MallocString(), EntryStatus::noMemory};
  return first.result();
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
  return qel::getConfigFd(file.get()).list;
}
