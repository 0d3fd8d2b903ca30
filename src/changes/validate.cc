#include "changes/validate.h"

#include <arpa/inet.h>
#include <limits.h>
#include <regex.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "log/log.h"
#include "util/raii.h"

namespace qel {

namespace {

const char kRulePrefix[] = "valid.";
constexpr size_t kRulePrefixLength = sizeof kRulePrefix - 1;
// The most bytes of a refused value a reason shows.
constexpr int kShownValueBytes = 64;

enum class Kind { integer, length, oneOf, regex, ipv4, ipv6 };

struct Rule {
  Kind kind;
  const char *args;  // what follows the kind's name and its blanks
  bool hasMin, hasMax;
  long long min, max;
};

bool isBlankByte(char c) { return c == ' ' || c == '\t'; }

// A decimal number of [begin, end): an optional '-' and one or more digits,
// nothing else. False for anything else or a number outside long long.
bool parseDecimal(const char *begin, const char *end, long long *out) {
  bool negative = begin < end && *begin == '-';
  const char *p = begin + (negative ? 1 : 0);
  if (p == end) return false;
  unsigned long long magnitude = 0;
  const unsigned long long limit = negative ? static_cast<unsigned long long>(LLONG_MAX) + 1 : LLONG_MAX;
  for (; p < end; ++p) {
    if (*p < '0' || *p > '9') return false;
    unsigned digit = static_cast<unsigned>(*p - '0');
    if (magnitude > (limit - digit) / 10) return false;
    magnitude = magnitude * 10 + digit;
  }
  *out = negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
  return true;
}

// "MIN..MAX" with either bound left out, or nothing at all for no bounds.
Failure parseRange(Rule *rule) {
  const char *text = rule->args;
  rule->hasMin = rule->hasMax = false;
  if (*text == '\0') return Failure();
  const char *dots = strstr(text, "..");
  if (dots == nullptr) return Failure::because(QEL_EPROFILE, "range '%s' is not MIN..MAX", text);
  const char *end = text + strlen(text);
  if (dots > text) {
    if (!parseDecimal(text, dots, &rule->min))
      return Failure::because(QEL_EPROFILE, "bound '%.*s' is not a decimal number", static_cast<int>(dots - text),
                              text);
    rule->hasMin = true;
  }
  if (dots + 2 < end) {
    if (!parseDecimal(dots + 2, end, &rule->max))
      return Failure::because(QEL_EPROFILE, "bound '%s' is not a decimal number", dots + 2);
    rule->hasMax = true;
  }
  if (rule->hasMin && rule->hasMax && rule->min > rule->max)
    return Failure::because(QEL_EPROFILE, "range '%s' is empty", text);
  if (rule->kind == Kind::length && rule->hasMin && rule->min < 0)
    return Failure::because(QEL_EPROFILE, "a length cannot be negative");
  return Failure();
}

// What the engine must not be given for an ERE: a back-reference (no part
// of POSIX EREs; glibc's takes time exponential in the value to match one)
// or adjacent repetitions ("a++", "a*{2}": undefined in POSIX, and glibc's
// compiler doubles its states for each). A constant text, or null.
const char *unsafeInRegex(const char *pattern) {
  bool repeated = false;  // the last element was a repetition
  for (const char *p = pattern; *p != '\0'; ++p) {
    if (*p == '\\') {
      if (p[1] >= '1' && p[1] <= '9') return "a back-reference is no part of a POSIX ERE";
      if (p[1] != '\0') ++p;
      repeated = false;
      continue;
    }
    if (*p == '[') {
      // A bracket expression: "]" first is a member; "[:", "[." and "[="
      // run to their own end.
      const char *q = p + 1;
      if (*q == '^') ++q;
      if (*q == ']') ++q;
      for (; *q != '\0' && *q != ']'; ++q) {
        if (*q == '[' && (q[1] == ':' || q[1] == '.' || q[1] == '=')) {
          const char *end = strstr(q + 2, q[1] == ':' ? ":]" : q[1] == '.' ? ".]" : "=]");
          if (end == nullptr) break;
          q = end + 1;
        }
      }
      if (*q == '\0') return nullptr;  // regcomp says what is wrong
      p = q;
      repeated = false;
      continue;
    }
    bool repetition = *p == '*' || *p == '+' || *p == '?' || *p == '{';
    if (repetition && repeated) return "adjacent repetitions are undefined in a POSIX ERE";
    if (*p == '{') {
      const char *close = strchr(p, '}');
      if (close == nullptr) return nullptr;
      p = close;
    }
    repeated = repetition;
  }
  return nullptr;
}

struct KindName {
  char name[6];
  Kind kind;
  bool takesArgs;
};
constexpr KindName kKinds[] = {
    {"int", Kind::integer, true}, {"len", Kind::length, true}, {"enum", Kind::oneOf, true},
    {"regex", Kind::regex, true}, {"ipv4", Kind::ipv4, false}, {"ipv6", Kind::ipv6, false},
};

Failure parseRule(const char *text, Rule *rule) {
  if (text == nullptr) return Failure::because(QEL_EPROFILE, "the rule is empty");
  size_t nameLength = 0;
  while (text[nameLength] != '\0' && !isBlankByte(text[nameLength])) ++nameLength;
  for (const KindName &k : kKinds) {
    if (strlen(k.name) != nameLength || memcmp(k.name, text, nameLength) != 0) continue;
    const char *args = text + nameLength;
    while (isBlankByte(*args)) ++args;
    rule->kind = k.kind;
    rule->args = args;
    if (!k.takesArgs && *args != '\0') return Failure::because(QEL_EPROFILE, "'%s' takes nothing after it", k.name);
    if (k.kind == Kind::integer || k.kind == Kind::length) return parseRange(rule);
    if (k.kind == Kind::oneOf && *args == '\0') return Failure::because(QEL_EPROFILE, "enum names no values");
    if (k.kind == Kind::regex && *args == '\0') return Failure::because(QEL_EPROFILE, "regex is empty");
    if (k.kind == Kind::regex) {
      if (const char *why = unsafeInRegex(args)) return Failure::because(QEL_EPROFILE, "regex '%s': %s", args, why);
    }
    return Failure();
  }
  if (nameLength == 0) return Failure::because(QEL_EPROFILE, "the rule is empty");
  return Failure::because(QEL_EPROFILE, "unknown kind '%.*s' (int, len, enum, regex, ipv4, ipv6)",
                          static_cast<int>(nameLength), text);
}

bool inRange(const Rule &rule, long long n) {
  return (!rule.hasMin || n >= rule.min) && (!rule.hasMax || n <= rule.max);
}

bool isOneOf(const char *alternatives, const char *value) {
  size_t length = strlen(value);
  for (const char *p = alternatives;;) {
    const char *bar = strchr(p, '|');
    size_t n = bar != nullptr ? static_cast<size_t>(bar - p) : strlen(p);
    if (n == length && memcmp(p, value, n) == 0) return true;
    if (bar == nullptr) return false;
    p = bar + 1;
  }
}

// A verdict on a value, made without a Failure on the stack: a match takes
// some 17 KiB of glibc's stack (regexec builds its transitions with
// alloca), so the frames around it stay small and the reason is made after.
enum class Verdict : unsigned char { allowed, refused, unreadable, noMemory };

// 0 when the whole value matches pattern, REG_NOMATCH when it does not, or
// regcomp's or regexec's error. POSIX takes the longest match at the
// leftmost place, so one that covers the value is found whenever there is
// one.
int matchWhole(const char *pattern, const char *value) {
  regex_t re;
  int status = regcomp(&re, pattern, REG_EXTENDED);
  if (status != 0) return status;
  regmatch_t match[1];
  status = regexec(&re, value, 1, match, 0);
  regfree(&re);
  if (status != 0) return status;
  return match[0].rm_so == 0 && static_cast<size_t>(match[0].rm_eo) == strlen(value) ? 0 : REG_NOMATCH;
}

// Whether text reads as a rule, into *rule; in a frame of its own, gone
// before a value is matched.
__attribute__((noinline)) bool readable(const char *text, Rule *rule) { return parseRule(text, rule).ok(); }

__attribute__((noinline)) Verdict verdictOf(const char *text, const char *value) {
  Rule rule;
  if (!readable(text, &rule)) return Verdict::unreadable;
  long long n = 0;
  bool allowed = false;
  switch (rule.kind) {
    case Kind::integer:
      allowed = parseDecimal(value, value + strlen(value), &n) && inRange(rule, n);
      break;
    case Kind::length: {
      size_t length = strlen(value);
      allowed = length <= static_cast<size_t>(LLONG_MAX) && inRange(rule, static_cast<long long>(length));
      break;
    }
    case Kind::oneOf:
      allowed = isOneOf(rule.args, value);
      break;
    case Kind::regex: {
      int status = matchWhole(rule.args, value);
      if (status == REG_ESPACE) return Verdict::noMemory;
      if (status != 0 && status != REG_NOMATCH) return Verdict::unreadable;
      allowed = status == 0;
      break;
    }
    case Kind::ipv4:
    case Kind::ipv6: {
      unsigned char address[16];
      allowed = inet_pton(rule.kind == Kind::ipv4 ? AF_INET : AF_INET6, value, address) == 1;
      break;
    }
  }
  return allowed ? Verdict::allowed : Verdict::refused;
}

}  // namespace

bool findRule(const char *const *profile, const char *key, const char **entry, const char **rule) {
  if (profile == nullptr || key == nullptr) return false;
  size_t keyLength = strlen(key);
  const char *best = nullptr, *bestRule = nullptr;
  size_t bestLength = 0;
  bool bestExact = false;
  for (size_t i = 0; profile[i] != nullptr && profile[i + 1] != nullptr; i += 2) {
    const char *name = profile[i];
    if (strncmp(name, kRulePrefix, kRulePrefixLength) != 0) continue;
    const char *pattern = name + kRulePrefixLength;
    size_t length = strlen(pattern);
    bool prefix = length > 0 && pattern[length - 1] == '*';
    // The first entry of a name counts, as for every entry of the profile.
    if (!prefix) {
      if (length == keyLength && memcmp(pattern, key, length) == 0 && !bestExact) {
        best = name, bestRule = profile[i + 1], bestExact = true;
      }
      continue;
    }
    --length;
    if (bestExact || length > keyLength || memcmp(pattern, key, length) != 0) continue;
    if (best == nullptr || length > bestLength) best = name, bestRule = profile[i + 1], bestLength = length;
  }
  if (best == nullptr) return false;
  *entry = best;
  *rule = bestRule;
  return true;
}

Failure readRule(const char *text) {
  Rule rule;
  Failure parsed = parseRule(text, &rule);
  if (!parsed.ok() || rule.kind != Kind::regex) return parsed;
  regex_t re;
  int status = regcomp(&re, rule.args, REG_EXTENDED | REG_NOSUB);
  if (status == 0) {
    regfree(&re);
    return Failure();
  }
  if (status == REG_ESPACE) return Failure::because(QEL_ENOMEM, "no memory for the regex '%s'", rule.args);
  char why[128];
  regerror(status, &re, why, sizeof why);
  return Failure::because(QEL_EPROFILE, "regex '%s': %s", rule.args, why);
}

namespace {

// The value, cut, as a reason shows it: its first bytes, and "..." after
// them when there are more.
struct ShownValue {
  int bytes;
  const char *more;
  explicit ShownValue(const char *value) {
    bytes = static_cast<int>(strnlen(value, kShownValueBytes + 1));
    more = bytes > kShownValueBytes ? "..." : "";
    if (bytes > kShownValueBytes) bytes = kShownValueBytes;
  }
};

// The room of a validator's reason in a refusal: its first line, control
// bytes as blanks.
constexpr size_t kValidatorReasonBytes = 256;

void firstLine(const char *text, char (&line)[kValidatorReasonBytes + 1]) {
  size_t n = 0;
  for (; text[n] != '\0' && text[n] != '\n' && text[n] != '\r' && n < kValidatorReasonBytes; ++n) {
    unsigned char c = static_cast<unsigned char>(text[n]);
    line[n] = c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c);
  }
  line[n] = '\0';
}

// The profile's validator run for key and value: success when it printed
// or returned nothing.
Failure runValidator(Call &call, const char *key, const char *value) {
  Action action;
  bool defined = false;
  if (Failure prepared = prepareIfDefined(call, Op::validate, key, value, &action, &defined); !prepared.ok())
    return prepared;
  if (!defined) return Failure();
  char *said = nullptr;
  if (Failure ran = runAction(action, &said); !ran.ok()) return ran;
  MallocString reason(said);
  if (!reason) return Failure();
  char line[kValidatorReasonBytes + 1];
  firstLine(reason.get(), line);
  ShownValue shown(value);
  if (action.isMethod())
    return Failure::because(QEL_EVALUE, "key '%s': value '%.*s%s' is not allowed by the validate method %s: %s",
                            key, shown.bytes, value, shown.more, action.method.get(),
                            line[0] != '\0' ? line : "(no reason given)");
  return Failure::because(QEL_EVALUE, "key '%s': value '%.*s%s' is not allowed by the validate command: %s", key,
                          shown.bytes, value, shown.more, line[0] != '\0' ? line : "(only line ends printed)");
}

}  // namespace

