// Helpers of the log tests: log settings placed in globalConfig for a scope,
// bounded waits for the compression thread, and log lines read back.
#ifndef QEL_TESTS_LOG_HELPERS_H
#define QEL_TESTS_LOG_HELPERS_H

#include <stdint.h>

#include <string>
#include <vector>

namespace qel::test {

// Places log settings in globalConfig (under the settings lock) and clears
// them again at the end of the scope. A null path leaves logFile null.
class LogSettingsScope {
 public:
  LogSettingsScope(const char *path, uint32_t size, int32_t count, uint32_t level);
  ~LogSettingsScope();
  LogSettingsScope(const LogSettingsScope &) = delete;
  LogSettingsScope &operator=(const LogSettingsScope &) = delete;
};

// Waits (at most timeoutMs) until no rotation or compression holds the token.
bool waitForRotationIdle(int timeoutMs = 20000);

std::vector<std::string> splitLines(const std::string &text);

// Whether line is "<timestamp> <our pid> <level>:<file>:<line> <message>"
// with the timestamp in the log's format.
bool isLogLine(const std::string &line, const std::string &level, const std::string &file,
               int sourceLine, const std::string &message);

// Whether name is base itself or "base.k" or "base.k.gz" for a number k.
bool isGenerationName(const std::string &name, const std::string &base);

// Writes content to path, which gets mode.
void writeFile(const std::string &path, const std::string &content, int mode);

// Size of path in bytes, -1 when missing.
long long fileSize(const std::string &path);

// Mode bits of path (without the type), -1 when missing.
int fileMode(const std::string &path);

}  // namespace qel::test

#endif  // QEL_TESTS_LOG_HELPERS_H
