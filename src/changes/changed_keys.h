// The keys changed since the last COMMIT, and the notice that tells them.
//
// With a lock file PATH, each profile and storage file has a list of its
// own beside it, PATH.changed.HASH (HASH made from the two paths, see
// changed_keys.cc): the keys that successful SETs and UNSETs (plain or of a
// change set) changed since the last successful COMMIT, each once, in the
// order of its first change, each followed by a NUL byte. Two
// configurations that share a lock file so never see each other's keys. A
// list is judged by the lock file's rule (and made like it) and written
// only under the lock. After every successful COMMIT the profile's "notify"
// command runs once with the keys in place of %KEYS%, and the list is
// emptied. The keys of PATH.changed, the one list of the first format, are
// taken into the list of the next call that reads its own.
#ifndef QEL_LIBQEL_CHANGED_KEYS_H
#define QEL_LIBQEL_CHANGED_KEYS_H

#include <stddef.h>

#include "ops/operations.h"
#include "util/raii.h"

namespace qel {

// Adds those of keys[0..count) not yet listed; a failure is logged at ERROR
// and returned: the changes themselves stand. Called with the lock file of
// config held; does nothing without one.
Failure noteChangedKeys(const Config &config, const char *const *keys, size_t count);

// The listed keys, each followed by a NUL byte, into *data (null when there
// are none) and their bytes into *size. QEL_ECONFIG without a lock file.
Failure readChangedKeys(const Config &config, MallocString *data, size_t *size);

// The lists a call of config would read, its own and the first format's,
// into *own and *firstFormat; the failure when the lock file's path leaves
// no room for them, or memory runs out.
Failure changedKeysPaths(const Config &config, MallocString *own, MallocString *firstFormat);

// The notice of what one call committed or discarded: formed under the lock
// file at each successful COMMIT or DISCARD of the call (a journal's
// recovery, then the operation's own), which empties the list, and run
// once, after the lock file is released, so the command may itself run qel.
// One call's notice names the keys of all its commits, each once.
class Notice {
 public:
  Notice() = default;
  Notice(const Notice &) = delete;
  Notice &operator=(const Notice &) = delete;

  // After a successful COMMIT (or op): forms the profile's "notify" entry
  // with the changed keys added to those of the call's earlier commits, when
  // it has one and keys changed (without a lock file: always, with no keys), and
  // empties the list. A notice that cannot be formed is logged at ERROR and
  // its reason added to *failure, op's; the keys then stay listed, and what
  // was formed before stands.
  void prepare(Call &call, Failure *failure, Op op = Op::commit);
  // Runs the notice formed, if any. A failure is logged at ERROR and its
  // reason added to *failure; the operation stands.
  void run(Failure *failure);

 private:
  Action action_;
  bool prepared_ = false;
  Op op_ = Op::commit;
  // The keys named, each followed by a NUL byte, and what action_.keys
  // points into.
  MallocString keys_;
  size_t size_ = 0;
  MallocPtr<const char *> words_;
};

}  // namespace qel

#endif  // QEL_LIBQEL_CHANGED_KEYS_H
