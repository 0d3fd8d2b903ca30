// Internal interface of the log writer, its rotation and compression.
#ifndef QEL_LOG_LOG_H
#define QEL_LOG_LOG_H

#include <errno.h>
#include <stdint.h>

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

}  // namespace qel

#endif  // QEL_LOG_LOG_H
