// The value rules of a profile (judgeValue, readRule) on an arbitrary rule
// and value, cut at the first NUL: the status is one of success,
// QEL_EVALUE, QEL_EPROFILE and QEL_ENOMEM; a rule judged unreadable is one
// readRule refuses, and the other way round; a refusal names the key and at
// most 64 bytes of the value; and an int rule agrees with a direct model.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "changes/validate.h"
#include "fuzz_input.h"

namespace {

// An optional '-' and 1 to 18 digits: a number no long long overflows on.
bool plainNumber(const std::string &text) {
  size_t digits = text.size() - (!text.empty() && text[0] == '-' ? 1 : 0);
  return digits >= 1 && digits <= 18 && text.find_first_not_of("0123456789", text.size() - digits) == std::string::npos;
}

// The verdict of "int MIN..MAX" written plainly, for two plain bounds: the
// value must be a plain number between them (a longer run of digits is
// refused here only when it is not one of zeros).
bool intModel(const std::string &rule, const std::string &value, bool *allowed) {
  size_t dots = rule.find("..");
  if (rule.compare(0, 4, "int ") != 0 || dots == std::string::npos) return false;
  std::string low = rule.substr(4, dots - 4), high = rule.substr(dots + 2);
  if (!plainNumber(low) || !plainNumber(high)) return false;
  long long min = strtoll(low.c_str(), nullptr, 10), max = strtoll(high.c_str(), nullptr, 10);
  if (min > max || !plainNumber(value)) return false;
  long long n = strtoll(value.c_str(), nullptr, 10);
  *allowed = n >= min && n <= max;
  return true;
}

}  // namespace

// The status texts live with the public frame, which this target leaves
// out; a reason without them is all it needs.
extern "C" const char *qelStrerror(int) { return ""; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string fields[2];
  splitAtNul(data, size, fields, 2);
  // A rule is a line of a profile that root wrote: its length is bounded
  // there, and a regex's compile time grows with it.
  if (fields[0].size() > 128) return 0;
  // So is the memory regcomp takes for nested intervals ("(a{0,99}){0,99}"),
  // which grows with their product: those are the profile author's to keep
  // small, and left out here.
  if (fields[0].compare(0, 5, "regex") == 0 && fields[0].find('{') != std::string::npos) return 0;
  const std::string &rule = fields[0], &value = fields[1];
  qel::Failure judged = qel::judgeValue("valid.k", rule.c_str(), "k", value.c_str());
  int status = judged.status();
  if (status != QEL_OK && status != QEL_EVALUE && status != QEL_EPROFILE && status != QEL_ENOMEM) __builtin_trap();
  qel::Failure read = qel::readRule(rule.c_str());
  if (status != QEL_ENOMEM && read.status() != QEL_ENOMEM && (status == QEL_EPROFILE) != (read.status() == QEL_EPROFILE))
    __builtin_trap();
  if (status == QEL_EVALUE) {
    const char *reason = judged.reason();
    if (strncmp(reason, "key 'k': value '", 16) != 0) __builtin_trap();
    if (strstr(reason, value.substr(0, 64).c_str()) == nullptr) __builtin_trap();
  }
  bool allowed = false;
  if (intModel(rule, value, &allowed) && status != (allowed ? QEL_OK : QEL_EVALUE)) __builtin_trap();
  return 0;
}
