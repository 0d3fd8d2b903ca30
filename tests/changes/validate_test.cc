// Value rules: which entry holds for a key, and each kind of rule at its edges.
#include "changes/validate.h"

#include <gtest/gtest.h>

#include <string>

namespace qel {
namespace {

// One row: a rule text, a value and the status judgeValue must give. QEL_EVALUE puts the fault on
// the value and QEL_EPROFILE on the rule, so a row with the latter also demands that readRule
// refuses the rule alone.
struct Case {
  const char *rule;
  const char *value;
  int status;
};

TEST(ValueRule, EachKindAtItsEdges) {
  const Case cases[] = {
      {"int 1..65535", "0", QEL_EVALUE},
      {"int 1..65535", "1", QEL_OK},
      {"int 1..65535", "65535", QEL_OK},
      {"int 1..65535", "65536", QEL_EVALUE},
      {"int 1..65535", "+1", QEL_EVALUE},
      {"int 1..65535", " 1", QEL_EVALUE},
      {"int 1..65535", "1 ", QEL_EVALUE},
      {"int 1..65535", "", QEL_EVALUE},
      {"int 1..65535", "0x10", QEL_EVALUE},
      {"int 1..65535", "99999999999999999999999", QEL_EVALUE},
      {"int -5..", "-5", QEL_OK},
      {"int -5..", "-6", QEL_EVALUE},
      {"int -5..", "9223372036854775807", QEL_OK},
      {"int ..-1", "-9223372036854775808", QEL_OK},
      {"int ..-1", "0", QEL_EVALUE},
      {"int", "-", QEL_EVALUE},
      {"int", "42", QEL_OK},
      {"len 2..3", "a", QEL_EVALUE},
      {"len 2..3", "ab", QEL_OK},
      {"len 2..3", "abc", QEL_OK},
      {"len 2..3", "abcd", QEL_EVALUE},
      {"len ..0", "", QEL_OK},
      {"enum on|off", "on", QEL_OK},
      {"enum on|off", "off", QEL_OK},
      {"enum on|off", "of", QEL_EVALUE},
      {"enum on|off", "on|off", QEL_EVALUE},
      {"enum on|off", "", QEL_EVALUE},
      {"enum |auto", "", QEL_OK},
      {"regex [a-z]+", "abc", QEL_OK},
      {"regex [a-z]+", "abc1", QEL_EVALUE},
      {"regex [a-z]+", "1abc", QEL_EVALUE},
      {"regex a|ab", "ab", QEL_OK},
      {"regex (x|y)*", "", QEL_OK},
      {"regex .*", "line\nend", QEL_OK},
      {"ipv4", "192.168.1.1", QEL_OK},
      {"ipv4", "256.1.1.1", QEL_EVALUE},
      {"ipv4", "1.2.3", QEL_EVALUE},
      {"ipv4", "01.2.3.4", QEL_EVALUE},
      {"ipv4", " 1.2.3.4", QEL_EVALUE},
      {"ipv6", "fe80::1", QEL_OK},
      {"ipv6", "::ffff:1.2.3.4", QEL_OK},
      {"ipv6", "fe80::1%eth0", QEL_EVALUE},
      {"ipv6", "1.2.3.4", QEL_EVALUE},
      // Rules that cannot be read refuse every value as a fault of the profile.
      {"int 5..1", "3", QEL_EPROFILE},
      {"int a..b", "3", QEL_EPROFILE},
      {"int 1-5", "3", QEL_EPROFILE},
      {"len -1..", "", QEL_EPROFILE},
      {"enum", "", QEL_EPROFILE},
      {"regex (", "(", QEL_EPROFILE},
      {"regex (a)\\1", "aa", QEL_EPROFILE},
      {"regex a++", "a", QEL_EPROFILE},
      {"regex a*{2}", "a", QEL_EPROFILE},
      {"regex [\\1]+", "1", QEL_OK},
      {"regex [[:digit:]]+\\+", "12+", QEL_OK},
      {"regex []+]*", "+]", QEL_OK},
      {"regex a{1,2}b+", "aab", QEL_OK},
      {"ipv4 strict", "1.2.3.4", QEL_EPROFILE},
      {"number 1..2", "1", QEL_EPROFILE},
      {"", "1", QEL_EPROFILE},
  };
  for (const Case &c : cases) {
    // The quotes show blanks at either end of the value, which tell the row ' 1' from the row '1'.
    SCOPED_TRACE(std::string(c.rule) + " / '" + c.value + "'");
    Failure f = judgeValue("valid.k", c.rule, "k", c.value);
    EXPECT_EQ(f.status(), c.status) << f.reason();
    // Reading and judging must agree on whose fault it is. "int 1-5" has to fail in readRule
    // already, while "int 1..65535" with "0" must read well and fail just in the judging.
    EXPECT_EQ(readRule(c.rule).status() == QEL_EPROFILE, c.status == QEL_EPROFILE);
  }
}

TEST(ValueRule, ReasonNamesKeyRuleAndCutValue) {
  // 500 bytes break the limit of 10 and are also long enough for the reason to cut the value.
  std::string value(500, 'x');
  Failure f = judgeValue("valid.net.*", "len ..10", "net.name", value.c_str());
  ASSERT_EQ(f.status(), QEL_EVALUE);
  std::string reason = f.reason();
  EXPECT_NE(reason.find("'net.name'"), std::string::npos) << reason;
  EXPECT_NE(reason.find("valid.net.*=len ..10"), std::string::npos) << reason;
  // Together with the next check this pins the cut at exactly 64 bytes. This one alone would also
  // accept a longer excerpt before the dots, and the next one alone a shorter excerpt.
  EXPECT_NE(reason.find(std::string(64, 'x') + "..."), std::string::npos) << reason;
  EXPECT_EQ(reason.find(std::string(65, 'x')), std::string::npos) << reason;
}

TEST(ValueRule, KeysOwnEntryThenLongestPrefixHolds) {
  // A flat list of names and values in turn, ended by a null, so a new entry takes two strings.
  // "valid.*" stands before "valid.net.*", so taking the first prefix that fits would fail for
  // "net.mtu".
  const char *profile[] = {
      "get", "cmd", "valid.*", "len ..100", "valid.net.*", "len ..10", "valid.net.port", "int 1..65535",
      "valid.net.port*", "enum x", "valid.net.port", "int 7..7", nullptr,
  };
  struct {
    const char *key, *entry;
  } cases[] = {
      {"net.port", "valid.net.port"},    // its own entry, the first of that name
      {"net.ports", "valid.net.port*"},  // the longest prefix
      {"net.mtu", "valid.net.*"},
      {"host", "valid.*"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.key);
    const char *entry = nullptr, *rule = nullptr;
    ASSERT_TRUE(findRule(profile, c.key, &entry, &rule));
    EXPECT_STREQ(entry, c.entry);
  }
  const char *entry = nullptr, *rule = nullptr;
  // The comma runs the lookup first and then hands over the rule it filled in. "int 7..7" would
  // show here if the later entry of the same name won.
  EXPECT_STREQ((findRule(profile, "net.port", &entry, &rule), rule), "int 1..65535");
  // Covers "a" but has neither an entry nor a prefix for "b". A key without a rule takes whatever
  // value it is given, as the checkValue line for "b" shows.
  const char *none[] = {"valid.a", "int", "get", "x", nullptr};
  EXPECT_FALSE(findRule(none, "b", &entry, &rule));
  EXPECT_FALSE(findRule(nullptr, "b", &entry, &rule));
  EXPECT_TRUE(checkValue(none, "b", "anything").ok());
  EXPECT_EQ(checkValue(none, "a", "x").status(), QEL_EVALUE);
}

}  // namespace
}  // namespace qel
