#include "changes/changed_keys.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "config/config.h"
#include "changes/journal.h"
#include "ops/operations.h"
#include "ops/profile.h"
#include "trust/trust.h"
#include "log/log.h"
#include "qel.h"
#include "util/io.h"
#include "util/path.h"

namespace qel {

namespace {

// The list of the lock file's first format, for every profile alike.
const char kChangedSuffix[] = ".changed";
const char kOwedSuffix[] = ".notice";

Failure failListAndLog(const char *path, const char *what) {
  return failAndLog(QEL_ELOCK, "changed keys '%s': %s: %s", path, what, strerror(errno));
}

// The profile and the storage file ("" when none) of this call: whose keys
// a list holds.
struct ListOwner {
  const char *profile;
  const char *storage;
};

ListOwner ownerOf(const Config &config) {
  const char *profile = config.profileFile();
  const char *storage = config.storageForCommands();
  return {profile != nullptr ? profile : "", storage != nullptr ? storage : ""};
}

// The list of owner: PATH.changed.HASH beside the lock file PATH, HASH the
// FNV-1a hash of the profile and the storage file, each with its NUL, in 16
// hex digits; with kind kOwedSuffix, its notices owed.
Failure ownListPath(const Config &config, const ListOwner &owner, MallocString *path,
                    const char *kind = kChangedSuffix) {
  char suffix[sizeof kChangedSuffix + 20];
  snprintf(suffix, sizeof suffix, "%s.%016llx", kind,
           static_cast<unsigned long long>(
               hashOf(owner.storage, strlen(owner.storage) + 1, hashOf(owner.profile, strlen(owner.profile) + 1))));
  return pathBesideLock(config, suffix, path);
}

// Reads the whole file open on fd into *data; its size in *size.
Failure readWhole(int fd, const char *path, MallocString *data, size_t *size) {
  struct stat st;
  if (fstat(fd, &st) != 0) return failListAndLog(path, "cannot be read");
  size_t want = static_cast<size_t>(st.st_size);
  data->reset(static_cast<char *>(malloc(want + 1)));
  if (!*data) return Failure::because(QEL_ENOMEM, "out of memory while reading the changed keys");
  ssize_t got = preadFully(fd, data->get(), want, 0);
  if (got < 0) return failListAndLog(path, "cannot be read");
  *size = static_cast<size_t>(got);
  return Failure();
}

// Only whole keys count: a key cut short by a crash, without its NUL, is
// dropped (and from the file at the next write).
size_t wholeKeys(const char *data, size_t size) {
  while (size > 0 && data[size - 1] != '\0') --size;
  return size;
}

// One owner's list, open: its whole keys are data[0..size).
struct List {
  MallocString path;  // on the heap: the stack may be small
  UniqueFd fd;
  MallocString data;
  size_t size = 0;
};

bool listed(const char *data, size_t size, const char *key) {
  for (size_t at = 0; at < size; at += strlen(data + at) + 1)
    if (strcmp(data + at, key) == 0) return true;
  return false;
}

bool writeAt(int fd, const char *text, size_t n, size_t at) {
  return pwriteFully(fd, text, n, static_cast<off_t>(at));
}

// Opens (makes when missing) owner's list by the lock file's rule and reads
// it.
Failure readList(const Config &config, const ListOwner &owner, List *list) {
  if (Failure beside = ownListPath(config, owner, &list->path); !beside.ok()) return beside;
  Distrust why;
  list->fd.reset(openTrustedLock(list->path.get(), &why));
  if (!list->fd) return failAndLog(QEL_ELOCK, "can not use the changed keys: %s", why.text);
  size_t got = 0;
  if (Failure read = readWhole(list->fd.get(), list->path.get(), &list->data, &got); !read.ok()) return read;
  list->size = wholeKeys(list->data.get(), got);
  return Failure();
}

// Adds those of keys[0..count) not yet listed.
Failure addKeys(List *list, const char *const *keys, size_t count) {
  // The keys listed before; those this adds are keys[0..i).
  const size_t before = list->size;
  size_t size = list->size;
  for (size_t i = 0; i < count; ++i) {
    bool again = listed(list->data.get(), before, keys[i]);
    for (size_t j = 0; j < i && !again; ++j) again = strcmp(keys[j], keys[i]) == 0;
    if (again) continue;
    if (!writeAt(list->fd.get(), keys[i], strlen(keys[i]) + 1, size))
      return failListAndLog(list->path.get(), "cannot be written");
    size += strlen(keys[i]) + 1;
  }
  // A key cut short by a crash goes.
  if (ftruncate(list->fd.get(), static_cast<off_t>(size)) != 0)
    return failListAndLog(list->path.get(), "cannot be written");
  return Failure();
}

// The keys of data[0..size) as an array of pointers into it.
MallocPtr<const char *> wordsOf(char *data, size_t size, size_t *count) {
  size_t n = 0;
  for (size_t at = 0; at < size; at += strlen(data + at) + 1) ++n;
  MallocPtr<const char *> words(static_cast<const char **>(malloc((n > 0 ? n : 1) * sizeof(const char *))));
  if (!words) return words;
  n = 0;
  for (size_t at = 0; at < size; at += strlen(data + at) + 1) words[n++] = data + at;
  *count = n;
  return words;
}

// Runs step with list->path cut to PATH.changed, the list of the first
// format: the start of every owner's own path, before the dot of its hash.
template <typename Step>
Failure atFirstFormat(List *list, Step step) {
  char *dot = strrchr(list->path.get(), '.');
  *dot = '\0';
  Failure result = step(list->path.get());
  *dot = '.';
  return result;
}

// Owner's list; the keys of a list of the first format, which has no
// owner, are taken into it as this call's, as they always were, and that
// list removed.
Failure openList(const Config &config, const ListOwner &owner, List *list) {
  if (Failure read = readList(config, owner, list); !read.ok()) return read;
  MallocString data;
  size_t size = 0;
  bool found = false;
  Failure read = atFirstFormat(list, [&](const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0) return Failure();
    found = true;
    Distrust why;
    UniqueFd fd(openTrustedLock(path, &why));
    if (!fd) return failAndLog(QEL_ELOCK, "can not use the changed keys: %s", why.text);
    return readWhole(fd.get(), path, &data, &size);
  });
  if (!read.ok() || !found) return read;
  size_t count = 0;
  MallocPtr<const char *> keys = wordsOf(data.get(), wholeKeys(data.get(), size), &count);
  if (!keys) return Failure::because(QEL_ENOMEM, "out of memory while reading the changed keys");
  if (Failure added = addKeys(list, keys.get(), count); !added.ok()) return added;
  // Should this stop before the list goes, the keys are listed twice and
  // taken once at the next call.
  Failure removed = atFirstFormat(
      list, [](const char *path) { return unlink(path) == 0 ? Failure() : failListAndLog(path, "cannot be removed"); });
  if (!removed.ok()) return removed;
  return readList(config, owner, list);
}

void emptyList(const Config &config) {
  MallocString name;
  if (!ownListPath(config, ownerOf(config), &name).ok()) return;
  const char *path = name.get();
  struct stat st;
  // Nothing was ever listed, or the list is empty already: no write.
  if (lstat(path, &st) != 0 || st.st_size == 0) return;
  Distrust why;
  UniqueFd fd(openTrustedLock(path, &why));
  // The keys stay listed, and the next notice tells them again.
  if (!fd || ftruncate(fd.get(), 0) != 0) (void)failListAndLog(path, "cannot be emptied");
}

// Logs a failure of the notice and adds it to the call's outcome as a note.
QEL_PRINTF(3, 4)
void failNoticeAndLog(Failure *call, FailureAt at, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  Failure failure = vfailAndLog(nullptr, at, format, ap);
  va_end(ap);
  call->add("%s", failure.reason());
}

// The notices owed, as read: the head, then records.
constexpr char kOwedMagic[8] = {'q', 'e', 'l', 'n', 'o', 't', 'e', '1'};
constexpr size_t kOwedHead = sizeof kOwedMagic + 2 * sizeof(uint64_t);

struct Owed {
  MallocString data;
  size_t size = 0;
  uint64_t last = 0;        // the last number given
  uint64_t failedUpTo = 0;  // a notice of the records up to it ran and failed
};

uint64_t numberAt(const char *at) {
  uint64_t n;
  memcpy(&n, at, sizeof n);
  return n;
}

// The record at *at of notices owed that were read whole: its key, its
// number in *number; *at moves past it.
const char *recordAt(const Owed &owed, size_t *at, uint64_t *number) {
  const char *key = owed.data.get() + *at + sizeof(uint64_t);
  *number = numberAt(owed.data.get() + *at);
  *at += sizeof(uint64_t) + strlen(key) + 1;
  return key;
}

// Whether each record of owed ends with its key's NUL.
bool recordsWhole(const Owed &owed) {
  for (size_t at = kOwedHead; at < owed.size;) {
    const size_t left = owed.size - at - sizeof(uint64_t);
    if (owed.size - at <= sizeof(uint64_t) || memchr(owed.data.get() + at + sizeof(uint64_t), '\0', left) == nullptr)
      return false;
    uint64_t number;
    recordAt(owed, &at, &number);
  }
  return true;
}

// The notices owed at path; none when there is no file. Since it is only
// ever replaced whole, one that does not parse was not written by qel.
Failure readOwed(const char *path, Owed *owed) {
  struct stat st;
  if (lstat(path, &st) != 0 && errno == ENOENT) return Failure();
  Distrust why;
  UniqueFd fd(openTrustedLock(path, &why));
  if (!fd) return failAndLog(QEL_ELOCK, "can not use the notices owed: %s", why.text);
  if (Failure read = readWhole(fd.get(), path, &owed->data, &owed->size); !read.ok()) return read;
  if (owed->size == 0) return Failure();
  if (owed->size < kOwedHead || memcmp(owed->data.get(), kOwedMagic, sizeof kOwedMagic) != 0 ||
      !recordsWhole(*owed))
    return failAndLog(QEL_ELOCK, "the notices owed '%s' are damaged: remove the file once they are told", path);
  owed->last = numberAt(owed->data.get() + sizeof kOwedMagic);
  owed->failedUpTo = numberAt(owed->data.get() + sizeof kOwedMagic + sizeof(uint64_t));
  return Failure();
}

void putHead(char *data, uint64_t last, uint64_t failedUpTo) {
  memcpy(data, kOwedMagic, sizeof kOwedMagic);
  memcpy(data + sizeof kOwedMagic, &last, sizeof last);
  memcpy(data + sizeof kOwedMagic + sizeof last, &failedUpTo, sizeof failedUpTo);
}

// The record of key under number at to; its size.
size_t putRecord(char *to, uint64_t number, const char *key) {
  memcpy(to, &number, sizeof number);
  size_t n = strlen(key) + 1;
  memcpy(to + sizeof number, key, n);
  return sizeof number + n;
}

// Replaces the notices owed at path by data[0..size): written to PATH.new,
// flushed and renamed over it, so a reader finds the old or the new whole.
Failure writeOwed(const char *path, const char *data, size_t size) {
  size_t n = strlen(path);
  MallocString fresh(static_cast<char *>(malloc(n + sizeof ".new")));
  if (!fresh) return Failure::because(QEL_ENOMEM, "out of memory while writing the notices owed");
  memcpy(fresh.get(), path, n);
  memcpy(fresh.get() + n, ".new", sizeof ".new");
  Distrust why;
  UniqueFd fd(openTrustedLock(fresh.get(), &why));
  if (!fd) return failAndLog(QEL_ELOCK, "can not use the notices owed: %s", why.text);
  if (ftruncate(fd.get(), 0) == 0 && pwriteFully(fd.get(), data, size, 0) && fdatasync(fd.get()) == 0 &&
      rename(fresh.get(), path) == 0)
    return Failure();
  Failure failure = failAndLog(QEL_ELOCK, "notices owed '%s': cannot be written: %s", path, strerror(errno));
  unlink(fresh.get());
  return failure;
}

// Rewrites the notices owed at path without the records numbered
// dropFrom..dropTo, and failed-up-to raised to failedUpTo.
Failure rewriteOwed(const char *path, uint64_t dropFrom, uint64_t dropTo, uint64_t failedUpTo) {
  Owed owed;
  if (Failure read = readOwed(path, &owed); !read.ok() || owed.size == 0) return read;
  MallocString next(static_cast<char *>(malloc(owed.size)));
  if (!next) return Failure::because(QEL_ENOMEM, "out of memory while writing the notices owed");
  putHead(next.get(), owed.last, failedUpTo > owed.failedUpTo ? failedUpTo : owed.failedUpTo);
  size_t size = kOwedHead;
  for (size_t at = kOwedHead; at < owed.size;) {
    uint64_t number;
    const char *key = recordAt(owed, &at, &number);
    if (number < dropFrom || number > dropTo) size += putRecord(next.get() + size, number, key);
  }
  return writeOwed(path, next.get(), size);
}

// Opens owner's changed keys and takes its flock as how says, not waiting.
UniqueFd flockList(const Config &config, int how) {
  MallocString path;
  if (!ownListPath(config, ownerOf(config), &path).ok()) return UniqueFd();
  Distrust why;
  UniqueFd fd(openTrustedLock(path.get(), &why));
  int taken;
  do taken = fd ? flock(fd.get(), how | LOCK_NB) : -1;
  while (taken != 0 && errno == EINTR);
  if (taken != 0) fd.reset();
  return fd;
}

// Removes the keys files (OWED.keys.XXXXXX) that notices of processes now
// gone left: called only while nobody alive runs a notice of owed's.
void sweepKeysFiles(const char *owed) {
  size_t size = strlen(owed) + 2;
  MallocString dir(static_cast<char *>(malloc(size)));
  const char *name = dir ? splitPath(owed, dir.get(), size) : nullptr;
  DIR *entries = name != nullptr ? opendir(dir.get()) : nullptr;
  if (entries == nullptr) return;
  auto close = onScopeExit([entries] { closedir(entries); });
  const size_t n = strlen(name);
  while (const dirent *e = readdir(entries))
    if (strncmp(e->d_name, name, n) == 0 && strncmp(e->d_name + n, ".keys.", 6) == 0)
      unlinkat(dirfd(entries), e->d_name, 0);
}

}  // namespace

