/*
 * Supports the log tests in three ways: it swaps the log fields of globalConfig, polls the
 * rotation token, and creates or inspects files and log text. LogSettingsScope changes the
 * settings under LogSettingsGuard and owns the path copy through globalConfig, freeing whatever
 * path is there at the time. The text helpers work on strings already read, so a test should wait
 * for rotation to finish before it reads generations.
 */
#include "log_helpers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>


#include "log/log.h"
#include "util/raii.h"

namespace qel::test {

LogSettingsScope::LogSettingsScope(const char *path, uint32_t size, int32_t count, uint32_t level) {
  LogSettingsGuard guard;
  free(globalConfig.logFile);
  globalConfig.logFile = path != nullptr ? dupString(path) : nullptr;
  globalConfig.logSize = size;
  globalConfig.logCount = count;
  globalConfig.logLevel = level;
}

// Resets to null and zero instead of restoring earlier values, so an inner scope would leave an
// outer one without its settings.
LogSettingsScope::~LogSettingsScope() {
  LogSettingsGuard guard;
  free(globalConfig.logFile);
  globalConfig.logFile = nullptr;
  globalConfig.logSize = 0;
  globalConfig.logCount = 0;
  globalConfig.logLevel = 0;
}

bool waitForRotationIdle(int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; ++waited) {
    // Taking the token proves that nobody else holds it; it is returned at once, so the answer
    // describes only that moment.
    if (acquireRotationToken()) {
      releaseRotationToken();
      return true;
    }
    struct timespec pause = {0, 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return false;
}

std::vector<std::string> splitLines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a newline is still kept, and a final newline adds no empty entry:
    // "a\n\nb\n" gives "a", "" and "b".
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

namespace {

// "%b %e %Y %H:%M:%S" in the C locale, followed by a space.
bool hasTimestamp(const std::string &line) {
  static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static const char pattern[] = "MMM Dd YYYY 99:99:99 ";
  if (line.size() < sizeof pattern - 1) return false;
  bool month = false;
  for (const char *m : months) month = month || line.compare(0, 3, m) == 0;
  if (!month) return false;
  // Checks shape, not value, after the month: "Oct  5 2031 08:15:30 " passes because D accepts the
  // space that pads a one-digit day.
  for (size_t i = 3; i < sizeof pattern - 1; ++i) {
    char c = line[i];
    switch (pattern[i]) {
      case 'D':
        if (c != ' ' && (c < '1' || c > '3')) return false;
        break;
      case 'd':
      case 'Y':
      case '9':
        if (c < '0' || c > '9') return false;
        break;
      default:
        if (c != pattern[i]) return false;
    }
  }
  return true;
}

}  // namespace

bool isLogLine(const std::string &line, const std::string &level, const std::string &file,
               int sourceLine, const std::string &message) {
  if (!hasTimestamp(line)) return false;
  // The timestamp takes 21 characters, and hasTimestamp has ensured that many, so substr cannot
  // throw. With getpid here, lines written by a forked child do not match in the parent.
  return line.substr(21) == std::to_string(getpid()) + " " + level + ":" + file + ":" +
                                std::to_string(sourceLine) + " " + message;
}

bool isGenerationName(const std::string &name, const std::string &base) {
  if (name == base) return true;
  if (name.compare(0, base.size() + 1, base + ".") != 0) return false;
  std::string rest = name.substr(base.size() + 1);
  // For base "log", "log.2.gz" is reduced to "2" and accepted, while "log.gz" leaves "gz", which
  // has no number and is refused.
  if (rest.size() > 3 && rest.compare(rest.size() - 3, 3, ".gz") == 0) rest.resize(rest.size() - 3);
  return !rest.empty() && rest.find_first_not_of("0123456789") == std::string::npos;
}

void writeFile(const std::string &path, const std::string &content, int mode) {
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  // The umask can remove bits from the mode given to open but not from fchmod, so a mode such as
  // 0666 arrives intact.
  ASSERT_EQ(fchmod(fd, static_cast<mode_t>(mode)), 0);
  close(fd);
}

long long fileSize(const std::string &path) {
  struct stat st;
  // lstat measures a symlink itself, not its target.
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

int fileMode(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace qel::test
