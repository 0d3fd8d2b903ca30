// Internal interface of the log writer, its rotation and compression.
#ifndef QEL_LOG_LOG_H
#define QEL_LOG_LOG_H

#include <errno.h>
#include <stdint.h>

#include <atomic>

#include "qel.h"

// Every diagnostic of the library: level, the caller's source name ("libqel"
// or "funk"), its line and the errno of the moment.
#define QEL_LOG(level, source, ...) printLogQel((level), (source), __LINE__, errno, __VA_ARGS__)

namespace qel {

// globalConfig's log fields (logFile, logSize, logCount, logLevel) are read by
// printLogQel from any thread. Code that writes or releases them holds this
// lock while it does, and only for that.
void lockLogSettings();
void unlockLogSettings();

class LogSettingsGuard {
 public:
  LogSettingsGuard() { lockLogSettings(); }
  ~LogSettingsGuard() { unlockLogSettings(); }
  LogSettingsGuard(const LogSettingsGuard &) = delete;
  LogSettingsGuard &operator=(const LogSettingsGuard &) = delete;
};

// While a ThreadLogMute lives, the messages of the calling thread are
// dropped: a check or a dry run tells its caller what it found and leaves
// the log as it was. Other threads log as before.
void setThreadLogMuted(bool muted);

class ThreadLogMute {
 public:
  ThreadLogMute() { setThreadLogMuted(true); }
  ~ThreadLogMute() { setThreadLogMuted(false); }
  ThreadLogMute(const ThreadLogMute &) = delete;
  ThreadLogMute &operator=(const ThreadLogMute &) = delete;
};

// Rotation of the log's generations and their compression. Names are formed
// from the log path P: P itself is the live log, "P.k" plain generation k and
// "P.k.gz" compressed generation k, k from 1 (newest) to the generation count.

// One rotation with its compression at a time per process. Try-acquire never
// waits; any thread may release.
extern std::atomic<bool> rotationToken;
bool acquireRotationToken();
void releaseRotationToken();

// Shifts the generations up by one and hands their compression to a detached
// thread. -1 when the token was busy or the thread could not be started or
// detached, else 0 (also when no copy of logPath could be made).
int32_t rotateLogs(const char *logPath, int32_t logCount);

// The renames of a rotation alone, in the caller's thread.
void shiftGenerations(const char *logPath, int32_t logCount);

// Compresses the plain file name into "name.gz" and removes name once the
// compressed copy is complete. An empty or unreadable file stays as it is.
void compressFile(const char *name);

// Reads the whole regular file name into a new block (*out, no terminator)
// and returns its size; 0 and *out null on any failure and for an empty file.
int32_t readFile(const char *name, char **out);

}  // namespace qel

#endif  // QEL_LOG_LOG_H
