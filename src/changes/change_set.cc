#include "changes/change_set.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "changes/changed_keys.h"
#include "config/config.h"
#include "changes/journal.h"
#include "changes/pending.h"
#include "changes/validate.h"
#include "ops/operations.h"
#include "ops/profile.h"
#include "log/log.h"
#include "trust/trust.h"
#include "util/raii.h"

namespace qel {

namespace {

// The operations a change set runs, its undo and its recovery included: the
// profile's own, with their filling and running.
Failure readValue(Call &call, const char *key, char **value) {
  return runOperation(call, Op::get, key, nullptr, value);
}
Failure writeValue(Call &call, const char *key, const char *value) {
  return value != nullptr ? runOperation(call, Op::set, key, value, nullptr)
                          : runOperation(call, Op::unset, key, nullptr, nullptr);
}
// A COMMIT, its notice owed before it runs.
Failure commitValues(Call &call, Notice *notice) {
  if (Failure owed = notice->owe(call); !owed.ok()) return owed;
  Failure committed = runOperation(call, Op::commit, nullptr, nullptr, nullptr);
  notice->committed(call, &committed);
  return committed;
}

// Which of the operations a set and its undo need the profile defines.
struct Defined {
  bool set = false, unset = false, commit = false;
};

Failure definedOperations(Call &call, Defined *defined) {
  const char *const names[] = {operationRow(Op::set).name, operationRow(Op::unset).name,
                               operationRow(Op::commit).name};
  ProfileValue v[] = {{MallocString(), ProfileFailure::missing},
                      {MallocString(), ProfileFailure::missing},
                      {MallocString(), ProfileFailure::missing}};
  Failure file = call.profile.values(names, v, 3);
  if (!file.ok()) return file;
  bool *flags[] = {&defined->set, &defined->unset, &defined->commit};
  for (size_t i = 0; i < 3; ++i) {
    *flags[i] = v[i].failure == ProfileFailure::none;
    if (v[i].failure != ProfileFailure::none && v[i].failure != ProfileFailure::missing)
      return profileValueFailure(call.profile.path(), names[i], v[i].failure, file);
  }
  return Failure();
}

// Undoes entries[0..count) in reverse: the old value set again, or the key
// unset. Success, or QEL_EUNDO (logged) naming the keys left changed.
Failure undo(Call &call, const JournalEntry *entries, size_t count) {
  char left[kReasonBytes / 2];
  size_t at = 0;
  left[0] = '\0';
  for (size_t i = count; i-- > 0;) {
    // Each write that fails is logged on its own; the list says what stays.
    if (writeValue(call, entries[i].key, entries[i].old).ok()) continue;
    if (at < sizeof left) {
      int n = snprintf(left + at, sizeof left - at, "%s'%s'", at > 0 ? ", " : "", entries[i].key);
      at += n > 0 ? static_cast<size_t>(n) : 0;
    }
  }
  if (left[0] == '\0') return Failure();
  return failAndLog(QEL_EUNDO, "changes could not be undone, left changed: %s", left);
}

// After failure of a set that ran entries[0..ran): undone, and the journal
// removed, failure stands; else QEL_EUNDO, with what stays changed added to
// its reason, and the journal stays for the recovery.
Failure undoSet(Call &call, JournalWriter *journal, const JournalEntry *entries, size_t ran, Failure failure) {
  Failure undone = undo(call, entries, ran);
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

}  // namespace

// The origin of a configuration, as a journal records it.
JournalOrigin originOf(const Config &config) {
  const char *file = config.file();
  const char *profile = config.profileFile();
  const char *storage = config.storageForCommands();
  return {file != nullptr ? file : "", profile != nullptr ? profile : "", storage != nullptr ? storage : ""};
}

namespace {

// Whether a set of origin runs the commands config would: the same profile
// with the same storage file.
bool runsAs(const Config &config, const JournalOrigin &origin) {
  JournalOrigin mine = originOf(config);
  return strcmp(origin.profile, mine.profile) == 0 && strcmp(origin.storage, mine.storage) == 0;
}

// For its length, globalConfig shows the profile and the storage file of
// another configuration (a method library reads them there); the call's own
// are put back after.
class PublishedScope {
 public:
  explicit PublishedScope(const Config &other)
      : profile_(globalConfig.profileFile), storage_(globalConfig.storageFile) {
    globalConfig.profileFile = const_cast<char *>(other.profileFile());
    globalConfig.storageFile = const_cast<char *>(other.storageFile());
  }
  ~PublishedScope() {
    globalConfig.profileFile = profile_;
    globalConfig.storageFile = storage_;
  }
  PublishedScope(const PublishedScope &) = delete;
  PublishedScope &operator=(const PublishedScope &) = delete;