Failure changedKeysPaths(const Config &config, MallocString *own, MallocString *firstFormat) {
  if (Failure failure = ownListPath(config, ownerOf(config), own); !failure.ok()) return failure;
  return pathBesideLock(config, kChangedSuffix, firstFormat);
}

Failure noteChangedKeys(const Config &config, const char *const *keys, size_t count) {
  if (config.lockFile() == nullptr || count == 0) return Failure();
  const ListOwner owner = ownerOf(config);
  List list;
  Failure status = openList(config, owner, &list);
  if (status.ok()) status = addKeys(&list, keys, count);
  return status;
}

Failure readChangedKeys(const Config &config, MallocString *data, size_t *size) {
  if (config.lockFile() == nullptr)
    return Failure::because(QEL_ECONFIG, "the changed keys are kept only with \"lock_file\" in qel.conf");
  List list;
  *size = 0;
  data->reset();
  if (Failure status = openList(config, ownerOf(config), &list); !status.ok()) return status;
  *size = list.size;
  if (*size > 0) *data = std::move(list.data);
  return Failure();
}

Failure Notice::owe(Call &call) {
  owing_ = false;
  const Config &config = call.config;
  if (config.lockFile() == nullptr || call.profile.value(operationRow(Op::notify).name).failure != ProfileFailure::none)
    return Failure();
  MallocString changed;
  size_t size = 0;
  if (Failure keys = readChangedKeys(config, &changed, &size); !keys.ok() || size == 0) return keys;
  Owed owed;
  if (Failure path = ownListPath(config, ownerOf(config), &owedPath_, kOwedSuffix); !path.ok()) return path;
  if (Failure read = readOwed(owedPath_.get(), &owed); !read.ok()) return read;
  size_t count = 0;
  for (size_t at = 0; at < size; at += strlen(changed.get() + at) + 1) ++count;
  MallocString next(static_cast<char *>(malloc(kOwedHead + owed.size + size + count * sizeof(uint64_t))));
  if (!next) return Failure::because(QEL_ENOMEM, "out of memory while noting the notice owed");
  owedNumber_ = owed.last + 1;
  putHead(next.get(), owedNumber_, owed.failedUpTo);
  // While nobody alive runs a notice, no notice holds the records, and a
  // key owed again replaces its record: notices that keep failing do not
  // make the file grow.
  const bool alone = static_cast<bool>(flockList(config, LOCK_EX));
  size_t at = kOwedHead;
  for (size_t from = kOwedHead; from < owed.size;) {
    uint64_t number;
    const char *key = recordAt(owed, &from, &number);
    if (!alone || !listed(changed.get(), size, key)) at += putRecord(next.get() + at, number, key);
  }
  for (size_t k = 0; k < size; k += strlen(changed.get() + k) + 1)
    at += putRecord(next.get() + at, owedNumber_, changed.get() + k);
  if (Failure written = writeOwed(owedPath_.get(), next.get(), at); !written.ok()) return written;
  owing_ = true;
  return Failure();
}

