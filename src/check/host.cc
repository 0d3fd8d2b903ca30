#include "check/check.h"

#include <stdarg.h>
#include <stdio.h>

#include "changes/changed_keys.h"
#include "changes/journal.h"
#include "changes/validate.h"
#include "config_file/config_file.h"
#include "methods/extlib.h"
#include "methods/loader_lock.h"

namespace qel {

const CheckHost kCheckHost = {
    QEL_CHECK_VERSION,
    sizeof(CheckHost),
    checkInFrame,
    [](int status, const char *reason) { return publishCheckFailure(Failure::because(status, "%s", reason)); },
    openTrustedFile,
    judgeTrustedLock,
    pathBesideLock,
    changedKeysPaths,
    [](Failure *to, const Failure &from) { *to = from; },
    [](int status, const char *format, va_list ap) {
      char text[kReasonBytes];
      vsnprintf(text, sizeof text, format, ap);
      return Failure::because(status, "%s", text);
    },
    prepareEntry,
    probeMethod,
    [](Profile *profile, const char *name) { return profile->value(name); },
    operationRow,
    lackingPlaceholders,
    configKeyIndex,
    resembledConfigKey,
    readConfigValue,
    [](Resemblance *resemblance, const char *known) { resemblance->consider(known); },
    logLevelName,
    getConfigFd,
    takeLoaderLock,
    giveLoaderLock,
    readRule,
    listRules,
};

}  // namespace qel
