// printLogQel on arbitrary levels, settings, source names, lines and message
// texts, writing to a log in a private temporary directory. The format is
// built from the input with at most four string conversions (flags, width
// and precision included) and "%%", so the arguments always match it.
//
// Checked: a message whose level passes appends exactly the line
// "<time> <pid> <LEVEL>:<file>:<line> <message>" with the message as the
// printf family formats it (up to its first NUL), its control characters
// (and those of the file name), its bytes that are not valid UTF-8 and the
// characters viewers obey escaped, and a message over its limit cut with
// the marker; a filtered message or a null format writes nothing; a
// non-empty log that the message would take past its size limit is rotated
// when there are generations, so the live log then holds the line alone.
#include <dirent.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "log/log.h"
#include "qel.h"

namespace {

std::string dir;
std::string logPath;

void removeDir() {
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent *e = readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) unlink((dir + "/" + e->d_name).c_str());
  }
  closedir(d);
  rmdir(dir.c_str());
}

void setUp() {
  const char *tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/qel-fuzz-log.XXXXXX";
  if (mkdtemp(&templ[0]) == nullptr) abort();
  dir = templ;
  logPath = dir + "/qel.log";
  atexit(removeDir);
}

std::string readAll(const std::string &path) {
  std::string out;
  FILE *f = fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

std::string stampAt(time_t t) {
  char stamp[256] = {0};
  struct tm local;
  if (localtime_r(&t, &local) != nullptr) strftime(stamp, sizeof stamp, "%b %e %Y %H:%M:%S", &local);
  return stamp;
}

struct Reader {
  const uint8_t *data;
  size_t size;
  size_t pos = 0;
  uint8_t byte() { return pos < size ? data[pos++] : 0; }
  uint32_t word() {
    uint32_t w = 0;
    for (int i = 0; i < 4; ++i) w = (w << 8) | byte();
    return w;
  }
  std::string text() {
    std::string s;
    while (pos < size && data[pos] != '\0') s += static_cast<char>(data[pos++]);
    if (pos < size) ++pos;
    return s;
  }
};

// The input's format text with every % made into "%%" or a string conversion
// "%[flags][width][.precision]s"; at most four conversions.
std::string safeFormat(const std::string &raw) {
  std::string out;
  int conversions = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out += raw[i];
      continue;
    }
    if (conversions == 4 || i + 1 >= raw.size() || raw[i + 1] == '%') {
      out += "%%";
      if (i + 1 < raw.size() && raw[i + 1] == '%') ++i;
      continue;
    }
    out += '%';
    ++i;
    while (i < raw.size() && strchr("-+ #0", raw[i]) != nullptr && raw[i] != '\0') out += raw[i++];
    // Widths and precisions of at most three digits keep the lines short.
    for (int d = 0; d < 3 && i < raw.size() && raw[i] >= '0' && raw[i] <= '9'; ++d) out += raw[i++];
    if (i < raw.size() && raw[i] == '.') {
      out += raw[i++];
      for (int d = 0; d < 3 && i < raw.size() && raw[i] >= '0' && raw[i] <= '9'; ++d) out += raw[i++];
    }
    out += 's';
    ++conversions;
    --i;
  }
  return out;
}

// The model of the writer's escapes, decoding code points: tab and valid,
// shortest-form UTF-8 as they are, but the C1 controls (U+0080-U+009F),
// U+2028, U+2029, the bidirectional controls (U+202A-U+202E,
// U+2066-U+2069, U+061C) and the characters that show as nothing
// (U+200B-U+200F, U+2060-U+2064, U+FEFF, U+E0000-U+E007F, U+115F, U+1160,
// U+3164, U+FFA0), each of whose bytes is written "\\xHH"; "\\n", "\\r",
// "\\xHH" for the other controls and for every byte that is not part of a
// valid character. One unit (a byte or a character) at text[i], i moved to
// its last byte.
std::string escapeUnit(const std::string &text, size_t &i) {
  static const char hex[] = "0123456789abcdef";
  auto hexOf = [](unsigned char c) { return std::string("\\x") + hex[c >> 4] + hex[c & 15]; };
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c == '\n') return "\\n";
  if (c == '\r') return "\\r";
  if (c == '\t' || (c >= 0x20 && c < 0x7F)) return std::string(1, static_cast<char>(c));
  if (c < 0x80) return hexOf(c);
  // The sequence that the first byte announces, and the least code point
  // that needs that many bytes.
  size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
  uint32_t least = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
  uint32_t cp = n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  bool valid = n != 0 && i + n <= text.size();
  for (size_t k = 1; valid && k < n; ++k) {
    unsigned char next = static_cast<unsigned char>(text[i + k]);
    valid = (next & 0xC0) == 0x80;
    cp = (cp << 6) | (next & 0x3F);
  }
  valid = valid && cp >= least && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
  if (!valid) return hexOf(c);
  bool obeyed = cp <= 0x9F || cp == 0x61C || cp == 0x115F || cp == 0x1160 || (cp >= 0x200B && cp <= 0x200F) ||
                (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) || (cp >= 0x2066 && cp <= 0x2069) ||
                cp == 0x3164 || cp == 0xFEFF || cp == 0xFFA0 || (cp >= 0xE0000 && cp <= 0xE007F);
  std::string out;
  for (size_t k = 0; k < n; ++k) {
    unsigned char b = static_cast<unsigned char>(text[i + k]);
    out += obeyed ? hexOf(b) : std::string(1, static_cast<char>(b));
  }
  i += n - 1;
  return out;
}