void Notice::committed(Call &call, Failure *outcome, Op op) {
  if (owing_) {
    owing_ = false;
    // Should this fail, the keys are told all the same: the COMMIT may
    // have made them permanent before it failed.
    if (!outcome->ok()) (void)rewriteOwed(owedPath_.get(), owedNumber_, owedNumber_, 0);
  }
  if (!outcome->ok()) return;
  if (call.config.lockFile() != nullptr) emptyList(call.config);
  makeDue(call, UniqueFd(), outcome, op);
}

void Notice::recover(Call &call) {
  const Config &config = call.config;
  if (config.lockFile() == nullptr) return;
  MallocString path;
  struct stat st;
  if (!ownListPath(config, ownerOf(config), &path, kOwedSuffix).ok() || lstat(path.get(), &st) != 0 ||
      static_cast<size_t>(st.st_size) <= kOwedHead)
    return;
  Owed owed;
  bool untried = false;
  if (!readOwed(path.get(), &owed).ok()) return;
  for (size_t at = kOwedHead; at < owed.size;) {
    uint64_t number;
    recordAt(owed, &at, &number);
    untried = untried || number > owed.failedUpTo;
  }
  if (!untried) return;
  // Taken exclusively only when no process alive is running a notice, then
  // held shared like theirs: nobody else takes it while the lock file is held.
  UniqueFd running = flockList(config, LOCK_EX);
  if (!running || flock(running.get(), LOCK_SH) != 0) return;
  QEL_LOG(QEL_LOG_ERROR, "libqel", "Notices owed in '%s' that no process is running: told now\n", path.get());
  sweepKeysFiles(path.get());
  Failure notes;
  makeDue(call, std::move(running), &notes, Op::commit);
}

