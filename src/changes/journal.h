// The journal of a change set: the old values of the keys a set changes,
// written beside the lock file before the first change, so that whoever
// takes the lock file next can finish a set its writer left half done.
//
// PATH.journal (PATH the lock file) holds, in the byte order of the device:
//   "qeljrnl1", u32 count,
//   count records: u8 'S' (the key had a value) or 'U' (it had none),
//     u32 length, the key and a NUL, and for 'S' u32 length, the old value
//     and a NUL,
//   u64 FNV-1a hash of all bytes before it,
//   u8 mark: '-' while the changes run, 'A' once they all ran.
// A journal shorter than its records say, or whose hash does not match, was
// cut short while it was written, before anything changed.
#ifndef QEL_LIBQEL_JOURNAL_H
#define QEL_LIBQEL_JOURNAL_H

#include <stddef.h>

#include "failure/failure.h"
#include "util/bounds.h"
#include "util/raii.h"

namespace qel {

// The names beside the lock file.
extern const char kJournalSuffix[];
extern const char kChangedSuffix[];

// The loaded lock file's path with suffix into path (size bytes); the
// failure (QEL_ECONFIG) when it does not fit.
Failure pathBesideLock(const char *suffix, char *path, size_t size);
constexpr size_t kBesidePathBytes = kFieldBytes + 16;

// One change as its undo needs it.
struct JournalEntry {
  const char *key;
  const char *old;  // the value before the change; null when the key had none
};

// The journal as written by the change set that owns it.
class JournalWriter {
 public:
  JournalWriter() = default;
  JournalWriter(const JournalWriter &) = delete;
  JournalWriter &operator=(const JournalWriter &) = delete;

  // Creates path (nothing may be there: no link is followed, no file
  // reused), mode 0600, writes the entries and flushes the file and its
  // directory to the disk. Success, or QEL_ENOMEM / QEL_ECONFIG with
  // nothing left at path.
  Failure write(const char *path, const JournalEntry *entries, size_t count);
  // Sets the mark and flushes it; success or QEL_ECONFIG.
  Failure mark(bool applied);
  // Removes the journal; the set is then done.
  void remove();

 private:
  UniqueFd fd_;
  const char *path_ = nullptr;
  size_t markAt_ = 0;
};

// A journal found at the lock file.
enum class JournalFound { none, cutShort, notApplied, applied, refused };

struct JournalContents {
  MallocString data;                // the file's bytes; the entries point into it
  MallocPtr<JournalEntry> entries;  // in the order the changes ran
  size_t count = 0;
};

// Reads the journal at path, judged by the lock file's rule. refused: it
// is not trusted, cannot be read, or memory ran out (*why says which); it
// is left as it is.
JournalFound readJournal(const char *path, JournalContents *contents, Failure *why);

}  // namespace qel

#endif  // QEL_LIBQEL_JOURNAL_H
