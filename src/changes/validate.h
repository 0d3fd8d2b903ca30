// Value rules of the profile: "valid.KEY=RULE" for one key, "valid.PREFIX*=RULE"
// for every key that begins with PREFIX (the longest match holds, a key's own
// entry over any prefix). A value is judged before anything runs for it.
#ifndef QEL_CHANGES_VALIDATE_H
#define QEL_CHANGES_VALIDATE_H

#include <stddef.h>

#include "failure/failure.h"

namespace qel {

// The entry of the profile (in the key, value, ... list of the reader; null
// allowed) whose rule holds for key, or null when none does. *entry receives
// the entry's name, *rule its text.
bool findRule(const char *const *profile, const char *key, const char **entry, const char **rule);

// Whether rule can be read: success, or QEL_EPROFILE with the reason (what
// is wrong with it, not naming the entry).
Failure readRule(const char *rule);

// Judges value for key against the rule of entry. Success; QEL_EVALUE when
// the rule refuses it (the reason names the key, the rule and the value, cut);
// QEL_EPROFILE when the rule cannot be read; QEL_ENOMEM.
Failure judgeValue(const char *entry, const char *rule, const char *key, const char *value);

// findRule, then judgeValue: success where no rule holds.
Failure checkValue(const char *const *profile, const char *key, const char *value);

}  // namespace qel

#endif  // QEL_CHANGES_VALIDATE_H