void Notice::makeDue(Call &call, UniqueFd running, Failure *outcome, Op op) {
  const char *what = operationRow(op).upper;
  const Config &config = call.config;
  const bool withList = config.lockFile() != nullptr;
  MallocString owedPath;
  if (withList && !ownListPath(config, ownerOf(config), &owedPath, kOwedSuffix).ok())
    return failNoticeAndLog(outcome, QEL_OK, "the %s succeeded, but its notice could not be named", what);
  // Its own place, the call's first owner, or that of another it finished
  // a journal for.
  Due *due = nullptr;
  for (Due &d : due_) {
    if (d.used && (d.owed ? withList && strcmp(d.owed.get(), owedPath.get()) == 0 : !withList)) {
      due = &d;
      break;
    }
    if (!d.used && due == nullptr) due = &d;
  }
  if (due == nullptr) return;
  const char *name = operationRow(Op::notify).name;
  ProfileValue entry{MallocString(), ProfileFailure::missing};
  Failure file = call.profile.values(&name, &entry, 1);
  if (entry.failure == ProfileFailure::missing) {
    // Owed by a profile that no longer gives a notice: nothing to tell them.
    if (withList) (void)rewriteOwed(owedPath.get(), 0, UINT64_MAX, 0);
    return;
  }
  if (entry.failure != ProfileFailure::none)
    return failNoticeAndLog(outcome, QEL_OK, "the %s succeeded, but its notice could not be read: %s", what,
                            profileValueFailure(call.profile.path(), name, entry.failure, file).reason());
  MallocString keys;
  size_t merged = 0;
  Owed owed;
  if (withList) {
    if (!running && due->used) running = std::move(due->running);
    if (!running) running = flockList(config, LOCK_SH);
    Failure read = running ? readOwed(owedPath.get(), &owed) : failListAndLog(owedPath.get(), "cannot be locked");
    if (!read.ok())
      return failNoticeAndLog(outcome, QEL_OK, "the %s succeeded, but its notice could not read the keys owed: %s",
                              what, read.reason());
    if (owed.size <= kOwedHead) return;
    // Each key once, in the order of its first record.
    keys.reset(static_cast<char *>(malloc(owed.size)));
    if (!keys)
      return failNoticeAndLog(outcome, QEL_OK, "the %s succeeded, but its notice could not be formed: out of memory",
                              what);
    for (size_t at = kOwedHead; at < owed.size;) {
      uint64_t number;
      const char *key = recordAt(owed, &at, &number);
      if (listed(keys.get(), merged, key)) continue;
      size_t n = strlen(key) + 1;
      memcpy(keys.get() + merged, key, n);
      merged += n;
    }
  }
  due->owed = std::move(owedPath);
  due->running = std::move(running);
  due->upTo = owed.last;
  due->entry = std::move(entry.text);
  due->keys = std::move(keys);
  due->size = merged;
  due->used = true;
  due->op = op;
}