 private:
  char *profile_;
  char *storage_;
};

// Whether a journal's own qel.conf may still be believed, judged as the
// search judges a candidate: else QEL_ECONFIG, logged, saying why the
// journal at path is left. Its profile is judged by each read of it.
Failure trustOrigin(const char *path, const JournalOrigin &origin) {
  Distrust why;
  UniqueFd fd(openConfigCandidate(origin.config, &why));
  if (fd) return Failure();
  return failAndLog(QEL_ECONFIG,
                    "journal '%s' left: the qel.conf of its set, '%s' (profile '%s', storage file '%s'), is "
                    "not trusted now: %s",
                    path, origin.config, origin.profile, origin.storage, why.text);
}

// Lists the keys of entries[0..count) as changed.
Failure noteKeys(const Config &config, const JournalEntry *entries, size_t count) {
  MallocPtr<const char *> keys(static_cast<const char **>(malloc((count > 0 ? count : 1) * sizeof(const char *))));
  if (!keys) return Failure::because(QEL_ENOMEM, "out of memory while listing the changed keys");
  for (size_t i = 0; i < count; ++i) keys[i] = entries[i].key;
  return noteChangedKeys(config, keys.get(), count);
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
Failure readConditions(Call &call, const qelChange *changes, size_t count, char **stored, size_t *failed) {
  for (size_t i = 0; i < count; ++i) {
    const qelChange &c = changes[i];
    size_t first = firstOfKey(changes, i);
    if (first == i) {
      if (Failure read = readValue(call, c.key, &stored[i]); !read.ok()) {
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

// The keys are listed as changed, then the kept changes run under their
// journal, then the commit; at the first that fails those that ran are
// undone.
Failure runChanges(Call &call, const qelChange *changes, const ChangesKept &kept, const Defined &defined,
                   size_t *failed, Notice *notice) {
  if (Failure listed = noteKeys(call.config, kept.entries, kept.count); !listed.ok()) return listed;
  MallocString path;
  if (Failure beside = pathBesideLock(call.config, kJournalSuffix, &path); !beside.ok()) return beside;
  JournalWriter journal;
  if (Failure written = journal.write(path.get(), originOf(call.config), kept.entries, kept.count); !written.ok())
    return written;
  for (size_t j = 0; j < kept.count; ++j) {
    const qelChange &c = changes[kept.index[j]];
    if (Failure wrote = writeValue(call, c.key, c.value); !wrote.ok()) {
      *failed = kept.index[j];
      return undoSet(call, &journal, kept.entries, j, wrote);
    }
  }
  if (Failure marked = journal.mark(true); !marked.ok())
    return undoSet(call, &journal, kept.entries, kept.count, marked);
  if (defined.commit) {
    if (Failure committed = commitValues(call, notice); !committed.ok()) {
      // Should this undo be cut short, the recovery undoes the rest.
      if (Failure unmarked = journal.mark(false); !unmarked.ok()) {
        committed.add("%s", unmarked.reason());
        return committed.withStatus(QEL_EUNDO);
      }
      return undoSet(call, &journal, kept.entries, kept.count, committed);
    }
  }
  journal.remove();
  return Failure();
}

}  // namespace

namespace {
Failure applyAllowed(Call &call, const qelChange *changes, size_t count, size_t *failed, Notice *notice,
                     PendingRecord *record);
}  // namespace

namespace {

// What makes a set impossible before anything is read: no lock file, or a
// call made wrongly.
Failure refuseSet(const Call &call, const qelChange *changes, size_t count, size_t *failed) {
  *failed = count;
  if (call.config.lockFile() == nullptr)
    return Failure::because(QEL_ECONFIG, "a change set needs \"lock_file\" in qel.conf: it holds the lock file "
                                         "from its reads to its commit");
  if (count > 0 && changes == nullptr) return Failure::because(QEL_EARGUMENT, "no changes given");
  return refuseMisuse(changes, count, failed);
}

__attribute__((noinline)) void applyAllowedInto(Failure *outcome, Call &call, const qelChange *changes, size_t count,
                                                size_t *failed, Notice *notice, PendingRecord *record) {
  *outcome = applyAllowed(call, changes, count, failed, notice, record);
}

__attribute__((noinline)) void refuseSetInto(Failure *outcome, const Call &call, const qelChange *changes,
                                             size_t count, size_t *failed) {
  *outcome = refuseSet(call, changes, count, failed);
}

}  // namespace

void applyChangesInto(Failure *outcome, Call &call, const qelChange *changes, size_t count, size_t *failed,
                      Notice *notice, PendingRecord *record) {
  refuseSetInto(outcome, call, changes, count, failed);
  if (outcome->ok() && valuesAllowed(call, changes, count, failed, true, outcome))
    applyAllowedInto(outcome, call, changes, count, failed, notice, record);
}

Failure applyChanges(Call &call, const qelChange *changes, size_t count, size_t *failed, Notice *notice,
                     PendingRecord *record) {
  Failure outcome;
  applyChangesInto(&outcome, call, changes, count, failed, notice, record);
  return outcome;
}

Failure applyChangesUnjudged(Call &call, const qelChange *changes, size_t count, size_t *failed, Notice *notice) {
  if (Failure refused = refuseSet(call, changes, count, failed); !refused.ok()) return refused;
  return applyAllowed(call, changes, count, failed, notice, nullptr);
}

namespace {

// The set once its values are allowed: in a frame of its own, not on the
// stack while the values are judged (a regex match takes much of it).
__attribute__((noinline)) Failure applyAllowed(Call &call, const qelChange *changes, size_t count, size_t *failed,
                                               Notice *notice, PendingRecord *record) {
  size_t slots = count > 0 ? count : 1;
  MallocPtr<char *> stored(static_cast<char **>(calloc(slots, sizeof(char *))));
  MallocPtr<JournalEntry> kept(static_cast<JournalEntry *>(malloc(slots * sizeof(JournalEntry))));
  MallocPtr<size_t> keptIndex(static_cast<size_t *>(malloc(slots * sizeof(size_t))));
  if (!stored || !kept || !keptIndex)
    return Failure::because(QEL_ENOMEM, "out of memory while preparing the change set");
  auto release = onScopeExit([&] {
    for (size_t i = 0; i < count; ++i) free(stored[i]);
  });
  if (Failure read = readConditions(call, changes, count, stored.get(), failed); !read.ok()) return read;
  ChangesKept changing{kept.get(), keptIndex.get(), 0};
  keepChanging(changes, count, stored.get(), &changing);
  if (changing.count == 0) return Failure();
  Defined defined;
  if (Failure found = definedOperations(call, &defined); !found.ok()) return found;
  if (Failure undoable = requireUndo(defined, changing, failed); !undoable.ok()) return undoable;
  if (record != nullptr) {
    if (Failure formed = record->form(originOf(call.config), changes, changing.entries, changing.index,
                                      changing.count);
        !formed.ok())
      return formed;
  }
  return runChanges(call, changes, changing, defined, failed, notice);
}

// Undoes the set of journal unless it was applied, then commits it, through
// call: the first failure ends the steps. Its writer listed the keys before
// its first change; a journal of the first format did so only once applied.
Failure finishSteps(Call &call, const JournalContents &journal, bool applied, Defined *defined, Notice *notice) {
  if (Failure found = definedOperations(call, defined); !found.ok()) return found;
  if (!applied) {
    if (Failure undone = undo(call, journal.entries.get(), journal.count); !undone.ok()) return undone;
  } else if (Failure listed = noteKeys(call.config, journal.entries.get(), journal.count); !listed.ok()) {
    return listed;
  }
  return defined->commit ? commitValues(call, notice) : Failure();
}

// Finishes the set of journal (at path) through call, and removes the
// journal.
Failure finishJournal(Call &call, const char *path, const JournalContents &journal, bool applied, Notice *notice) {
  Defined defined;
  Failure status = finishSteps(call, journal, applied, &defined, notice);
  const char *done = applied ? "committed" : "undone and committed";
  if (!status.ok())
    return failAndLog(QEL_EUNDO, "journal '%s': the unfinished set of %zu changes could not be %s: %s", path,
                      journal.count, done, status.reason());
  unlink(path);
  QEL_LOG(QEL_LOG_ERROR, "libqel", "Journal '%s': the unfinished set of %zu changes was %s\n", path, journal.count,
          done);
  return status;
}

// finishJournal through the configuration of the journal's own origin, in
// a frame of its own: the common case needs none of it. Its profile is read
// through the profile's slot before the call's own is first looked at (the
// recovery comes before the operation), so each is read whole.
__attribute__((noinline)) Failure finishThroughOrigin(Call &call, const char *path, const JournalContents &journal,
                                                      bool applied, Notice *notice) {
  if (Failure trusted = trustOrigin(path, journal.origin); !trusted.ok()) return trusted;
  Config other;
  if (!deriveConfig(call.config, journal.origin.profile, journal.origin.storage, &other))
    return Failure::because(QEL_ENOMEM, "out of memory while finishing journal '%s'", path);
  Profile profile(other.profileFile());
  Call through{other, profile};
  PublishedScope published(other);
  QEL_LOG(QEL_LOG_ERROR, "libqel", "Journal '%s': finished through the profile '%s' and storage file '%s' of '%s'\n",
          path, journal.origin.profile, journal.origin.storage, journal.origin.config);
  return finishJournal(through, path, journal, applied, notice);
}

// body through the configuration of another origin, in a frame of its own,
// as finishThroughOrigin.
__attribute__((noinline)) Failure throughOtherOrigin(Call &call, const JournalOrigin &origin, const char *path,
                                                     Failure (*body)(Call &, void *), void *context) {
  if (Failure trusted = trustOrigin(path, origin); !trusted.ok()) return trusted;
  Config other;
  if (!deriveConfig(call.config, origin.profile, origin.storage, &other))
    return Failure::because(QEL_ENOMEM, "out of memory while using the configuration of '%s'", path);
  Profile profile(other.profileFile());
  Call through{other, profile};
  PublishedScope published(other);
  return body(through, context);
}

}  // namespace

Failure throughOrigin(Call &call, const JournalOrigin &origin, const char *path, Failure (*body)(Call &, void *),
                      void *context) {
  if (runsAs(call.config, origin)) return body(call, context);
  return throughOtherOrigin(call, origin, path, body, context);
}

Failure recoverChanges(Call &call, Notice *notice, JournalSeen *seen) {
  // Without a lock file no set leaves a journal, and none is looked for.
  if (call.config.lockFile() == nullptr) return Failure();
  if (Failure beside = pathBesideLock(call.config, kJournalSuffix, &seen->path); !beside.ok()) return beside;
  const char *path = seen->path.get();
  JournalContents &journal = seen->contents;
  // One failure for the whole recovery: the stack may be small.
  Failure status;
  seen->found = readJournal(path, &journal, &status);
  switch (seen->found) {
    case JournalFound::none:
      return Failure();
    case JournalFound::refused:
      return status;
    case JournalFound::cutShort:
      QEL_LOG(QEL_LOG_ERROR, "libqel", "Journal '%s' was cut short while it was written, before any change: removed\n",
              path);
      unlink(path);
      return Failure();
    case JournalFound::notApplied:
    case JournalFound::applied:
      break;
  }
  bool applied = seen->found == JournalFound::applied;
  // The set is finished through the profile and the storage file that made
  // it, never in another storage; a journal of the first format names none,
  // and is finished through this call's, as it always was.
  if (journal.origin.config == nullptr || runsAs(call.config, journal.origin))
    return finishJournal(call, path, journal, applied, notice);
  return finishThroughOrigin(call, path, journal, applied, notice);
}

bool journalNamesAny(const JournalSeen &seen, const char *const *keys, size_t count) {
  if (seen.found != JournalFound::applied && seen.found != JournalFound::notApplied) return true;
  for (size_t i = 0; i < count; ++i) {
    if (keys[i] == nullptr) continue;
    for (size_t j = 0; j < seen.contents.count; ++j)
      if (strcmp(keys[i], seen.contents.entries[j].key) == 0) return true;
  }
  return false;
}

}  // namespace qel
