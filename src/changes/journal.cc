/*
 * Turns the old values of a change set into the bytes of a journal, puts them on disk, and later
 * reads them back and judges them. On the writing side JournalWriter::write has formJournal lay
 * out the bytes, flushes them, and keeps the descriptor and the mark's offset; mark and remove
 * depend on that state, so write must have succeeded before mark. On the reading side readJournal
 * loads the file through readBesideLock and hands the bytes to parseJournal. The entries it yields
 * point into the loaded bytes and live only as long as those do.
 */
#include "changes/journal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "trust/trust.h"
#include "log/log.h"
#include "qel.h"
#include "util/path.h"
#include "util/io.h"

namespace qel {


namespace {

const char kMagic[8] = {'q', 'e', 'l', 'j', 'r', 'n', 'l', '2'};
// The first format: no origin.
const char kMagicWithoutOrigin[8] = {'q', 'e', 'l', 'j', 'r', 'n', 'l', '1'};
// The mark lies after the hash and is not covered by it, so it can be overwritten in place while
// the hash stays valid.
constexpr char kNotApplied = '-';
constexpr char kApplied = 'A';

// Runs twice for each journal, first to count and then to fill, so it must put out the same bytes
// both times; the texts must not change in between.
void putRecords(Put *put, const JournalOrigin &origin, const JournalEntry *entries, size_t count) {
  put->bytes(kMagic, sizeof kMagic);
  put->text(origin.config);
  put->text(origin.profile);
  put->text(origin.storage);
  uint32_t n = static_cast<uint32_t>(count);
  put->bytes(&n, sizeof n);
  for (size_t i = 0; i < count; ++i) {
    // A null old value gives 'U', an empty one 'S' with length 0, so the undo can tell a key that
    // was unset from one set to nothing.
    char kind = entries[i].old != nullptr ? 'S' : 'U';
    put->bytes(&kind, 1);
    put->text(entries[i].key);
    if (entries[i].old != nullptr) put->text(entries[i].old);
  }
}

// Reads errno, so nothing that may change it can come between the failed call and this one.
Failure failJournalAndLog(const char *path, const char *what) {
  return failAndLog(QEL_ELOCK, "journal '%s': %s: %s", path, what, strerror(errno));
}

// Reads a u32 length and the text with its NUL at *at; null when the data
// ends first, the NUL is missing or another comes before it (no writer
// forms that: the text would be read shorter than it was written).
const char *takeText(const char *data, size_t end, size_t *at) {
  uint32_t n;
  if (end - *at < sizeof n) return nullptr;
  memcpy(&n, data + *at, sizeof n);
  *at += sizeof n;
  // The length is widened before 1 is added, so that 0xFFFFFFFF does not wrap to 0 in 32 bits.
  // strnlen gives n only when the first NUL stands exactly at n.
  if (end - *at < static_cast<size_t>(n) + 1 || strnlen(data + *at, static_cast<size_t>(n) + 1) != n) return nullptr;
  const char *text = data + *at;
  *at += static_cast<size_t>(n) + 1;
  return text;
}

}  // namespace

MallocString directoryOf(const char *path) {
  size_t size = strlen(path) + 2;
  MallocString dir(static_cast<char *>(malloc(size)));
  if (dir && splitPath(path, dir.get(), size) == nullptr) dir.reset();
  return dir;
}

bool syncDirectory(const char *dir) {
  UniqueFd fd(openRetrying(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && fsync(fd.get()) == 0;
}

// Passing the result for one piece as h for the next gives the hash of both joined. The cast to
// unsigned char keeps bytes from 0x80 up from being sign-extended, which would make the hash
// depend on the platform's char.
uint64_t hashOf(const char *data, size_t size, uint64_t h) {
  for (size_t i = 0; i < size; ++i) {
    h ^= static_cast<unsigned char>(data[i]);
    h *= 1099511628211ull;
  }
  return h;
}

// With three empty origin texts and one entry "k" = "v", the records take 8 + 15 + 4 + 1 + 6 + 6 =
// 40 bytes; hash and mark make 49, with the mark at offset 48.
bool formJournal(const JournalOrigin &origin, const JournalEntry *entries, size_t count, MallocString *bytes,
                 size_t *size) {
  Put counter;
  putRecords(&counter, origin, entries, count);
  *size = counter.at + sizeof(uint64_t) + 1;
  bytes->reset(static_cast<char *>(malloc(*size)));
  if (!*bytes) return false;
  Put put;
  put.out = bytes->get();
  putRecords(&put, origin, entries, count);
  uint64_t hash = hashOf(bytes->get(), put.at);
  put.bytes(&hash, sizeof hash);
  put.bytes(&kNotApplied, 1);
  return true;
}

// Until the hash has matched, bytes that do not fit count as cutShort; after it they are refused.
// Count and origin are filled in only for a journal that is accepted.
JournalFound parseJournal(JournalContents *c, size_t size, Failure *why) {
  const char *data = c->data.get();
  uint32_t count;
  // Also keeps the subtraction for end below from wrapping.
  if (size < sizeof kMagic + sizeof count + sizeof(uint64_t)) return JournalFound::cutShort;
  const bool withOrigin = memcmp(data, kMagic, sizeof kMagic) == 0;
  if (!withOrigin && memcmp(data, kMagicWithoutOrigin, sizeof kMagicWithoutOrigin) != 0)
    return JournalFound::cutShort;
  // Leaves the last 8 bytes out of the records' reach. With a mark present, end is one byte past
  // the records (41 for a journal of 49 bytes), so the hash is looked for at the offset the
  // records end at, not at end.
  size_t end = size - sizeof(uint64_t);
  size_t at = sizeof kMagic;
  JournalOrigin origin = {nullptr, nullptr, nullptr};
  if (withOrigin) {
    origin.config = takeText(data, end, &at);
    origin.profile = origin.config != nullptr ? takeText(data, end, &at) : nullptr;
    origin.storage = origin.profile != nullptr ? takeText(data, end, &at) : nullptr;
    if (origin.storage == nullptr) return JournalFound::cutShort;
  }
  if (end - at < sizeof count) return JournalFound::cutShort;
  memcpy(&count, data + at, sizeof count);
  at += sizeof count;
  // Every record takes at least 6 bytes; a count beyond that is no journal's.
  if (count > (end - at) / 6) return JournalFound::cutShort;
  // Room for at least one entry, so that null can only mean that memory ran out, even for a count
  // of 0.
  c->entries.reset(static_cast<JournalEntry *>(malloc((count > 0 ? count : 1) * sizeof(JournalEntry))));
  if (!c->entries) {
    *why = Failure::because(QEL_ENOMEM, "out of memory while reading the journal");
    return JournalFound::refused;
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (at >= end) return JournalFound::cutShort;
    char kind = data[at++];
    const char *key = takeText(data, end, &at);
    const char *old = kind == 'S' && key != nullptr ? takeText(data, end, &at) : nullptr;
    if (key == nullptr || (kind != 'S' && kind != 'U') || (kind == 'S' && old == nullptr))
      return JournalFound::cutShort;
    c->entries[i] = {key, old};
  }
  // The hash, then the mark; a journal written whole but not yet marked
  // counts as not applied.
  uint64_t stored;
  if (size - at < sizeof stored) return JournalFound::cutShort;
  memcpy(&stored, data + at, sizeof stored);
  // Here at is just past the last record, the same range formJournal hashed.
  if (stored != hashOf(data, at)) return JournalFound::cutShort;
  size_t markAt = at + sizeof stored;
  // Past the hash the journal was written whole: what does not fit the
  // format now was damaged since, and may stand for changes made.
  if (size > markAt + 1 || (markAt < size && data[markAt] != kApplied && data[markAt] != kNotApplied)) {
    *why = Failure::because(QEL_ELOCK, "the journal is damaged after its check: a mark other than '%c' or '%c', "
                            "or bytes after it", kNotApplied, kApplied);
    return JournalFound::refused;
  }
  c->count = count;
  c->origin = origin;
  return markAt < size && data[markAt] == kApplied ? JournalFound::applied : JournalFound::notApplied;
}

// The length n leaves out the NUL, so a path that passes fits a buffer of kBesidePathBytes with
// its NUL.
Failure pathBesideLock(const Config &config, const char *suffix, MallocString *path) {
  const char *lockFile = config.lockFile();
  const char *lock = lockFile != nullptr ? lockFile : "";
  size_t n = strlen(lock) + strlen(suffix);
  if (n >= kBesidePathBytes)
    return Failure::because(QEL_ELOCK, "lock file '%s': its path is too long for the files beside it", lockFile);
  path->reset(static_cast<char *>(malloc(n + 1)));
  if (!*path) return Failure::because(QEL_ENOMEM, "out of memory while naming the files beside the lock file");
  snprintf(path->get(), n + 1, "%s%s", lock, suffix);
  return Failure();
}

Failure JournalWriter::write(const char *path, const JournalOrigin &origin, const JournalEntry *entries,
                             size_t count) {
  MallocString buffer;
  size_t size = 0;
  MallocString dir = directoryOf(path);
  if (!dir || !formJournal(origin, entries, count, &buffer, &size))
    return Failure::because(QEL_ENOMEM, "out of memory while writing the journal");
  markAt_ = size - 1;
  // A journal already there was found by the recovery of this very
  // operation, so whatever is at the name now was not written by qel.
  fd_.reset(openRetrying(AT_FDCWD, path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd_) return failJournalAndLog(path, "cannot be created");
  // Set only once the file has been created here, so remove cannot unlink a file that was already
  // at the name. The pointer is kept, not the text: path must outlive the writer's use of it.
  path_ = path;
  // The umask can take bits from the mode given to open; fchmod sets it exactly. The directory is
  // flushed too, since flushing a file does not secure its name.
  if (fchmod(fd_.get(), 0600) != 0 || !writeFully(fd_.get(), buffer.get(), size) || fsync(fd_.get()) != 0 ||
      !syncDirectory(dir.get())) {
    // Formed before remove, whose unlink may change errno.
    Failure failure = failJournalAndLog(path, "cannot be written");
    remove();
    return failure;
  }
  return Failure();
}

// Overwrites the one byte at markAt_, so the file's size stays the same and fdatasync is enough.
Failure JournalWriter::mark(bool applied) {
  char mark = applied ? kApplied : kNotApplied;
  if (!pwriteFully(fd_.get(), &mark, 1, static_cast<off_t>(markAt_)) || fdatasync(fd_.get()) != 0)
    return failJournalAndLog(path_, "cannot be marked");
  return Failure();
}

// Forgets the path, so a further call does nothing.
void JournalWriter::remove() {
  if (path_ != nullptr) unlink(path_);
  fd_.reset();
  path_ = nullptr;
}

Failure readBesideLock(const char *path, const char *what, MallocString *data, size_t *size, bool *missing) {
  struct stat st;
  *missing = lstat(path, &st) != 0 && errno == ENOENT;
  if (*missing) return Failure();
  Distrust distrust;
  UniqueFd fd(openTrustedLock(path, &distrust));
  if (!fd) return failAndLog(QEL_ELOCK, "%s refused: %s", what, distrust.text);
  // Takes the size from the file actually opened, replacing what lstat said of the name.
  if (fstat(fd.get(), &st) != 0) return failAndLog(QEL_ELOCK, "%s '%s': cannot be read: %s", what, path, strerror(errno));
  data->reset(static_cast<char *>(malloc(static_cast<size_t>(st.st_size) + 1)));
  if (!*data) return Failure::because(QEL_ENOMEM, "out of memory while reading the %s", what);
  ssize_t got = readFully(fd.get(), data->get(), static_cast<size_t>(st.st_size));
  if (got < 0) return failAndLog(QEL_ELOCK, "%s '%s': cannot be read: %s", what, path, strerror(errno));
  *size = static_cast<size_t>(got);
  return Failure();
}

// A refusal by readBesideLock returns early, already worded; only damage found by parseJournal
// gets the path added and is logged here. An empty file is cutShort, not none.
JournalFound readJournal(const char *path, JournalContents *contents, Failure *why) {
  bool missing = false;
  size_t got = 0;
  *why = readBesideLock(path, "journal", &contents->data, &got, &missing);
  if (!why->ok()) return JournalFound::refused;
  if (missing) return JournalFound::none;
  JournalFound found = parseJournal(contents, got, why);
  if (found == JournalFound::refused && why->status() == QEL_ELOCK)
    *why = failAndLog(QEL_ELOCK, "journal '%s' refused: %s", path, why->reason());
  return found;
}

}  // namespace qel
