#include "check/check.h"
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
    [](const char *path, Distrust *why, TrustedFile *seen, const TrustedFile *known) {
      return openTrustedLock(path, why, seen, known);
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
};

}  // namespace qel
