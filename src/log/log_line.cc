// One log line: time stamp, process id, level, source and message, with the
// control characters of source and message made visible, so that whatever
// text a caller logs, every line of the log begins with this prefix.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <stdint.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "log/log.h"

namespace qel {

namespace {

// ---- Escapes ------------------------------------------------------------------
// Tab and valid, shortest-form UTF-8 are written as they are, but for the
// characters that viewers obey rather than show: the C1 controls (U+0080 to
// U+009F, which some terminals obey like ESC), the line and paragraph
// separators U+2028 and U+2029, the bidirectional controls U+202A to
// U+202E, U+2066 to U+2069 and U+061C, and those that show as nothing: the
// zero-width and invisible characters U+200B to U+200F and U+2060 to
// U+2064, U+FEFF, the tags U+E0000 to U+E007F and the Hangul fillers
// U+115F, U+1160, U+3164 and U+FFA0. Those, and every byte that is not part of a
// valid character (a lone 0x9B, an overlong form, a surrogate, a truncated
// sequence), are written byte by byte as \xHH. A backslash stays a
// backslash: it cannot start a line, and doubling it would garble every
// command the log shows (sed's "\/", printf's "\n") for no gain in what a
// line can pretend to be.

constexpr char kHex[] = "0123456789abcdef";

// A byte, or a whole UTF-8 character: the bytes it takes in the text and
// the bytes its escaped form takes.
struct Unit {
  size_t length;
  size_t width;
};

// Bytes written for the single byte c below 0x80.
size_t escapedWidth(unsigned char c) {
  if (c == '\t' || (c >= 0x20 && c != 0x7F)) return 1;
  if (c == '\n' || c == '\r') return 2;
  return 4;
}

// The length (2 to 4) of the valid, shortest-form UTF-8 character that
// starts s[i, len), or 0 when none does.
size_t utf8Length(const unsigned char *s, size_t i, size_t len) {
  unsigned char c = s[i];
  size_t n;
  // The range of the second byte rules out overlong forms, surrogates and
  // code points above U+10FFFF.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (len - i < n || s[i + 1] < low || s[i + 1] > high) return 0;
  for (size_t k = 2; k < n; ++k) {
    if ((s[i + k] & 0xC0) != 0x80) return 0;
  }
  return n;
}

// Whether the valid character s[i, i + n) is one that is written escaped.
bool isObeyedCharacter(const unsigned char *s, size_t i, size_t n) {
  uint32_t c = s[i] & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (s[i + k] & 0x3F);
  // Controls, separators and marks that move or hide text, zero-width and
  // invisible characters, the byte-order mark, tag characters, and the
  // Hangul fillers, which show as nothing.
  return c <= 0x9F || c == 0x61C || c == 0x115F || c == 0x1160 || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) ||
         c == 0x3164 || c == 0xFEFF || c == 0xFFA0 || (c >= 0xE0000 && c <= 0xE007F);
}

// The unit that starts at s[i], i < len.
inline Unit unitAt(const unsigned char *s, size_t i, size_t len) {
  if (s[i] < 0x80) return {1, escapedWidth(s[i])};
  size_t n = utf8Length(s, i, len);
  if (n == 0) return {1, 4};
  return {n, isObeyedCharacter(s, i, n) ? 4 * n : n};
}

// The unit that ends just before s[end], end > 0, where end is where a unit
// of the text ends. A byte from 0xC0 on always starts a unit, and a
// continuation byte (10xxxxxx) belongs to the character whose first byte is
// at most three before it, when that character is valid and ends here.
Unit unitBefore(const unsigned char *s, size_t end) {
  size_t start = end - 1;
  for (int back = 0; back < 3 && start > 0 && (s[start] & 0xC0) == 0x80; ++back) --start;
  if (s[start] >= 0xC0) {
    Unit u = unitAt(s, start, end);
    if (u.length == end - start) return u;
  }
  return unitAt(s, end - 1, end);
}

// Bytes of the escaped form of s[0, len).
size_t escapedLength(const unsigned char *s, size_t len) {
  size_t out = 0;
  for (size_t i = 0; i < len;) {
    Unit u = unitAt(s, i, len);
    out += u.width;
    i += u.length;
  }
  return out;
}

// Writes "\xHH" for c so that it ends just before out; returns its start.
char *putHexBefore(char *out, unsigned char c) {
  *--out = kHex[c & 0xF];
  *--out = kHex[c >> 4];
  *--out = 'x';
  *--out = '\\';
  return out;
}

// Writes the escaped form of the unit u at s so that it ends just before
// out; returns its start. The bytes are read from the last to the first,
// so out may overlap s from its end on.
char *putUnitBefore(char *out, const unsigned char *s, Unit u) {
  if (u.width == 4 * u.length) {
    for (size_t k = u.length; k > 0; --k) out = putHexBefore(out, s[k - 1]);
  } else if (u.length == 1 && u.width == 2) {
    *--out = s[0] == '\n' ? 'n' : 'r';
    *--out = '\\';
  } else {
    for (size_t k = u.length; k > 0; --k) *--out = static_cast<char>(s[k - 1]);
  }
  return out;
}

// Escapes s[0, len) in place so that it ends just before end (end - s is at
// least escapedLength(s, len)), working backwards so that no byte is
// overwritten before it is read.
void escapeInPlace(char *s, size_t len, char *end) {
  const unsigned char *u = reinterpret_cast<const unsigned char *>(s);
  for (size_t i = len; i > 0;) {
    Unit unit = unitBefore(u, i);
    i -= unit.length;
    end = putUnitBefore(end, u + i, unit);
  }
}

}  // namespace

