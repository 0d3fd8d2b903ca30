/*
 * Rebuilds log entries from raw text and points the process-wide log settings at a temporary file
 * for one scope. A line with a recognised header opens an entry, and lines without one are
 * appended to it until a line of another source ends it. PrivateLog saves four fields of
 * globalConfig when built and puts them back when destroyed, so nested objects must end in reverse
 * order.
 */
#include "log_lines.h"


#include "log/log.h"
#include "qel.h"

namespace qel::test {

namespace {

// Finds "<LEVEL>:funk:<line> " in a log line; gives the level and where the
// message starts, or 0.
int funkHeader(const std::string &line, size_t *messageStart) {
  size_t at = line.find(":funk:");
  if (at == std::string::npos) return 0;
  // The level name is the word right before the tag: in "x ERROR:funk:12 r = 0" it starts after
  // the last space, and without a space at the start of the line.
  size_t nameStart = line.rfind(' ', at);
  nameStart = nameStart == std::string::npos ? 0 : nameStart + 1;
  std::string name = line.substr(nameStart, at - nameStart);
  int level = name == "ERROR" ? 1 : name == "DEBUG" ? 2 : name == "INFO" ? 3 : 0;
  if (level == 0 && name.size() == 1 && name[0] >= '1' && name[0] <= '3') level = name[0] - '0';
  size_t digits = at + 6;
  size_t end = digits;
  while (end < line.size() && line[end] >= '0' && line[end] <= '9') ++end;
  if (level == 0 || end == digits || end >= line.size() || line[end] != ' ') return 0;
  *messageStart = end + 1;
  return level;
}

}  // namespace

std::vector<LogEntry> funkEntries(const std::string &logText) {
  std::vector<LogEntry> entries;
  bool inFunk = false;
  size_t pos = 0;
  while (pos < logText.size()) {
    size_t eol = logText.find('\n', pos);
    size_t end = eol == std::string::npos ? logText.size() : eol + 1;
    std::string line = logText.substr(pos, end - pos);
    pos = end;
    size_t start = 0;
    if (int level = funkHeader(line, &start)) {
      entries.push_back({level, line.substr(start)});
      inFunk = true;
    } else if (line.find(":libqel:") != std::string::npos) {
      // What follows belongs to the other source and must not be joined to the last entry.
      inFunk = false;
    } else if (inFunk && !entries.empty()) {
      entries.back().message += line;
    }
  }
  return entries;
}

PrivateLog::PrivateLog(unsigned level) : path_(dir_.file("qel.log")) {
  LogSettingsGuard guard;
  savedFile_ = globalConfig.logFile;
  savedLevel_ = globalConfig.logLevel;
  savedSize_ = globalConfig.logSize;
  savedCount_ = globalConfig.logCount;
  // The setting is a bare pointer into path_, so the string must stay unchanged until the
  // destructor has put the old pointer back.
  globalConfig.logFile = path_.data();
  globalConfig.logLevel = level;
  globalConfig.logSize = 1u << 30;
  globalConfig.logCount = 1;
}

PrivateLog::~PrivateLog() {
  LogSettingsGuard guard;
  globalConfig.logFile = savedFile_;
  globalConfig.logLevel = savedLevel_;
  globalConfig.logSize = savedSize_;
  globalConfig.logCount = savedCount_;
}

std::string describe(const std::vector<LogEntry> &entries) {
  std::string out;
  for (const LogEntry &e : entries) {
    std::string m = e.message.size() > 120 ? e.message.substr(0, 120) + "..." : e.message;
    out += std::to_string(e.level) + " " + m;
    // A message cut to 120 characters has lost its newline. The level and space just added keep
    // back() valid.
    if (out.back() != '\n') out += '\n';
  }
  return out;
}

}  // namespace qel::test
