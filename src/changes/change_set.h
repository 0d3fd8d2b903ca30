// qelApply's change sets, all or nothing, and the recovery of a set whose
// writer stopped half way (see journal.h).
#ifndef QEL_LIBQEL_CHANGE_SET_H
#define QEL_LIBQEL_CHANGE_SET_H

#include <stddef.h>

#include "failure/failure.h"
#include "ops/operations.h"
#include "qel.h"

namespace qel {

class Notice;

// The set changes[0..count), under apiLock and the lock file of the call's
// configuration. *failed (never null) receives the index of the
// change the status is about, or count. After a successful COMMIT the
// notice is prepared in *notice. The status of qelApply.
Failure applyChanges(Call &call, const qelChange *changes, size_t count, size_t *failed, Notice *notice);

// Finishes the set of a journal left at the lock file, if any: undone and
// committed when it was not applied, committed when it was; logged at
// ERROR. QEL_OK when there was none or it is finished (the notice of its
// COMMIT is prepared in *notice); QEL_ELOCK or QEL_ENOMEM when it could
// not be read or is not trusted, QEL_EUNDO when finishing it failed: it is
// then left where it is, and the operation must not run. Called with the
// lock file held.
Failure recoverChanges(Call &call, Notice *notice);

}  // namespace qel

#endif  // QEL_LIBQEL_CHANGE_SET_H
