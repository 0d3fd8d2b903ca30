// Commands that time out on every run: each takes all 30 runs, about a
// minute, so they carry the "slow" label.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "funk_support.h"
#include "log_lines.h"
#include "qel.h"

namespace {

using qel::test::describe;
using qel::test::LogEntry;
using qel::test::PrivateLog;

int count(const std::vector<LogEntry> &entries, const LogEntry &wanted) {
  int n = 0;
  for (const LogEntry &e : entries) n += e == wanted;
  return n;
}

TEST(RunnerTimeout, CommandSilentPastBothWaitsRunsThirtyTimesAndGivesNull) {
  PrivateLog log;
  qel::test::Output out = qel::test::runShell("sleep 5; printf late");
  EXPECT_TRUE(out.null);
  std::vector<LogEntry> entries = log.entries();
  EXPECT_EQ(qel::test::attempts(entries), 30) << describe(entries);
  // Every run times out on standard output and then on standard error.
  EXPECT_EQ(count(entries, {3, "pr: 0\n"}), 60) << describe(entries);
  EXPECT_EQ(count(entries, {2, "rval: '(null)'\n"}), 30);
  EXPECT_EQ(count(entries, {2, "command: 'sleep 5; printf late', pollTimeoutReached: '1'\n"}), 29);
  EXPECT_TRUE(qel::test::waitForNoChildren(15)) << "children left behind";
}

TEST(RunnerTimeout, BackgroundHolderDiscardsWhatCameBeforeTheTimeout) {
  PrivateLog log;
  qel::test::Output out = qel::test::runShell("printf early; sleep 3 & true");
  EXPECT_TRUE(out.null);
  std::vector<LogEntry> entries = log.entries();
  EXPECT_EQ(qel::test::attempts(entries), 30) << describe(entries);
  EXPECT_EQ(count(entries, {2, "total = 5\n"}), 30);
  EXPECT_EQ(count(entries, {2, "rval: '(null)'\n"}), 30);
  EXPECT_TRUE(qel::test::waitForNoChildren(15)) << "children left behind";
}

}  // namespace
