#include "changes/change_set.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "changes/changed_keys.h"
#include "config/config.h"
#include "changes/journal.h"
#include "changes/pending.h"
#include "ops/operations.h"
#include "ops/profile.h"
#include "log/log.h"
#include "trust/trust.h"
#include "util/raii.h"

namespace qel {

namespace {

// The operations a change set runs, its undo and its recovery included: the
// profile's own, with their filling and running.
Failure readValue(const char *key, char **value) { return runOperation(Op::get, key, nullptr, value); }
Failure writeValue(const char *key, const char *value) {
  return value != nullptr ? runOperation(Op::set, key, value, nullptr) : runOperation(Op::unset, key, nullptr, nullptr);
}
Failure commitValues() { return runOperation(Op::commit, nullptr, nullptr, nullptr); }

// Which of the operations a set and its undo need the profile defines.
struct Defined {
  bool set = false, unset = false, commit = false;
};

Failure definedOperations(Defined *defined) {
  const char *const names[] = {operationRow(Op::set).name, operationRow(Op::unset).name,
                               operationRow(Op::commit).name};
  ProfileValue v[] = {{MallocString(), ProfileFailure::missing},
                      {MallocString(), ProfileFailure::missing},
                      {MallocString(), ProfileFailure::missing}};
  Failure file = getProfileValues(globalConfig.profileFile, names, v, 3);
  if (!file.ok()) return file;
  bool *flags[] = {&defined->set, &defined->unset, &defined->commit};
  for (size_t i = 0; i < 3; ++i) {
    switch (v[i].failure) {
      case ProfileFailure::none:
        *flags[i] = true;
        break;
      case ProfileFailure::missing:
        break;
      case ProfileFailure::noMemory:
        return Failure::because(QEL_ENOMEM, "out of memory while reading the profile");
      case ProfileFailure::cut:
        return profileEntryCut(globalConfig.profileFile, names[i]);
      case ProfileFailure::untrusted:
        return QEL_ENOCOMMAND;
    }
  }
  return Failure();
}

// Undoes entries[0..count) in reverse: the old value set again, or the key
// unset. Success, or QEL_EUNDO (logged) naming the keys left changed.
Failure undo(const JournalEntry *entries, size_t count) {
  char left[kReasonBytes / 2];
  size_t at = 0;
  left[0] = '\0';
  for (size_t i = count; i-- > 0;) {
    // Each write that fails is logged on its own; the list says what stays.
    if (writeValue(entries[i].key, entries[i].old).ok()) continue;
    if (at < sizeof left) {
      int n = snprintf(left + at, sizeof left - at, "%s'%s'", at > 0 ? ", " : "", entries[i].key);
      at += n > 0 ? static_cast<size_t>(n) : 0;
    }
  }
  if (left[0] == '\0') return Failure();
  return fail(QEL_EUNDO, "changes could not be undone, left changed: %s", left);
}

// After failure of a set that ran entries[0..ran): undone, and the journal
// removed, failure stands; else QEL_EUNDO, with what stays changed added to
// its reason, and the journal stays for the recovery.
Failure undoSet(JournalWriter *journal, const JournalEntry *entries, size_t ran, Failure failure) {
  Failure undone = undo(entries, ran);
  if (!undone.ok()) {
    failure.add("%s", undone.reason());
    return failure.withStatus(QEL_EUNDO);
  }
  journal->remove();
  return failure;
}

// The index of the first of changes[0..i] with the key of changes[i].
size_t firstOfKey(const qelChange *changes, size_t i) {
  for (size_t j = 0; j < i; ++j)
    if (strcmp(changes[j].key, changes[i].key) == 0) return j;
  return i;
}

const char *misuse(const qelChange &c) {
  if (c.key == nullptr) return "a null key";
  if (c.key[0] == '\0') return "an empty key";
  if (c.condition != QEL_ANY && c.condition != QEL_EXPECT && c.condition != QEL_ABSENT)
    return "an unknown condition";
  if (c.condition == QEL_EXPECT && c.expected == nullptr) return "QEL_EXPECT without an expected value";
  return nullptr;
}

// This call's origin, as a journal records it.
JournalOrigin thisOrigin() {
  const char *storage = configuredStorageFile();
  return {configFile != nullptr ? configFile : "", globalConfig.profileFile != nullptr ? globalConfig.profileFile : "",
          storage != nullptr ? storage : ""};
}

// Whether a set of origin runs the commands this call would: the same
// profile with the same storage file.
bool runsAsThisCall(const JournalOrigin &origin) {
  JournalOrigin mine = thisOrigin();
  return strcmp(origin.profile, mine.profile) == 0 && strcmp(origin.storage, mine.storage) == 0;
}

// For its length, the operations run with the profile and the storage file
// of another origin; this call's are put back after.
class OriginScope {
 public:
  OriginScope() = default;
  ~OriginScope() {
    if (!used_) return;
    globalConfig.profileFile = profile_;
    globalConfig.storageFile = storage_;
  }
  OriginScope(const OriginScope &) = delete;
  OriginScope &operator=(const OriginScope &) = delete;

