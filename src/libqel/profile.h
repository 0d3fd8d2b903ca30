// The five profile operations behind the public entry points. They run only
// inside the public frame, with apiLock held and globalConfig loaded.
#ifndef QEL_LIBQEL_PROFILE_H
#define QEL_LIBQEL_PROFILE_H

namespace qel {

// A malloc'd copy of the value of entryName in the profile at path, read
// anew; null for a null path, a profile that is not readable or not trusted
// (logged), a missing entry or exhausted memory, which *outOfMemory (when
// given) tells apart.
char *getProfileValue(const char *path, const char *entryName, bool *outOfMemory = nullptr);
// Ends text (null allowed) at its first "\n" or "\r".
void cutAtLineEnd(char *text);

// Each returns 0 or a negative QEL_E* status. A null key, a null SET value or
// a null out-address runs nothing and gives QEL_ENOMEM, as does a command
// that cannot be formed for lack of memory, and a "lib_path" that cannot be
// read for lack of memory (the entry is then a method's name, not a command).
// A command that cannot be started or prints past its bound gives QEL_ERUN,
// one given up on QEL_ETIMEOUT; for SET, UNSET and COMMIT so does a shell
// ending with 126 or 127 or by a signal (QEL_ERUN). Every failure sets the
// thread's reason.
int doGet(const char *key, char **value);
int doSet(const char *key, const char *value);
int doUnset(const char *key);
int doShow(char **content);
int doCommit();

}  // namespace qel

#endif  // QEL_LIBQEL_PROFILE_H
