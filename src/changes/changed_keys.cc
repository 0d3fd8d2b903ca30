#include "changes/changed_keys.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

namespace qel {

namespace {

// The list of the lock file's first format, for every profile alike.
const char kChangedSuffix[] = ".changed";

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
// hex digits.
Failure ownListPath(const Config &config, const ListOwner &owner, MallocString *path) {
  char suffix[sizeof kChangedSuffix + 20];
  snprintf(suffix, sizeof suffix, "%s.%016llx", kChangedSuffix,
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

// Logs a failure of the notice and adds it to the COMMIT's reason.
QEL_PRINTF(3, 4)
void failNoticeAndLog(Failure *call, FailureAt at, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  Failure failure = vfailAndLog(nullptr, at, format, ap);
  va_end(ap);
  call->add("%s", failure.reason());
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

void Notice::prepare(Call &call, Failure *failure, Op op) {
  const char *what = operationRow(op).upper;
  op_ = op;
  const Config &config = call.config;
  const bool withList = config.lockFile() != nullptr;
  const char *name = operationRow(Op::notify).name;
  ProfileValue entry{MallocString(), ProfileFailure::missing};
  Failure file = call.profile.values(&name, &entry, 1);
  if (entry.failure == ProfileFailure::missing) {
    if (withList) emptyList(config);
    return;
  }
  if (entry.failure != ProfileFailure::none)
    return failNoticeAndLog(failure, QEL_OK, "the %s succeeded, but its notice could not be read: %s", what,
                            profileValueFailure(call.profile.path(), name, entry.failure, file).reason());
  MallocString fresh;
  size_t size = 0;
  if (withList) {
    Failure keys = readChangedKeys(config, &fresh, &size);
    if (!keys.ok())
      return failNoticeAndLog(failure, QEL_OK,
                              "the %s succeeded, but its notice could not read the changed keys: %s", what,
                              keys.reason());
    if (size == 0) return;
  }
  // The keys of the call's earlier commits first, then those listed since
  // that are not among them.
  MallocString keys(static_cast<char *>(malloc(size_ + size + 1)));
  if (!keys)
    return failNoticeAndLog(failure, QEL_OK,
                            "the %s succeeded, but its notice could not be formed: out of memory", what);
  if (size_ > 0) memcpy(keys.get(), keys_.get(), size_);
  size_t merged = size_;
  for (size_t at = 0; at < size; at += strlen(fresh.get() + at) + 1) {
    const char *key = fresh.get() + at;
    if (listed(keys.get(), size_, key)) continue;
    size_t n = strlen(key) + 1;
    memcpy(keys.get() + merged, key, n);
    merged += n;
  }
  size_t count = 0;
  MallocPtr<const char *> words = wordsOf(keys.get(), merged, &count);
  if (!words)
    return failNoticeAndLog(failure, QEL_OK,
                            "the %s succeeded, but its notice could not be formed: out of memory", what);
  Action action;
  action.keys = words.get();
  action.keyCount = count;
  Failure formed = prepareEntry(call, Op::notify, std::move(entry.text), MallocString(), nullptr, nullptr, &action);
  if (!formed.ok()) return failure->add("the %s succeeded, but its notice cannot be formed: %s", what, formed.reason());
  action_ = std::move(action);
  keys_ = std::move(keys);
  size_ = merged;
  words_ = std::move(words);
  prepared_ = true;
  if (withList) emptyList(config);
}

void Notice::run(Failure *failure) {
  if (!prepared_) return;
  prepared_ = false;
  Failure ran = runAction(action_, nullptr);
  if (!ran.ok())
    failNoticeAndLog(failure, QEL_OK, "the %s succeeded, but its notice failed: %s", operationRow(op_).upper,
                     ran.reason());
}

}  // namespace qel
