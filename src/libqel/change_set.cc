/*
 * Applies a list of key changes as one unit, and settles a unit that was interrupted. applyChanges
 * checks its arguments, reads the keys, tests the conditions and drops changes without effect,
 * then writes a journal of the old values before the first SET or UNSET runs. Once the last write
 * has succeeded the journal is marked applied, which tells recoverChanges whether to undo the set
 * or to finish it with its COMMIT. An undo that fails leaves the journal in place for that
 * recovery. After a successful COMMIT both functions only prepare the notice; running it is left
 * to the caller.
 */
#include "libqel/change_set.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "libqel/changed_keys.h"
#include "libqel/config.h"
#include "libqel/journal.h"
#include "libqel/operations.h"
#include "libqel/profile.h"
#include "libqel/reason.h"
#include "log/log.h"
#include "util/raii.h"

namespace qel {

namespace {

// The operations a change set runs, its undo and its recovery included: the
// profile's own, with their filling and running.
int readValue(const char *key, char **value) { return runOperation(Op::get, key, nullptr, value); }
int writeValue(const char *key, const char *value) {
  // A null value stands for "no value" in changes and journal entries alike, so one function
  // serves both the set and its undo.
  return value != nullptr ? runOperation(Op::set, key, value, nullptr) : runOperation(Op::unset, key, nullptr, nullptr);
}
int commitValues() { return runOperation(Op::commit, nullptr, nullptr, nullptr); }

// Which of the operations a set and its undo need the profile defines.
struct Defined {
  bool set = false, unset = false, commit = false;
};

int definedOperations(Defined *defined) {
  const char *const names[] = {operationRow(Op::set).name, operationRow(Op::unset).name,
                               operationRow(Op::commit).name};
  // Each slot starts as missing, so one that getProfileValues leaves alone counts as an operation
  // the profile does not define.
  ProfileValue v[] = {{MallocString(), ProfileFailure::missing},
                      {MallocString(), ProfileFailure::missing},
                      {MallocString(), ProfileFailure::missing}};
  getProfileValues(globalConfig.profileFile, names, v, 3);
  // Same order as names: index i ties a name, its value and its flag together.
  bool *flags[] = {&defined->set, &defined->unset, &defined->commit};
  for (size_t i = 0; i < 3; ++i) {
    switch (v[i].failure) {
      case ProfileFailure::none:
        *flags[i] = true;
        break;
      // Not an error here. Without COMMIT the set simply ends after its writes, and applyChanges
      // refuses a missing SET or UNSET only when an undo would need it.
      case ProfileFailure::missing:
        break;
      case ProfileFailure::noMemory:
        setReason("out of memory while reading the profile");
        return QEL_ENOMEM;
      case ProfileFailure::cut:
        profileEntryCut(globalConfig.profileFile, names[i]);
        return QEL_EPROFILE;
      case ProfileFailure::untrusted:
        return QEL_ENOCOMMAND;
    }
  }
  return QEL_OK;
}

// Undoes entries[0..count) in reverse: the old value set again, or the key
// unset. QEL_OK with the thread's reason as it was, or QEL_EUNDO with the
// keys left changed added to it.
int undo(const JournalEntry *entries, size_t count) {
  // Kept now because the writes below can set reasons of their own; the first failure's text is
  // put back after the loop.
  SavedReason failure;
  char left[kReasonBytes / 2];
  size_t at = 0;
  left[0] = '\0';
  // Reverse order matters when a key occurs twice. For a key taken from 1 to 2 to 3 the old values
  // are 1 and 2; undoing sets 2, then 1. Forward order would end at 2.
  for (size_t i = count; i-- > 0;) {
    if (writeValue(entries[i].key, entries[i].old) == QEL_OK) continue;
    // The offset grows by the length snprintf wanted, not by what fitted. After a truncation it is
    // past the buffer, so later keys are left out and sizeof left - at never wraps.
    if (at < sizeof left) {
      int n = snprintf(left + at, sizeof left - at, "%s'%s'", at > 0 ? ", " : "", entries[i].key);
      at += n > 0 ? static_cast<size_t>(n) : 0;
    }
  }
  setReason("%s", failure.text);
  // A failed key adds at least its two quotes, so an empty text proves that every entry was
  // undone.
  if (left[0] == '\0') return QEL_OK;
  QEL_LOG(QEL_LOG_ERROR, "libqel", "Changes could not be undone, left changed: %s\n", left);
  addReason("changes could not be undone, left changed: %s", left);
  return QEL_EUNDO;
}

// After a failure of a set that ran entries[0..ran): undone, and the
// journal removed, status stands; else QEL_EUNDO and the journal stays for
// the recovery.
int undoSet(JournalWriter *journal, const JournalEntry *entries, size_t ran, int status) {
  if (undo(entries, ran) != QEL_OK) return QEL_EUNDO;
  journal->remove();
  return status;
}

// The index of the first of changes[0..i] with the key of changes[i].
size_t firstOfKey(const qelChange *changes, size_t i) {
  // For the keys a, b, a the results are 0, 1, 0. A result equal to i marks the first occurrence,
  // the one whose value is read and stored.
  for (size_t j = 0; j < i; ++j)
    if (strcmp(changes[j].key, changes[i].key) == 0) return j;
  return i;
}

const char *misuse(const qelChange &c) {
  // Checked first because the later steps compare keys with strcmp. A null value is no misuse: it
  // asks for the key to be unset.
  if (c.key == nullptr) return "a null key";
  if (c.condition != QEL_ANY && c.condition != QEL_EXPECT && c.condition != QEL_ABSENT)
    return "an unknown condition";
  if (c.condition == QEL_EXPECT && c.expected == nullptr) return "QEL_EXPECT without an expected value";
  return nullptr;
}

// Lists the keys of entries[0..count) as changed.
void noteKeys(const JournalEntry *entries, size_t count) {
  // At least one element is requested, so a null result can only mean that memory ran out, even
  // for a count of 0.
  MallocPtr<const char *> keys(static_cast<const char **>(malloc((count > 0 ? count : 1) * sizeof(const char *))));
  if (!keys) {
    QEL_LOG(QEL_LOG_ERROR, "libqel", "Out of memory while listing the changed keys\n");
    return;
  }
  for (size_t i = 0; i < count; ++i) keys[i] = entries[i].key;
  noteChangedKeys(keys.get(), count);
}

}  // namespace

// *failed is the index of the change to blame, or count when the failure belongs to no single
// change.
int applyChanges(const qelChange *changes, size_t count, size_t *failed, Notice *notice) {
  *failed = count;
  if (lockFile == nullptr) {
    setReason("a change set needs \"lock_file\" in qel.conf: it holds the lock file from its reads to its commit");
    return QEL_ECONFIG;
  }
  if (count > 0 && changes == nullptr) {
    setReason("no changes given");
    return QEL_ENOMEM;
  }
  // All changes are checked before the first read, so a malformed last change still means that no
  // operation has run.
  for (size_t i = 0; i < count; ++i) {
    if (const char *wrong = misuse(changes[i])) {
      *failed = i;
      setReason("change %zu: %s", i, wrong);
      return QEL_ENOMEM;
    }
  }
  size_t slots = count > 0 ? count : 1;
  // Zeroed because the release below frees all count slots, including those of repeated keys and
  // those not reached before an early return.
  MallocPtr<char *> stored(static_cast<char **>(calloc(slots, sizeof(char *))));
  MallocPtr<JournalEntry> kept(static_cast<JournalEntry *>(malloc(slots * sizeof(JournalEntry))));
  MallocPtr<size_t> keptIndex(static_cast<size_t *>(malloc(slots * sizeof(size_t))));
  if (!stored || !kept || !keptIndex) {
    setReason("out of memory while preparing the change set");
    return QEL_ENOMEM;
  }
  auto release = onScopeExit([&] {
    for (size_t i = 0; i < count; ++i) free(stored[i]);
  });

  // Each key read once; the conditions hold for what was read.
  for (size_t i = 0; i < count; ++i) {
    const qelChange &c = changes[i];
    size_t first = firstOfKey(changes, i);
    if (first == i) {
      if (int status = readValue(c.key, &stored[i]); status != QEL_OK) {
        *failed = i;
        return status;
      }
    }
    // A repeated key is tested against the value read at the start, not against an earlier change
    // of this set. If a holds 1 and change 0 sets it to 2, a change 1 that expects 2 is a
    // conflict.
    const char *now = stored[first];
    bool holds = c.condition == QEL_ANY || (c.condition == QEL_ABSENT && now == nullptr) ||
                 (c.condition == QEL_EXPECT && now != nullptr && strcmp(now, c.expected) == 0);
    if (!holds) {
      *failed = i;
      setReason("change %zu: key '%s' %s", i, c.key,
                now == nullptr ? "has no value" : c.condition == QEL_ABSENT ? "has a value" : "holds another value");
      return QEL_ECONFLICT;
    }
  }

  // The changes that change something, each with the value its key holds
  // just before it.
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    const char *before = stored[firstOfKey(changes, i)];
    // Searched from the end to find the latest kept change of the key. If a holds 1 and is set to
    // 2, 2 and 1, the first is kept with old value 1, the second is dropped, and the third is kept
    // with old value 2.
    for (size_t j = n; j-- > 0;) {
      if (strcmp(kept[j].key, changes[i].key) == 0) {
        before = changes[keptIndex[j]].value;
        break;
      }
    }
    const char *value = changes[i].value;
    if (value == nullptr ? before == nullptr : before != nullptr && strcmp(before, value) == 0) continue;
    // The entry borrows its pointers from changes and stored, so both must stay alive until the
    // undo and the listing of keys are over.
    kept[n] = {changes[i].key, before};
    keptIndex[n++] = i;
  }
  if (n == 0) return QEL_OK;

