// One log line: time stamp, process id, level, source and message, with the
// control characters of source and message made visible, so that whatever
// text a caller logs, every line of the log begins with this prefix.
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "log/log.h"

namespace qel {

namespace {

// ---- Escapes ------------------------------------------------------------------
// Tab and bytes from 0x80 on (UTF-8) are written as they are, but for the
// C1 controls in UTF-8 (0xC2 0x80 to 0xC2 0x9F), which some terminals obey
// like ESC. A backslash stays a backslash: it cannot start a line, and
// doubling it would garble every command the log shows (sed's "\/", printf's
// "\n") for no gain in what a line can pretend to be.

constexpr char kHex[] = "0123456789abcdef";

bool isC1Pair(const unsigned char *s, size_t i, size_t len) {
  return s[i] == 0xC2 && i + 1 < len && s[i + 1] >= 0x80 && s[i + 1] <= 0x9F;
}

// Bytes written for the single byte c.
size_t escapedWidth(unsigned char c) {
  if (c == '\t' || (c >= 0x20 && c != 0x7F)) return 1;
  if (c == '\n' || c == '\r') return 2;
  return 4;
}

// Bytes of the escaped form of s[0, len).
size_t escapedLength(const unsigned char *s, size_t len) {
  size_t out = 0;
  for (size_t i = 0; i < len; ++i) {
    if (isC1Pair(s, i, len)) {
      out += 8;
      ++i;
    } else {
      out += escapedWidth(s[i]);
    }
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

// Writes the escaped form of the single byte c so that it ends just before
// out; returns its start.
char *putEscapedBefore(char *out, unsigned char c) {
  switch (escapedWidth(c)) {
    case 1:
      *--out = static_cast<char>(c);
      return out;
    case 2:
      *--out = c == '\n' ? 'n' : 'r';
      *--out = '\\';
      return out;
    default:
      return putHexBefore(out, c);
  }
}

// Escapes s[0, len) in place so that it ends just before end (end - s is at
// least escapedLength(s, len)), working backwards so that no byte is
// overwritten before it is read.
void escapeInPlace(char *s, size_t len, char *end) {
  const unsigned char *u = reinterpret_cast<const unsigned char *>(s);
  for (size_t i = len; i > 0; --i) {
    unsigned char c = u[i - 1];
    if (i >= 2 && c >= 0x80 && c <= 0x9F && u[i - 2] == 0xC2) {
      end = putHexBefore(end, c);
      end = putHexBefore(end, 0xC2);
      --i;
    } else {
      end = putEscapedBefore(end, c);
    }
  }
}

}  // namespace

char *putEscaped(char *out, const char *s, size_t len) {
  const unsigned char *u = reinterpret_cast<const unsigned char *>(s);
  for (size_t i = 0; i < len; ++i) {
    char unit[8];
    char *start;
    if (isC1Pair(u, i, len)) {
      start = putHexBefore(putHexBefore(unit + 8, u[i + 1]), 0xC2);
      ++i;
    } else {
      start = putEscapedBefore(unit + 8, u[i]);
    }
    size_t width = static_cast<size_t>(unit + 8 - start);
    memcpy(out, start, width);
    out += width;
  }
  return out;
}

namespace {

// The longest start of s[0, len) whose escaped form fits in budget bytes and
// that ends on a character boundary; its escaped length in *escaped.
size_t fittingStart(const unsigned char *s, size_t len, size_t budget, size_t *escaped) {
  size_t i = 0;
  size_t used = 0;
  while (i < len) {
    size_t unit = isC1Pair(s, i, len) ? 2 : 1;
    size_t width = unit == 2 ? 8 : escapedWidth(s[i]);
    if (used + width > budget) break;
    used += width;
    i += unit;
  }
  // A UTF-8 character has at most three continuation bytes (10xxxxxx).
  for (int back = 0; back < 3 && i > 0 && i < len && (s[i] & 0xC0) == 0x80; ++back) {
    if (i >= 2 && s[i - 1] >= 0x80 && s[i - 1] <= 0x9F && s[i - 2] == 0xC2) break;
    --i;
    used -= escapedWidth(s[i]);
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

bool buildLogLine(LogLine &out, int level, const char *source, int line, uint32_t logSize,
                  const char *format, va_list ap) {
  va_list again;
  va_copy(again, ap);
  int n = vsnprintf(nullptr, 0, format, ap);
  if (n < 0) {
    va_end(again);
    return false;
  }

  char stamp[256];
  memset(stamp, 0, sizeof stamp);
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) != nullptr) strftime(stamp, sizeof stamp, "%b %e %Y %H:%M:%S", &local);

  // Head "<time> <pid> <LEVEL>:", source, tail ":<line> ". The head is at
  // most 255 + 1 + 11 + 1 + 5 + 1 bytes.
  char head[288];
  int headLen = snprintf(head, sizeof head, "%s %d %s:", stamp, cachedPid(), levelName(level));
  char tail[16];
  int tailLen = snprintf(tail, sizeof tail, ":%d ", line);
  if (headLen < 0 || static_cast<size_t>(headLen) >= sizeof head || tailLen < 0 ||
      static_cast<size_t>(tailLen) >= sizeof tail) {
    va_end(again);
    return false;
  }
  if (source == nullptr) source = "(null)";
  size_t sourceLen = strlen(source);
  size_t sourceOut = escapedLength(reinterpret_cast<const unsigned char *>(source), sourceLen);
  size_t prefixLen = static_cast<size_t>(headLen) + sourceOut + static_cast<size_t>(tailLen);

  const size_t limit = messageLimit(logSize);
  size_t formatted = static_cast<size_t>(n) < limit ? static_cast<size_t>(n) : limit;
  size_t capacity = prefixLen + formatted + 1;
  MallocString text(static_cast<char *>(malloc(capacity)));
  if (!text) {
    va_end(again);
    return false;
  }
  char *message = text.get() + prefixLen;
  vsnprintf(message, formatted + 1, format, again);
  va_end(again);

  // The message is a string: it ends at its first NUL.
  size_t raw = strlen(message);
  const unsigned char *u = reinterpret_cast<const unsigned char *>(message);
  bool cutByFormat = raw == formatted && static_cast<size_t>(n) > formatted;
  bool finalNewline = !cutByFormat && raw > 0 && message[raw - 1] == '\n';
  size_t body = raw - (finalNewline ? 1 : 0);
  size_t escaped = escapedLength(u, body);
  bool cut = cutByFormat || escaped + (finalNewline ? 1 : 0) > limit;
  size_t kept = body;
  size_t written;
  if (cut) {
    // The marker and a line end close a cut message, within the limit.
    size_t budget = limit - (sizeof kCutMarker - 1) - 1;
    kept = fittingStart(u, body, budget, &escaped);
    written = escaped + (sizeof kCutMarker - 1) + 1;
  } else {
    written = escaped + (finalNewline ? 1 : 0);
  }

  size_t need = prefixLen + written + 1;
  if (need > capacity) {
    if (!text.resize(need)) return false;
    message = text.get() + prefixLen;
  }
  char *end = message + written;
  *end = '\0';
  if (cut) {
    *--end = '\n';
    end -= sizeof kCutMarker - 1;
    memcpy(end, kCutMarker, sizeof kCutMarker - 1);
  } else if (finalNewline) {
    *--end = '\n';
  }
  if (escaped != kept) escapeInPlace(message, kept, end);

  char *p = text.get();
  memcpy(p, head, static_cast<size_t>(headLen));
  p = putEscaped(p + headLen, source, sourceLen);
  memcpy(p, tail, static_cast<size_t>(tailLen));

  out.text = std::move(text);
  out.length = prefixLen + written;
  out.messageLength = written;
  return true;
}

}  // namespace qel
