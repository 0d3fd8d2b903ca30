/*
 * Checks the two text helpers, strReplace and String, whose results are heap blocks that the
 * caller must free. Ordinary results are compared as whole strings, and some also have the usable
 * size of their block checked. The failure tests clear errno, arm the allocation hook from
 * support.h and then look at the result, errno and whether the hook fired. A hook armed by hand
 * has to be disarmed again before the next test, as its state outlives the call.
 */
#include <errno.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include <string>

#include <gtest/gtest.h>

#include "qel.h"
#include "support.h"

namespace {

using qel::test::forEachAllocationFailure;

struct ReplaceCase {
  const char *source;
  const char *pattern;
  const char *replacement;
  const char *expected;
};

TEST(StrReplace, ReplacesLeftToRightWithoutOverlap) {
  // An empty pattern matches once, at the end, so "abc" becomes "abcX". The scan resumes behind
  // each match: "aaa" with "aa" to "b" gives "ba". Inserted text is not searched again, or
  // "<%KEY%>" would never settle.
  const ReplaceCase cases[] = {
      {"abc", "", "X", "abcX"},
      {"", "", "X", "X"},
      {"", "", "", ""},
      {"", "a", "X", ""},
      {"abc", "z", "X", "abc"},
      {"aaaa", "aa", "b", "bb"},
      {"aaa", "aa", "b", "ba"},
      {"a.b.c", ".", "", "abc"},
      {"run %KEY% now", "%KEY%", "<%KEY%>", "run <%KEY%> now"},
      {"%KEY%%KEY%", "%KEY%", "%KEY%%KEY%", "%KEY%%KEY%%KEY%%KEY%"},
      {"whole", "whole", "part", "part"},
      {"whole", "whole", "", ""},
      {"xay", "a", "a longer text", "xa longer texty"},
      {"ab", "abc", "X", "ab"},
      {"Key key KEY", "key", "v", "Key v KEY"},
      {"get %KEY% from %STORAGE_FILE%", "%STORAGE_FILE%", "/data/store", "get %KEY% from /data/store"},
  };
  for (const ReplaceCase &c : cases) {
    SCOPED_TRACE(std::string(c.source) + " / " + c.pattern + " -> " + c.replacement);
    char *got = strReplace(c.source, c.pattern, c.replacement);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, c.expected);
    // The allocator may round a block up, so only a lower bound holds: the text and its
    // terminating NUL.
    EXPECT_GE(malloc_usable_size(got), strlen(c.expected) + 1);
    free(got);
  }
}

// Even without a match the caller gets a copy, so it can free the result unconditionally; source
// here is an array that free must not see.
TEST(StrReplace, ResultIsAlwaysANewBlock) {
  const char source[] = "unchanged";
  char *got = strReplace(source, "zz", "y");
  ASSERT_NE(got, nullptr);
  EXPECT_NE(got, source);
  EXPECT_STREQ(got, source);
  free(got);
}

TEST(StrReplace, NullArgumentGivesEinval) {
  const char *const v = "a";
  const char *const args[][3] = {
      {nullptr, v, v}, {v, nullptr, v}, {v, v, nullptr}, {nullptr, nullptr, nullptr}};
  for (const auto &a : args) {
    // One digit per argument, 1 for null: "010" is the row with a null pattern.
    SCOPED_TRACE(std::to_string(a[0] == nullptr) + std::to_string(a[1] == nullptr) +
                 std::to_string(a[2] == nullptr));
    errno = 0;
    // With the first allocation armed, a single counted one during the call would set the fired
    // flag.
    qel::test::failAllocationAt(1);
    EXPECT_EQ(strReplace(a[0], a[1], a[2]), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(qel::test::allocationFailureFired()) << "nothing may be allocated";
    qel::test::disarmAllocationFailure();
  }
}

TEST(StrReplace, AllocationFailureGivesEnomemAndLeavesNothing) {
  const ReplaceCase cases[] = {
      {"a.b.c", ".", "--", "a--b--c"}, {"abc", "", "X", "abcX"}, {"abc", "z", "X", "abc"}};
  for (const ReplaceCase &c : cases) {
    SCOPED_TRACE(c.source);
    long failures = forEachAllocationFailure([&] {
      // A stale ENOMEM from the run before would otherwise satisfy the check below.
      errno = 0;
      char *got = strReplace(c.source, c.pattern, c.replacement);
      if (qel::test::allocationFailureFired()) {
        EXPECT_EQ(got, nullptr);
        EXPECT_EQ(errno, ENOMEM);
      } else {
        // The last run never reaches the armed allocation, so it must give the full result.
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, c.expected);
      }
      free(got);
    });
    // Zero would mean that no allocation was seen to fail, leaving the ENOMEM branch untested.
    EXPECT_GE(failures, 1);
  }
}