char *putEscaped(char *out, const char *s, size_t len) {
  const unsigned char *u = reinterpret_cast<const unsigned char *>(s);
  for (size_t i = 0; i < len;) {
    Unit unit = unitAt(u, i, len);
    out = putUnitBefore(out + unit.width, u + i, unit) + unit.width;
    i += unit.length;
  }
  return out;
}

namespace {

// The longest start of s[0, len) whose escaped form fits in budget bytes;
// it ends between units, so never inside an escape or a character. Its
// escaped length in *escaped.
size_t fittingStart(const unsigned char *s, size_t len, size_t budget, size_t *escaped) {
  size_t i = 0;
  size_t used = 0;
  while (i < len) {
    Unit u = unitAt(s, i, len);
    if (used + u.width > budget) break;
    used += u.width;
    i += u.length;
  }
  *escaped = used;
  return i;
}

// ---- Prefix ---------------------------------------------------------------------

const char *levelName(int level) {
  switch (level) {
    case 1:
      return "ERROR";
    case 2:
      return "DEBUG";
    case 3:
      return "INFO";
    default:
      return "";
  }
}

// getpid() is a system call on every line otherwise. The child of a fork
// asks again through the handler; a child made by a bare clone() or
// vfork() must not log before it execs.
pthread_once_t pidOnce = PTHREAD_ONCE_INIT;
std::atomic<int> pidCache{0};
std::atomic<bool> pidCached{false};

void refreshPid() { pidCache.store(static_cast<int>(getpid()), std::memory_order_relaxed); }

// A program that logs without calling the operations has its log's locks
// freed in a child too.
void afterForkInChild() {
  refreshPid();
  restartLogAfterFork();
}

void initPidCache() {
  refreshPid();
  pidCached.store(pthread_atfork(nullptr, nullptr, afterForkInChild) == 0, std::memory_order_relaxed);
}

}  // namespace

int cachedPid() {
  pthread_once(&pidOnce, initPidCache);
  if (!pidCached.load(std::memory_order_relaxed)) return static_cast<int>(getpid());
  return pidCache.load(std::memory_order_relaxed);
}

size_t messageLimit(uint32_t logSize) {
  size_t limit = logSize < kMaxMessageLimit ? logSize : kMaxMessageLimit;
  return limit < kMinMessageLimit ? kMinMessageLimit : limit;
}

