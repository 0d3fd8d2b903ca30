#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <utility>

#include "config_file/config_file.h"
#include "util/bounds.h"
#include "util/raii.h"
#include "util/io.h"

namespace qel {

bool isBlank(int c) { return c == ' ' || (c >= 9 && c <= 13); }

namespace {

constexpr size_t kKeyWidth = 256;
constexpr size_t kValueWidth = kFieldBytes;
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

// Where the entries go: entry(key, value, cut) and cutLater() of an Entries
// or a FirstEntries. Reached through plain function pointers, so one copy of
// the line scanning serves both.
struct Sink {
  void *self;
  Take (*entry)(void *self, Range key, Range value, bool cut);
  void (*cutLater)(void *self);
};

template <typename T>
Sink sinkOf(T &sink) {
  return {&sink,
          [](void *self, Range key, Range value, bool cut) { return static_cast<T *>(self)->entry(key, value, cut); },
          [](void *self) { static_cast<T *>(self)->cutLater(); }};
}

// Gives the entries of a file's lines, in file order, to
// sink.entry(key, value, cut); sink.cutLater() follows when the rest of an
// overlong line, seen after its entry was given, shows that entry cut. The
// file comes in pieces through feed(). Taking stops at the end of the file,
// when sink.entry said noMemory, or at the end of a line whose entry made it
// say enough.
class Lines {
 public:
  explicit Lines(Sink sink) : sink_(sink) {}
  Lines(const Lines &) = delete;
  Lines &operator=(const Lines &) = delete;

  // Takes what it can of data[0, len), the file's next bytes: each complete
  // line, the first kLineBytes of a longer one (its rest is only looked
  // over), and, when the file ends there, the last line. Returns how many
  // bytes it used; the rest, a line begun and no longer than kLineBytes,
  // must come again at the start of the next piece.
  size_t feed(const char *data, size_t len, bool end) {
    size_t start = 0;
    while (!done_ && start < len) {
      const char *line = data + start;
      size_t avail = len - start;
      const char *nl = static_cast<const char *>(memchr(line, '\n', avail));
      if (skipping_) {
        if (nl == nullptr) {
          passOver(line, avail);
          start = len;
          break;
        }
        passOver(line, static_cast<size_t>(nl - line));
        skipping_ = false;
      } else if (nl != nullptr) {
        if (!take(line, static_cast<size_t>(nl - line) + 1)) return start;
      } else if (avail > kLineBytes) {
        // Longer than anything the scan can take: only its start counts.
        if (!take(line, kLineBytes)) return start;
        skipping_ = true;
        start += kLineBytes;
        continue;
      } else {
        break;
      }
      start = static_cast<size_t>(nl - data) + 1;
      if (answer_ == Take::enough) done_ = true;
    }
    if (end && !done_) {
      if (!skipping_ && start < len && !take(data + start, len - start)) return start;
      start = len;
      done_ = true;
    }
    return start;
  }

  bool done() const { return done_; }
  Take answer() const { return answer_; }

 private:
  // The entry of one line, if any; false when the sink ran out of memory.
  bool take(const char *line, size_t len) {
    Range key, value;
    gaveEntry_ = scanLine(line, len, &key, &value, &knownCut_);
    if (gaveEntry_) answer_ = sink_.entry(sink_.self, key, value, knownCut_);
    if (answer_ != Take::noMemory) return true;
    done_ = true;
    return false;
  }

  // The bytes of an overlong line after its first kLineBytes.
  void passOver(const char *bytes, size_t len) {
    if (!gaveEntry_ || knownCut_) return;
    for (size_t i = 0; i < len && !knownCut_; ++i)
      knownCut_ = bytes[i] != '\0' && !isBlank(static_cast<unsigned char>(bytes[i]));
    if (knownCut_) sink_.cutLater(sink_.self);
  }

