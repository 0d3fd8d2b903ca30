#include "libqel/trusted_text.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "libqel/trust.h"
#include "util/raii.h"

namespace qel {

namespace {

// One file's text; plain data, zero when the library is loaded.
struct Slot {
  char text[kSlotTextBytes + 1];
};

Slot slots[2];

ssize_t readAt(int fd, char *to, size_t n, size_t offset) {
  ssize_t got;
  do {
    got = pread(fd, to, n, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  return got;
}

// Reads the file of fd, whose fstat gave size, into slot, leaving the
// descriptor's offset where it was. True with *len when the whole file fit;
// false when it is longer than the slot.
bool readWhole(int fd, off_t size, Slot *slot, size_t *len) {
  const size_t room = sizeof slot->text - 1;
  if (size < 0 || static_cast<size_t>(size) > room) return false;
  // One byte more than the size: a read that gives no more than the size
  // has met the end, and a second read to hear so is not needed.
  size_t want = static_cast<size_t>(size) + 1;
  size_t got = 0;
  for (;;) {
    // A read error ends the file like its end does: what was read counts.
    ssize_t n = readAt(fd, slot->text + got, want - got, got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got == static_cast<size_t>(size) && got < want) break;
    if (got < want) continue;
    // Grown since the fstat past what the slot holds.
    if (want == room + 1) return false;
    want = room + 1;
  }
  *len = got;
  return true;
}

}  // namespace

bool readTrustedText(TextSlot which, const char *path, Distrust *why, TrustedText *out) {
  Slot &slot = slots[static_cast<int>(which)];
  TrustedFile seen;
  UniqueFd fd(openTrustedFile(path, why, &seen, nullptr));
  if (!fd) return false;
  size_t len = 0;
  if (!readWhole(fd.get(), seen.st.st_size, &slot, &len)) {
    out->fd = std::move(fd);
    return true;
  }
  out->text = slot.text;
  out->size = len;
  return true;
}

void forgetTrustedTexts() {}

void setRacyWindowForTesting(long) {}

bool lastReadWasKeptForTesting(TextSlot) { return false; }

}  // namespace qel