namespace {

// "<time> <pid> <LEVEL>:" and ":<line> " around the source, whose escaped
// form takes sourceOut bytes; length is the whole prefix.
struct Prefix {
  // The head is at most 255 + 1 + 11 + 1 + 5 + 1 bytes.
  char head[288];
  size_t headLen;
  char tail[16];
  size_t tailLen;
  const char *source;
  size_t sourceLen;
  size_t length;
};

bool formPrefix(Prefix &p, int level, const char *source, int line) {
  char stamp[256];
  memset(stamp, 0, sizeof stamp);
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) != nullptr) strftime(stamp, sizeof stamp, "%b %e %Y %H:%M:%S", &local);
  int headLen = snprintf(p.head, sizeof p.head, "%s %d %s:", stamp, cachedPid(), levelName(level));
  int tailLen = snprintf(p.tail, sizeof p.tail, ":%d ", line);
  if (headLen < 0 || static_cast<size_t>(headLen) >= sizeof p.head || tailLen < 0 ||
      static_cast<size_t>(tailLen) >= sizeof p.tail)
    return false;
  p.headLen = static_cast<size_t>(headLen);
  p.tailLen = static_cast<size_t>(tailLen);
  p.source = source == nullptr ? "(null)" : source;
  p.sourceLen = strlen(p.source);
  size_t sourceOut = escapedLength(reinterpret_cast<const unsigned char *>(p.source), p.sourceLen);
  p.length = p.headLen + sourceOut + p.tailLen;
  return true;
}

void putPrefix(char *out, const Prefix &p) {
  memcpy(out, p.head, p.headLen);
  out = putEscaped(out + p.headLen, p.source, p.sourceLen);
  memcpy(out, p.tail, p.tailLen);
}

// How a formatted message of raw bytes is written: the bytes kept, their
// escaped length, and the bytes written in all (with the final line end,
// or the marker and a line end of a cut message).
struct Shape {
  size_t kept;
  size_t escaped;
  size_t written;
  bool cut;
  bool finalNewline;
};

Shape shapeMessage(const char *message, size_t raw, bool cutByFormat, size_t limit) {
  const unsigned char *u = reinterpret_cast<const unsigned char *>(message);
  Shape s;
  s.finalNewline = !cutByFormat && raw > 0 && message[raw - 1] == '\n';
  size_t body = raw - (s.finalNewline ? 1 : 0);
  s.escaped = escapedLength(u, body);
  s.cut = cutByFormat || s.escaped + (s.finalNewline ? 1 : 0) > limit;
  s.kept = body;
  if (s.cut) {
    // The marker and a line end close a cut message, within the limit.
    size_t budget = limit - (sizeof kCutMarker - 1) - 1;
    s.kept = fittingStart(u, body, budget, &s.escaped);
    s.written = s.escaped + (sizeof kCutMarker - 1) + 1;
  } else {
    s.written = s.escaped + (s.finalNewline ? 1 : 0);
  }
  return s;
}

// Writes the message of shape s, whose raw bytes stand at message, in its
// final form there (the block has room for s.written + 1 bytes).
void finishMessage(char *message, const Shape &s) {
  char *end = message + s.written;
  *end = '\0';
  if (s.cut) {
    *--end = '\n';
    end -= sizeof kCutMarker - 1;
    memcpy(end, kCutMarker, sizeof kCutMarker - 1);
  } else if (s.finalNewline) {
    *--end = '\n';
  }
  if (s.escaped != s.kept) escapeInPlace(message, s.kept, end);
}

}  // namespace

bool buildLogLine(LogLine &out, int level, const char *source, int line, uint32_t logSize,
                  const char *format, va_list ap) {
  va_list again;
  va_copy(again, ap);
  int n = vsnprintf(nullptr, 0, format, ap);
  Prefix prefix;
  if (n < 0 || !formPrefix(prefix, level, source, line)) {
    va_end(again);
    return false;
  }

  const size_t limit = messageLimit(logSize);
  size_t formatted = static_cast<size_t>(n) < limit ? static_cast<size_t>(n) : limit;
  size_t capacity = prefix.length + formatted + 1;
  MallocString text(static_cast<char *>(malloc(capacity)));
  if (!text) {
    va_end(again);
    return false;
  }
  char *message = text.get() + prefix.length;
  vsnprintf(message, formatted + 1, format, again);
  va_end(again);

  // The message is a string: it ends at its first NUL.
  size_t raw = strlen(message);
  bool cutByFormat = raw == formatted && static_cast<size_t>(n) > formatted;
  Shape shape = shapeMessage(message, raw, cutByFormat, limit);
  size_t need = prefix.length + shape.written + 1;
  if (need > capacity) {
    if (!text.resize(need)) return false;
    message = text.get() + prefix.length;
  }
  finishMessage(message, shape);
  putPrefix(text.get(), prefix);

  out.text = std::move(text);
  out.length = prefix.length + shape.written;
  out.messageLength = shape.written;
  return true;
}

}  // namespace qel
