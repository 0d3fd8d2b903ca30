// The journal of a change set: the old values of the keys a set changes,
// written beside the lock file before the first change, so that whoever
// takes the lock file next can finish a set its writer left half done.
//
// PATH.journal (PATH the lock file) holds, in the byte order of the device:
//   "qeljrnl2",
//   the writer's origin, three texts, each a u32 length, the text and a
//     NUL: the qel.conf it loaded, its profile and its storage file (empty
//     when it had none),
//   u32 count,
//   count records: u8 'S' (the key had a value) or 'U' (it had none),
//     u32 length, the key and a NUL, and for 'S' u32 length, the old value
//     and a NUL,
//   u64 FNV-1a hash of all bytes before it,
//   u8 mark: '-' while the changes run, 'A' once they all ran.
// A journal shorter than its records say, or whose hash does not match, was
// cut short while it was written, before anything changed. One whose mark
// is neither, or that goes on past its mark, is damaged: it is refused and
// left. A journal of the first format ("qeljrnl1") has no origin: the same
// layout without the three texts.
#ifndef QEL_LIBQEL_JOURNAL_H
#define QEL_LIBQEL_JOURNAL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "config/config.h"
#include "failure/failure.h"
#include "util/bounds.h"
#include "util/raii.h"

namespace qel {

// The name beside the lock file.
inline constexpr char kJournalSuffix[] = ".journal";

// The lock file's path of config with suffix, into *path (on the heap: the
// caller's thread may have a small stack); QEL_ELOCK when it is longer than
// kBesidePathBytes allow, QEL_ENOMEM.
Failure pathBesideLock(const Config &config, const char *suffix, MallocString *path);
constexpr size_t kBesidePathBytes = kFieldBytes + 32;

// The FNV-1a hash of data[0..size), going on from h.
constexpr uint64_t kHashStart = 14695981039346656037ull;
uint64_t hashOf(const char *data, size_t size, uint64_t h = kHashStart);

// The directory that holds path, on the heap (the stack may be small), or
// null for want of memory.
MallocString directoryOf(const char *path);
// Flushes the directory dir, so a name made or removed in it is on the disk.
bool syncDirectory(const char *dir);

// The whole file at path beside the lock file, judged by the lock file's
// rule, into *data and *size; *missing when there is none. QEL_ELOCK
// (logged, naming what) or QEL_ENOMEM otherwise.
Failure readBesideLock(const char *path, const char *what, MallocString *data, size_t *size, bool *missing);

// The byte records beside the lock file are written twice: once to count
// (out null), once into a buffer of that size. A text is its u32 length,
// its bytes and a NUL.
struct Put {
  char *out = nullptr;
  size_t at = 0;
  void bytes(const void *p, size_t n) {
    if (out != nullptr) memcpy(out + at, p, n);
    at += n;
  }
  void text(const char *s) {
    uint32_t n = static_cast<uint32_t>(strlen(s));
    bytes(&n, sizeof n);
    bytes(s, n + 1);
  }
};

// One change as its undo needs it.
struct JournalEntry {
  const char *key;
  const char *old;  // the value before the change; null when the key had none
};

// Whose set a journal holds: the qel.conf its writer loaded, the profile
// and the storage file ("" when none) its commands ran with.
struct JournalOrigin {
  const char *config;
  const char *profile;
  const char *storage;
};

// The bytes of a journal of origin and entries[0..count), mark '-', into
// *bytes (malloc'd) and their count into *size; false when memory ran out.
bool formJournal(const JournalOrigin &origin, const JournalEntry *entries, size_t count, MallocString *bytes,
                 size_t *size);

// The journal as written by the change set that owns it.
class JournalWriter {
 public:
  JournalWriter() = default;
  JournalWriter(const JournalWriter &) = delete;
  JournalWriter &operator=(const JournalWriter &) = delete;

  // Creates path (nothing may be there: no link is followed, no file
  // reused), mode 0600, writes the origin and the entries and flushes the
  // file and its directory to the disk. Success, or QEL_ENOMEM /
  // QEL_ELOCK with nothing left at path.
  Failure write(const char *path, const JournalOrigin &origin, const JournalEntry *entries, size_t count);
  // Sets the mark and flushes it; success or QEL_ELOCK.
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
  // Its writer's, pointing into data; all null for a journal of the first
  // format, which names none.
  JournalOrigin origin = {nullptr, nullptr, nullptr};
};

// Reads the journal at path, judged by the lock file's rule. refused: it
// is not trusted, cannot be read, is damaged, or memory ran out (*why says
// which); it is left as it is.
JournalFound readJournal(const char *path, JournalContents *contents, Failure *why);

// What the bytes contents->data[0..size) hold, as readJournal judges them
// once read.
JournalFound parseJournal(JournalContents *contents, size_t size, Failure *why);

}  // namespace qel

#endif  // QEL_LIBQEL_JOURNAL_H
