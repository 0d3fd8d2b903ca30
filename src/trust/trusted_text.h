// The whole text of qel.conf and of the profile, read under the trust rule
// for one operation, and what is known of a file between calls (the two
// texts, the method library, the lock file).
//
// Each of the two files has a fixed slot of its own, so reading one takes
// no allocation: open, fstat, a single read asking one byte more than the
// size so that it sees the end, close. A file too long for its slot is read
// from its descriptor instead. The text in a slot is kept after the
// operation and served again, without opening the file, while the lstat of
// its path that the trust rule makes anyway finds the very same file,
// unchanged, and the directories on the way are then not looked at again:
// they passed when it was read, and only root or the caller can change a
// directory that passed, or the name of an entry in it. When a file may be
// known so (plain names, a local file system that keeps a change time, a
// file not changed within the racy window of 3 s, a clock not set back) is
// part of the trust rule, documented in qel.conf(5) and qel.h.
// The slots are process-wide state used only with apiLock held.
#ifndef QEL_TRUST_TRUSTED_TEXT_H
#define QEL_TRUST_TRUSTED_TEXT_H

#include <stddef.h>
#include <sys/stat.h>

#include "trust/trust.h"
#include "util/bounds.h"
#include "util/raii.h"

namespace qel {

// The wall clock, and the wall clock less the monotonic one, at one moment.
struct Clocks {
  long long wall;
  long long offset;
};
Clocks clocksNow();

// What the trust rule saw of one file at its last open, kept for as long as
// it is proof enough that a later look which finds the same stamp finds the
// same file with the same contents (see above). Plain data: zero is empty.
struct KnownFile {
  bool kept;
  TrustedFile seen;
  // The wall clock less the monotonic one when the file was opened.
  long long clockOffset;
  char path[kFieldBytes + 1];

  // What the file at path was known as, or null when nothing kept stands for
  // it at now.
  const TrustedFile *knownAs(const char *path, const Clocks &now) const;
  // Keeps seen, what the file at path was at its open before now, when that
  // is proof enough; forgets the file otherwise.
  void remember(const char *path, const TrustedFile &seen, const Clocks &now);
  void forget() { kept = false; }
};

// Which file a slot holds.
enum class TextSlot : unsigned char { config, profile };

// The longest text a slot holds, in bytes.
constexpr size_t kSlotTextBytes = 16383;

// One file as read for an operation: its whole text (kept in its slot until
// the slot's next read), or, for a file too long for the slot, its
// descriptor to be read to its end.
struct TrustedText {
  const char *text = nullptr;
  size_t size = 0;
  UniqueFd fd;
};

// Reads path, trusted as openTrustedFile wants it, through slot into *out.
// False, with *why filled, when it is missing, unreadable or untrusted.
// Never allocates.
bool readTrustedText(TextSlot slot, const char *path, Distrust *why, TrustedText *out);

// Drops what the slots keep, so the next reads open their files.
void forgetTrustedTexts();

// For tests: the racy window in milliseconds (a negative value restores the
// default; a year or more keeps nothing), and whether the last
// readTrustedText of slot was served from the slot without opening the file.
void setRacyWindowForTesting(long millis);
bool lastReadWasKeptForTesting(TextSlot slot);

}  // namespace qel

#endif  // QEL_TRUST_TRUSTED_TEXT_H