  Defined defined;
  if (int status = definedOperations(&defined); status != QEL_OK) return status;
  // Settled before anything is written: a key that had a value needs SET for its undo, one that
  // had none needs UNSET.
  for (size_t j = 0; j < n; ++j) {
    bool hadValue = kept[j].old != nullptr;
    if (hadValue ? defined.set : defined.unset) continue;
    *failed = keptIndex[j];
    setReason("change %zu: undoing it would need %s, which the profile does not define", keptIndex[j],
              hadValue ? "SET" : "UNSET");
    return QEL_ENOCOMMAND;
  }

  char path[kBesidePathBytes];
  if (!pathBesideLock(kJournalSuffix, path, sizeof path)) return QEL_ECONFIG;
  JournalWriter journal;
  // Must succeed before the first write; otherwise an interruption could leave changed keys with
  // no record of their old values.
  if (int status = journal.write(path, kept.get(), n); status != QEL_OK) return status;
  for (size_t j = 0; j < n; ++j) {
    const qelChange &c = changes[keptIndex[j]];
    if (int status = writeValue(c.key, c.value); status != QEL_OK) {
      *failed = keptIndex[j];
      // Passing j undoes only the changes before the failed one, which counts as not having run.
      return undoSet(&journal, kept.get(), j, status);
    }
  }
  // From here on a recovery commits the set instead of undoing it, so the mark may only follow the
  // last successful write.
  if (int status = journal.mark(true); status != QEL_OK) return undoSet(&journal, kept.get(), n, status);
  if (defined.commit) {
    if (int status = commitValues(); status != QEL_OK) {
      // Should this undo be cut short, the recovery undoes the rest.
      if (journal.mark(false) != QEL_OK) return QEL_EUNDO;
      return undoSet(&journal, kept.get(), n, status);
    }
  }
  // Listed before the journal goes: if interrupted between the two, the recovery lists the keys
  // again, and repeats are dropped there. The notice prepared below reads this list.
  noteKeys(kept.get(), n);
  journal.remove();
  if (defined.commit) notice->prepare();
  return QEL_OK;
}

