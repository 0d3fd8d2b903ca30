// The keys changed since the last COMMIT, and the notices owed for those
// committed.
//
// With a lock file PATH, each profile and storage file has two files of its
// own beside it (HASH made from the two paths, see changed_keys.cc), both
// judged by the lock file's rule, made like it and written only under it:
//  - PATH.changed.HASH, the changed keys: those SETs and UNSETs (plain or
//    of a change set) are about to change, listed before the change runs,
//    each once, in the order of its first change, each followed by a NUL
//    byte; emptied by a successful COMMIT. The keys of PATH.changed, the one
//    list of the first format, are taken into the list of the next call
//    that reads its own.
//  - PATH.notice.HASH, the notices owed: before a COMMIT runs, the changed
//    keys are added to it under a new number (taken back when the COMMIT
//    fails), and they leave it only once a notice that named them ran
//    successfully. So a notice is owed from before the COMMIT to after its
//    run, whoever is killed when; one owed by a process that is gone is run
//    by the next call that takes the lock file. Replaced whole (written
//    beside it, then renamed), in the byte order of the device:
//      "qelnote1", u64 the last number given, u64 the number up to which a
//      notice ran and failed, then records: u64 number, the key, a NUL.
// A process that is to run a notice holds a shared flock() on the changed
// keys from the moment it reads the notices owed until it has settled them;
// a call may run the notices of others only when it can take that flock
// exclusively: nobody alive is running one. Every flock of it is taken
// under the lock file.
#ifndef QEL_LIBQEL_CHANGED_KEYS_H
#define QEL_LIBQEL_CHANGED_KEYS_H

#include <stddef.h>
#include <stdint.h>

#include "ops/operations.h"
#include "util/raii.h"

namespace qel {

// Adds those of keys[0..count) not yet listed, before they change; a
// failure is logged at ERROR and returned: the change must not run. Called
// with the lock file of config held; does nothing without one.
Failure noteChangedKeys(const Config &config, const char *const *keys, size_t count);

// The listed keys, each followed by a NUL byte, into *data (null when there
// are none) and their bytes into *size. QEL_ECONFIG without a lock file.
Failure readChangedKeys(const Config &config, MallocString *data, size_t *size);

// The lists a call of config would read, its own and the first format's,
// into *own and *firstFormat; the failure when the lock file's path leaves
// no room for them, or memory runs out.
Failure changedKeysPaths(const Config &config, MallocString *own, MallocString *firstFormat);

// The notices of one call: made due by its COMMITs and DISCARDs (a journal's recovery,
// then the operation's own) and by notices owed by processes that are gone,
// run once the lock file is released (the command may itself run qel),
// then settled under the lock file again. Each names every key owed a
// notice of its profile and storage file, each once.
class Notice {
 public:
  Notice() = default;
  Notice(const Notice &) = delete;
  Notice &operator=(const Notice &) = delete;

  // Before a COMMIT's command runs (or a DISCARD's: all said of COMMIT
  // holds for it, which tells the keys whose changes it drops): adds the
  // changed keys to the notices
  // owed, when the profile has a "notify" entry and a lock file is set. A
  // failure (logged): the COMMIT must not run.
  Failure owe(Call &call);
  // After that COMMIT, whose outcome is *outcome: a success empties the
  // changed keys and makes the notice due (when notices are owed, also
  // those of earlier COMMITs whose notice failed; without a lock file:
  // always, with no keys), a note added to *outcome when that fails; a
  // failure takes back what owe added.
  void committed(Call &call, Failure *outcome, Op op = Op::commit);
  // When notices of call's profile and storage file are owed that neither
  // ran nor are running (their process is gone): makes them due.
  void recover(Call &call);
  // Runs each notice due, without the lock file; a failure is logged and
  // its reason added to *failure as a note, and its keys stay owed. True
  // when one needs settle.
  bool run(const Call &call, Failure *failure);
  // With the lock file held again: the keys of each notice that ran leave
  // the notices owed; those of one that failed wait for the next COMMIT.
  void settle();

 private:
  struct Due {
    MallocString owed;  // the notices owed; null without a lock file
    UniqueFd running;   // the shared flock on the changed keys
    uint64_t upTo = 0;  // the last number it names
    MallocString entry;
    MallocString keys;  // each followed by a NUL byte
    size_t size = 0;
    bool used = false, succeeded = false;
    Op op = Op::commit;  // what it tells of, in its reasons
  };
  void makeDue(Call &call, UniqueFd running, Failure *outcome, Op op);

  Due due_[2];
  // Where owe added its records and their number, taken back when the
  // COMMIT fails.
  MallocString owedPath_;
  uint64_t owedNumber_ = 0;
  bool owing_ = false;
};

}  // namespace qel

#endif  // QEL_LIBQEL_CHANGED_KEYS_H
