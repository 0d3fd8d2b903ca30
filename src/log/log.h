// Internal interface of the log writer, its rotation and compression.
#ifndef QEL_LOG_LOG_H
#define QEL_LOG_LOG_H

#include <errno.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>

#include <atomic>

#include "qel.h"
#include "util/raii.h"

// Every diagnostic of the library: level, the caller's source name ("libqel"
// or "funk"), its line and the errno of the moment.
#define QEL_LOG(level, source, ...) printLogQel((level), (source), __LINE__, errno, __VA_ARGS__)

namespace qel {

// The most generations a rotation keeps; a larger logCount counts as this.
constexpr int32_t kMaxLogCount = 99;

// A message is written with at most this many bytes (escapes, the cut
// marker and its line end included), or logSize where that is smaller, but
// never fewer than kMinMessageLimit.
constexpr size_t kMaxMessageLimit = 65536;
constexpr size_t kMinMessageLimit = 1024;
// What ends a message that was cut to the limit, before its line end.
constexpr char kCutMarker[] = "...[cut]";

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
bool threadLogIsMuted();

class ThreadLogMute {
 public:
  ThreadLogMute() { setThreadLogMuted(true); }
  ~ThreadLogMute() { setThreadLogMuted(false); }
  ThreadLogMute(const ThreadLogMute &) = delete;
  ThreadLogMute &operator=(const ThreadLogMute &) = delete;
};

// In the child of a fork, where only the forking thread lives: frees the
// log's locks, which a thread that is gone may have held, and the rotation
// token of a compression thread that is gone. Async-signal-safe.
void restartLogAfterFork();

// ---- One line -------------------------------------------------------------

size_t messageLimit(uint32_t logSize);

// "<time> <pid> <LEVEL>:<source>:<line> <message>" in a block of its own,
// with the control characters of source and message written as escapes
// (\n, \r, \xHH; tab and the message's final line end as they are), each
// byte that is not valid UTF-8 and each byte of a character viewers obey
// (C1 controls, U+2028, U+2029, bidirectional controls) as \xHH, and the
// message cut to messageLimit(logSize). messageLength counts the message as
// written. False (nothing kept) when memory runs out or format cannot be
// formatted.
struct LogLine {
  MallocString text;
  size_t length = 0;
  size_t messageLength = 0;
};
bool buildLogLine(LogLine &out, int level, const char *source, int line, uint32_t logSize,
                  const char *format, va_list ap);

// The escaped form of s[0, len) as a line shows it (every line end
// escaped), written at out, which has room for 4 * len bytes; returns its
// end.
char *putEscaped(char *out, const char *s, size_t len);

// The process id, asked of the kernel once per process.
int cachedPid();

// ---- The file at the log path ------------------------------------------------

// FNV-1a of path, never 0: paths a process remembers something about.
uint64_t pathHash(const char *path);

enum class LogOpen {
  Opened,      // fd and st describe a log that may be written
  Refused,     // something that must not be written is at the path; reason says what
  Unopenable,  // nothing can be created or opened there (the line goes to the fallback)
  Dropped,     // the path cannot even be examined: the line is dropped
};
struct OpenedLog {
  UniqueFd fd;
  struct stat st;
};
LogOpen openLog(const char *path, OpenedLog &out, char (&reason)[96]);

// ---- Rotation -----------------------------------------------------------------
// Names are formed from the log path P: P itself is the live log, "P.k"
// plain generation k and "P.k.gz" compressed generation k, k from 1
// (newest) to the generation count (at most kMaxLogCount).

// One rotation with its compression at a time per process. Try-acquire never
// waits; any thread may release.
extern std::atomic<bool> rotationToken;
bool acquireRotationToken();
void releaseRotationToken();

// The size rule, checked again once the rotation holds the live log's lock:
// a non-empty log is rotated when messageLength more bytes would take it
// past logSize.
struct RotationCheck {
  uint64_t messageLength;
  uint32_t logSize;
};
bool rotationDue(uint64_t currentSize, const RotationCheck &check);

// Shifts the generations up by one and hands their compression to a detached
// thread. Between processes, the shift runs under an exclusive flock of the
// live log (liveFd, or the file at logPath when liveFd is -1), taken only
// while logPath still names that file. -1 when the token or that lock was
// busy, when logPath no longer names liveFd's file, or when the thread could
// not be started or detached; else 0, also when no copy of logPath could be
// made, when check finds no rotation due, when something qel would not write
// is at logPath (nothing moves), and when logCount is 0 or negative (no
// generations: nothing moves). logCount counts as kMaxLogCount at most.
int32_t rotateLogs(const char *logPath, int32_t logCount, const RotationCheck *check = nullptr,
                   int liveFd = -1);

// Whether a compression thread this process started still runs.
bool compressionRunning();

// The renames of a rotation alone, in the caller's thread. The live log
// leaves its name in the same step as a fresh empty log takes it. False,
// with nothing moved, when memory for the names cannot be had.
bool shiftGenerations(const char *logPath, int32_t logCount);

// Opens the live log at logPath (creating it when missing) and holds an
// exclusive flock of it while logPath names it, waiting at most waitMs for
// the lock; -1 when it cannot.
int lockLiveLog(const char *logPath, int waitMs);

// Holds a shared flock of the live log open on fd while logPath names it,
// waiting at most waitMs for a rotation or a compression's commit to end:
// true then (a line appended now cannot land in a generation a compression
// has read). False when logPath names another file now (rotated: open the
// live log again), and true unlocked where there is no flock or the wait
// ran out, as lines were written before.
bool holdLiveLogShared(const char *logPath, int fd, int waitMs);

// ---- Compression -------------------------------------------------------------

// Compresses the plain file name into "name.gz" and removes name once the
// compressed copy is complete. An empty or unreadable file, or one qel would
// not write, stays as it is. With livePath, the compressed copy takes its
// name and the plain file is removed under the live log's lock, and only
// when name is still the file that was read, grown by nothing.
void compressFile(const char *name, const char *livePath = nullptr);

// Removes the compression temporaries ("P.k.gz.XXXXXX") that a process left
// behind when it ended during a compression: those owned by the effective
// user that no compression holds locked.
void sweepStaleTemporaries(const char *logPath);

// Called with a temporary's name once a compression has made and locked it,
// before writing it. Null outside tests, which stop a compression midway.
extern void (*compressionHook)(const char *temporary);

// Reads the whole regular file name into a new block (*out, no terminator)
// and returns its size; 0 and *out null on any failure and for an empty file.
int32_t readFile(const char *name, char **out);

}  // namespace qel

#endif  // QEL_LOG_LOG_H
