// The line format, the level filter, the missing-log warning, the stat rules
// and the fallback to standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wchar.h>

#include <string>

#include "log/log.h"
#include "log_helpers.h"
#include "support.h"

namespace qel::test {
namespace {

TEST(LogWriter, LevelFilterAndNames) {
  struct Case {
    int level;
    uint32_t logLevel;
    bool written;
    const char *name;
  } cases[] = {
      {3, 2, false, ""},   {3, 3, true, "INFO"},  {2, 2, true, "DEBUG"}, {2, 3, true, "DEBUG"},
      {2, 1, false, ""},   {1, 1, true, "ERROR"}, {1, 3, true, "ERROR"}, {1, 0, false, ""},
      {0, 0, true, ""},    {0, 3, true, ""},      {4, 3, false, ""},     {4, 4, true, ""},
      {-1, 3, false, ""},  {-1, UINT32_MAX, true, ""},
  };
  TempDir dir;
  std::string log = dir.file("log");
  for (const Case &c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level) + " logLevel " + std::to_string(c.logLevel));
    unlink(log.c_str());
    LogSettingsScope settings(log.c_str(), 1 << 20, 5, c.logLevel);
    FdCapture err;
    printLogQel(c.level, "libqel", 42, 0, "hello %d\n", 7);
    EXPECT_EQ(err.text(), "");
    if (!c.written) {
      EXPECT_FALSE(fileExists(log));
      continue;
    }
    std::vector<std::string> lines = splitLines(readWholeFile(log));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(isLogLine(lines[0], c.name, "libqel", 42, "hello 7")) << lines[0];
  }
}

TEST(LogWriter, EmptyLevelNameLeavesPidThenColon) {
  TempDir dir;
  std::string log = dir.file("log");
  LogSettingsScope settings(log.c_str(), 1 << 20, 5, 0);
  printLogQel(0, "funk", 1, 0, "x\n");
  std::string text = readWholeFile(log);
  EXPECT_NE(text.find(" " + std::to_string(getpid()) + " :funk:1 x\n"), std::string::npos) << text;
}

TEST(LogWriter, NullLogFileWarnsOnStandardErrorOnly) {
  LogSettingsScope settings(nullptr, 1 << 20, 5, 3);
  FdCapture err;
  printLogQel(1, "libqel", 1, 0, "dropped %s\n", "message");
  EXPECT_EQ(err.text(), "QEL WARNONG: globalConfig.logFile == NULL\n");
  EXPECT_EQ(err.text().size(), 42u);
}

TEST(LogWriter, NullLogFileUnderLevelZeroIsSilent) {
  LogSettingsScope settings(nullptr, 1 << 20, 5, 0);
  FdCapture err;
  for (int level = 1; level <= 3; ++level) printLogQel(level, "libqel", 1, 0, "m\n");
  EXPECT_EQ(err.text(), "");
}

TEST(LogWriter, NullFormatWritesNothing) {
  TempDir dir;
  std::string log = dir.file("log");
  LogSettingsScope settings(log.c_str(), 1 << 20, 5, 3);
  const char *volatile format = nullptr;
  FdCapture err;
  printLogQel(1, "libqel", 1, 0, format);
  EXPECT_FALSE(fileExists(log));
  EXPECT_EQ(err.text(), "");
}

TEST(LogWriter, NullStringsShowAsNull) {
  TempDir dir;
  std::string log = dir.file("log");
  LogSettingsScope settings(log.c_str(), 1 << 20, 5, 3);
  const char *volatile none = nullptr;
  printLogQel(2, none, 9, 0, "value '%s'\n", none);
  std::vector<std::string> lines = splitLines(readWholeFile(log));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(isLogLine(lines[0], "DEBUG", "(null)", 9, "value '(null)'")) << lines[0];
}

TEST(LogWriter, ErrnoArgumentIsNotShown) {
  TempDir dir;
  std::string log = dir.file("log");
  LogSettingsScope settings(log.c_str(), 1 << 20, 5, 3);
  printLogQel(1, "libqel", 5, 0, "same\n");
  printLogQel(1, "libqel", 5, EACCES, "same\n");
  std::vector<std::string> lines = splitLines(readWholeFile(log));
  ASSERT_EQ(lines.size(), 2u);
  for (const std::string &line : lines) EXPECT_TRUE(isLogLine(line, "ERROR", "libqel", 5, "same")) << line;
}

