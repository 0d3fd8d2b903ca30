// Commands that stay silent while they run: a call gives up after 30 silent
// seconds in all, about half a minute, so this carries the "slow" label. One
// case only, with the operations and the runner's own edge side by side.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runner_support.h"
#include "ops/profile.h"
#include "operation_calls.h"
#include "log_lines.h"
#include "profile_fixture.h"
#include "qel.h"
#include "support.h"

namespace qel {
namespace {

using test::countOf;
using test::describe;
using test::LogEntry;

char sentinelText[] = "untouched";

int countLines(const std::string &text, const std::string &line) {
  int n = 0;
  for (size_t at = 0; (at = text.find(line + "\n", at)) != std::string::npos; at += line.size() + 1)
    n += at == 0 || text[at - 1] == '\n';
  return n;
}

class SilentCommand : public test::ProfileTest {};

TEST_F(SilentCommand, TimesOutAfterThirtySilentSecondsAndRanOnce) {
  // Each command notes its start in "runs", then sleeps past the budget.
  writeProfile(
      "set=echo set >> runs; exec sleep 32 # %KEY% %VALUE%\n"
      "get=echo get >> runs; exec sleep 32 # %KEY%\n");
  // The operations run only one at a time in a process (the public calls
  // hold apiLock around them), so SET and GET wait side by side in children
  // of their own, forked before this process has any other thread; the
  // runner's edge waits here meanwhile.
  std::string reasonFile = file("set.reason");
  pid_t setChild = test::startInChild([&] {
    int status = doSet("k", "v");
    FILE *f = fopen(reasonFile.c_str(), "w");
    if (f == nullptr) return 2;
    fputs(lastFailure.reason(), f);
    fclose(f);
    return status == QEL_ETIMEOUT ? 0 : 1;
  });
  pid_t getChild = test::startInChild([] {
    char *value = sentinelText;
    int status = doGet("k", &value);
    if (value != sentinelText) return 3;  // GET handed out a value
    return status == QEL_ETIMEOUT ? 0 : 1;
  });
  ASSERT_GT(setChild, 0);
  ASSERT_GT(getChild, 0);
  char *r = readFromSystem("echo raw >> runs; exec sleep 32");
  bool rawNull = r == nullptr;
  free(r);
  int setStatus = test::waitForChild(setChild);
  int getStatus = test::waitForChild(getChild);

  EXPECT_EQ(setStatus, 0) << "SET did not time out";
  EXPECT_EQ(read("set.reason"), "command silent for 30 s in all, left running");
  EXPECT_EQ(getStatus, 0) << "GET did not time out, or handed out a value";
  EXPECT_TRUE(rawNull);
  std::string runs = read("runs");
  for (const char *name : {"set", "get", "raw"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(countLines(runs, name), 1) << runs;
  }
  std::vector<LogEntry> entries = test::funkEntries(log());
  EXPECT_EQ(test::attempts(entries), 3) << describe(entries);
  EXPECT_EQ(countOf(entries, {3, "pr: 0\n"}), 3 * 30) << describe(entries);
  EXPECT_EQ(countOf(entries, {1, "silent for 30 s in all, command left running\n"}), 3);
  EXPECT_NE(log().find("SET command failed: command silent for 30 s in all, left running\n"),
            std::string::npos);
  EXPECT_NE(log().find("GET command failed: command silent for 30 s in all, left running\n"),
            std::string::npos);
  // Left running, never signalled, and collected once they end.
  EXPECT_TRUE(test::waitForNoChildren(15)) << "children left behind";
}

}  // namespace
}  // namespace qel