  // The texts must outlive the scope; the operations only read them.
  void use(const JournalOrigin &origin) {
    profile_ = globalConfig.profileFile;
    storage_ = globalConfig.storageFile;
    used_ = true;
    globalConfig.profileFile = const_cast<char *>(origin.profile);
    globalConfig.storageFile = const_cast<char *>(origin.storage);
  }

 private:
  bool used_ = false;
  char *profile_ = nullptr;
  char *storage_ = nullptr;
};

// Whether a journal's own qel.conf may still be believed, judged as the
// search judges a candidate: else QEL_ECONFIG, logged, saying why the
// journal at path is left. Its profile is judged by each read of it.
Failure trustOrigin(const char *path, const JournalOrigin &origin) {
  Distrust why;
  UniqueFd fd(openConfigCandidate(origin.config, &why));
  if (fd) return Failure();
  return fail(QEL_ECONFIG, "journal '%s' left: the qel.conf of its set, '%s' (profile '%s', storage file '%s'), is "
                           "not trusted now: %s",
              path, origin.config, origin.profile, origin.storage, why.text);
}

// Lists the keys of entries[0..count) as changed.
void noteKeys(const JournalEntry *entries, size_t count) {
  MallocPtr<const char *> keys(static_cast<const char **>(malloc((count > 0 ? count : 1) * sizeof(const char *))));
  if (!keys) {
    QEL_LOG(QEL_LOG_ERROR, "libqel", "Out of memory while listing the changed keys\n");
    return;
  }
  for (size_t i = 0; i < count; ++i) keys[i] = entries[i].key;
  (void)noteChangedKeys(keys.get(), count);
}

// The reasons name a change as a person counts: the first is change 1.
size_t counted(size_t index) { return index + 1; }

// QEL_EARGUMENT for the first change that misuses the interface, its index in
// *failed.
Failure refuseMisuse(const qelChange *changes, size_t count, size_t *failed) {
  for (size_t i = 0; i < count; ++i) {
    if (const char *wrong = misuse(changes[i])) {
      *failed = i;
      return Failure::because(QEL_EARGUMENT, "change %zu: %s", counted(i), wrong);
    }
  }
  return Failure();
}

// Each key read once into stored (at the index of its first change); the
// conditions must hold for what was read: else QEL_ECONFLICT, or the
// read's failure, the change's index in *failed.
Failure readConditions(const qelChange *changes, size_t count, char **stored, size_t *failed) {
  for (size_t i = 0; i < count; ++i) {
    const qelChange &c = changes[i];
    size_t first = firstOfKey(changes, i);
    if (first == i) {
      if (Failure read = readValue(c.key, &stored[i]); !read.ok()) {
        *failed = i;
        return read;
      }
    }
    const char *now = stored[first];
    bool holds = c.condition == QEL_ANY || (c.condition == QEL_ABSENT && now == nullptr) ||
                 (c.condition == QEL_EXPECT && now != nullptr && strcmp(now, c.expected) == 0);
    if (!holds) {
      *failed = i;
      return Failure::because(QEL_ECONFLICT, "change %zu: key '%s' %s", counted(i), c.key,
                              now == nullptr                ? "has no value"
                              : c.condition == QEL_ABSENT ? "has a value"
                                                            : "holds another value");
    }
  }
  return Failure();
}

// The changes that change something: entries[j] holds the key and the value
// it holds just before the change, index[j] the change's index.
struct ChangesKept {
  JournalEntry *entries;
  size_t *index;
  size_t count;
};

void keepChanging(const qelChange *changes, size_t count, char *const *stored, ChangesKept *kept) {
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    const char *before = stored[firstOfKey(changes, i)];
    for (size_t j = n; j-- > 0;) {
      if (strcmp(kept->entries[j].key, changes[i].key) == 0) {
        before = changes[kept->index[j]].value;
        break;
      }
    }
    const char *value = changes[i].value;
    if (value == nullptr ? before == nullptr : before != nullptr && strcmp(before, value) == 0) continue;
    kept->entries[n] = {changes[i].key, before};
    kept->index[n++] = i;
  }
  kept->count = n;
}

// QEL_ENOCOMMAND, before any change, for the first kept change whose undo
// needs an operation the profile does not define.
Failure requireUndo(const Defined &defined, const ChangesKept &kept, size_t *failed) {
  for (size_t j = 0; j < kept.count; ++j) {
    bool hadValue = kept.entries[j].old != nullptr;
    if (hadValue ? defined.set : defined.unset) continue;
    *failed = kept.index[j];
    return Failure::because(QEL_ENOCOMMAND, "change %zu: undoing it would need %s, which the profile does not define",
                            counted(kept.index[j]), hadValue ? "SET" : "UNSET");
  }
  return Failure();
}

// The kept changes run under their journal, then the commit; at the first
// that fails those that ran are undone. Then the keys are noted as changed
// and the notice prepared.
Failure runChanges(const qelChange *changes, const ChangesKept &kept, const Defined &defined, size_t *failed,
                   Notice *notice) {
  char path[kBesidePathBytes];
  if (Failure beside = pathBesideLock(kJournalSuffix, path, sizeof path); !beside.ok()) return beside;
  JournalWriter journal;
  if (Failure written = journal.write(path, thisOrigin(), kept.entries, kept.count); !written.ok()) return written;
  for (size_t j = 0; j < kept.count; ++j) {
    const qelChange &c = changes[kept.index[j]];
    if (Failure wrote = writeValue(c.key, c.value); !wrote.ok()) {
      *failed = kept.index[j];
      return undoSet(&journal, kept.entries, j, wrote);
    }
  }
  if (Failure marked = journal.mark(true); !marked.ok()) return undoSet(&journal, kept.entries, kept.count, marked);
  if (defined.commit) {
    if (Failure committed = commitValues(); !committed.ok()) {
      // Should this undo be cut short, the recovery undoes the rest.
      if (Failure unmarked = journal.mark(false); !unmarked.ok()) {
        committed.add("%s", unmarked.reason());
        return committed.withStatus(QEL_EUNDO);
      }
      return undoSet(&journal, kept.entries, kept.count, committed);
    }
  }
  noteKeys(kept.entries, kept.count);
  journal.remove();
  Failure done;
  if (defined.commit) notice->prepare(&done);
  return done;
}

}  // namespace

