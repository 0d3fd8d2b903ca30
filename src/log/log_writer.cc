// printLogQel: one levelled, timestamped line per message, appended to the
// log named by globalConfig.logFile.
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <time.h>
#include <unistd.h>

#include "log/log.h"
#include "util/raii.h"
#include "util/io.h"

namespace qel {

namespace {

pthread_mutex_t logSettingsLock = PTHREAD_MUTEX_INITIALIZER;

// Plain data with static storage: no constructor runs for a new thread.
thread_local bool threadLogMuted;

// Spelt so since the first release; programs watching standard error match it.
constexpr char kNoLogFileWarning[] = "QEL WARNONG: globalConfig.logFile == NULL\n";
static_assert(sizeof kNoLogFileWarning - 1 == 42, "the warning is 42 bytes");

// What one call needs of globalConfig, copied under the settings lock so the
// loader may release logFile the moment the lock is dropped. The path is on
// the heap, like the line: a caller's thread may have a small stack.
struct LogSettings {
  MallocString path;  // null when it does not fit PATH_MAX, or for want of memory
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
  size_t len = strnlen(path, PATH_MAX);
  out.pathFits = len < PATH_MAX;
  if (out.pathFits) {
    out.path.reset(static_cast<char *>(malloc(len + 1)));
    if (!out.path) return Admission::Filtered;
    memcpy(out.path.get(), path, len + 1);
  }
  out.size = globalConfig.logSize;
  out.count = globalConfig.logCount;
  return Admission::Admitted;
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
  if (!writeFully(STDERR_FILENO, data, len) && errno == EPIPE && !wasPending) {
    struct timespec now = {0, 0};
    while (sigtimedwait(&pipeOnly, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

// The standard error of a setuid or setgid program belongs to the user who
// started it, who may also be the one that made the log unusable: lines that
// find no log are dropped there rather than shown.
void writeFallback(const char *data, size_t len) {
  if (getauxval(AT_SECURE) != 0) return;
  writeToStandardError(data, len);
}

// Paths whose refusal was reported, by hash: one report per process and path.
pthread_mutex_t reportedLock = PTHREAD_MUTEX_INITIALIZER;
uint64_t reported[32];
size_t reportedCount = 0;

bool firstRefusalOf(const char *path) {
  uint64_t h = pathHash(path);
  MutexGuard guard(reportedLock);
  for (size_t i = 0; i < reportedCount; ++i)
    if (reported[i] == h) return false;
  // A full table reports no more rather than report twice.
  if (reportedCount == sizeof reported / sizeof reported[0]) return false;
  reported[reportedCount++] = h;
  return true;
}

void reportRefusal(const char *path, const char *reason) {
  if (getauxval(AT_SECURE) != 0 || !firstRefusalOf(path)) return;
  constexpr size_t kShownPath = 200;
  char text[64 + 4 * kShownPath + 96];
  size_t len = strlen(path);
  char *p = text;
  memcpy(p, "qel: log '", 10);
  p = putEscaped(p + 10, path, len < kShownPath ? len : kShownPath);
  if (len > kShownPath) {
    memcpy(p, "...", 3);
    p += 3;
  }
  int n = snprintf(p, sizeof text - static_cast<size_t>(p - text), "' refused: %s\n", reason);
  if (n > 0) writeToStandardError(text, static_cast<size_t>(p - text) + static_cast<size_t>(n));
}

// The whole line goes out in one write() on an O_APPEND descriptor, so lines
// of writers in other processes never land inside it.
// How long a line waits for a rotation or a compression's commit of the log
// to end before it is written all the same.
constexpr int kShareWaitMs = 100;

void writeLine(const LogSettings &settings, const LogLine &line) {
  OpenedLog log;
  char reason[96];
  const char *path = settings.path.get();
  LogOpen opened = openLog(path, log, reason);
  if (opened == LogOpen::Opened && S_ISREG(log.st.st_mode) && settings.count > 0) {
    RotationCheck check{line.messageLength, settings.size};
    if (rotationDue(static_cast<uint64_t>(log.st.st_size), check)) {
      rotateLogs(path, settings.count, &check, log.fd.get());
      // Rotated or not, by this process or another: the line goes to
      // whatever is the live log now.
      log.fd.reset();
      opened = openLog(path, log, reason);
    }
  }
  // A rotation moves the live log only under its exclusive flock, so the
  // line goes in under a shared one, to the file the path names then.
  for (int tries = 0; opened == LogOpen::Opened && !holdLiveLogShared(path, log.fd.get(), kShareWaitMs) && tries < 3;
       ++tries) {
    log.fd.reset();
    opened = openLog(path, log, reason);
  }
  switch (opened) {
    case LogOpen::Opened:
      (void)writeFully(log.fd.get(), line.text.get(), line.length);
      return;
    case LogOpen::Dropped:
      return;
    case LogOpen::Refused:
      reportRefusal(path, reason);
      writeFallback(line.text.get(), line.length);
      return;
    case LogOpen::Unopenable:
      writeFallback(line.text.get(), line.length);
      return;
  }
}

}  // namespace

void lockLogSettings() { pthread_mutex_lock(&logSettingsLock); }
void unlockLogSettings() { pthread_mutex_unlock(&logSettingsLock); }

void setThreadLogMuted(bool muted) { threadLogMuted = muted; }

bool threadLogIsMuted() { return threadLogMuted; }

void restartLogAfterFork() {
  pthread_mutex_init(&logSettingsLock, nullptr);
  pthread_mutex_init(&reportedLock, nullptr);
  releaseRotationToken();
}

}  // namespace qel

extern "C" void printLogQel(int level, const char *file, int line, int errnum,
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
  qel::LogLine text;
  bool built = qel::buildLogLine(text, level, file, line, settings.size, format, ap);
  va_end(ap);
  if (!built) return;
  if (!settings.pathFits) {
    // lstat() would refuse the path the same way.
    errno = ENAMETOOLONG;
    return;
  }
  qel::writeLine(settings, text);
}