TEST(StrReplace, LongTextWithManyMatches) {
  std::string source;
  std::string expected;
  for (int i = 0; i < 10000; ++i) {
    // Each 6 characters become 8, so 60000 grow to 80000 and a block sized from the source would
    // be too small.
    source += "k=%V%;";
    expected += "k=value;";
  }
  char *got = strReplace(source.c_str(), "%V%", "value");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::string(got), expected);
  free(got);
}

TEST(String, FormatsIntoABlockOfTheTextsSize) {
  char *path = String("%s/%s", "/tmp", "qel.conf");
  ASSERT_NE(path, nullptr);
  EXPECT_STREQ(path, "/tmp/qel.conf");
  // 4 + 1 + 8 characters and the NUL make 14.
  EXPECT_EQ(strlen(path) + 1, 14u);
  EXPECT_GE(malloc_usable_size(path), 14u);
  free(path);

  // Empty output is still a block of its own, distinct from the null that reports failure.
  char *empty = String("%s", "");
  ASSERT_NE(empty, nullptr);
  EXPECT_STREQ(empty, "");
  free(empty);

  char *numbers = String("%d-%05u-%x-%c-%%", -7, 42u, 255u, 'z');
  ASSERT_NE(numbers, nullptr);
  EXPECT_STREQ(numbers, "-7-00042-ff-z-%");
  free(numbers);
}

TEST(String, LongTextIsWhole) {
  std::string big(100000, 'q');
  char *got = String("<%s>", big.c_str());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::string(got), "<" + big + ">");
  free(got);
}

TEST(String, NullFormatGivesEinval) {
  errno = 0;
  const char *format = nullptr;
  // The attribute would reject a literal null; go through a variable.
  EXPECT_EQ(String(format), nullptr);
  EXPECT_EQ(errno, EINVAL);
}

TEST(String, FailedSizePassGivesNullWithoutWriting) {
  // A wide character the "C" locale cannot encode: the size pass fails and
  // nothing is allocated or written.
  errno = 0;
  qel::test::failAllocationAt(1);
  EXPECT_EQ(String("%lc", static_cast<wint_t>(0x263A)), nullptr);
  EXPECT_NE(errno, 0);
  EXPECT_FALSE(qel::test::allocationFailureFired());
  qel::test::disarmAllocationFailure();
}

TEST(String, SuccessKeepsErrno) {
  // Any nonzero value serves as a marker here; a call that reset or changed errno would lose it.
  errno = ENOENT;
  char *got = String("%d", 5);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(errno, ENOENT);
  free(got);
}

TEST(String, AllocationFailureGivesEnomem) {
  long failures = forEachAllocationFailure([] {
    errno = 0;
    char *got = String("%s/%s", "/etc", "qel.conf");
    if (qel::test::allocationFailureFired()) {
      EXPECT_EQ(got, nullptr);
      EXPECT_EQ(errno, ENOMEM);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, "/etc/qel.conf");
    }
    // After a failed run got is null, which free ignores, so both branches share this line.
    free(got);
  });
  EXPECT_GE(failures, 1);
}

}  // namespace
