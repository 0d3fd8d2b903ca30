// Reading the runner's log lines back, and pointing the log at a private
// file for a test's scope.
#ifndef QEL_TESTS_FUNK_LOG_LINES_H
#define QEL_TESTS_FUNK_LOG_LINES_H

#include <ostream>
#include <string>
#include <vector>

#include "support.h"

namespace qel::test {

struct LogEntry {
  int level;            // 1 ERROR, 2 DEBUG, 3 INFO
  std::string message;  // the message as formatted, with its "\n"
  bool operator==(const LogEntry &o) const { return level == o.level && message == o.message; }
};

// For the test's failure messages.
inline void PrintTo(const LogEntry &e, std::ostream *os) {
  *os << e.level << " '" << (e.message.size() > 200 ? e.message.substr(0, 200) + "..." : e.message)
      << "'";
}

// The entries of source file "funk" in a log text, in order.
std::vector<LogEntry> funkEntries(const std::string &logText);

// Sends the log to a file of a private directory at the given level and
// restores the previous settings at the end of the scope.
class PrivateLog {
 public:
  explicit PrivateLog(unsigned level = 3);
  ~PrivateLog();
  PrivateLog(const PrivateLog &) = delete;
  PrivateLog &operator=(const PrivateLog &) = delete;
  std::string text() const { return readWholeFile(path_); }
  std::vector<LogEntry> entries() const { return funkEntries(text()); }
  const std::string &dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string path_;
  char *savedFile_;
  unsigned savedLevel_;
  unsigned savedSize_;
  int savedCount_;
};

std::string describe(const std::vector<LogEntry> &entries);

}  // namespace qel::test

#endif  // QEL_TESTS_FUNK_LOG_LINES_H
