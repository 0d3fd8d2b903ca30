// The five profile operations behind the public entry points. They run only
// inside the public frame, with apiLock held and globalConfig loaded.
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

// Each returns 0 or a negative QEL_E* status. A null key, a null SET value or
// a null out-address runs nothing and gives QEL_ENOMEM, as does a command
// that cannot be formed for lack of memory, an entry or a "lib_path" that
// cannot be read for lack of memory (a "lib_path" lost would make a method's
// name a command), and a SET value that cannot be escaped for the storage
// file. A cut entry or "lib_path" gives QEL_EPROFILE and runs nothing.
// A command that cannot be started or prints past its bound gives QEL_ERUN,
// one given up on QEL_ETIMEOUT; for SET, UNSET and COMMIT so does a shell
// ending with 126 or 127 or by a signal (QEL_ERUN). Every failure sets the
// thread's reason.
int doGet(const char *key, char **value);
int doSet(const char *key, const char *value);
int doUnset(const char *key);
int doShow(char **content);
int doCommit();

// Runs the filled command of the profile's "notify" entry as SET, UNSET
// and COMMIT run theirs; output counts as a failure (QEL_ERUN).
int runNoticeCommand(const char *command);

}  // namespace qel

#endif  // QEL_LIBQEL_PROFILE_H
