/*
 * Keeps the keys changed since the last notice in a file beside the lock file, and turns them into
 * the command that the profile wants run after a COMMIT. The file is a plain sequence of keys,
 * each ended by a NUL. noteChangedKeys appends to it, Notice::prepare forms the command from it
 * and then empties it, and Notice::run executes the result later. Without a lock file there is no
 * list, and the notice gets no keys. A failing notice leaves the COMMIT a success: it is logged
 * and added to the thread's reason.
 */
#include "libqel/changed_keys.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "libqel/config.h"
#include "libqel/journal.h"
#include "libqel/profile.h"
#include "libqel/reason.h"
#include "libqel/shell_fill.h"
#include "trust/trust.h"
#include "log/log.h"
#include "qel.h"

namespace qel {

namespace {

int listFailed(const char *path, const char *what) {
  // Saved first, since the logging call may change errno before the reason is formatted.
  int error = errno;
  QEL_LOG(QEL_LOG_ERROR, "libqel", "Changed keys '%s': %s: %s\n", path, what, strerror(error));
  setReason("changed keys %s: %s: %s", path, what, strerror(error));
  return QEL_ECONFIG;
}

// The list file, opened (made when missing) by the lock file's rule, and
// its whole text. Only whole keys count: a key cut short by a crash, without
// its NUL, is dropped from *size (and from the file at the next write).
int openList(char *path, UniqueFd *fd, MallocString *data, size_t *size) {
  // The caller's path buffer must hold kBesidePathBytes; it is filled here so that the caller can
  // name the file in its own failures.
  if (!pathBesideLock(kChangedSuffix, path, kBesidePathBytes)) return QEL_ECONFIG;
  Distrust why;
  fd->reset(openTrustedLock(path, &why));
  if (!*fd) {
    QEL_LOG(QEL_LOG_ERROR, "libqel", "Can not use the changed keys: %s\n", why.text);
    setReason("changed keys %s", why.text);
    return QEL_ECONFIG;
  }
  struct stat st;
  if (fstat(fd->get(), &st) != 0) return listFailed(path, "cannot be read");
  size_t want = static_cast<size_t>(st.st_size);
  // The extra byte keeps the request above zero, so an empty list still yields a buffer and null
  // means out of memory.
  data->reset(static_cast<char *>(malloc(want + 1)));
  if (!*data) {
    setReason("out of memory while reading the changed keys");
    return QEL_ENOMEM;
  }
  size_t got = 0;
  while (got < want) {
    ssize_t n = pread(fd->get(), data->get() + got, want - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return listFailed(path, "cannot be read");
    // The file ended before the size fstat gave; what was read so far is used.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  while (got > 0 && (*data)[got - 1] != '\0') --got;
  *size = got;
  return QEL_OK;
}

bool listed(const char *data, size_t size, const char *key) {
  // Relies on data[size - 1] being a NUL, which openList ensures. For "a", NUL, "bc", NUL the size
  // is 5 and the offsets visited are 0 and 2.
  for (size_t at = 0; at < size; at += strlen(data + at) + 1)
    if (strcmp(data + at, key) == 0) return true;
  return false;
}

bool writeAt(int fd, const char *text, size_t n, size_t at) {
  while (n > 0) {
    ssize_t w = pwrite(fd, text, n, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure; retrying it could loop forever.
    if (w <= 0) return false;
    text += w;
    n -= static_cast<size_t>(w);
    at += static_cast<size_t>(w);
  }
  return true;
}

// The keys of data[0..size) as an array of pointers into it.
MallocPtr<const char *> wordsOf(char *data, size_t size, size_t *count) {
  // One pass counts the keys to size the array, a second fills it. The pointers are valid only
  // while data is. A null result means out of memory, and *count is then left unset.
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
  if (!pathBesideLock(kChangedSuffix, path, sizeof path)) return;
  struct stat st;
  // Nothing was ever listed, or the list is empty already: no write.
  if (lstat(path, &st) != 0 || st.st_size == 0) return;
  Distrust why;
  UniqueFd fd(openTrustedLock(path, &why));
  if (!fd || ftruncate(fd.get(), 0) != 0) listFailed(path, "cannot be emptied");
}

// Logs a failure of the notice and adds it to the thread's reason.
void noticeFailed(const char *what) {
  QEL_LOG(QEL_LOG_ERROR, "libqel", "The notice of the COMMIT %s\n", what);
  addReason("the COMMIT succeeded, but its notice %s", what);
}

}  // namespace

int noteChangedKeys(const char *const *keys, size_t count) {
  // Having no lock file is no error here, unlike in readChangedKeys: the keys are just not kept.
  if (lockFile == nullptr || count == 0) return QEL_OK;
  char path[kBesidePathBytes];
  UniqueFd fd;
  MallocString data;
  size_t size = 0;
  int status = openList(path, &fd, &data, &size);
  // The keys listed before this call; those it adds are keys[0..i).
  const size_t before = size;
  for (size_t i = 0; status == QEL_OK && i < count; ++i) {
    // The buffer holds only what was read at the start, so keys added by this call are looked for
    // in the array instead. With a already listed and a, b, b given, only b is written, once.
    bool again = listed(data.get(), before, keys[i]);
    for (size_t j = 0; j < i && !again; ++j) again = strcmp(keys[j], keys[i]) == 0;
    if (again) continue;
    // The terminating NUL is written too, as it separates the keys. If the write stops halfway,
    // the loop ends and the next openList drops the partial key.
    if (!writeAt(fd.get(), keys[i], strlen(keys[i]) + 1, size)) status = listFailed(path, "cannot be written");
    size += strlen(keys[i]) + 1;
  }
  // A key cut short by a crash goes.
  if (status == QEL_OK && ftruncate(fd.get(), static_cast<off_t>(size)) != 0)
    status = listFailed(path, "cannot be written");
  return status;
}

int readChangedKeys(MallocString *data, size_t *size) {
  if (lockFile == nullptr) {
    setReason("the changed keys are kept only with \"lock_file\" in qel.conf");
    return QEL_ECONFIG;
  }
  char path[kBesidePathBytes];
  UniqueFd fd;
  *size = 0;
  int status = openList(path, &fd, data, size);
  // An empty list is handed out as null data with size 0.
  if (status == QEL_OK && *size == 0) data->reset();
  return status;
}

void Notice::prepare() {
  ProfileValue entry = getProfileValue(globalConfig.profileFile, operationRow(Op::notify).name);
  // With no notify entry nobody consumes the list, so it is emptied rather than left to grow.
  if (entry.failure == ProfileFailure::missing) {
    if (lockFile != nullptr) emptyList();
    return;
  }
  // Returning here leaves the list as it is, so a later COMMIT can still report these keys.
  if (entry.failure != ProfileFailure::none) return noticeFailed("could not be read from the profile");
  size_t size = 0;
  if (lockFile != nullptr) {
    if (readChangedKeys(&keys_, &size) != QEL_OK) return noticeFailed("could not read the changed keys");
    // With a lock file, an empty list means nothing to report, and no notice is prepared.
    if (size == 0) return;
  }
  size_t count = 0;
  // Without a lock file keys_ is null and size is 0; the result is then a non-null array with a
  // count of 0.
  words_ = wordsOf(keys_.get(), size, &count);
  if (!words_) return noticeFailed("could not be formed: out of memory");
  // action_ points into words_, and words_ into keys_, so both members must stay untouched until
  // run has finished.
  action_.keys = words_.get();
  action_.keyCount = count;
  // The reason the filler sets is the notice's, added to the operation's.
  SavedReason operation;
  int status = prepareEntry(Op::notify, std::move(entry.text), MallocString(), nullptr, nullptr, &action_);
  if (status != QEL_OK) {
    SavedReason why;
    setReason("%s", operation.text);
    addReason("the COMMIT succeeded, but its notice cannot be formed: %s", why.text);
    return;
  }
  setReason("%s", operation.text);
  prepared_ = true;
  // Emptied only once the command is formed, so a failure above keeps the keys. A notice that
  // fails later, in run, does not get them back.
  if (lockFile != nullptr) emptyList();
}

void Notice::run() {
  if (!prepared_) return;
  // Cleared before the action runs, so a second call does nothing until prepare succeeds again.
  prepared_ = false;
  SavedReason operation;
  // Starts from an empty reason so that why holds only what the notice itself reports; the
  // operation's reason is then put back and extended.
  clearReason();
  int status = runAction(action_, nullptr);
  SavedReason why;
  setReason("%s", operation.text);
  if (status != QEL_OK) {
    QEL_LOG(QEL_LOG_ERROR, "libqel", "The notice of the COMMIT failed: %s\n", why.text);
    addReason("the COMMIT succeeded, but its notice failed: %s", why.text);
  }
}

}  // namespace qel
