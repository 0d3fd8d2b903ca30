#include "ops/profile.h"

#include <string.h>

#include <utility>

#include "config_file/config_file.h"
#include "trust/trust.h"
#include "trust/trusted_text.h"
#include "log/log.h"
#include "qel.h"
#include "util/bounds.h"
#include "util/raii.h"

namespace qel {

Failure getProfileValues(const char *path, const char *const names[], ProfileValue values[], size_t count) {
  auto all = [&](ProfileFailure failure) {
    for (size_t i = 0; i < count; ++i) values[i] = {MallocString(), failure};
  };
  if (path == nullptr) {
    all(ProfileFailure::missing);
    return Failure::because(QEL_ENOCOMMAND, "no profile configured (\"profile_file\" in qel.conf)");
  }
  Distrust why;
  TrustedText file;
  if (!readTrustedText(TextSlot::profile, path, &why, &file)) {
    if (why.refusal != Refusal::untrusted) {
      all(ProfileFailure::missing);
      return Failure::because(QEL_ENOCOMMAND, "profile '%s' can not be read: %s", path, why.reason());
    }
    all(ProfileFailure::untrusted);
    return failAndLog(QEL_ENOCOMMAND, "profile '%s' is not trusted: %s", path, why.reason());
  }
  EntryRead reads[kMostProfileValues];
  if (count > kMostProfileValues) count = kMostProfileValues;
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
  return Failure();
}

ProfileValue getProfileValue(const char *path, const char *entryName) {
  ProfileValue v{MallocString(), ProfileFailure::missing};
  // A profile that cannot be used leaves the entry missing or untrusted,
  // which is all a single value tells.
  (void)getProfileValues(path, &entryName, &v, 1);
  return v;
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
  if (text != nullptr) text[strcspn(text, "\r\n")] = '\0';
}

}  // namespace qel
