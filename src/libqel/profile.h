// The five profile operations behind the public entry points. They run only
// inside the public frame, with apiLock held and globalConfig loaded.
#ifndef QEL_LIBQEL_PROFILE_H
#define QEL_LIBQEL_PROFILE_H

namespace qel {

int doGet(const char *key, char **value);
int doSet(const char *key, const char *value);
int doUnset(const char *key);
int doShow(char **content);
int doCommit();

}  // namespace qel

#endif  // QEL_LIBQEL_PROFILE_H
