// Value rules of the profile: "valid.KEY=RULE" for one key, "valid.PREFIX*=RULE"
// for every key that begins with PREFIX (the longest match holds, a key's own
// entry over any prefix). A value is judged before anything runs for it.
#ifndef QEL_CHANGES_VALIDATE_H
#define QEL_CHANGES_VALIDATE_H

#include <stddef.h>

#include "failure/failure.h"
#include "ops/operations.h"
#include "qel.h"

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

// The first entry of each rule's name in profile (null allowed), in its
// order: the entry's name and its rule at names[k], rules[k] for k below
// the count returned. names and rules hold room for at most entries of
// them; a count above it says how many there are.
size_t listRules(const char *const *profile, const char **names, const char **rules, size_t room);

// The values of changes[0..count) (unsets have none) judged by the rules of
// the call's profile, then by its "validate" operation when it names one,
// before anything else runs for them. Success; QEL_EVALUE naming the change
// (when count is above 1 or always is true), its key, the rule or the
// validator and the value, cut, its index in *failed; QEL_EPROFILE for a
// rule that cannot be read; the failures of running the validator.
Failure validateChanges(Call &call, const qelChange *changes, size_t count, size_t *failed, bool numbered);
// validateChanges into *outcome, which it sets only when a value is not
// allowed: whether all are. No failure is held on the stack while the values
// are judged (a regex match takes much of it), so a caller keeps its own
// failure for the outcome.
bool valuesAllowed(Call &call, const qelChange *changes, size_t count, size_t *failed, bool numbered,
                   Failure *outcome);
// validateChanges of one change setting key to value.
Failure validateValue(Call &call, const char *key, const char *value);

// The rules of the call's profile as "valid.NAME=RULE" lines into *text
// (malloc'd, "" when there are none): the one that holds for key, or every
// one when key is null. QEL_ENOMEM.
Failure describeRules(Call &call, const char *key, char **text);

}  // namespace qel

#endif  // QEL_CHANGES_VALIDATE_H
