// Temporary minimal writer so that every subsystem links; replaced by the
// real writer with its rotation.
#include <stdarg.h>
#include <stdio.h>

#include "log/log.h"

namespace qel {
void lockLogSettings() {}
void unlockLogSettings() {}
}  // namespace qel

extern "C" QEL_EXPORT void printLogQel(int level, const char *file, int line, int, const char *format, ...) {
  if (static_cast<uint32_t>(level) > globalConfig.logLevel || globalConfig.logFile == nullptr ||
      format == nullptr)
    return;
  FILE *f = fopen(globalConfig.logFile, "a");
  if (f == nullptr) return;
  fprintf(f, " %d %d:%s:%d ", 0, level, file, line);
  va_list ap;
  va_start(ap, format);
  vfprintf(f, format, ap);
  va_end(ap);
  fclose(f);
}