namespace {

// The failure of a verdict other than allowed on value, by the rule text of
// entry; number names the change, 0 none.
__attribute__((noinline)) Failure refusal(Verdict verdict, const char *entry, const char *text, const char *key,
                                          const char *value, size_t number) {
  char change[32] = "";
  if (number > 0) snprintf(change, sizeof change, "change %zu: ", number);
  switch (verdict) {
    case Verdict::allowed:
      break;
    case Verdict::refused: {
      ShownValue shown(value);
      return Failure::because(QEL_EVALUE, "%skey '%s': value '%.*s%s' is not allowed by %s=%s", change, key,
                              shown.bytes, value, shown.more, entry, text);
    }
    case Verdict::noMemory:
      return Failure::because(QEL_ENOMEM, "%sout of memory while judging the value of key '%s' by %s", change, key,
                              entry);
    case Verdict::unreadable: {
      Failure why = readRule(text);
      if (why.status() == QEL_ENOMEM) return why;
      return Failure::because(QEL_EPROFILE, "%srule %s='%s' cannot be read: %s", change, entry,
                              text != nullptr ? text : "", why.hasReason() ? why.reason() : "it does not match");
    }
  }
  return Failure();
}

// The first of changes[0..count) whose value the rule for its key does not
// allow: its index, the verdict and the rule into the out-parameters; false
// when every value is allowed.
__attribute__((noinline)) bool firstNotAllowed(const char *const *list, const qelChange *changes, size_t count,
                                               size_t *index, Verdict *verdict, const char **entry,
                                               const char **rule) {
  for (size_t i = 0; i < count; ++i) {
    if (changes[i].value == nullptr || !findRule(list, changes[i].key, entry, rule)) continue;
    *verdict = verdictOf(*rule, changes[i].value);
    if (*verdict == Verdict::allowed) continue;
    *index = i;
    return true;
  }
  return false;
}

// The validator for each value of changes[0..count), in order.
__attribute__((noinline)) Failure validatorsJudge(Call &call, const qelChange *changes, size_t count,
                                                  size_t *failed, bool numbered) {
  for (size_t i = 0; i < count; ++i) {
    if (changes[i].value == nullptr) continue;
    Failure judged = runValidator(call, changes[i].key, changes[i].value);
    if (judged.ok()) continue;
    *failed = i;
    if (!numbered) return judged;
    return Failure::because(judged.status(), "change %zu: %s", i + 1, judged.reason());
  }
  return Failure();
}

__attribute__((noinline)) bool rulesRead(Call &call, ConfigList *list) {
  return call.profile.entriesIfHolding(kRulePrefix, list).ok();
}

}  // namespace

