#include "log_helpers.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <zlib.h>

#include <regex>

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
    if (acquireRotationToken()) {
      releaseRotationToken();
      return true;
    }
    struct timespec pause = {0, 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return false;
}

std::string gunzipFile(const std::string &path) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (gz == nullptr) return "<unreadable>";
  std::string out;
  char buf[65536];
  int r;
  while ((r = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(r));
  bool ok = r == 0;
  if (gzclose(gz) != Z_OK) ok = false;
  return ok ? out : "<unreadable>";
}

std::vector<std::string> splitLines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool isLogLine(const std::string &line, const std::string &level, const std::string &file,
               int sourceLine, const std::string &message) {
  static const std::regex stamp("^(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [ 123][0-9] "
                                "[0-9]{4} [0-2][0-9]:[0-5][0-9]:[0-6][0-9] ");
  std::smatch m;
  if (!std::regex_search(line, m, stamp)) return false;
  std::string rest = line.substr(static_cast<size_t>(m.length(0)));
  return rest == std::to_string(getpid()) + " " + level + ":" + file + ":" + std::to_string(sourceLine) +
                     " " + message;
}

long long fileSize(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

int fileMode(const std::string &path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace qel::test
