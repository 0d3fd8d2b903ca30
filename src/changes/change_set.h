// qelApply's change sets, all or nothing, and the recovery of a set whose
// writer stopped half way (see journal.h).
#ifndef QEL_LIBQEL_CHANGE_SET_H
#define QEL_LIBQEL_CHANGE_SET_H

#include <stddef.h>

#include "changes/journal.h"
#include "failure/failure.h"
#include "ops/operations.h"
#include "qel.h"
#include "util/raii.h"

namespace qel {

class Notice;
class PendingRecord;
struct JournalOrigin;

// The set changes[0..count), under apiLock and the lock file of the call's
// configuration. *failed (never null) receives the index of the
// change the status is about, or count. Its COMMIT goes through *notice
// (owed before it runs, due after it). The status of qelApply.
// With record, the record of a confirmed set is formed before anything
// changes (see pending.h).
Failure applyChanges(Call &call, const qelChange *changes, size_t count, size_t *failed, Notice *notice,
                     PendingRecord *record = nullptr);
// applyChanges into *outcome (success before the call), holding no failure
// of its own on the stack while the values are judged: for a caller whose
// frame holds its outcome already.
void applyChangesInto(Failure *outcome, Call &call, const qelChange *changes, size_t count, size_t *failed,
                      Notice *notice, PendingRecord *record);
// applyChanges without the profile's rules and validator: for a set that
// puts back what the keys held before it (a revert), whatever they say now.
Failure applyChangesUnjudged(Call &call, const qelChange *changes, size_t count, size_t *failed, Notice *notice);

// The origin of config, as a journal records it.
JournalOrigin originOf(const Config &config);

// body(call, context) run with the profile and the storage file of origin,
// whose qel.conf is judged first when they are not call's (as a journal's
// is: path names what is left when it is not trusted).
Failure throughOrigin(Call &call, const JournalOrigin &origin, const char *path, Failure (*body)(Call &, void *),
                      void *context);

// What the recovery found at the lock file: the journal's path, what it
// was, and, when it was read (applied or notApplied), what it holds.
struct JournalSeen {
  MallocString path;
  JournalFound found = JournalFound::none;
  JournalContents contents;
};

// Finishes the set of a journal left at the lock file, if any: undone and
// committed when it was not applied, committed when it was; logged at
// ERROR. QEL_OK when there was none (also without a lock file) or it is
// finished (its COMMIT goes through *notice); QEL_ELOCK or
// QEL_ENOMEM when it could not be read or is not trusted, QEL_ECONFIG when
// its qel.conf is no longer trusted, QEL_EUNDO when finishing it failed: it
// is then left where it is, and the operation must not run, unless it only
// reads keys the journal does not name (journalNamesAny). What was found is
// left in *seen. Called with the lock file held.
Failure recoverChanges(Call &call, Notice *notice, JournalSeen *seen);

// Whether the journal seen is one that was read, and names one of
// keys[0..count) (null keys name nothing); true when it was not read, as
// it may name any key.
bool journalNamesAny(const JournalSeen &seen, const char *const *keys, size_t count);

// qelRecover's report of seen, as recoverChanges left it with outcome:
// NUL-ended fields into *report (malloc'd), their bytes into *size (the
// final empty field included); false when memory ran out.
bool describeRecovery(const JournalSeen &seen, const Failure &outcome, MallocString *report, size_t *size);

}  // namespace qel

#endif  // QEL_LIBQEL_CHANGE_SET_H