  Sink sink_;
  Take answer_ = Take::more;
  // Whether the line just taken gave an entry, and whether it is known cut.
  bool gaveEntry_ = false;
  bool knownCut_ = false;
  // Set while the rest of an overlong line, already taken, is looked over.
  bool skipping_ = false;
  bool done_ = false;
};

// Reads fd to its end (or a read error, which ends the file like its end
// does: what was read counts) into the sink, a buffer's worth at a time.
Take scanFile(int fd, Sink sink) {
  MallocString buf(static_cast<char *>(malloc(kReadBytes)));
  if (!buf) return Take::noMemory;
  Lines lines(sink);
  size_t len = 0;
  while (!lines.done()) {
    ssize_t got = readRetrying(fd, buf.get() + len, kReadBytes - len);
    bool end = got <= 0;
    if (!end) len += static_cast<size_t>(got);
    size_t used = lines.feed(buf.get(), len, end);
    memmove(buf.get(), buf.get() + used, len - used);
    len -= used;
  }
  return lines.answer();
}

// The same for a file's whole text, already read.
Take scanText(const char *text, size_t len, Sink sink) {
  Lines lines(sink);
  lines.feed(text, len, true);
  return lines.answer();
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

// Looks for the first entry of each of several keys, and stops once each
// is decided. A copy that fails for memory decides its key (noMemory) and
// leaves the others to be looked for.
class FirstEntries {
 public:
  FirstEntries(const char *const keys[], EntryRead out[], size_t count)
      : keys_(keys), out_(out), count_(count), open_(count) {
    for (size_t i = 0; i < count; ++i) {
      out[i].value.reset();
      out[i].status = EntryStatus::missing;
      if (keys[i] == nullptr) --open_;
    }
  }
  FirstEntries(const FirstEntries &) = delete;
  FirstEntries &operator=(const FirstEntries &) = delete;

  Take entry(Range key, Range value, bool cut) {
    last_ = nullptr;
    for (size_t i = 0; i < count_; ++i) {
      EntryRead &e = out_[i];
      if (keys_[i] == nullptr || e.status != EntryStatus::missing) continue;
      if (strlen(keys_[i]) != key.len || memcmp(key.begin, keys_[i], key.len) != 0) continue;
      --open_;
      if (cut) {
        e.status = EntryStatus::cut;
      } else {
        e.value.reset(dupString(value.begin, value.len));
        e.status = e.value ? EntryStatus::found : EntryStatus::noMemory;
        if (e.value) last_ = &e;
      }
      break;
    }
    return open_ == 0 ? Take::enough : Take::more;
  }
  void cutLater() {
    if (last_ == nullptr) return;
    last_->value.reset();
    last_->status = EntryStatus::cut;
  }

  // The keys still undecided when reading failed for memory.
  void noMemory() {
    for (size_t i = 0; i < count_; ++i)
      if (keys_[i] != nullptr && out_[i].status == EntryStatus::missing) out_[i].status = EntryStatus::noMemory;
  }

 private:
  const char *const *keys_;
  EntryRead *out_;
  size_t count_;
  size_t open_;
  // The entry that the line just taken gave, while a later cut can undo it.
  EntryRead *last_ = nullptr;
};

}  // namespace

ConfigRead getConfigFd(int fd) {
  Entries entries;
  if (scanFile(fd, sinkOf(entries)) == Take::noMemory) return {nullptr, ReadStatus::noMemory};
  return entries.release();
}

ConfigRead getConfigText(const char *text, size_t len) {
  Entries entries;
  if (scanText(text, len, sinkOf(entries)) == Take::noMemory) return {nullptr, ReadStatus::noMemory};
  return entries.release();
}

void readConfigEntries(int fd, const char *const keys[], EntryRead out[], size_t count) {
  FirstEntries first(keys, out, count);
  if (scanFile(fd, sinkOf(first)) == Take::noMemory) first.noMemory();
}

void readConfigEntriesText(const char *text, size_t len, const char *const keys[], EntryRead out[], size_t count) {
  FirstEntries first(keys, out, count);
  scanText(text, len, sinkOf(first));
}

}  // namespace qel

extern "C" ConfigList getConfig(const char *path) {
  if (path == nullptr) return nullptr;
  qel::UniqueFd file(qel::openRetrying(AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
  if (!file) return nullptr;
  return qel::getConfigFd(file.get()).list;
}
