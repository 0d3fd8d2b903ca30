/*
 * Runs shell commands through the runner and checks the text a call returns and the log entries it
 * leaves, in order. A test usually creates a PrivateLog, calls runShell and compares log.entries()
 * with a list that starts with commandLine; the log must exist before the call, or the lines go
 * elsewhere. A mount, an ignored SIGCHLD and closed standard descriptors are set up inside
 * runInChild, which hands back a code. The tests share the Runner fixture, so leftover child
 * processes fail a test even when its body does not look for them.
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "funk/funk.h"
#include "funk_support.h"
#include "log_lines.h"
#include "qel.h"
#include "support.h"

namespace {

using qel::test::attempts;
using qel::test::describe;
using qel::test::LogEntry;
using qel::test::Output;
using qel::test::PrivateLog;
using qel::test::runShell;

// Builds the level 2 entry that opens an attempt. commandLine("true") gives "command: 'true',
// pollTimeoutReached: '0'" and a newline; flag is 1 for an attempt that follows a timed-out poll.
// Tests compare the whole text, so new log wording in the runner needs the same change here.
LogEntry commandLine(const std::string &command, int flag = 0) {
  return {2, "command: '" + command + "', pollTimeoutReached: '" + std::to_string(flag) + "'\n"};
}

class Runner : public ::testing::Test {
 protected:
  // Runs after a failed assertion too. The wait is needed because a child may outlive the call
  // that started it.
  void TearDown() override {
    EXPECT_TRUE(qel::test::waitForNoChildren(10)) << "children left behind";
  }
};

TEST_F(Runner, NullCommandGivesTheEinvalTextWithoutAChild) {
  PrivateLog log;
  Output out = runShell(nullptr);
  ASSERT_FALSE(out.null);
  EXPECT_EQ(out.text, strerror(EINVAL));
  // No "r = 0" entry is expected: without a command there is no pipe to read to its end.
  std::vector<LogEntry> expected = {commandLine("(null)"),
                                    {1, std::string("rval = ") + strerror(EINVAL) + "\n"}};
  EXPECT_EQ(log.entries(), expected) << describe(log.entries());
}

TEST_F(Runner, SilentCommandGivesNullAndEndsBothPipes) {
  PrivateLog log;
  Output out = runShell("true");
  EXPECT_TRUE(out.null);
  // An "r = 0" entry is a read that met the end of a pipe: standard output's comes before the
  // result line, standard error's after it. With no bytes there is no "total" entry, and the
  // result is null, not an empty string.
  std::vector<LogEntry> expected = {
      commandLine("true"), {1, "r = 0\n"}, {2, "rval: '(null)'\n"}, {1, "r = 0\n"}};
  EXPECT_EQ(log.entries(), expected) << describe(log.entries());
}

TEST_F(Runner, OutputIsReturnedByteForByte) {
  PrivateLog log;
  Output out = runShell("printf 'a\\n b\\n\\n'");
  ASSERT_FALSE(out.null);
  EXPECT_EQ(out.text, "a\n b\n\n");
  // The output is a, newline, space, b, newline, newline: 6 bytes. The log writes those newlines
  // as a backslash and an n to keep the entry on one line, while the returned text has real ones.
  std::vector<LogEntry> expected = {commandLine("printf 'a\\n b\\n\\n'"),
                                    {2, "total = 6\n"},
                                    {1, "r = 0\n"},
                                    {2, "rval: 'a\\n b\\n\\n'\n"},
                                    {1, "r = 0\n"}};
  EXPECT_EQ(log.entries(), expected) << describe(log.entries());
}

TEST_F(Runner, StandardErrorOnlyIsLoggedAndGivesNull) {
  PrivateLog log;
  Output out = runShell("printf 'oops\\n' >&2");
  EXPECT_TRUE(out.null);
  // The 5 bytes of "oops" and its newline are counted after the result line, because they came
  // through the second pipe; they never become the result.
  std::vector<LogEntry> expected = {commandLine("printf 'oops\\n' >&2"),
                                    {1, "r = 0\n"},
                                    {2, "rval: '(null)'\n"},
                                    {2, "total = 5\n"},
                                    {1, "r = 0\n"},
                                    {3, "Respond from execl:'oops\\n'\n"}};
  EXPECT_EQ(log.entries(), expected) << describe(log.entries());
}

TEST_F(Runner, StandardErrorIsLoggedAfterTheResultLine) {
  // Whatever order the command writes in, the error text follows the line
  // with standard output's text.
  const char *commands[] = {"printf err >&2; printf out", "printf out; printf err >&2",
                            "printf err >&2; sleep 0.2; printf out", "printf out; exec >&-; sleep 0.2; printf err >&2"};
  for (const char *command : commands) {
    SCOPED_TRACE(command);
    // Created inside the loop, so that one command's entries cannot mix with the next one's.
    PrivateLog log;
    Output out = runShell(command);
    ASSERT_FALSE(out.null);
    EXPECT_EQ(out.text, "out");
    std::vector<LogEntry> entries = log.entries();
    // Both totals are 3 because the count starts again for the second stream: "out" and "err" have
    // three bytes each.
    std::vector<LogEntry> expected = {commandLine(command), {2, "total = 3\n"}, {1, "r = 0\n"},
                                      {2, "rval: 'out'\n"},  {2, "total = 3\n"}, {1, "r = 0\n"},
                                      {3, "Respond from execl:'err'\n"}};
    EXPECT_EQ(entries, expected) << describe(entries);
  }
}

TEST_F(Runner, LevelsFilterTheLines) {
  // Level 1 drops the entries of levels 2 and 3, which leaves the two pipe ends.
  PrivateLog log(1);
  EXPECT_EQ(runShell("printf out; printf err >&2").text, "out");
  std::vector<LogEntry> expected = {{1, "r = 0\n"}, {1, "r = 0\n"}};
  EXPECT_EQ(log.entries(), expected) << describe(log.entries());
}

TEST_F(Runner, LongOutputArrivesWholeOverSeveralReads) {
  std::string expected;
  for (int i = 1; i <= 5000; ++i) expected += std::to_string(i) + "\n";
  PrivateLog log;
  Output out = runShell("i=1; while [ $i -le 5000 ]; do echo $i; i=$((i+1)); done");
  ASSERT_FALSE(out.null);
  EXPECT_EQ(out.text, expected);
  // One "total" line per chunk, each at most 2048 bytes on from the last.
  std::vector<long> totals;
  for (const LogEntry &e : log.entries()) {
    if (e.message.rfind("total = ", 0) == 0) {
      EXPECT_EQ(e.level, 2);
      // "total = " is 8 characters long, so atol starts at the first digit and stops at the
      // newline.
      totals.push_back(atol(e.message.c_str() + 8));
    }
  }
  // The text has 9 lines of 2 bytes, 90 of 3, 900 of 4 and 4001 of 5, together 23893 bytes.
  // Division by 2048 rounds down to 11, a lower bound, since a read may return less than a full
  // chunk.
  ASSERT_GE(totals.size(), expected.size() / 2048);
  long previous = 0;
  for (long t : totals) {
    EXPECT_GT(t, previous);
    EXPECT_LE(t - previous, 2048);
    previous = t;
  }
  // The totals are running sums, so the last one equals the whole size when no chunk was lost or
  // counted twice.
  EXPECT_EQ(previous, static_cast<long>(expected.size()));
}

// What was written before the end counts, whether the shell exits with status 3 or kills itself:
// $$ is its own process id.
TEST_F(Runner, NonZeroExitStillGivesTheOutput) {
  EXPECT_EQ(runShell("printf kept; exit 3").text, "kept");
  EXPECT_EQ(runShell("printf 'half\\n'; kill -9 $$").text, "half\n");
}

TEST_F(Runner, TextStopsAtANulByte) {
  // The command writes 5 bytes, but the result is a C string, so the copy ends before the zero
  // byte and the last two are not seen.
  Output out = runShell("printf 'ab\\000cd'");
  ASSERT_FALSE(out.null);
  EXPECT_EQ(out.text, "ab");
}

TEST_F(Runner, CommandOfAFailedExecGivesNullAfterOneAttempt) {
  PrivateLog log;
  // A failed exec ends the shell, which closes both pipes without any output. That is an end, not
  // a silence, so no second attempt may follow.
  Output out = runShell("exec /nonexistent/program");
  EXPECT_TRUE(out.null);
  EXPECT_EQ(attempts(log.entries()), 1);
}

TEST_F(Runner, ShellThatCannotBeExecutedGivesNullAfterOneAttempt) {
  PrivateLog log;
  std::string blocker = log.dir() + "/not-a-shell";
  qel::test::TempDir scratch;
  // Mode 0644 has no execute bit, which is what makes starting this file as the shell fail.
  std::string file = scratch.write("sh", "#!/bin/false\n", 0644);
  int rc = qel::test::runInChild([&] {
    // 77 means that the setup is impossible here and turns into a skip below; 1 means that a
    // result came back where null was expected.
    if (!qel::test::enterPrivateTmp()) return 77;
    if (mount(file.c_str(), "/bin/sh", nullptr, MS_BIND, nullptr) != 0) return 77;
    if (access("/bin/sh", X_OK) == 0 && geteuid() != 0) return 77;
    char *r = readFromSystem("echo hi");
    if (r != nullptr) return 1;
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "cannot replace /bin/sh in a mount namespace here";
  ASSERT_EQ(rc, 0) << "expected null";
  // These lines were written inside runInChild, under the log settings inherited from this test,
  // and are the same as for a command that ran and printed nothing.
  std::vector<LogEntry> expected = {
      commandLine("echo hi"), {1, "r = 0\n"}, {2, "rval: '(null)'\n"}, {1, "r = 0\n"}};
  EXPECT_EQ(log.entries(), expected) << describe(log.entries());
}

TEST_F(Runner, SilentFirstRunRepeatsAndTheThirtiethCounts) {
  PrivateLog log;
  qel::test::TempDir dir;
  std::string counter = dir.write("n", "0");
  // The counter file outlives an attempt, so the command can tell which run it is in: run 1 sleeps
  // 1.3 seconds before printing, later runs print at once.
  std::string command = "n=$(cat " + counter + "); n=$((n+1)); echo $n > " + counter +
                        "; [ $n = 1 ] && sleep 1.3; printf run$n";
  Output out = runShell(command.c_str());
  ASSERT_FALSE(out.null);
  EXPECT_EQ(out.text, "run30");
  std::vector<LogEntry> entries = log.entries();
  EXPECT_EQ(attempts(entries), 30);
  // Guards the reads of entries[1] and entries[2] below.
  ASSERT_GE(entries.size(), 3u);
  EXPECT_EQ(entries[0], commandLine(command, 0));
  std::vector<LogEntry> firstRun = {entries[1], entries[2]};
  // "pr: 0" is a poll that ran out of time with nothing to read.
  std::vector<LogEntry> timedOut = {{3, "pr: 0\n"}, {2, "rval: '(null)'\n"}};
  EXPECT_EQ(firstRun, timedOut) << describe(entries);
  int flagged = 0;
  for (const LogEntry &e : entries)
    if (e == commandLine(command, 1)) ++flagged;
  // Thirty expected attempts less the first, whose flag is 0.
  EXPECT_EQ(flagged, 29);
}

TEST_F(Runner, StandardErrorHeldOpenAfterOutputRepeatsWithTheOutput) {
  PrivateLog log;
  qel::test::TempDir dir;
  std::string counter = dir.write("n", "0");
  // exec >&- ends standard output right after the text, while standard error stays open through
  // the sleep. The silence thus falls in the second pipe, when run 1 already has its result.
  std::string command = "n=$(cat " + counter + "); n=$((n+1)); echo $n > " + counter +
                        "; printf run$n; exec >&-; [ $n = 1 ] && sleep 1.3; true";
  Output out = runShell(command.c_str());
  ASSERT_FALSE(out.null);
  EXPECT_EQ(out.text, "run30");
  std::vector<LogEntry> entries = log.entries();
  EXPECT_EQ(attempts(entries), 30);
  // std::min keeps the end iterator inside the vector when fewer than six entries were logged; the
  // comparison then fails instead of reading past the end.
  std::vector<LogEntry> firstRun(entries.begin(), entries.begin() + std::min<size_t>(6, entries.size()));
  std::vector<LogEntry> expected = {commandLine(command, 0), {2, "total = 4\n"}, {1, "r = 0\n"},
                                    {2, "rval: 'run1'\n"},   {3, "pr: 0\n"},     commandLine(command, 1)};
  EXPECT_EQ(firstRun, expected) << describe(entries);
}

TEST_F(Runner, InterruptedWaitsAreRepeated) {
  struct sigaction onAlarm = {}, previous = {};
  // An empty handler is needed: the default action of SIGALRM would end the process, and an
  // ignored signal would interrupt nothing.
  onAlarm.sa_handler = [](int) {};
  sigemptyset(&onAlarm.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &onAlarm, &previous), 0);
  // One signal per 30000 microseconds, so about 13 arrive during the command's 0.4 seconds of
  // sleep.
  struct itimerval every = {{0, 30000}, {0, 30000}}, off = {};
  PrivateLog log;
  setitimer(ITIMER_REAL, &every, nullptr);
  Output out = runShell("sleep 0.4; printf x");
  // The timer stops before the old disposition returns; a late alarm could otherwise end the
  // process.
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  ASSERT_FALSE(out.null);
  EXPECT_EQ(out.text, "x");
  std::vector<LogEntry> entries = log.entries();
  EXPECT_EQ(attempts(entries), 1);
  bool interrupted = false;
  for (const LogEntry &e : entries) interrupted |= e == LogEntry{2, "EINTR\n"};
  EXPECT_TRUE(interrupted) << describe(entries);
}

TEST_F(Runner, SignalDispositionsAreLeftAlone) {
  struct sigaction before[3], after[3];
  const int signals[] = {SIGPIPE, SIGCHLD, SIGINT};
  // With a null new action, sigaction just reports the current one.
  for (int i = 0; i < 3; ++i) sigaction(signals[i], nullptr, &before[i]);
  EXPECT_EQ(runShell("exec >&- 2>&-; sleep 0.3").text, "");
  EXPECT_EQ(runShell("yes | head -c 100000 >/dev/null; printf ok").text, "ok");
  for (int i = 0; i < 3; ++i) {
    sigaction(signals[i], nullptr, &after[i]);
    EXPECT_EQ(before[i].sa_handler, after[i].sa_handler) << strsignal(signals[i]);
  }
}

// --- Children are collected ------------------------------------------------

TEST_F(Runner, ChildThatClosedItsPipesIsCollectedOnceItEnds) {
  // Both pipes end at once, about a second before the shell does, so the child has to be collected
  // after the call has returned.
  Output out = runShell("exec >&- 2>&-; sleep 1");
  EXPECT_TRUE(out.null);
  // The call did not wait for the child...
  std::vector<qel::test::Child> children = qel::test::childrenOfThisProcess();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_NE(children[0].state, 'Z');
  // ...and nothing is left of it a second after it has ended.
  EXPECT_TRUE(qel::test::waitForNoChildren(3));
}

TEST_F(Runner, ManyShortCommandsLeaveNoZombie) {
  for (int i = 0; i < 50; ++i) EXPECT_EQ(runShell("printf x").text, "x");
  EXPECT_TRUE(qel::test::waitForNoChildren(2));
}

TEST_F(Runner, ParkedChildIsCollectedByALaterRunOnceItHasEnded) {
  // The fallback for a child whose reaper thread could not be started.
  pid_t pid;
  char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                        const_cast<char *>("sleep 0.3"), nullptr};
  // Spawned directly, so the runner does not know this child until parkChild hands it over.
  ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ), 0);
  ASSERT_TRUE(qel::parkChild(pid));
  qel::collectParkedChildren();
  std::vector<qel::test::Child> children = qel::test::childrenOfThisProcess();
  ASSERT_EQ(children.size(), 1u) << "a running child must stay parked, not be waited for";
  EXPECT_NE(children[0].state, 'Z');
  // Twice the child's 0.3 seconds: it has ended by now, but nobody has waited for it, so it must
  // show as a zombie.
  usleep(600 * 1000);
  children = qel::test::childrenOfThisProcess();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].state, 'Z');
  EXPECT_EQ(runShell("printf x").text, "x");
  // Checked without a grace period: the parked child and the one just run must both be gone when
  // runShell returns.
  EXPECT_TRUE(qel::test::childrenOfThisProcess().empty());
}

TEST_F(Runner, ChildrenAreCollectedWhenSigchldIsIgnored) {
  int rc = qel::test::runInChild([] {
    // With SIGCHLD ignored, the kernel discards ended children and a later wait for them fails
    // with ECHILD; the result must not suffer from that.
    signal(SIGCHLD, SIG_IGN);
    char *r = readFromSystem("printf ok");
    bool ok = r != nullptr && strcmp(r, "ok") == 0;
    free(r);
    r = readFromSystem("exec >&-; sleep 0.2; printf gone >&2");
    ok = ok && r == nullptr;
    return ok ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}

// --- Descriptors ---------------------------------------------------------------

TEST_F(Runner, TwoThreadsDoNotHoldEachOtherUp) {
  std::atomic<bool> longDone{false};
  std::atomic<bool> shortDoneFirst{false};
  Output longOut, shortOut;
  std::thread shortRun([&] {
    shortOut = runShell("sleep 0.5; printf a");
    shortDoneFirst = !longDone;
  });
  std::thread longRun([&] {
    // The delay makes the long command start while the short one's pipes are open. If it inherited
    // their write ends, the short call would see no end of file until the long command finished,
    // after about 3 seconds instead of 0.5.
    usleep(100 * 1000);
    longOut = runShell("i=0; while [ $i -lt 6 ]; do echo b; sleep 0.5; i=$((i+1)); done");
    longDone = true;
  });
  shortRun.join();
  longRun.join();
  EXPECT_EQ(shortOut.text, "a");
  EXPECT_EQ(longOut.text, "b\nb\nb\nb\nb\nb\n");
  EXPECT_TRUE(shortDoneFirst) << "the short command waited for the long one";
}

TEST_F(Runner, CommandInheritsOnlyTheCallersOwnDescriptors) {
  qel::test::TempDir dir;
  // Opened without O_CLOEXEC, so the command should inherit it.
  int mine = open(dir.write("f", "").c_str(), O_RDONLY);
  ASSERT_GE(mine, 3);
  Output out = runShell("ls /proc/$$/fd");
  ASSERT_FALSE(out.null);
  bool sawMine = false;
  size_t start = 0;
  for (size_t eol; (eol = out.text.find('\n', start)) != std::string::npos; start = eol + 1) {
    int fd = atoi(out.text.substr(start, eol - start).c_str());
    SCOPED_TRACE(fd);
    if (fd == mine) sawMine = true;
    if (fd <= 2) continue;
    // Looks the command's descriptor number up in this process: it must be open here as well, and
    // not marked close-on-exec.
    int flags = fcntl(fd, F_GETFD);
    EXPECT_GE(flags, 0) << "the command holds a descriptor its caller does not";
    EXPECT_EQ(flags & FD_CLOEXEC, 0) << "a close-on-exec descriptor reached the command";
  }
  EXPECT_TRUE(sawMine);
  close(mine);
}

TEST_F(Runner, CallerWithStandardDescriptorsClosedStillGetsTheOutput) {
  // New descriptors take the lowest free numbers, so with these closed the runner's pipe ends can
  // land on 0, 1 or 2, just where the command's own streams have to go.
  const std::vector<std::vector<int>> closedSets = {{0}, {1}, {2}, {1, 2}, {0, 1, 2}, {0, 2}};
  for (const std::vector<int> &closed : closedSets) {
    std::string name;
    for (int fd : closed) name += std::to_string(fd);
    SCOPED_TRACE("closed: " + name);
    int rc = qel::test::runInChild([&] {
      for (int fd : closed) close(fd);
      char *r = readFromSystem("printf out; printf err >&2; [ -e /proc/self/fd/0 ] && printf +in");
      bool inputOpen = true;
      for (int fd : closed) inputOpen = inputOpen && fd != 0;
      // The command adds "+in" if its descriptor 0 is open: closing {1, 2} gives "out+in", closing
      // {0, 2} gives "out".
      std::string expected = inputOpen ? "out+in" : "out";
      bool ok = r != nullptr && expected == r;
      free(r);
      // The caller's closed descriptors stay closed.
      for (int fd : closed) ok = ok && fcntl(fd, F_GETFD) < 0;
      return ok ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
  }
}

TEST_F(Runner, LargeStandardErrorBeforeOutputNeedsOneAttempt) {
  PrivateLog log;
  // 200000 bytes are more than a pipe holds by default on Linux, so the command would block before
  // printing "done" if standard error were left unread until standard output ended.
  Output out = runShell("head -c 200000 /dev/zero | tr '\\000' e >&2; printf done");
  ASSERT_FALSE(out.null);
  EXPECT_EQ(out.text, "done");
  std::vector<LogEntry> entries = log.entries();
  EXPECT_EQ(attempts(entries), 1);
  // back() below needs an entry. Of the 65536 bytes, 20 go to the text before the first e and 9 to
  // "...[cut]" with its newline, which leaves 65507.
  ASSERT_FALSE(entries.empty());
  // The log cuts a message to 64 KiB.
  EXPECT_EQ(entries.back(), (LogEntry{3, "Respond from execl:'" + std::string(65536 - 20 - 9, 'e') + "...[cut]\n"}));
}

// --- Allocation failure ----------------------------------------------------------

TEST_F(Runner, EveryAllocationFailureIsSurvived) {
  for (unsigned level : {0u, 3u}) {
    SCOPED_TRACE(level);
    PrivateLog log(level);
    long failures = qel::test::forEachAllocationFailure([] {
      char *r = readFromSystem("printf abc; printf e >&2");
      // A failed allocation may cost the whole result, but must not shorten it.
      if (r != nullptr) {
        EXPECT_STREQ(r, "abc");
      }
      if (!qel::test::allocationFailureFired()) {
        EXPECT_NE(r, nullptr);
      }
      free(r);
    });
    EXPECT_GE(failures, 1);
    // A failure may keep a reaper thread from starting, which leaves the child parked; nothing
    // else here would collect it before TearDown looks.
    qel::collectParkedChildren();
  }
}

TEST_F(Runner, NullCommandSurvivesAllocationFailure) {
  long failures = qel::test::forEachAllocationFailure([] {
    char *r = readFromSystem(nullptr);
    if (qel::test::allocationFailureFired()) {
      // Stricter than the test above: once an allocation has failed, the error text may not come
      // back at all.
      EXPECT_EQ(r, nullptr);
    } else {
      ASSERT_NE(r, nullptr);
      EXPECT_STREQ(r, strerror(EINVAL));
    }
    free(r);
  });
  EXPECT_GE(failures, 1);
}

}  // namespace