Failure applyChanges(const qelChange *changes, size_t count, size_t *failed, Notice *notice, PendingRecord *record) {
  *failed = count;
  if (lockFile == nullptr)
    return Failure::because(QEL_ECONFIG, "a change set needs \"lock_file\" in qel.conf: it holds the lock file "
                                         "from its reads to its commit");
  if (count > 0 && changes == nullptr) return Failure::because(QEL_EARGUMENT, "no changes given");
  if (Failure misused = refuseMisuse(changes, count, failed); !misused.ok()) return misused;
  size_t slots = count > 0 ? count : 1;
  MallocPtr<char *> stored(static_cast<char **>(calloc(slots, sizeof(char *))));
  MallocPtr<JournalEntry> kept(static_cast<JournalEntry *>(malloc(slots * sizeof(JournalEntry))));
  MallocPtr<size_t> keptIndex(static_cast<size_t *>(malloc(slots * sizeof(size_t))));
  if (!stored || !kept || !keptIndex)
    return Failure::because(QEL_ENOMEM, "out of memory while preparing the change set");
  auto release = onScopeExit([&] {
    for (size_t i = 0; i < count; ++i) free(stored[i]);
  });
  if (Failure read = readConditions(changes, count, stored.get(), failed); !read.ok()) return read;
  ChangesKept changing{kept.get(), keptIndex.get(), 0};
  keepChanging(changes, count, stored.get(), &changing);
  if (changing.count == 0) return Failure();
  Defined defined;
  if (Failure found = definedOperations(&defined); !found.ok()) return found;
  if (Failure undoable = requireUndo(defined, changing, failed); !undoable.ok()) return undoable;
  if (record != nullptr) {
    if (Failure formed = record->form(thisOrigin(), changes, changing.entries, changing.index, changing.count);
        !formed.ok())
      return formed;
  }
  return runChanges(changes, changing, defined, failed, notice);
}

