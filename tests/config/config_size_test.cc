/*
 * Checks how a log size text becomes a number of bytes: units, the default for a missing unit, and
 * the cap at 32 bits. readLogSize also tells whether it had to cap, so the tests compare both
 * results.
 */
#include <gtest/gtest.h>

#include "config/config.h"

namespace {

TEST(ReadLogSize, Table) {
  struct Case {
    const char *text;
    uint32_t size;
  };
  // The leading number counts, and the unit is looked for in a fixed order: "1m2k" is 1 * 1024, as
  // k goes before m, and "2K3m" is 2 * 1048576, as m goes before K. Without a unit the result is
  // the default.
  const Case cases[] = {
      {"512k", 524288u},   {"10M", 10485760u},     {"2m", 2097152u},       {"3K", 3072u},
      {"4096", 1048576u},  {"5", 1048576u},        {"k", 1048576u},        {"", 1048576u},
      {"xk", 0u},          {"1m2k", 1024u},        {"2K3m", 2097152u},     {" 7k", 7168u},
      {"+2k", 2048u},      {"1.5m", 1048576u},     {"12kb", 12288u},       {"-0k", 0u},
      {"4194303k", 4294966272u}, {"4095M", 4293918720u},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    qel::LogSize size = qel::readLogSize(c.text);
    EXPECT_EQ(size.bytes, c.size);
    EXPECT_FALSE(size.saturated);
  }
  EXPECT_EQ(qel::readLogSize(nullptr).bytes, 1048576u);
}

// 4096M and 4194304k are both 4294967296 bytes, one past the limit. Negative sizes are capped too,
// while "-0k" above is plain 0.
TEST(ReadLogSize, SizesPastThirtyTwoBitsSaturate) {
  // Each of these once wrapped around: 4096M gave 0, a log rotated before
  // every message.
  for (const char *text : {"4096M", "4194304k", "4194305k", "-1k", "-5m", "99999999999999999999k",
                           "4294967297k", "18446744073709551617m"}) {
    SCOPED_TRACE(text);
    qel::LogSize size = qel::readLogSize(text);
    EXPECT_EQ(size.bytes, UINT32_MAX);
    EXPECT_TRUE(size.saturated);
  }
}

TEST(ReadLogSize, LeavesTextAlone) {
  // A writable array, so that a change to the text would show in the comparison.
  char text[] = "64k";
  EXPECT_EQ(qel::readLogSize(text).bytes, 65536u);
  EXPECT_STREQ(text, "64k");
}

}  // namespace