Failure judgeValue(const char *entry, const char *text, const char *key, const char *value) {
  return refusal(verdictOf(text, value), entry, text, key, value, 0);
}

Failure checkValue(const char *const *profile, const char *key, const char *value) {
  const char *entry = nullptr, *rule = nullptr;
  if (!findRule(profile, key, &entry, &rule)) return Failure();
  return judgeValue(entry, rule, key, value);
}

size_t listRules(const char *const *profile, const char **names, const char **rules, size_t room) {
  size_t n = 0;
  for (size_t i = 0; profile != nullptr && profile[i] != nullptr && profile[i + 1] != nullptr; i += 2) {
    if (strncmp(profile[i], kRulePrefix, kRulePrefixLength) != 0) continue;
    bool again = false;
    for (size_t j = 0; j < i && !again; j += 2) again = strcmp(profile[j], profile[i]) == 0;
    if (again) continue;
    if (n < room) names[n] = profile[i], rules[n] = profile[i + 1];
    ++n;
  }
  return n;
}

namespace {

// The setters of a failure: each makes its value in a frame of its own,
// entered only once the values are judged.
__attribute__((noinline)) void refusalInto(Failure *outcome, Verdict verdict, const char *entry, const char *rule,
                                           const qelChange &change, size_t number) {
  *outcome = refusal(verdict, entry, rule, change.key, change.value, number);
}

__attribute__((noinline)) void validatorsInto(Failure *outcome, Call &call, const qelChange *changes, size_t count,
                                              size_t *failed, bool numbered) {
  *outcome = validatorsJudge(call, changes, count, failed, numbered);
}

__attribute__((noinline)) void rulesLostInto(Failure *outcome, const Call &call) {
  *outcome =
      Failure::because(QEL_ENOMEM, "out of memory while reading the rules of profile '%s'", call.profile.path());
}

}  // namespace