int recoverChanges(Notice *notice) {
  char path[kBesidePathBytes];
  if (!pathBesideLock(kJournalSuffix, path, sizeof path)) return QEL_ECONFIG;
  JournalContents journal;
  int status = QEL_OK;
  JournalFound found = readJournal(path, &journal, &status);
  switch (found) {
    case JournalFound::none:
      return QEL_OK;
    case JournalFound::refused:
      return status;
    case JournalFound::cutShort:
      QEL_LOG(QEL_LOG_ERROR, "libqel", "Journal '%s' was cut short while it was written, before any change: removed\n",
              path);
      unlink(path);
      return QEL_OK;
    case JournalFound::notApplied:
    case JournalFound::applied:
      break;
  }
  bool applied = found == JournalFound::applied;
  Defined defined;
  status = definedOperations(&defined);
  // Setting old values again is harmless, so an undo that was itself interrupted can start over
  // from the full journal. Keys put back this way are not listed as changed.
  if (status == QEL_OK && !applied) status = undo(journal.entries.get(), journal.count);
  if (status == QEL_OK && applied) noteKeys(journal.entries.get(), journal.count);
  if (status == QEL_OK && defined.commit) status = commitValues();
  const char *done = applied ? "committed" : "undone and committed";
  if (status != QEL_OK) {
    // A copy is needed because setReason below replaces the very reason it quotes.
    SavedReason why;
    QEL_LOG(QEL_LOG_ERROR, "libqel", "Journal '%s': the unfinished set of %zu changes could not be %s: %s\n", path,
            journal.count, done, why.text);
    setReason("journal %s: the unfinished set of %zu changes could not be %s: %s", path, journal.count, done,
              why.text);
    // The journal is not unlinked on this path, so the next recovery finds it and tries again.
    return QEL_EUNDO;
  }
  unlink(path);
  QEL_LOG(QEL_LOG_ERROR, "libqel", "Journal '%s': the unfinished set of %zu changes was %s\n", path, journal.count,
          done);
  if (defined.commit) notice->prepare();
  return QEL_OK;
}

}  // namespace qel
