// Confirmed change sets: a set applied by qelApplyConfirmed is put back at
// its deadline unless qelConfirm disarms it first.
//
// What is armed is PATH.pending beside the lock file PATH, judged and made
// as the journal (mode 0600, flushed with its directory), holding in the
// byte order of the device:
//   "qelpend1",
//   u64 deadline on CLOCK_BOOTTIME (ns), i64 deadline on CLOCK_REALTIME (s),
//   u32 the waiter's process id (0: none),
//   the writer's origin as the journal has it: qel.conf, profile, storage
//     file, each a u32 length, the text and a NUL,
//   the token and the boot id of its boot ("" where it cannot be read),
//     texts as above,
//   u32 count, count records: the key, then for the value before the set
//     and the value it gave, each u8 'S' and a text, or u8 'U' (no value),
//   u64 FNV-1a hash of all bytes before it.
// A record that does not check was cut short while it was written: its set
// stands, unarmed, and the record is removed.
#ifndef QEL_CHANGES_PENDING_H
#define QEL_CHANGES_PENDING_H

#include <stddef.h>
#include <stdint.h>

#include "changes/journal.h"
#include "ops/operations.h"
#include "failure/failure.h"
#include "qel.h"
#include "util/raii.h"

namespace qel {

class Notice;

extern const char kPendingSuffix[];

// One key of a set as its revert needs it.
struct NetChange {
  const char *key;
  const char *before;  // null: the key had no value
  const char *after;   // null: the set left it without one
};

// The record of a set, formed before anything changes, so that arming it
// after the commit needs no memory.
class PendingRecord {
 public:
  PendingRecord() = default;
  PendingRecord(const PendingRecord &) = delete;
  PendingRecord &operator=(const PendingRecord &) = delete;

  // The bytes of the record of origin, token and bootId (as set below) and
  // the changes of a set that change something, entries[j] holding the key
  // and its value before changes[index[j]]: each key once, with its first
  // value before and its last after, keys the set gives back their value
  // left out; deadlines and waiter 0. Then parsed. QEL_ENOMEM when memory
  // ran out.
  Failure form(const JournalOrigin &origin, const qelChange *changes, const JournalEntry *entries,
               const size_t *index, size_t count);
  bool formed() const { return static_cast<bool>(data_); }
  // Sets the deadlines and the waiter of a formed record, and its hash.
  void stamp(uint64_t bootDeadline, int64_t wallDeadline, uint32_t waiter);
  // Takes data[0..size) over and parses it; false when it does not check,
  // or when memory ran out (*noMemory, null allowed, then true).
  bool parse(MallocString data, size_t size, bool *noMemory = nullptr);
  const char *bytes() const { return data_.get(); }
  size_t size() const { return size_; }

  // What the record holds; the texts point into its bytes once formed or
  // parsed (token and bootId are set to the caller's before form).
  JournalOrigin origin = {"", "", ""};
  const char *token = "";
  const char *bootId = "";
  uint32_t waiter = 0;
  uint64_t bootDeadline = 0;  // CLOCK_BOOTTIME, ns
  int64_t wallDeadline = 0;   // CLOCK_REALTIME, s
  MallocPtr<NetChange> keys;
  size_t count = 0;

 private:
  MallocString data_;
  size_t size_ = 0;
};

// The calls of qelApplyConfirmed, qelConfirm, qelRevert and qelPending,
// made under apiLock and the lock file of call's configuration.

// The arming of one confirmed set, around its applyChanges.
class Arming {
 public:
  Arming() = default;
  Arming(const Arming &) = delete;
  Arming &operator=(const Arming &) = delete;

  // Before anything changes, so that a failure arms nothing: refuses
  // seconds outside 1..86400 (QEL_EARGUMENT) and, while a set awaits
  // confirmation, QEL_EPENDING; makes the token and opens the waiter.
  Failure prepare(Call &call, unsigned seconds);
  // The record of the set, for applyChanges to form.
  PendingRecord *record() { return &record_; }
  // After the set was applied and committed: starts the waiter, writes the
  // record and flushes it. On failure the set is put back at once (its
  // notice prepared in *notice) and the failure returned.
  Failure arm(Call &call, Notice *notice);
  const char *token() const { return token_; }

 private:
  PendingRecord record_;
  char token_[33] = {};
  char bootId_[40] = {};
  unsigned seconds_ = 0;
  UniqueFd waiter_;
};

// What a settle did.
enum class Settled { none, confirmed, reverted, notPending };

// The pending set, if any: with token (null allowed) confirm it, or revert
// it now; in any case a set past its deadline or armed before this boot is
// reverted. *settled says what became of token's set (none without one).
// QEL_OK, or the failure of a record that cannot be used or of a revert
// that could not be undone (QEL_EUNDO): the operation must not run. A
// revert that failed cleanly is logged and left for the next try.
enum class SettleAction { nothing, confirm, revert };
Failure settlePending(Call &call, const char *token, SettleAction action, Notice *notice, Settled *settled);

// The frame's recover step: at most one stat when there is no record.
inline Failure recoverPending(Call &call, Notice *notice) {
  Settled ignored;
  return settlePending(call, nullptr, SettleAction::nothing, notice, &ignored);
}

// The pending set as qelPending hands it out.
Failure describePending(Call &call, qelPendingSet *set);

// For tests: the file read as the boot id (null restores the kernel's),
// and the waiter program started (null: the one beside the library).
void setBootIdPathForTesting(const char *path);
void setWaiterPathForTesting(const char *path);

// Opens the waiter program, trusted and executable, into *fd.
Failure openWaiter(UniqueFd *fd);
// Starts the waiter from fd, detached, for token's set of origin due at
// bootDeadline; its process id into pid (decimal text, 16 bytes).
Failure startWaiter(int fd, const JournalOrigin &origin, const char *token, uint64_t bootDeadline, char *pid);
// Ends the waiter pid of token's set, once it is no longer needed, when
// it is still that waiter (its command line names the token).
void stopWaiter(uint32_t pid, const char *token);

}  // namespace qel

#endif  // QEL_CHANGES_PENDING_H