JournalOrigin callOrigin() { return thisOrigin(); }

Failure throughOrigin(const JournalOrigin &origin, const char *path, Failure (*body)(void *), void *context) {
  OriginScope scope;
  if (!runsAsThisCall(origin)) {
    if (Failure trusted = trustOrigin(path, origin); !trusted.ok()) return trusted;
    scope.use(origin);
  }
  return body(context);
}

Failure recoverChanges(Notice *notice) {
  char path[kBesidePathBytes];
  if (Failure beside = pathBesideLock(kJournalSuffix, path, sizeof path); !beside.ok()) return beside;
  JournalContents journal;
  Failure read;
  JournalFound found = readJournal(path, &journal, &read);
  switch (found) {
    case JournalFound::none:
      return Failure();
    case JournalFound::refused:
      return read;
    case JournalFound::cutShort:
      QEL_LOG(QEL_LOG_ERROR, "libqel", "Journal '%s' was cut short while it was written, before any change: removed\n",
              path);
      unlink(path);
      return Failure();
    case JournalFound::notApplied:
    case JournalFound::applied:
      break;
  }
  bool applied = found == JournalFound::applied;
  // The set is finished through the profile and the storage file that made
  // it, never in another storage; a journal of the first format names none,
  // and is finished through this call's, as it always was.
  OriginScope origin;
  if (journal.origin.config != nullptr && !runsAsThisCall(journal.origin)) {
    if (Failure trusted = trustOrigin(path, journal.origin); !trusted.ok()) return trusted;
    origin.use(journal.origin);
    QEL_LOG(QEL_LOG_ERROR, "libqel", "Journal '%s': finished through the profile '%s' and storage file '%s' of '%s'\n",
            path, journal.origin.profile, journal.origin.storage, journal.origin.config);
  }
  Defined defined;
  Failure status = definedOperations(&defined);
  if (status.ok() && !applied) status = undo(journal.entries.get(), journal.count);
  if (status.ok() && applied) noteKeys(journal.entries.get(), journal.count);
  if (status.ok() && defined.commit) status = commitValues();
  const char *done = applied ? "committed" : "undone and committed";
  if (!status.ok())
    return fail(QEL_EUNDO, "journal '%s': the unfinished set of %zu changes could not be %s: %s", path, journal.count,
                done, status.reason());
  unlink(path);
  QEL_LOG(QEL_LOG_ERROR, "libqel", "Journal '%s': the unfinished set of %zu changes was %s\n", path, journal.count,
          done);
  Failure finished;
  if (defined.commit) notice->prepare(&finished);
  return finished;
}

}  // namespace qel
