/*
 * Splits log text into entries of level and message that tests can compare, and redirects the
 * global log settings to a test's own file for the lifetime of a PrivateLog.
 */
#include "log_lines.h"

#include <regex>

#include "log/log.h"
#include "qel.h"

namespace qel::test {

std::vector<LogEntry> funkEntries(const std::string &logText) {
  static const std::regex header("(ERROR|DEBUG|INFO|[123]):funk:[0-9]+ ");
  std::vector<LogEntry> entries;
  bool inFunk = false;
  size_t pos = 0;
  while (pos < logText.size()) {
    size_t eol = logText.find('\n', pos);
    // The newline stays part of the line, and a last line without one ends with the text.
    size_t end = eol == std::string::npos ? logText.size() : eol + 1;
    std::string line = logText.substr(pos, end - pos);
    pos = end;
    std::smatch m;
    if (std::regex_search(line, m, header)) {
      std::string name = m[1];
      int level = name == "ERROR" ? 1 : name == "DEBUG" ? 2 : name == "INFO" ? 3 : std::stoi(name);
      entries.push_back({level, m.suffix()});
      inFunk = true;
    } else if (line.find(":libqel:") != std::string::npos) {
      // A libqel line ends the current message; a line with neither header continues it, as when a
      // logged text spans lines.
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
  // globalConfig borrows path_'s buffer, so path_ must stay unchanged until the destructor has put
  // the old pointer back.
  globalConfig.logFile = path_.data();
  globalConfig.logLevel = level;
  // A limit of 1 GiB keeps a test's lines together in one file.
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
    if (out.back() != '\n') out += '\n';
  }
  return out;
}

}  // namespace qel::test