bool Notice::run(const Call &call, Failure *failure) {
  bool settling = false;
  for (Due &due : due_) {
    if (!due.used) continue;
    settling = settling || static_cast<bool>(due.owed);
    size_t count = 0;
    MallocPtr<const char *> words = wordsOf(due.keys.get(), due.size, &count);
    MallocString file;
    Action action;
    action.keys = words.get();
    action.keyCount = count;
    // The keys file: beside the notices owed, mode 0600, gone when the
    // command has ended; without a lock file no keys are known.
    Failure formed = words ? Failure() : Failure::because(QEL_ENOMEM, "out of memory");
    if (formed.ok() && strstr(due.entry.get(), kPlaceholderNames[kKeysFilePlaceholder]) != nullptr) {
      action.keysFile = "/dev/null";
      if (due.owed) {
        file.reset(String("%s.keys.XXXXXX", due.owed.get()));
        UniqueFd fd(file ? mkostemp(file.get(), O_CLOEXEC) : -1);
        if (!fd || !pwriteFully(fd.get(), due.keys.get(), due.size, 0)) {
          if (fd) unlink(file.get());
          file.reset();
          formed = failListAndLog(due.owed.get(), "keys file cannot be written");
        }
        action.keysFile = file.get();
      }
    }
    if (formed.ok())
      formed = prepareEntry(call, Op::notify, std::move(due.entry), MallocString(), nullptr, nullptr, &action);
    Failure ran = formed.ok() ? runAction(action, nullptr) : formed;
    if (file) unlink(file.get());
    due.succeeded = ran.ok();
    if (!formed.ok())
      failNoticeAndLog(failure, QEL_OK, "the %s succeeded, but its notice cannot be formed: %s",
                       operationRow(due.op).upper, formed.reason());
    else if (!ran.ok())
      failNoticeAndLog(failure, QEL_OK, "the %s succeeded, but its notice failed: %s", operationRow(due.op).upper,
                       ran.reason());
  }
  return settling;
}

void Notice::settle() {
  for (Due &due : due_) {
    if (!due.used || !due.owed) continue;
    // A notice that ran drops its records; one that failed leaves them
    // for the next COMMIT.
    if (due.succeeded)
      (void)rewriteOwed(due.owed.get(), 0, due.upTo, 0);
    else
      (void)rewriteOwed(due.owed.get(), 1, 0, due.upTo);
    due.running.reset();
  }
}

}  // namespace qel
