#include "check/check.h"
#include "config_file/config_file.h"

#include "methods/extlib.h"
#include "methods/loader_lock.h"

namespace qel {

const CheckHost kCheckHost = {
    QEL_CHECK_VERSION,
    sizeof(CheckHost),
    checkInFrame,
    openTrustedFile,
    [](const char *path, Distrust *why, TrustedFile *seen, const TrustedFile *known) {
      return openTrustedLock(path, why, seen, known);
    },
    prepareEntry,
    probeMethod,
    getProfileValue,
    operationRow,
    lackingPlaceholders,
    configuredStorageFile,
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
