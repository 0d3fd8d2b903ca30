/*
 * Runs real shell commands through readFromSystem and checks the returned text, the log lines and
 * what is left of the child processes. A typical case builds a PrivateLog first, calls runShell,
 * then compares log.entries() with a list in which order, level and text all count. Cases that
 * lower limits, mount files or close standard descriptors do so in a child process, whose return
 * code carries the verdict, with 77 standing for "cannot be tried here". The fixture waits for
 * remaining children after each case, because several cases count the children of the whole
 * process.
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

#include "runner/runner.h"
#include "runner_support.h"
#include "log_lines.h"
#include "qel.h"
#include "support.h"

// Built a second time against a runner without process descriptors (as on a
// kernel without pidfd_open); its cases then carry a name of their own.
#ifdef QEL_RUNNER_NO_PIDFD
#define Runner RunnerWithoutPidfd
#endif

namespace {

using qel::test::attempts;
using qel::test::countOf;
using qel::test::describe;
using qel::test::LogEntry;
using qel::test::Output;
using qel::test::PrivateLog;
using qel::test::runShell;

// A call runs its command once, so the flag of the line is always 0.
LogEntry commandLine(const std::string &command) {
  return {2, "command: '" + command + "', pollTimeoutReached: '0'\n"};
}

class Runner : public ::testing::Test {
 protected:
  // A child still running here would be counted by the next case that looks at this process's
  // children, so up to 10 seconds are given for it to end and be collected.
  void TearDown() override {
    EXPECT_TRUE(qel::test::waitForNoChildren(10)) << "children left behind";
  }
};

// Bad input gives a text and not null: the caller receives the wording of EINVAL as if it were
// output. The log shows "(null)" as the command, and there are no "r = 0" lines because no pipe is
// read.
TEST_F(Runner, NullCommandGivesTheEinvalTextWithoutAChild) {
  PrivateLog log;
  Output out = runShell(nullptr);
  ASSERT_FALSE(out.null);
  EXPECT_EQ(out.text, strerror(EINVAL));
  std::vector<LogEntry> expected = {commandLine("(null)"),
                                    {1, std::string("rval = ") + strerror(EINVAL) + "\n"}};
  EXPECT_EQ(log.entries(), expected) << describe(log.entries());
}

TEST_F(Runner, SilentCommandGivesNullAndEndsBothPipes) {
  PrivateLog log;
  Output out = runShell("true");
  EXPECT_TRUE(out.null);
  // The two "r = 0" lines are the ends of the two pipes. Standard output ends first, its result
  // line follows, and then standard error ends.
  std::vector<LogEntry> expected = {
      commandLine("true"), {2, "r = 0\n"}, {2, "rval: '(null)'\n"}, {2, "r = 0\n"}};
  EXPECT_EQ(log.entries(), expected) << describe(log.entries());
}

TEST_F(Runner, OutputIsReturnedByteForByte) {
  PrivateLog log;
  Output out = runShell("printf 'a\\n b\\n\\n'");
  ASSERT_FALSE(out.null);
  EXPECT_EQ(out.text, "a\n b\n\n");
  // The shell's printf turns the escapes into real newlines, so six bytes arrive: a, newline,
  // space, b, newline, newline. In the rval line the log writes each newline as a backslash and an
  // n, which keeps the entry on one line.
  std::vector<LogEntry> expected = {commandLine("printf 'a\\n b\\n\\n'"),
                                    {2, "total = 6\n"},
                                    {2, "r = 0\n"},
                                    {2, "rval: 'a\\n b\\n\\n'\n"},
                                    {2, "r = 0\n"}};
  EXPECT_EQ(log.entries(), expected) << describe(log.entries());
}

TEST_F(Runner, StandardErrorOnlyIsLoggedAndGivesNull) {
  PrivateLog log;
  Output out = runShell("printf 'oops\\n' >&2");
  EXPECT_TRUE(out.null);
  // Here "total = 5" comes after the rval line because it counts the bytes of standard error,
  // "oops" and its newline. The text itself is logged at INFO, one level below the byte counts.
  std::vector<LogEntry> expected = {commandLine("printf 'oops\\n' >&2"),
                                    {2, "r = 0\n"},
                                    {2, "rval: '(null)'\n"},
                                    {2, "total = 5\n"},
                                    {2, "r = 0\n"},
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
    PrivateLog log;
    Output out = runShell(command);
    ASSERT_FALSE(out.null);
    EXPECT_EQ(out.text, "out");
    std::vector<LogEntry> entries = log.entries();
    // Both streams carry three bytes, so the first "total = 3" and "r = 0" belong to standard
    // output and the second pair to standard error. The list is the same for all four commands,
    // including the one that closes standard output before it writes the error text.
    std::vector<LogEntry> expected = {commandLine(command), {2, "total = 3\n"}, {2, "r = 0\n"},
                                      {2, "rval: 'out'\n"},  {2, "total = 3\n"}, {2, "r = 0\n"},
                                      {3, "Respond from execl:'err'\n"}};
    EXPECT_EQ(entries, expected) << describe(entries);
  }
}

TEST_F(Runner, LevelsFilterTheLines) {
  // At ERROR a command that ran well leaves nothing: the end of a pipe is
  // no failure. At DEBUG the standard-error text (INFO) stays out.
  {
    // The inner block ends this log before the next one is built, so the second saves the original
    // settings and not those of the first.
    PrivateLog log(1);
    EXPECT_EQ(runShell("printf out; printf err >&2").text, "out");
    // The raw text is compared, not the parsed entries, so a line from another source would fail
    // the check too.
    EXPECT_EQ(log.text(), "");
  }
  PrivateLog log(2);
  EXPECT_EQ(runShell("printf out; printf err >&2").text, "out");
  std::vector<LogEntry> expected = {commandLine("printf out; printf err >&2"),
                                    {2, "total = 3\n"}, {2, "r = 0\n"}, {2, "rval: 'out'\n"},
                                    {2, "total = 3\n"}, {2, "r = 0\n"}};
  EXPECT_EQ(log.entries(), expected) << describe(log.entries());
}

TEST_F(Runner, LongOutputArrivesWholeOverSeveralReads) {
  std::string expected;
  // The text has 9 lines of 2 bytes, 90 of 3, 900 of 4 and 4001 of 5, together 23893 bytes, which
  // is far more than one read of 2048 can bring.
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
      totals.push_back(atol(e.message.c_str() + 8));
    }
  }
  // 23893 / 2048 rounds down to 11, a lower bound for the number of reads. More are fine, since a
  // read may bring less than a full chunk while the shell is still printing.
  ASSERT_GE(totals.size(), expected.size() / 2048);
  long previous = 0;
  for (long t : totals) {
    EXPECT_GT(t, previous);
    EXPECT_LE(t - previous, 2048);
    previous = t;
  }
  // The totals are running sums, so the last one must equal the full length.
  EXPECT_EQ(previous, static_cast<long>(expected.size()));
}

// Neither an exit status nor a signal discards what was already written. In the second command $$
// is the shell itself, which kills itself after printing.
TEST_F(Runner, NonZeroExitStillGivesTheOutput) {
  EXPECT_EQ(runShell("printf kept; exit 3").text, "kept");
  EXPECT_EQ(runShell("printf 'half\\n'; kill -9 $$").text, "half\n");
}

TEST_F(Runner, TextStopsAtANulByte) {
  // The command writes five bytes, but the result is read as a C string, so the text ends before
  // the zero byte and "cd" is not seen.
  Output out = runShell("printf 'ab\\000cd'");
  ASSERT_FALSE(out.null);
  EXPECT_EQ(out.text, "ab");
}

TEST_F(Runner, CommandOfAFailedExecGivesNullAfterOneAttempt) {
  PrivateLog log;
  // The shell itself starts and it is its exec that fails, so this is a command without standard
  // output. That differs from a shell that cannot be started, which the next case covers.
  Output out = runShell("exec /nonexistent/program");
  EXPECT_TRUE(out.null);
  EXPECT_EQ(attempts(log.entries()), 1);
}

TEST_F(Runner, ShellThatCannotBeExecutedGivesNullAfterOneAttempt) {
  if (qel::test::kUnderEmulator) GTEST_SKIP() << "the emulator reports a failed exec as exit status 127";
  PrivateLog log;
  std::string blocker = log.dir() + "/not-a-shell";
  qel::test::TempDir scratch;
  // Mode 0644 has no execute bit. Mounted over /bin/sh, the file makes starting the shell fail
  // with EACCES.
  std::string file = scratch.write("sh", "#!/bin/false\n", 0644);
  // The mount is made in a child so that the test process keeps its own /bin/sh. The log settings
  // were changed before the child was created, so its lines land in the file that is read below.
  int rc = qel::test::runInChild([&] {
    if (!qel::test::enterPrivateTmp()) return 77;
    if (mount(file.c_str(), "/bin/sh", nullptr, MS_BIND, nullptr) != 0) return 77;
    if (access("/bin/sh", X_OK) == 0 && geteuid() != 0) return 77;
    char *r = readFromSystem("echo hi");
    if (r != nullptr) return 1;
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "cannot replace /bin/sh in a mount namespace here";
  ASSERT_EQ(rc, 0) << "expected null";
  std::vector<LogEntry> expected = {
      commandLine("echo hi"), {1, std::string("command not started: ") + strerror(EACCES) + "\n"}};
  EXPECT_EQ(log.entries(), expected) << describe(log.entries());
}

TEST_F(Runner, CommandThatCannotBeStartedGivesNullWithTheSystemsReason) {
  if (!qel::test::kUnderEmulator) {
    SCOPED_TRACE("an argument longer than the kernel takes");
    PrivateLog log;
    // Linux limits a single argument to 32 pages, 131072 bytes with 4 KiB pages. The 140002
    // characters here exceed that, so starting the shell fails with E2BIG. The colon is the
    // shell's no-op, in case the command did run.
    std::string command = ": " + std::string(140000, 'x');
    EXPECT_TRUE(runShell(command.c_str()).null);
    std::vector<LogEntry> entries = log.entries();
    // The first entry carries the very long command, so its text is not compared and the count of
    // two is what shows that nothing else was logged.
    ASSERT_EQ(entries.size(), 2u) << describe(entries);
    EXPECT_EQ(entries[1], (LogEntry{1, std::string("command not started: ") + strerror(E2BIG) + "\n"}));
  }
  {
    SCOPED_TRACE("no descriptor left for the pipes");
    PrivateLog log;
    // The lowered limit would last for the rest of the process, so it is set in a child. A pipe
    // needs two numbers and fails with EMFILE, while the single free one still lets the log file
    // be opened.
    int rc = qel::test::runInChild([] {
      if (!qel::test::leaveOneDescriptorFree()) return 77;
      char *r = readFromSystem("printf x");
      return r == nullptr ? 0 : 1;
    });
    if (rc == 77) GTEST_SKIP() << "cannot lower the descriptor limit here";
    EXPECT_EQ(rc, 0) << "expected null";
    std::vector<LogEntry> expected = {
        commandLine("printf x"),
        {1, "can not open outfd\n"},
        {1, std::string("command not started: ") + strerror(EMFILE) + "\n"}};
    EXPECT_EQ(log.entries(), expected) << describe(log.entries());
  }
}

TEST_F(Runner, SilentSecondsKeepReadingTheSameRun) {
  // Each wait that ends without data is logged as a timeout, but the
  // command is not started again, and what it prints later is kept.
  struct {
    const char *body;
    const char *output;
  } cases[] = {
      {"sleep 1.5; printf late", "late"},
      {"printf early; sleep 1.5; printf ' late'", "early late"},
      {"printf out; exec >&-; sleep 1.5; printf err >&2", "out"},
      {"printf err >&2; sleep 1.5; printf out", "out"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body);
    PrivateLog log;
    qel::test::TempDir dir;
    std::string runs = dir.file("runs");
    // The command leaves a line in a file each time it starts. A second start would give "run"
    // twice, even if the log showed one attempt.
    std::string command = "echo run >> " + runs + "; " + c.body;
    Output out = runShell(command.c_str());
    ASSERT_FALSE(out.null);
    EXPECT_EQ(out.text, c.output);
    EXPECT_EQ(qel::test::readWholeFile(runs), "run\n");
    std::vector<LogEntry> entries = log.entries();
    EXPECT_EQ(attempts(entries), 1) << describe(entries);
    EXPECT_EQ(countOf(entries, {3, "pr: 0\n"}), 1) << describe(entries);
    // Comparing the pointers is enough to recognise the first case, since c refers to the array
    // element itself. Its complete log is checked, including the place of the timeout before the
    // data.
    if (c.body == cases[0].body) {
      std::vector<LogEntry> expected = {commandLine(command), {3, "pr: 0\n"}, {2, "total = 4\n"},
                                        {2, "r = 0\n"}, {2, "rval: 'late'\n"}, {2, "r = 0\n"}};
      EXPECT_EQ(entries, expected) << describe(entries);
    }
  }
}

TEST_F(Runner, BackgroundProcessHoldingThePipesDoesNotHoldTheCall) {
  // The shell has ended, a process it started keeps one pipe or both: one
  // silent second ends the reading, and what came before it is the result.
  const char *commands[] = {"printf early; sleep 3 &", "printf early; sleep 3 >/dev/null &",
                            "printf early; sleep 3 2>/dev/null &"};
  for (const char *command : commands) {
    SCOPED_TRACE(command);
    PrivateLog log;
    Output out = runShell(command);
    ASSERT_FALSE(out.null);
    EXPECT_EQ(out.text, "early");
    std::vector<LogEntry> entries = log.entries();
    EXPECT_EQ(attempts(entries), 1) << describe(entries);
    EXPECT_EQ(countOf(entries, {3, "pr: 0\n"}), 1) << describe(entries);
    EXPECT_EQ(countOf(entries, {2, "rval: 'early'\n"}), 1) << describe(entries);
  }
}

TEST_F(Runner, ShellsEndIsLoggedBesideItsStandardError) {
  struct {
    const char *command;
    LogEntry last;
  } cases[] = {
      {"printf e >&2; exit 3", {3, "shell exit status: 3\n"}},
      {"printf e >&2; kill -9 $$", {3, "shell ended by signal 9\n"}},
      {"exec /nonexistent/program", {3, "shell exit status: 127\n"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command);
    PrivateLog log;
    EXPECT_TRUE(runShell(c.command).null);
    std::vector<LogEntry> entries = log.entries();
    // Without two entries the index size() - 2 below would wrap around.
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries.back(), c.last) << describe(entries);
    EXPECT_EQ(entries[entries.size() - 2].message.rfind("Respond from execl:'", 0), 0u)
        << describe(entries);
  }
}

TEST_F(Runner, OutputIsKeptUpToItsBound) {
  // The zero bytes are turned into letters because a zero byte would end the returned text. The
  // pair tests both sides of the bound: QEL_OUTPUT_MAX bytes are kept, and one more makes the
  // whole result null, not a shortened text.
  const std::string exact = "head -c " + std::to_string(QEL_OUTPUT_MAX) + " /dev/zero | tr '\\000' a";
  const std::string over = "head -c " + std::to_string(QEL_OUTPUT_MAX + 1) + " /dev/zero | tr '\\000' a";
  struct {
    std::string command;
    // The two "yes" commands have no end of their own. They stop when the pipe they write to is
    // closed, and in the last one both streams are flooded at the same time.
    bool kept;
  } cases[] = {{exact, true}, {over, false}, {"yes", false}, {"yes >&2 & yes", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command);
    // At level 1 the byte counts and the result text stay out of the log, which leaves the line
    // about the bound.
    PrivateLog log(1);
    Output out = runShell(c.command.c_str());
    std::vector<LogEntry> entries = log.entries();
    if (c.kept) {
      ASSERT_FALSE(out.null);
      EXPECT_EQ(out.text, std::string(QEL_OUTPUT_MAX, 'a'));
    } else {
      EXPECT_TRUE(out.null);
      EXPECT_EQ(countOf(entries, {1, "output longer than 4194304 bytes, pipe closed\n"}), 1)
          << describe(entries);
    }
  }
}

TEST_F(Runner, ShellIsWatchedThroughAProcessDescriptorWhereThereIsOne) {
  qel::test::TempDir dir;
  std::string started = dir.file("started"), go = dir.file("go");
  std::string command = "touch " + started + "; while [ ! -e " + go + " ]; do sleep 0.05; done";
  // The command waits for the file "go", so the run is held open in a second thread while this one
  // looks at the descriptors they share. It prints nothing, hence the null.
  std::thread run([&] { EXPECT_TRUE(runShell(command.c_str()).null); });
  // Waits up to 1000 times 10 ms, so 10 seconds, for the shell to be running. Counting earlier
  // could miss a descriptor that is not open yet.
  for (int i = 0; i < 1000 && !qel::test::fileExists(started); ++i) usleep(10 * 1000);
  int pidfds = 0;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64], target[64] = {};
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    // readlink adds no terminating zero. One byte less than the zeroed buffer is offered, so
    // strstr finds an end.
    if (readlink(link, target, sizeof target - 1) > 0 && strstr(target, "pidfd") != nullptr) ++pidfds;
  }
  // The command is released and the thread joined before any check that can leave the function:
  // destroying a thread that is still joinable ends the program.
  dir.write("go", "");
  run.join();
#ifdef QEL_RUNNER_NO_PIDFD
  EXPECT_EQ(pidfds, 0);
#else
  if (pidfds == 0) GTEST_SKIP() << "the kernel gives no process descriptors here";
  EXPECT_EQ(pidfds, 1);
#endif
}

TEST_F(Runner, InterruptedWaitsAreRepeated) {
  // The handler is installed without SA_RESTART, so a blocking wait returns with EINTR. The timer
  // fires every 30 ms, about 13 times during the 0.4 seconds of sleep.
  struct sigaction onAlarm = {}, previous = {};
  onAlarm.sa_handler = [](int) {};
  sigemptyset(&onAlarm.sa_mask);
  ASSERT_EQ(sigaction(SIGALRM, &onAlarm, &previous), 0);
  struct itimerval every = {{0, 30000}, {0, 30000}}, off = {};
  PrivateLog log;
  setitimer(ITIMER_REAL, &every, nullptr);
  Output out = runShell("sleep 0.4; printf x");
  // The timer is stopped before the old handler comes back, because a late SIGALRM under the
  // default action would end the test process.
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
  // With a null new action sigaction changes nothing and just reports the current one.
  for (int i = 0; i < 3; ++i) sigaction(signals[i], nullptr, &before[i]);
  EXPECT_EQ(runShell("exec >&- 2>&-; sleep 0.3").text, "");
  // head stops after 100000 bytes and yes is then ended by SIGPIPE. That happens inside the
  // command and must affect neither its result nor the caller's handlers.
  EXPECT_EQ(runShell("yes | head -c 100000 >/dev/null; printf ok").text, "ok");
  for (int i = 0; i < 3; ++i) {
    sigaction(signals[i], nullptr, &after[i]);
    EXPECT_EQ(before[i].sa_handler, after[i].sa_handler) << strsignal(signals[i]);
  }
}

// --- Children are collected ------------------------------------------------

TEST_F(Runner, ChildThatClosedItsPipesIsCollectedOnceItEnds) {
  // Both pipes end at once while the shell sleeps on, so the call has nothing more to read and
  // returns before its child has ended.
  Output out = runShell("exec >&- 2>&-; sleep 1");
  EXPECT_TRUE(out.null);
  // The call did not wait for the child...
  std::vector<qel::test::Child> children = qel::test::childrenOfThisProcess();
  // Exactly one is expected because the fixture lets no case begin with children of an earlier
  // one.
  ASSERT_EQ(children.size(), 1u);
  EXPECT_NE(children[0].state, 'Z');
  // ...and nothing is left of it a second after it has ended.
  EXPECT_TRUE(qel::test::waitForNoChildren(3));
}

TEST_F(Runner, ManyShortCommandsLeaveNoZombie) {
  // The calls follow each other without a pause, so a child that is not collected would add up and
  // show in the wait below.
  for (int i = 0; i < 50; ++i) EXPECT_EQ(runShell("printf x").text, "x");
  EXPECT_TRUE(qel::test::waitForNoChildren(2));
}

TEST_F(Runner, ParkedChildIsCollectedByALaterRunOnceItHasEnded) {
  // The fallback for a child whose reaper thread could not be started.
  pid_t pid;
  char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                        const_cast<char *>("sleep 0.3"), nullptr};
  // Spawned directly and not through runShell, so that nothing else is going to wait for this
  // child.
  ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ), 0);
  ASSERT_TRUE(qel::parkChild(pid));
  // The child still sleeps for most of its 0.3 seconds, so this call must return at once and keep
  // it parked.
  qel::collectParkedChildren();
  std::vector<qel::test::Child> children = qel::test::childrenOfThisProcess();
  ASSERT_EQ(children.size(), 1u) << "a running child must stay parked, not be waited for";
  EXPECT_NE(children[0].state, 'Z');
  // Twice the child's sleep. It has ended by then but stays a zombie, since nothing has called for
  // its collection in between.
  usleep(600 * 1000);
  children = qel::test::childrenOfThisProcess();
  ASSERT_EQ(children.size(), 1u);
  EXPECT_EQ(children[0].state, 'Z');
  EXPECT_EQ(runShell("printf x").text, "x");
  // Checked without waiting: the parked child and the run's own child must both be gone when the
  // call returns.
  EXPECT_TRUE(qel::test::childrenOfThisProcess().empty());
}

TEST_F(Runner, ChildrenAreCollectedWhenSigchldIsIgnored) {
  int rc = qel::test::runInChild([] {
    // With SIGCHLD ignored the kernel discards ended children itself and waitpid fails with
    // ECHILD. The result must not depend on getting a status. The setting is process-wide, which
    // is why it is made in a child.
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
  // The long command starts 0.1 seconds into the short one, while the short run's pipes are open.
  // If its shell held a copy of a write end, the short run would not see its output end at 0.5
  // seconds. The long command needs about 3 seconds and prints every 0.5, so it has no silent
  // second.
  std::atomic<bool> longDone{false};
  std::atomic<bool> shortDoneFirst{false};
  Output longOut, shortOut;
  std::thread shortRun([&] {
    shortOut = runShell("sleep 0.5; printf a");
    // Read as soon as the short result is there. True means the long run was still going.
    shortDoneFirst = !longDone;
  });
  std::thread longRun([&] {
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
  // Opened without O_CLOEXEC, so the command is meant to inherit it. The number must be at least
  // 3, because 0 to 2 are not checked against the caller below.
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
    // The number is looked up in the calling process. A descriptor of the command has to be open
    // here too and not be marked close-on-exec, otherwise one of the runner's own has leaked
    // through.
    int flags = fcntl(fd, F_GETFD);
    EXPECT_GE(flags, 0) << "the command holds a descriptor its caller does not";
    EXPECT_EQ(flags & FD_CLOEXEC, 0) << "a close-on-exec descriptor reached the command";
  }
  EXPECT_TRUE(sawMine);
  close(mine);
}

TEST_F(Runner, CallerWithStandardDescriptorsClosedStillGetsTheOutput) {
  // New descriptors take the lowest free numbers, so with these closed a pipe can itself land on
  // 0, 1 or 2, the numbers the command needs for its streams. The sets cover single gaps and
  // combinations.
  const std::vector<std::vector<int>> closedSets = {{0}, {1}, {2}, {1, 2}, {0, 1, 2}, {0, 2}};
  for (const std::vector<int> &closed : closedSets) {
    std::string name;
    for (int fd : closed) name += std::to_string(fd);
    SCOPED_TRACE("closed: " + name);
    int rc = qel::test::runInChild([&] {
      for (int fd : closed) close(fd);
      char *r = readFromSystem("printf out; printf err >&2; [ -e /proc/self/fd/0 ] && printf +in");
      // The command adds "+in" when it has a descriptor 0. A caller that closed its own must not
      // have one opened for the command, so "out" alone is expected then.
      bool inputOpen = true;
      for (int fd : closed) inputOpen = inputOpen && fd != 0;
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
  // Standard error is kept up to 64 KiB and read to its end: its writer
  // finishes ($? is tr's status, 141 had it died of a closed pipe).
  PrivateLog log;
  // 200000 bytes are more than both the kept 65536 and the usual capacity of a pipe, so the shell
  // reaches its last printf after standard error has been drained.
  Output out = runShell("head -c 200000 /dev/zero | tr '\\000' e >&2; printf done$?");
  ASSERT_FALSE(out.null);
  EXPECT_EQ(out.text, "done0");
  std::vector<LogEntry> entries = log.entries();
  EXPECT_EQ(attempts(entries), 1);
  EXPECT_EQ(countOf(entries, {3, "standard error longer than 65536 bytes, rest not kept\n"}), 1)
      << describe(entries);
  // Of the 65536 bytes the opening text takes 20 and the cut mark with its newline 9, which leaves
  // 65507 letters. The closing quote is lost in the cut.
  ASSERT_FALSE(entries.empty());
  // The log cuts a message to 64 KiB.
  EXPECT_EQ(entries.back(), (LogEntry{3, "Respond from execl:'" + std::string(65536 - 20 - 9, 'e') + "...[cut]\n"}));
}

// --- Allocation failure ----------------------------------------------------------

TEST_F(Runner, EveryAllocationFailureIsSurvived) {
  // Runs once with logging below every level and once with all levels, since writing the log lines
  // is part of the path under test.
  for (unsigned level : {0u, 3u}) {
    SCOPED_TRACE(level);
    PrivateLog log(level);
    long failures = qel::test::forEachAllocationFailure([] {
      char *r = readFromSystem("printf abc; printf e >&2");
      // After a failed allocation null is accepted, and so is the complete text, but not a part of
      // it. When no allocation failed in the round, null is wrong as well.
      if (r != nullptr) {
        EXPECT_STREQ(r, "abc");
      }
      if (!qel::test::allocationFailureFired()) {
        EXPECT_NE(r, nullptr);
      }
      free(r);
    });
    // Zero would mean that no allocation was made to fail and the rounds proved nothing.
    EXPECT_GE(failures, 1);
    // A child whose reaper thread could not be started is parked. Those that have ended are
    // collected here, as no later run in this case would do it.
    qel::collectParkedChildren();
  }
}

TEST_F(Runner, NullCommandSurvivesAllocationFailure) {
  long failures = qel::test::forEachAllocationFailure([] {
    char *r = readFromSystem(nullptr);
    // Stricter than the case before: once an allocation has failed the result must be null, with
    // no other text in place of the EINVAL wording. free accepts the null.
    if (qel::test::allocationFailureFired()) {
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
