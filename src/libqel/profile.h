// Reading the entries of the profile. Used only inside the public frame,
// with apiLock held and globalConfig loaded.
#ifndef QEL_LIBQEL_PROFILE_H
#define QEL_LIBQEL_PROFILE_H

#include <stddef.h>

#include "util/raii.h"

namespace qel {

// What went wrong reading one entry of the profile.
enum class ProfileFailure {
  none,
  missing,    // no path, a profile not there or unreadable, or no such entry
  untrusted,  // the profile or the way to it is not trusted (logged, and the reason set)
  noMemory,
  cut,        // the entry's line holds more than its value field takes (logged, and the reason set)
};

struct [[nodiscard]] ProfileValue {
  MallocString text;  // the entry's value when failure is none
  ProfileFailure failure;
};

// The most names getProfileValues looks up at once.
constexpr size_t kMostProfileValues = 4;
// The values of names[0..count) (count at most kMostProfileValues) in the
// profile at path (null allowed) into values[0..count), all from one read
// of the file, so they agree with each other. A profile that is not there, not trusted (logged, and the reason
// set) or that cannot be read for want of memory gives every value that
// failure; a cut line is its own entry's, and is neither logged nor set as
// the reason here (see profileEntryCut).
void getProfileValues(const char *path, const char *const names[], ProfileValue values[], size_t count);
// The value of entryName alone; a cut line is logged and the reason set.
ProfileValue getProfileValue(const char *path, const char *entryName);
// Logs and sets as the reason that the line of entryName in the profile at
// path was cut; returns ProfileFailure::cut.
ProfileFailure profileEntryCut(const char *path, const char *entryName);
// Ends text (null allowed) at its first "\n" or "\r".
void cutAtLineEnd(char *text);

}  // namespace qel

#endif  // QEL_LIBQEL_PROFILE_H
