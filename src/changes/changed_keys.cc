#include "changes/changed_keys.h"

#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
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

namespace qel {

namespace {

// The list of the lock file's first format, for every profile alike.
const char kChangedSuffix[] = ".changed";

Failure listFailed(const char *path, const char *what) {
  return fail(QEL_ECONFIG, "changed keys '%s': %s: %s", path, what, strerror(errno));
}

// The profile and the storage file ("" when none) of this call: whose keys
// a list holds.
struct ListOwner {
  const char *profile;
  const char *storage;
  size_t headerSize() const { return strlen(profile) + 1 + strlen(storage) + 1; }
};

ListOwner thisOwner() {
  const char *storage = configuredStorageFile();
  return {globalConfig.profileFile != nullptr ? globalConfig.profileFile : "", storage != nullptr ? storage : ""};
}

uint64_t hashOf(uint64_t h, const char *text) {
  // The NUL too, so that the two texts cannot shift into each other.
  for (size_t i = 0, n = strlen(text) + 1; i < n; ++i) {
    h ^= static_cast<unsigned char>(text[i]);
    h *= 1099511628211ull;
  }
  return h;
}

// The list of owner: PATH.changed.HASH beside the lock file PATH, HASH the
// FNV-1a hash of the profile and the storage file, each with its NUL, in 16
// hex digits.
Failure ownListPath(const ListOwner &owner, char *path) {
  char suffix[sizeof kChangedSuffix + 20];
  snprintf(suffix, sizeof suffix, "%s.%016llx", kChangedSuffix,
           static_cast<unsigned long long>(hashOf(hashOf(14695981039346656037ull, owner.profile), owner.storage)));
  return pathBesideLock(suffix, path, kBesidePathBytes);
}

// Reads the whole file open on fd into *data; its size in *size.
Failure readWhole(int fd, const char *path, MallocString *data, size_t *size) {
  struct stat st;
  if (fstat(fd, &st) != 0) return listFailed(path, "cannot be read");
  size_t want = static_cast<size_t>(st.st_size);
  data->reset(static_cast<char *>(malloc(want + 1)));
  if (!*data) return Failure::because(QEL_ENOMEM, "out of memory while reading the changed keys");
  size_t got = 0;
  while (got < want) {
    ssize_t n = pread(fd, data->get() + got, want - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return listFailed(path, "cannot be read");
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  *size = got;
  return Failure();
}

// Only whole keys count: a key cut short by a crash, without its NUL, is
// dropped (and from the file at the next write).
size_t wholeKeys(const char *data, size_t size) {
  while (size > 0 && data[size - 1] != '\0') --size;
  return size;
}

// One owner's list, open: its keys are data[start..size). start is 0 while
// the file does not begin with its owner yet (new, emptied, or cut short
// while that was written).
struct List {
  char path[kBesidePathBytes];
  UniqueFd fd;
  MallocString data;
  size_t start = 0, size = 0;
};

bool listed(const char *data, size_t from, size_t to, const char *key) {
  for (size_t at = from; at < to; at += strlen(data + at) + 1)
    if (strcmp(data + at, key) == 0) return true;
  return false;
}

bool writeAt(int fd, const char *text, size_t n, size_t at) {
  while (n > 0) {
    ssize_t w = pwrite(fd, text, n, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    text += w;
    n -= static_cast<size_t>(w);
    at += static_cast<size_t>(w);
  }
  return true;
}

// Whether data[0..n) is the start of owner's two texts, each with its NUL
// (n at most their size).
bool beginsAsOwner(const char *data, size_t n, const ListOwner &owner) {
  size_t first = strlen(owner.profile) + 1;
  if (n < first) first = n;
  return memcmp(data, owner.profile, first) == 0 && memcmp(data + first, owner.storage, n - first) == 0;
}

// Opens (makes when missing) owner's list by the lock file's rule and reads
// it. A list that begins with another owner's texts is refused.
Failure readList(const ListOwner &owner, List *list) {
  if (Failure beside = ownListPath(owner, list->path); !beside.ok()) return beside;
  Distrust why;
  list->fd.reset(openTrustedLock(list->path, &why));
  if (!list->fd) return fail(QEL_ECONFIG, "can not use the changed keys: %s", why.text);
  size_t got = 0;
  if (Failure read = readWhole(list->fd.get(), list->path, &list->data, &got); !read.ok()) return read;
  const size_t header = owner.headerSize();
  const char *data = list->data.get();
  if (got >= header && beginsAsOwner(data, header, owner)) {
    list->start = header;
    list->size = header + wholeKeys(data + header, got - header);
    return Failure();
  }
  // A beginning cut short by a crash is written again; anything else is not
  // this owner's.
  if (got >= header || !beginsAsOwner(data, got, owner))
    return fail(QEL_ECONFIG, "changed keys '%s': holds the keys of another profile or storage file", list->path);
  list->start = list->size = 0;
  return Failure();
}

// Adds those of keys[0..count) not yet listed, its owner written first
// where the file does not begin with it yet.
Failure addKeys(const ListOwner &owner, List *list, const char *const *keys, size_t count) {
  const int fd = list->fd.get();
  // The keys listed before; those this adds are keys[0..i).
  const size_t from = list->start, before = list->size;
  size_t size = list->size;
  for (size_t i = 0; i < count; ++i) {
    bool again = listed(list->data.get(), from, before, keys[i]);
    for (size_t j = 0; j < i && !again; ++j) again = strcmp(keys[j], keys[i]) == 0;
    if (again) continue;
    if (size == 0) {
      size_t profileBytes = strlen(owner.profile) + 1;
      if (!writeAt(fd, owner.profile, profileBytes, 0) ||
          !writeAt(fd, owner.storage, strlen(owner.storage) + 1, profileBytes))
        return listFailed(list->path, "cannot be written");
      size = owner.headerSize();
    }
    if (!writeAt(fd, keys[i], strlen(keys[i]) + 1, size)) return listFailed(list->path, "cannot be written");
    size += strlen(keys[i]) + 1;
  }
  // A key cut short by a crash goes.
  if (size != before && ftruncate(fd, static_cast<off_t>(size)) != 0)
    return listFailed(list->path, "cannot be written");
  return Failure();
}

// Owner's list; the keys of a list of the first format, which has no
// owner, are taken into it as this call's, as they always were, and that
// list removed.
Failure openList(const ListOwner &owner, List *list) {
  if (Failure read = readList(owner, list); !read.ok()) return read;
  char path[kBesidePathBytes];
  struct stat st;
  if (!pathBesideLock(kChangedSuffix, path, sizeof path).ok() || lstat(path, &st) != 0) return Failure();
  Distrust why;
  UniqueFd fd(openTrustedLock(path, &why));
  if (!fd) return fail(QEL_ECONFIG, "can not use the changed keys: %s", why.text);
  MallocString data;
  size_t size = 0;
  if (Failure read = readWhole(fd.get(), path, &data, &size); !read.ok()) return read;
  size = wholeKeys(data.get(), size);
  size_t count = 0;
  for (size_t at = 0; at < size; at += strlen(data.get() + at) + 1) ++count;
  MallocPtr<const char *> keys(static_cast<const char **>(malloc((count > 0 ? count : 1) * sizeof(const char *))));
  if (!keys) return Failure::because(QEL_ENOMEM, "out of memory while reading the changed keys");
  count = 0;
  for (size_t at = 0; at < size; at += strlen(data.get() + at) + 1) keys[count++] = data.get() + at;
  if (Failure added = addKeys(owner, list, keys.get(), count); !added.ok()) return added;
  // Should this stop before the list goes, the keys are listed twice and
  // taken once at the next call.
  if (unlink(path) != 0) return listFailed(path, "cannot be removed");
  *list = List();
  return readList(owner, list);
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

void emptyList() {
  char path[kBesidePathBytes];
  if (!ownListPath(thisOwner(), path).ok()) return;
  struct stat st;
  // Nothing was ever listed, or the list is empty already: no write.
  if (lstat(path, &st) != 0 || st.st_size == 0) return;
  Distrust why;
  UniqueFd fd(openTrustedLock(path, &why));
  // The keys stay listed, and the next notice tells them again.
  if (!fd || ftruncate(fd.get(), 0) != 0) (void)listFailed(path, "cannot be emptied");
}

// Logs a failure of the notice and adds it to the COMMIT's reason.
QEL_PRINTF(3, 4)
void noticeFailed(Failure *call, FailureAt at, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  Failure failure = vfail(nullptr, at, format, ap);
  va_end(ap);
  call->add("%s", failure.reason());
}

}  // namespace

Failure noteChangedKeys(const char *const *keys, size_t count) {
  if (lockFile == nullptr || count == 0) return Failure();
  const ListOwner owner = thisOwner();
  List list;
  Failure status = openList(owner, &list);
  if (status.ok()) status = addKeys(owner, &list, keys, count);
  return status;
}

Failure readChangedKeys(MallocString *data, size_t *size) {
  if (lockFile == nullptr)
    return Failure::because(QEL_ECONFIG, "the changed keys are kept only with \"lock_file\" in qel.conf");
  List list;
  *size = 0;
  data->reset();
  if (Failure status = openList(thisOwner(), &list); !status.ok()) return status;
  *size = list.size - list.start;
  if (*size == 0) return Failure();
  // The keys alone, at the start of the block handed on.
  memmove(list.data.get(), list.data.get() + list.start, *size);
  *data = std::move(list.data);
  return Failure();
}

void Notice::prepare(Failure *call) {
  ProfileValue entry = getProfileValue(globalConfig.profileFile, operationRow(Op::notify).name);
  if (entry.failure == ProfileFailure::missing) {
    if (lockFile != nullptr) emptyList();
    return;
  }
  if (entry.failure != ProfileFailure::none)
    return noticeFailed(call, QEL_OK, "the COMMIT succeeded, but its notice %s", "could not be read from the profile");
  size_t size = 0;
  if (lockFile != nullptr) {
    Failure keys = readChangedKeys(&keys_, &size);
    if (!keys.ok())
      return noticeFailed(call, QEL_OK, "the COMMIT succeeded, but its notice could not read the changed keys: %s",
                          keys.reason());
    if (size == 0) return;
  }
  size_t count = 0;
  words_ = wordsOf(keys_.get(), size, &count);
  if (!words_)
    return noticeFailed(call, QEL_OK, "the COMMIT succeeded, but its notice %s", "could not be formed: out of memory");
  action_.keys = words_.get();
  action_.keyCount = count;
  Failure formed = prepareEntry(Op::notify, std::move(entry.text), MallocString(), nullptr, nullptr, &action_);
  if (!formed.ok()) return call->add("the COMMIT succeeded, but its notice cannot be formed: %s", formed.reason());
  prepared_ = true;
  if (lockFile != nullptr) emptyList();
}

void Notice::run(Failure *call) {
  if (!prepared_) return;
  prepared_ = false;
  Failure ran = runAction(action_, nullptr);
  if (!ran.ok()) noticeFailed(call, QEL_OK, "the COMMIT succeeded, but its notice failed: %s", ran.reason());
}

}  // namespace qel