bool valuesAllowed(Call &call, const qelChange *changes, size_t count, size_t *failed, bool numbered,
                   Failure *outcome) {
  ConfigList list = nullptr;
  if (!rulesRead(call, &list)) {
    rulesLostInto(outcome, call);
    return false;
  }
  auto release = onScopeExit([list] { freeConfig(list); });
  // The rules judge every value before any validator runs.
  size_t index = 0;
  Verdict verdict = Verdict::allowed;
  const char *entry = nullptr, *rule = nullptr;
  if (firstNotAllowed(list, changes, count, &index, &verdict, &entry, &rule)) {
    *failed = index;
    refusalInto(outcome, verdict, entry, rule, changes[index], numbered ? index + 1 : 0);
    return false;
  }
  validatorsInto(outcome, call, changes, count, failed, numbered);
  return outcome->ok();
}

Failure validateChanges(Call &call, const qelChange *changes, size_t count, size_t *failed, bool numbered) {
  Failure outcome;
  (void)valuesAllowed(call, changes, count, failed, numbered, &outcome);
  return outcome;
}

Failure validateValue(Call &call, const char *key, const char *value) {
  qelChange change{key, value, QEL_ANY, nullptr};
  size_t failed = 0;
  return validateChanges(call, &change, 1, &failed, false);
}

