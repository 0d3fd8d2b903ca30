/*
 * Looks up entries of the profile and turns each outcome into a ProfileValue. The file is opened
 * and checked once per call, all names are read from it, and each value takes its own status. An
 * untrusted profile is logged here, while a cut line is left to the caller, who reports it through
 * profileEntryCut.
 */
#include "libqel/profile.h"

#include <string.h>

#include <utility>

#include "config_file/config_file.h"
#include "libqel/reason.h"
#include "trust/trust.h"
#include "trust/trusted_text.h"
#include "log/log.h"
#include "qel.h"
#include "util/bounds.h"
#include "util/raii.h"

namespace qel {

void getProfileValues(const char *path, const char *const names[], ProfileValue values[], size_t count) {
  auto all = [&](ProfileFailure failure) {
    for (size_t i = 0; i < count; ++i) values[i] = {MallocString(), failure};
  };
  if (path == nullptr) return all(ProfileFailure::missing);
  Distrust why;
  TrustedText file;
  if (!readTrustedText(TextSlot::profile, path, &why, &file)) {
    // Any other refusal counts as missing, with no log line or reason from here; the caller words
    // that itself.
    if (why.refusal != Refusal::untrusted) return all(ProfileFailure::missing);
    QEL_LOG(QEL_LOG_ERROR, "libqel", "Profile '%s' is not trusted: %s\n", path, why.reason());
    setReason("profile '%s': %s", path, why.reason());
    return all(ProfileFailure::untrusted);
  }
  EntryRead reads[kMostProfileValues];
  // Keeps the reads below within the fixed array.
  if (count > kMostProfileValues) count = kMostProfileValues;
  // The trusted file comes either as an open descriptor or as text already in memory.
  if (file.fd)
    readConfigEntries(file.fd.get(), names, reads, count);
  else
    readConfigEntriesText(file.text, file.size, names, reads, count);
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
}

ProfileValue getProfileValue(const char *path, const char *entryName) {
  ProfileValue v{MallocString(), ProfileFailure::missing};
  getProfileValues(path, &entryName, &v, 1);
  if (v.failure == ProfileFailure::cut) profileEntryCut(path, entryName);
  return v;
}

ProfileFailure profileEntryCut(const char *path, const char *entryName) {
  // What would run is not what the line says.
  QEL_LOG(QEL_LOG_ERROR, "libqel", "Profile '%s': the line of '%s' is longer than its value can be, refused\n",
          path, entryName);
  setReason("profile '%s': the line of '%s' is longer than its value can be (%zu bytes), refused", path,
            entryName, kFieldBytes);
  return ProfileFailure::cut;
}

void cutAtLineEnd(char *text) {
  // strcspn gives the full length when there is no line end, so the terminator is then written
  // over itself; "abc\r\n" is cut at index 3.
  if (text != nullptr) text[strcspn(text, "\r\n")] = '\0';
}

}  // namespace qel
