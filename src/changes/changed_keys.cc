#include "changes/changed_keys.h"

#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "changes/journal.h"
#include "ops/profile.h"
#include "shell/shell_fill.h"
#include "trust/trust.h"
#include "log/log.h"
#include "qel.h"
#include "util/io.h"

namespace qel {

namespace {

Failure failListAndLog(const char *path, const char *what) {
  return failAndLog(QEL_ECONFIG, "changed keys '%s': %s: %s", path, what, strerror(errno));
}

// The list file, opened (made when missing) by the lock file's rule, and
// its whole text. Only whole keys count: a key cut short by a crash, without
// its NUL, is dropped from *size (and from the file at the next write).
Failure openList(char *path, UniqueFd *fd, MallocString *data, size_t *size) {
  if (Failure beside = pathBesideLock(kChangedSuffix, path, kBesidePathBytes); !beside.ok()) return beside;
  Distrust why;
  fd->reset(openTrustedLock(path, &why));
  if (!*fd) return failAndLog(QEL_ECONFIG, "can not use the changed keys: %s", why.text);
  struct stat st;
  if (fstat(fd->get(), &st) != 0) return failListAndLog(path, "cannot be read");
  size_t want = static_cast<size_t>(st.st_size);
  data->reset(static_cast<char *>(malloc(want + 1)));
  if (!*data) return Failure::because(QEL_ENOMEM, "out of memory while reading the changed keys");
  ssize_t read = preadFully(fd->get(), data->get(), want, 0);
  if (read < 0) return failListAndLog(path, "cannot be read");
  size_t got = static_cast<size_t>(read);
  while (got > 0 && (*data)[got - 1] != '\0') --got;
  *size = got;
  return Failure();
}

bool listed(const char *data, size_t size, const char *key) {
  for (size_t at = 0; at < size; at += strlen(data + at) + 1)
    if (strcmp(data + at, key) == 0) return true;
  return false;
}

bool writeAt(int fd, const char *text, size_t n, size_t at) { return pwriteFully(fd, text, n, static_cast<off_t>(at)); }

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
  if (!pathBesideLock(kChangedSuffix, path, sizeof path).ok()) return;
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

Failure noteChangedKeys(const char *const *keys, size_t count) {
  if (lockFile == nullptr || count == 0) return Failure();
  char path[kBesidePathBytes];
  UniqueFd fd;
  MallocString data;
  size_t size = 0;
  Failure status = openList(path, &fd, &data, &size);
  // The keys listed before this call; those it adds are keys[0..i).
  const size_t before = size;
  for (size_t i = 0; status.ok() && i < count; ++i) {
    bool again = listed(data.get(), before, keys[i]);
    for (size_t j = 0; j < i && !again; ++j) again = strcmp(keys[j], keys[i]) == 0;
    if (again) continue;
    if (!writeAt(fd.get(), keys[i], strlen(keys[i]) + 1, size)) status = failListAndLog(path, "cannot be written");
    size += strlen(keys[i]) + 1;
  }
  // A key cut short by a crash goes.
  if (status.ok() && ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
    status = failListAndLog(path, "cannot be written");
  return status;
}

Failure readChangedKeys(MallocString *data, size_t *size) {
  if (lockFile == nullptr)
    return Failure::because(QEL_ECONFIG, "the changed keys are kept only with \"lock_file\" in qel.conf");
  char path[kBesidePathBytes];
  UniqueFd fd;
  *size = 0;
  Failure status = openList(path, &fd, data, size);
  if (status.ok() && *size == 0) data->reset();
  return status;
}

void Notice::prepare(Failure *call) {
  const char *name = operationRow(Op::notify).name;
  ProfileValue entry{MallocString(), ProfileFailure::missing};
  Failure file = getProfileValues(globalConfig.profileFile, &name, &entry, 1);
  if (entry.failure == ProfileFailure::missing) {
    if (lockFile != nullptr) emptyList();
    return;
  }
  if (entry.failure != ProfileFailure::none)
    return failNoticeAndLog(call, QEL_OK, "the COMMIT succeeded, but its notice could not be read: %s",
                            profileValueFailure(globalConfig.profileFile, name, entry.failure, file).reason());
  size_t size = 0;
  if (lockFile != nullptr) {
    Failure keys = readChangedKeys(&keys_, &size);
    if (!keys.ok())
      return failNoticeAndLog(call, QEL_OK, "the COMMIT succeeded, but its notice could not read the changed keys: %s",
                          keys.reason());
    if (size == 0) return;
  }
  size_t count = 0;
  words_ = wordsOf(keys_.get(), size, &count);
  if (!words_)
    return failNoticeAndLog(call, QEL_OK, "the COMMIT succeeded, but its notice %s",
                            "could not be formed: out of memory");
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
  if (!ran.ok()) failNoticeAndLog(call, QEL_OK, "the COMMIT succeeded, but its notice failed: %s", ran.reason());
}

}  // namespace qel