Failure describeRules(Call &call, const char *key, char **text) {
  // A profile that cannot be used has no rules to tell: it says why.
  if (Failure file = call.profile.values(nullptr, nullptr, 0); !file.ok()) return file;
  ConfigList list = nullptr;
  if (Failure read = call.profile.entriesIfHolding(kRulePrefix, &list); !read.ok()) return read;
  auto release = onScopeExit([list] { freeConfig(list); });
  const char *entry = nullptr, *rule = nullptr;
  size_t count = 0;
  if (key != nullptr) {
    count = findRule(list, key, &entry, &rule) ? 1 : 0;
  } else {
    count = listRules(list, nullptr, nullptr, 0);
  }
  MallocPtr<const char *> names(static_cast<const char **>(malloc((count + 1) * sizeof(const char *))));
  MallocPtr<const char *> rules(static_cast<const char **>(malloc((count + 1) * sizeof(const char *))));
  if (!names || !rules) return Failure::because(QEL_ENOMEM, "out of memory while listing the rules");
  if (key != nullptr && count == 1) names[0] = entry, rules[0] = rule;
  if (key == nullptr) (void)listRules(list, names.get(), rules.get(), count);
  size_t size = 1;
  for (size_t i = 0; i < count; ++i) size += strlen(names[i]) + strlen(rules[i]) + 2;
  char *out = static_cast<char *>(malloc(size));
  if (out == nullptr) return Failure::because(QEL_ENOMEM, "out of memory while listing the rules");
  size_t at = 0;
  out[0] = '\0';
  for (size_t i = 0; i < count; ++i) at += static_cast<size_t>(snprintf(out + at, size - at, "%s=%s\n", names[i], rules[i]));
  *text = out;
  return Failure();
}

}  // namespace qel
