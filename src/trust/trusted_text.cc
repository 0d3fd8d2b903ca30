#include "trust/trusted_text.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <utility>

#include "trust/trust.h"
#include "util/clock.h"
#include "util/raii.h"
#include "util/io.h"

namespace qel {

namespace {

constexpr long kDefaultRacyWindowMillis = 3000;
// A wall clock set back by less than this cannot make a change after a read
// look older than the racy window allows (the window holds the largest time
// stamp granularity, 2 s, with room to spare).
constexpr long long kClockSetBackNanos = 500000000;

std::atomic<long> racyWindowMillis{kDefaultRacyWindowMillis};

// One file's text, and what is known of its file. Plain data, zero when
// the library is loaded.
struct Slot {
  KnownFile file;
  // Whether the last read was served from here.
  bool lastKept;
  size_t size;
  char text[kSlotTextBytes + 1];
};

Slot slots[2];

// File systems whose stat is the file's own, kept by the kernel that writes
// it: a network or FUSE file system may answer from a cache or make it up,
// and FAT keeps no change time.
bool localFileSystem(unsigned long type) {
  static const unsigned long kLocal[] = {
      0xef53,      // ext2, ext3, ext4
      0x58465342,  // xfs
      0x9123683e,  // btrfs
      0x01021994,  // tmpfs
      0x858458f6,  // ramfs
      0xf2f52010,  // f2fs
      0x24051905,  // ubifs
      0x72b6,      // jffs2
      0x73717368,  // squashfs
      0xe0f5e1e2,  // erofs
      0x28cd3d45,  // cramfs
      0x7275,      // romfs
      0x794c7630,  // overlayfs
      0xca451a4e,  // bcachefs
  };
  for (unsigned long local : kLocal)
    if (type == local) return true;
  return false;
}

// Whether st was changed too shortly before now for a later change to be
// sure of a later time stamp (or, by the clock, after now).
bool racy(const struct stat &st, const Clocks &now) {
  long long newest = nanosOf(st.st_ctim) > nanosOf(st.st_mtim) ? nanosOf(st.st_ctim) : nanosOf(st.st_mtim);
  return newest > now.wall - static_cast<long long>(racyWindowMillis.load(std::memory_order_relaxed)) * 1000000;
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
    ssize_t n = preadRetrying(fd, slot->text + got, want - got, static_cast<off_t>(got));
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

Clocks clocksNow() {
  struct timespec wall, mono;
  clock_gettime(CLOCK_REALTIME, &wall);
  clock_gettime(CLOCK_MONOTONIC, &mono);
  return {nanosOf(wall), nanosOf(wall) - nanosOf(mono)};
}

const TrustedFile *KnownFile::knownAs(const char *of, const Clocks &now) const {
  if (!kept || of == nullptr || strcmp(path, of) != 0 || now.offset <= clockOffset - kClockSetBackNanos)
    return nullptr;
  return &seen;
}

void KnownFile::remember(const char *of, const TrustedFile &file, const Clocks &now) {
  kept = false;
  size_t len = strlen(of);
  if (!file.plain || len >= sizeof path || !localFileSystem(file.fsType) || racy(file.st, now)) return;
  memcpy(path, of, len + 1);
  seen = file;
  clockOffset = now.offset;
  kept = true;
}

bool readTrustedText(TextSlot which, const char *path, Distrust *why, TrustedText *out) {
  Slot &slot = slots[static_cast<int>(which)];
  slot.lastKept = false;
  // Taken before the file is looked at: a change after this moment stamps
  // a time past the window of any file found older than it.
  Clocks now = clocksNow();
  const TrustedFile *known = slot.file.knownAs(path, now);
  TrustedFile seen;
  int opened = openTrustedFile(path, why, &seen, known);
  if (opened == kTrustedUnchanged) {
    slot.lastKept = true;
    out->text = slot.text;
    out->size = slot.size;
    return true;
  }
  // Another path that is not there (a candidate of the search before the
  // file kept) leaves the slot as it was.
  if (opened < 0) {
    if (slot.file.kept && path != nullptr && strcmp(slot.file.path, path) == 0) slot.file.forget();
    return false;
  }
  slot.file.forget();
  UniqueFd fd(opened);
  size_t len = 0;
  if (!readWhole(fd.get(), seen.st.st_size, &slot, &len)) {
    out->fd = std::move(fd);
    return true;
  }
  out->text = slot.text;
  out->size = len;
  slot.size = len;
  if (len == static_cast<size_t>(seen.st.st_size)) slot.file.remember(path, seen, now);
  return true;
}

void forgetTrustedTexts() {
  for (Slot &slot : slots) slot.file.forget();
}

void setRacyWindowForTesting(long millis) {
  constexpr long kLongest = 1000L * 86400 * 365;
  if (millis < 0) millis = kDefaultRacyWindowMillis;
  racyWindowMillis.store(millis < kLongest ? millis : kLongest, std::memory_order_relaxed);
}

bool lastReadWasKeptForTesting(TextSlot which) { return slots[static_cast<int>(which)].lastKept; }

}  // namespace qel