std::string escaped(const std::string &text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) out += escapeUnit(text, i);
  return out;
}

// The message as the log shows it: escaped, its final line end kept, and cut
// to the limit, between units, with the marker and a line end.
std::string shownMessage(const std::string &message, uint32_t logSize) {
  size_t limit = std::min<size_t>(std::max<size_t>(logSize, 1024), 65536);
  bool finalNewline = !message.empty() && message.back() == '\n';
  std::string body = message.substr(0, message.size() - (finalNewline ? 1 : 0));
  std::string all = escaped(body);
  if (all.size() + (finalNewline ? 1 : 0) <= limit) return all + (finalNewline ? "\n" : "");
  const std::string marker = "...[cut]";
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    std::string unit = escapeUnit(body, i);
    if (out.size() + unit.size() > limit - marker.size() - 1) break;
    out += unit;
  }
  return out + marker + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (logPath.empty()) setUp();
  Reader in{data, size};
  int level = static_cast<int8_t>(in.byte());
  uint8_t settings = in.byte();
  int line = static_cast<int>(in.word());
  uint32_t logSize = in.word();
  std::string file = in.text();
  std::string rawFormat = in.text();
  std::string args[4] = {in.text(), in.text(), in.text(), in.text()};
  std::string format = safeFormat(rawFormat);
  bool nullFormat = (settings & 0x80) != 0 && rawFormat.empty();
  bool nullFile = (settings & 0x40) != 0 && file.empty();
  // Mostly no rotation; now and then a small limit so that it happens.
  if ((settings & 0x20) == 0) logSize |= 0x80000000u;

  std::string before = readAll(logPath);
  if (before.size() > 65536) {
    if (truncate(logPath.c_str(), 0) != 0) abort();
    before.clear();
  }

  char path[4096];
  snprintf(path, sizeof path, "%s", logPath.c_str());
  globalConfig.logFile = path;
  globalConfig.logLevel = settings & 0x03;
  globalConfig.logSize = logSize;
  globalConfig.logCount = (settings >> 2) & 0x03;

  time_t t0 = time(nullptr);
  printLogQel(level, nullFile ? nullptr : file.c_str(), line, 0, nullFormat ? nullptr : format.c_str(),
              args[0].c_str(), args[1].c_str(), args[2].c_str(), args[3].c_str());
  time_t t1 = time(nullptr);
  globalConfig.logFile = nullptr;
  // A rotation hands compression to a thread; it ends before the next input,
  // so no input sees the work (and the memory) of an earlier one.
  for (int waited = 0; qel::rotationToken.load(); ++waited) {
    if (waited == 10000) abort();
    usleep(1000);
  }

  std::string after = readAll(logPath);
  bool passes = static_cast<uint32_t>(level) <= globalConfig.logLevel && !nullFormat;
  if (!passes) {
    if (after != before) abort();
    return 0;
  }

  int n = snprintf(nullptr, 0, format.c_str(), args[0].c_str(), args[1].c_str(), args[2].c_str(),
                   args[3].c_str());
  if (n < 0) abort();
  std::string message(static_cast<size_t>(n) + 1, '\0');
  snprintf(&message[0], message.size(), format.c_str(), args[0].c_str(), args[1].c_str(), args[2].c_str(),
           args[3].c_str());
  message.resize(strlen(message.c_str()));

  const char *names[] = {"", "ERROR", "DEBUG", "INFO"};
  const char *name = level >= 1 && level <= 3 ? names[level] : "";
  std::string shown = shownMessage(message, logSize);
  std::string tail = " " + std::to_string(getpid()) + " " + name + ":" + escaped(nullFile ? "(null)" : file) +
                     ":" + std::to_string(line) + " " + shown;
  bool rotates = globalConfig.logCount > 0 && !before.empty() && before.size() + shown.size() > logSize;
  bool matched = false;
  for (time_t t = t0; t <= t1 && !matched; ++t) {
    std::string lineText = stampAt(t) + tail;
    matched = after == (rotates ? lineText : before + lineText);
  }
  if (!matched) abort();
  return 0;
}