TEST(LogWriter, MessageWithoutLineEndRunsOn) {
  TempDir dir;
  std::string log = dir.file("log");
  LogSettingsScope settings(log.c_str(), 1 << 20, 5, 3);
  printLogQel(1, "libqel", 1, 0, "first ");
  printLogQel(1, "libqel", 2, 0, "second\n");
  std::vector<std::string> lines = splitLines(readWholeFile(log));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("first "), std::string::npos);
  EXPECT_NE(lines[0].find("ERROR:libqel:2 second"), std::string::npos);
}

TEST(LogWriter, MessageHasNoLengthLimit) {
  TempDir dir;
  std::string log = dir.file("log");
  LogSettingsScope settings(log.c_str(), UINT32_MAX, 5, 3);
  std::string big(3 << 20, 'q');
  printLogQel(3, "libqel", 1, 0, "%s\n", big.c_str());
  std::vector<std::string> lines = splitLines(readWholeFile(log));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(isLogLine(lines[0], "INFO", "libqel", 1, big));
}

TEST(LogWriter, MessageEndsAtEmbeddedNul) {
  TempDir dir;
  std::string log = dir.file("log");
  LogSettingsScope settings(log.c_str(), 1 << 20, 5, 3);
  printLogQel(3, "libqel", 1, 0, "ab%ccd\n", 0);
  printLogQel(3, "libqel", 2, 0, "next\n");
  std::vector<std::string> lines = splitLines(readWholeFile(log));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("INFO:libqel:1 ab"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("INFO:libqel:2 next"), std::string::npos) << lines[0];
}

TEST(LogWriter, FormatErrorDropsMessage) {
  TempDir dir;
  std::string log = dir.file("log");
  LogSettingsScope settings(log.c_str(), 1 << 20, 5, 3);
  // Not representable in the C locale: the size pass fails.
  const wchar_t bad[] = {static_cast<wchar_t>(0x20ac), 0};
  FdCapture err;
  printLogQel(1, "libqel", 1, 0, "%ls\n", bad);
  EXPECT_FALSE(fileExists(log));
  EXPECT_EQ(err.text(), "");
}

TEST(LogWriter, MissingFileIsCreatedPrivate) {
  TempDir dir;
  std::string log = dir.file("log");
  LogSettingsScope settings(log.c_str(), 4, 5, 3);
  printLogQel(1, "libqel", 1, 0, "abc\n");
  EXPECT_EQ(fileMode(log), 0600);
  EXPECT_FALSE(fileExists(log + ".1"));
  EXPECT_TRUE(waitForRotationIdle());
}

TEST(LogWriter, ExistingFileKeepsItsMode) {
  TempDir dir;
  std::string log = dir.write("log", "", 0644);
  LogSettingsScope settings(log.c_str(), 1 << 20, 5, 3);
  printLogQel(1, "libqel", 1, 0, "abc\n");
  EXPECT_EQ(fileMode(log), 0644);
  EXPECT_GT(fileSize(log), 0);
}

TEST(LogWriter, MissingDirectoryFallsBackToStandardError) {
  TempDir dir;
  std::string log = dir.file("missing/log");
  LogSettingsScope settings(log.c_str(), 1 << 20, 5, 3);
  FdCapture err;
  printLogQel(1, "libqel", 1, 0, "one\n");
  printLogQel(2, "funk", 2, 0, "two\n");
  std::vector<std::string> lines = splitLines(err.text());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(isLogLine(lines[0], "ERROR", "libqel", 1, "one")) << lines[0];
  EXPECT_TRUE(isLogLine(lines[1], "DEBUG", "funk", 2, "two")) << lines[1];
  EXPECT_NE(fcntl(2, F_GETFD), -1);
}

TEST(LogWriter, StatFailureOtherThanMissingDropsMessage) {
  TempDir dir;
  std::string regular = dir.write("regular", "content");
  // stat() of a path through a regular file fails with ENOTDIR.
  std::string log = regular + "/log";
  LogSettingsScope settings(log.c_str(), 1 << 20, 5, 3);
  FdCapture err;
  printLogQel(1, "libqel", 1, 0, "lost\n");
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(readWholeFile(regular), "content");
}

