/*
 * Loads the profile's text at the first look-up and answers every later one from that same text.
 * The load leaves one of three outcomes: unusable with a reason, text in the shared slot, or text
 * on this object's heap. Look-ups first trigger the load if it has not happened, then deal with
 * the unusable and out-of-memory cases before they parse anything. The free functions at the end
 * turn a per-entry result into the one failure a caller reports, and trim a text to its first
 * line.
 */
#include "ops/profile.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "config_file/config_file.h"
#include "trust/trust.h"
#include "trust/trusted_text.h"
#include "log/log.h"
#include "qel.h"
#include "util/bounds.h"
#include "util/raii.h"
#include "util/io.h"

namespace qel {

namespace {

// The whole text behind fd, read from its start, into *text; false when
// memory for it cannot be had.
bool readAll(int fd, MallocString *text, size_t *size) {
  struct stat st;
  // A size of 0, or one that cannot be had, gives an empty text and still success. The extra byte
  // keeps the request above zero, so a null from malloc can only mean no memory. That byte is not
  // set: the text has no terminator and must be used with its size.
  size_t room = fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  text->reset(static_cast<char *>(malloc(room + 1)));
  if (!*text) return false;
  size_t got = 0;
  // Reads stop at the size seen by fstat, so bytes appended since are left out; a file of 100
  // bytes cut to 80 meanwhile gives a size of 80.
  while (got < room) {
    // A read error ends the file like its end does: what was read counts.
    ssize_t n = preadRetrying(fd, text->get() + got, room - got, static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  *size = got;
  return true;
}

}  // namespace

// Every path through here leaves State::unread, which is what keeps the file from being read
// twice, even after a failure.
void Profile::read() {
  if (path_ == nullptr) {
    state_ = State::unusable;
    return;
  }
  TrustedText file;
  if (!readTrustedText(TextSlot::profile, path_, &why_, &file)) {
    state_ = State::unusable;
    // unusable_ already says missing, so only distrust has to change it and be logged.
    if (why_.refusal != Refusal::untrusted) return;
    unusable_ = ProfileFailure::untrusted;
    QEL_LOG(QEL_LOG_ERROR, "libqel", "Profile '%s' is not trusted: %s\n", path_, why_.reason());
    return;
  }
  if (!file.fd) {
    state_ = State::inSlot;
    text_ = file.text;
    size_ = file.size;
    return;
  }
  state_ = State::onHeap;
  // Lost memory keeps the state onHeap, not unusable, so that look-ups report noMemory and not a
  // missing entry.
  heapLost_ = !readAll(file.fd.get(), &heap_, &size_);
  text_ = heap_.get();
}

Failure Profile::values(const char *const names[], ProfileValue values[], size_t count) {
  // reads below has a fixed size; values past the limit are left as the caller had them.
  if (count > kMostProfileValues) count = kMostProfileValues;
  if (state_ == State::unread) read();
  if (state_ == State::unusable) {
    for (size_t i = 0; i < count; ++i) values[i] = {MallocString(), unusable_};
    if (path_ == nullptr)
      return Failure::because(QEL_ENOCOMMAND, "no profile configured (\"profile_file\" in qel.conf)");
    if (unusable_ == ProfileFailure::untrusted)
      return Failure::because(QEL_ENOCOMMAND, "profile '%s' is not trusted: %s", path_, why_.reason());
    return Failure::because(QEL_ENOCOMMAND, "profile '%s' can not be read: %s", path_, why_.reason());
  }
  EntryRead reads[kMostProfileValues];
  if (heapLost_) {
    for (size_t i = 0; i < count; ++i) reads[i].status = EntryStatus::noMemory;
  } else {
    readConfigEntriesText(text_, size_, names, reads, count);
  }
  for (size_t i = 0; i < count; ++i) {
    switch (reads[i].status) {
      case EntryStatus::found:
        values[i] = {std::move(reads[i].value), ProfileFailure::none};
        break;
      case EntryStatus::missing:
        values[i] = {MallocString(), ProfileFailure::missing};
        break;
      case EntryStatus::noMemory:
        values[i] = {MallocString(), ProfileFailure::noMemory};
        break;
      case EntryStatus::cut:
        values[i] = {MallocString(), ProfileFailure::cut};
        break;
    }
  }
  return Failure();
}

ProfileValue Profile::value(const char *name) {
  ProfileValue v{MallocString(), ProfileFailure::missing};
  // A profile that cannot be used leaves the entry missing or untrusted,
  // which is all a single value tells.
  (void)values(&name, &v, 1);
  return v;
}

Failure Profile::entriesIfHolding(const char *mark, ConfigList *list) {
  *list = nullptr;
  if (state_ == State::unread) read();
  if (state_ == State::unusable) return Failure();
  if (heapLost_) return Failure::because(QEL_ENOMEM, "out of memory while reading profile '%s'", path_);
  // The search covers the raw bytes, so the mark counts wherever it stands; without it the parse
  // and its allocations are spared.
  if (size_ == 0 || memmem(text_, size_, mark, strlen(mark)) == nullptr) return Failure();
  ConfigRead read = getConfigText(text_, size_);
  if (read.status == ReadStatus::noMemory)
    return Failure::because(QEL_ENOMEM, "out of memory while reading profile '%s'", path_);
  *list = read.list;
  return Failure();
}

Failure profileEntryCut(const char *path, const char *entryName) {
  // What would run is not what the line says.
  return failAndLog(QEL_EPROFILE, "profile '%s': the line of '%s' is longer than its value can be (%zu bytes), refused",
                    path, entryName, kFieldBytes);
}

Failure profileValueFailure(const char *path, const char *entryName, ProfileFailure failure, const Failure &file) {
  const char *shown = path != nullptr ? path : "(none configured)";
  switch (failure) {
    case ProfileFailure::none:
      return Failure();
    case ProfileFailure::missing:
      // A failed file explains more than a missing entry does, so its reason wins; the text below
      // is for a profile that was read.
      if (!file.ok()) return file;
      return Failure::because(QEL_ENOCOMMAND, "profile '%s' gives no '%s' entry", shown, entryName);
    case ProfileFailure::untrusted:
      if (!file.ok()) return file;
      return Failure::because(QEL_ENOCOMMAND, "profile '%s' is not trusted", shown);
    case ProfileFailure::noMemory:
      return Failure::because(QEL_ENOMEM, "out of memory while reading '%s' of profile '%s'", entryName, shown);
    case ProfileFailure::cut:
      return profileEntryCut(path, entryName);
  }
  return Failure::because(QEL_ENOCOMMAND, "profile '%s': '%s' can not be read", shown, entryName);
}

void cutAtLineEnd(char *text) {
  // strcspn gives the full length when there is no line end, so the terminator is then just
  // rewritten; "ab\r\ncd" is cut at index 2 to "ab".
  if (text != nullptr) text[strcspn(text, "\r\n")] = '\0';
}

}  // namespace qel
