// Reading the entries of the profile. Used only inside the public frame,
// with apiLock held.
#ifndef QEL_LIBQEL_PROFILE_H
#define QEL_LIBQEL_PROFILE_H

#include <stddef.h>

#include "failure/failure.h"
#include "trust/trust.h"
#include "util/raii.h"

namespace qel {

// What went wrong reading one entry of the profile.
enum class ProfileFailure {
  none,
  missing,    // no path, a profile not there or unreadable, or no such entry
  untrusted,  // the profile or the way to it is not trusted
  noMemory,
  cut,        // the entry's line holds more than its value field takes
};

struct [[nodiscard]] ProfileValue {
  MallocString text;  // the entry's value when failure is none
  ProfileFailure failure;
};

// The most names Profile::values looks up at once.
constexpr size_t kMostProfileValues = 4;

// The profile as one call sees it: the file is read once, at the first
// entry looked up, and every later look-up of the call is served from that
// read, so all the entries one call uses agree with each other. The next
// call reads the file again, and sees an edit.
class Profile {
 public:
  // path (null allowed: none configured) must outlive the value.
  explicit Profile(const char *path) : path_(path) {}
  Profile(const Profile &) = delete;
  Profile &operator=(const Profile &) = delete;

  const char *path() const { return path_; }

  // The values of names[0..count) (count at most kMostProfileValues) into
  // values[0..count). A profile that cannot be used gives every value
  // missing (none configured, not there, unreadable) or untrusted, and the
  // failure returned says so: QEL_ENOCOMMAND with a reason naming the
  // profile and why (an untrusted one is logged, once a call). Otherwise the
  // result is success and each value says how its entry fared; a cut line
  // is its own entry's, and is neither logged nor a reason here (see
  // profileEntryCut).
  Failure values(const char *const names[], ProfileValue values[], size_t count);
  // The value of name alone.
  ProfileValue value(const char *name);
  // Every entry, in the reader's list (key, value, ...; the caller's, with
  // freeConfig) into *list, when the text holds mark; else, and for a
  // profile that cannot be used (its operations say why), a null list.
  // Success or QEL_ENOMEM.
  Failure entriesIfHolding(const char *mark, ConfigList *list);

 private:
  enum class State : unsigned char { unread, unusable, inSlot, onHeap };
  void read();

  const char *path_;
  State state_ = State::unread;
  // unusable: missing or untrusted, and why.
  ProfileFailure unusable_ = ProfileFailure::missing;
  Distrust why_;
  // The text read: in the profile's slot (which nothing else reads during
  // the call) or, for a file too long for it, on the heap.
  const char *text_ = nullptr;
  size_t size_ = 0;
  MallocString heap_;
  bool heapLost_ = false;  // no memory for the text: every entry is noMemory
};

// The failure (QEL_EPROFILE, logged) of the line of entryName in the
// profile at path, cut at the end of its value field.
Failure profileEntryCut(const char *path, const char *entryName);
// The one failure of entryName's value of the profile at path, as
// getProfileValues left it (failure) with file, the failure it returned:
// success for none; QEL_ENOCOMMAND for an entry missing ("gives no ...
// entry"), or file's own failure where the profile could not be used;
// QEL_ENOMEM; profileEntryCut's failure for a cut line.
Failure profileValueFailure(const char *path, const char *entryName, ProfileFailure failure, const Failure &file);
// Ends text (null allowed) at its first "\n" or "\r".
void cutAtLineEnd(char *text);

}  // namespace qel

#endif  // QEL_LIBQEL_PROFILE_H