TEST(LogWriter, OverlongPathDropsMessage) {
  TempDir dir;
  std::string log = dir.path() + "/" + std::string(5000, 'x');
  LogSettingsScope settings(log.c_str(), 1 << 20, 5, 3);
  FdCapture err;
  printLogQel(1, "libqel", 1, 0, "lost\n");
  EXPECT_EQ(err.text(), "");
}

TEST(LogWriter, SymlinkAtLogPathIsNotFollowed) {
  TempDir dir;
  std::string victim = dir.write("victim", "precious\n");
  std::string log = dir.file("log");
  ASSERT_EQ(symlink(victim.c_str(), log.c_str()), 0);
  LogSettingsScope settings(log.c_str(), 1 << 20, 5, 3);
  FdCapture err;
  printLogQel(1, "libqel", 1, 0, "redirected\n");
  EXPECT_EQ(readWholeFile(victim), "precious\n");
  std::vector<std::string> lines = splitLines(err.text());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(isLogLine(lines[0], "ERROR", "libqel", 1, "redirected"));
}

TEST(LogWriter, FifoAtLogPathIsNeitherWrittenNorWaitedFor) {
  TempDir dir;
  std::string log = dir.file("log");
  ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
  LogSettingsScope settings(log.c_str(), 1 << 20, 5, 3);
  FdCapture err;
  {
    // With a reader the fifo could be opened, but the line goes elsewhere.
    int reader = open(log.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    printLogQel(1, "libqel", 1, 0, "with a reader\n");
    char buf[64];
    EXPECT_LE(read(reader, buf, sizeof buf), 0);
    close(reader);
  }
  // Without one, opening it for writing would wait for ever.
  EXPECT_EQ(runInChild([] {
              printLogQel(1, "libqel", 2, 0, "without a reader\n");
              return 0;
            }, 10),
            0);
  std::vector<std::string> lines = splitLines(err.text());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(isLogLine(lines[0], "ERROR", "libqel", 1, "with a reader")) << lines[0];
  // Written by the child, so with its process id.
  EXPECT_NE(lines[1].find(" ERROR:libqel:2 without a reader"), std::string::npos) << lines[1];
}

TEST(LogWriter, StandardErrorWithoutReaderDoesNotEndTheProcess) {
  TempDir dir;
  std::string unopenable = dir.file("missing/log");
  int rc = runInChild([&unopenable] {
    int ends[2];
    if (pipe(ends) != 0 || dup2(ends[1], 2) != 2) return 10;
    close(ends[0]);
    close(ends[1]);
    signal(SIGPIPE, SIG_DFL);
    {
      LogSettingsScope none(nullptr, 1 << 20, 5, 3);
      printLogQel(1, "libqel", 1, 0, "the warning\n");
    }
    {
      LogSettingsScope missing(unopenable.c_str(), 1 << 20, 5, 3);
      printLogQel(1, "libqel", 2, 0, "the fallback\n");
    }
    sigset_t set;
    if (sigpending(&set) != 0 || sigismember(&set, SIGPIPE)) return 11;
    if (pthread_sigmask(SIG_SETMASK, nullptr, &set) != 0 || sigismember(&set, SIGPIPE)) return 12;
    return 0;
  });
  EXPECT_EQ(rc, 0) << (rc > 128 ? strsignal(rc - 128) : "");
}

TEST(LogWriter, DescriptorsDoNotLeak) {
  TempDir dir;
  std::string log = dir.file("log");
  LogSettingsScope settings(log.c_str(), 1 << 20, 5, 3);
  int before = dup(0);
  close(before);
  for (int i = 0; i < 50; ++i) printLogQel(1, "libqel", i, 0, "m\n");
  int after = dup(0);
  close(after);
  EXPECT_EQ(before, after);
}

TEST(LogWriter, SurvivesEveryAllocationFailure) {
  TempDir dir;
  std::string log = dir.file("log");
  LogSettingsScope settings(log.c_str(), 1 << 20, 5, 3);
  long failures = forEachAllocationFailure([&] {
    unlink(log.c_str());
    printLogQel(1, "libqel", 1, 0, "value %s\n", "v");
    std::string text = readWholeFile(log);
    if (allocationFailureFired()) {
      EXPECT_EQ(text, "");
    } else {
      EXPECT_TRUE(isLogLine(splitLines(text).at(0), "ERROR", "libqel", 1, "value v"));
    }
  });
  EXPECT_GE(failures, 1);
}

}  // namespace
}  // namespace qel::test
