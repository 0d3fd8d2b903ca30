// libqel.so.1's qelCheck: the checker module, found beside the library,
// loaded for the call and unloaded again, so its code is mapped only while a
// check runs.
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include "check/check.h"
#include "methods/extlib.h"
#include "log/log.h"
#include "util/bounds.h"

namespace qel {

int checkWith(qelFindingCallback report, void *context) {
  ThreadLogMute mute;
  // By a function of its own: an exported object's address may be a
  // program's copy, or another copy's of the library.
  Dl_info self;
  if (dladdr(reinterpret_cast<void *>(&checkWith), &self) == 0 || self.dli_fname == nullptr || self.dli_fname[0] != '/')
    return publishCheckFailure(Failure::because(QEL_ELIBOPEN, "checker module: the library's own path is not known"));
  const char *slash = strrchr(self.dli_fname, '/');
  char path[kFieldBytes + 1];
  int n = snprintf(path, sizeof path, "%.*s/%s", static_cast<int>(slash - self.dli_fname), self.dli_fname,
                   QEL_CHECK_MODULE);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path)
    return publishCheckFailure(Failure::because(QEL_ELIBOPEN, "checker module: the library's path is too long"));
  void *handle = nullptr, *entry = nullptr;
  Failure loaded = loadOwnModule(path, kCheckEntryName, &handle, &entry);
  if (!loaded.ok()) return publishCheckFailure(loaded);
  int status = reinterpret_cast<CheckEntry>(entry)(&kCheckHost, report, context);
  unloadOwnModule(handle);
  // The module answers so only when it is of another build than the library.
  if (status == QEL_ELIBOPEN)
    return publishCheckFailure(Failure::because(QEL_ELIBOPEN, "checker module '%s': of another build", path));
  return status;
}

}  // namespace qel
