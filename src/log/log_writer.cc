// printLogQel: one levelled, timestamped line per message, appended to the
// log named by globalConfig.logFile.
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "log/log.h"
#include "util/raii.h"

namespace qel {

namespace {

pthread_mutex_t logSettingsLock = PTHREAD_MUTEX_INITIALIZER;

// Plain data with static storage: no constructor runs for a new thread.
thread_local bool threadLogMuted;

constexpr char kNoLogFileWarning[] = "QEL WARNONG: globalConfig.logFile == NULL\n";
static_assert(sizeof kNoLogFileWarning - 1 == 42, "the warning is 42 bytes");

// What one call needs of globalConfig, copied under the settings lock so the
// loader may release logFile the moment the lock is dropped.
struct LogSettings {
  char path[PATH_MAX];
  bool pathFits;
  uint32_t size;
  int32_t count;
};

enum class Admission { Filtered, NoLogFile, Admitted };

Admission takeSettings(int level, LogSettings &out) {
  if (threadLogMuted) return Admission::Filtered;
  LogSettingsGuard guard;
  if (static_cast<uint32_t>(level) > globalConfig.logLevel) return Admission::Filtered;
  const char *path = globalConfig.logFile;
  if (path == nullptr) return Admission::NoLogFile;
  size_t len = strnlen(path, sizeof out.path);
  out.pathFits = len < sizeof out.path;
  if (out.pathFits) memcpy(out.path, path, len + 1);
  out.size = globalConfig.logSize;
  out.count = globalConfig.logCount;
  return Admission::Admitted;
}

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

// False, with errno set, when a write fails.
bool writeAll(int fd, const char *data, size_t len) {
  while (len > 0) {
    ssize_t w = ::write(fd, data, len);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (w == 0) return true;
    data += w;
    len -= static_cast<size_t>(w);
  }
  return true;
}

// Standard error may be a pipe whose reader is gone. The write must then fail
// with EPIPE rather than end the calling process, so SIGPIPE is blocked for
// this thread while it writes, and the one the write raised is taken back.
void writeToStandardError(const char *data, size_t len) {
  sigset_t pipeOnly, previous, pending;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  if (pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous) != 0) return;
  sigemptyset(&pending);
  bool wasPending = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  if (!writeAll(STDERR_FILENO, data, len) && errno == EPIPE && !wasPending) {
    struct timespec now = {0, 0};
    while (sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// The live log for appending, or -1. Only a regular file is written: opening
// a fifo planted at the log's path would wait for a reader, and every caller
// with it. O_NONBLOCK changes nothing for a regular file.
int openLog(const char *path) {
  int fd;
  do {
    fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  } while (fd < 0 && errno == EINTR);
  UniqueFd log(fd);
  struct stat st;
  if (!log || fstat(log.get(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
  return log.release();
}

// The whole line goes out in one write() on an O_APPEND descriptor, so lines
// of writers in other processes never land inside it.
void writeMessage(const LogSettings &settings, int level, const char *file, int line,
                  const char *format, va_list ap) {
  va_list again;
  va_copy(again, ap);
  int n = vsnprintf(nullptr, 0, format, ap);
  if (n < 0) {
    va_end(again);
    return;
  }

  char stamp[256];
  memset(stamp, 0, sizeof stamp);
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) != nullptr) strftime(stamp, sizeof stamp, "%b %e %Y %H:%M:%S", &local);

  const char *name = levelName(level);
  const char *source = file != nullptr ? file : "(null)";
  int pid = static_cast<int>(getpid());
  int prefix = snprintf(nullptr, 0, "%s %d %s:%s:%d ", stamp, pid, name, source, line);
  if (prefix < 0) {
    va_end(again);
    return;
  }
  size_t prefixLen = static_cast<size_t>(prefix);
  size_t messageSpace = static_cast<size_t>(n) + 1;
  MallocString text(static_cast<char *>(malloc(prefixLen + messageSpace)));
  if (!text) {
    va_end(again);
    return;
  }
  snprintf(text.get(), prefixLen + 1, "%s %d %s:%s:%d ", stamp, pid, name, source, line);
  vsnprintf(text.get() + prefixLen, messageSpace, format, again);
  va_end(again);
  // The line carries the message as a string: it ends at its first NUL.
  size_t messageLen = strlen(text.get() + prefixLen);

  if (!settings.pathFits) {
    // stat() would refuse the path the same way.
    errno = ENAMETOOLONG;
    return;
  }
  struct stat st;
  memset(&st, 0, sizeof st);
  errno = 0;
  uint64_t current = 0;
  if (stat(settings.path, &st) != 0) {
    if (errno != ENOENT) return;
  } else {
    current = static_cast<uint64_t>(st.st_size);
  }
  uint64_t room = static_cast<uint64_t>(settings.size) - static_cast<uint64_t>(messageLen);
  if (current > room) rotateLogs(settings.path, settings.count);

  UniqueFd log(openLog(settings.path));
  if (log)
    writeAll(log.get(), text.get(), prefixLen + messageLen);
  else
    writeToStandardError(text.get(), prefixLen + messageLen);
}

}  // namespace

void lockLogSettings() { pthread_mutex_lock(&logSettingsLock); }
void unlockLogSettings() { pthread_mutex_unlock(&logSettingsLock); }

void setThreadLogMuted(bool muted) { threadLogMuted = muted; }

}  // namespace qel

extern "C" QEL_EXPORT void printLogQel(int level, const char *file, int line, int errnum,
                                       const char *format, ...) {
  (void)errnum;
  qel::LogSettings settings;
  switch (qel::takeSettings(level, settings)) {
    case qel::Admission::Filtered:
      return;
    case qel::Admission::NoLogFile:
      qel::writeToStandardError(qel::kNoLogFileWarning, sizeof qel::kNoLogFileWarning - 1);
      return;
    case qel::Admission::Admitted:
      break;
  }
  if (format == nullptr) return;
  va_list ap;
  va_start(ap, format);
  qel::writeMessage(settings, level, file, line, format, ap);
  va_end(ap);
}
