// Commands that stay silent while they run: a call gives up after 30 silent
// seconds in all, about half a minute, so this carries the "slow" label. One
// case only, with the operations and the runner's own edge side by side.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "funk_support.h"
#include "libqel/profile.h"
#include "log_lines.h"
#include "profile_fixture.h"
#include "qel.h"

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
  int setStatus = 0, getStatus = 0;
  std::string setReason;
  char *value = sentinelText;
  bool rawNull = false;
  std::thread set([&] {
    setStatus = doSet("k", "v");
    setReason = qelLastError();
  });
  std::thread get([&] { getStatus = doGet("k", &value); });
  std::thread raw([&] {
    char *r = readFromSystem("echo raw >> runs; exec sleep 32");
    rawNull = r == nullptr;
    free(r);
  });
  set.join();
  get.join();
  raw.join();

  EXPECT_EQ(setStatus, QEL_ETIMEOUT);
  EXPECT_EQ(setReason, "command silent for 30 s in all, left running");
  EXPECT_EQ(getStatus, QEL_ETIMEOUT);
  EXPECT_EQ(value, sentinelText) << "GET handed out a value";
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
