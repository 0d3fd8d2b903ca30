// The line format, the level filter, the missing-log warning, the stat rules
// and the fallback to standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wchar.h>

#include <string>

#include "log/log.h"
#include "log_helpers.h"
#include "support.h"

namespace qel::test {
namespace {

// The tests run printLogQel under settings placed by LogSettingsScope, then look at the log file,
// at standard error or at both. The settings are in force only while the scope object lives, so it
// must stand before the call. FdCapture likewise has to be set up before the call whose output it
// is to catch. A dropped message shows as a missing file or an empty capture. isLogLine compares
// the pid with that of the calling process, so a line written by a forked child is checked by a
// text search instead.
TEST(LogWriter, LevelFilterAndNames) {
  // A message is written when level <= logLevel, with level taken as unsigned. So 2 passes at 2
  // and 3 does not, while -1 becomes 4294967295, which fails against 3 and passes only against
  // UINT32_MAX. Level 0 passes even at logLevel 0.
  struct Case {
    int level;
    uint32_t logLevel;
    bool written;
    // Only 1, 2 and 3 have names; 0, 4 and -1 are written with an empty one.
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
    // Removed before each case, so that a filtered message shows as a missing file and the line
    // count below covers this case alone.
    unlink(log.c_str());
    LogSettingsScope settings(log.c_str(), 1 << 20, 5, c.logLevel);
    FdCapture err;
    printLogQel(c.level, "libqel", 42, 0, "hello %d\n", 7);
    // Holds for the filtered cases too: a message above the level is dropped without a word.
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
  // The space after the pid stays although the name is empty, as in "4711 :funk:1 x".
  EXPECT_NE(text.find(" " + std::to_string(getpid()) + " :funk:1 x\n"), std::string::npos) << text;
}

TEST(LogWriter, NullLogFileWarnsOnStandardErrorOnly) {
  LogSettingsScope settings(nullptr, 1 << 20, 5, 3);
  FdCapture err;
  // Neither the message nor its argument may show up in the warning.
  printLogQel(1, "libqel", 1, 0, "dropped %s\n", "message");
  EXPECT_EQ(err.text(), "QEL WARNONG: globalConfig.logFile == NULL\n");
  // 41 characters and the line end; a terminating NUL written along would make it 43.
  EXPECT_EQ(err.text().size(), 42u);
}

TEST(LogWriter, NullLogFileUnderLevelZeroIsSilent) {
  LogSettingsScope settings(nullptr, 1 << 20, 5, 0);
  FdCapture err;
  // Levels 1 to 3 are all above logLevel 0, so the filter has to drop them before the null path is
  // looked at; the other order would print the warning three times.
  for (int level = 1; level <= 3; ++level) printLogQel(level, "libqel", 1, 0, "m\n");
  EXPECT_EQ(err.text(), "");
}

TEST(LogWriter, NullFormatWritesNothing) {
  TempDir dir;
  std::string log = dir.file("log");
  LogSettingsScope settings(log.c_str(), 1 << 20, 5, 3);
  // The volatile pointer hides the null from the compiler, which could otherwise diagnose a null
  // format while compiling.
  const char *volatile format = nullptr;
  FdCapture err;
  printLogQel(1, "libqel", 1, 0, format);
  // No file at all, not just an empty one: the null is noticed before the log is created.
  EXPECT_FALSE(fileExists(log));
  EXPECT_EQ(err.text(), "");
}

TEST(LogWriter, NullStringsShowAsNull) {
  TempDir dir;
  std::string log = dir.file("log");
  LogSettingsScope settings(log.c_str(), 1 << 20, 5, 3);
  const char *volatile none = nullptr;
  // The null stands in two places, as the source name and as an argument of %s. The C standard
  // leaves %s with a null pointer undefined; "(null)" is what glibc prints.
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
  // The calls differ only in the errno argument, 0 and EACCES, yet both lines must match the same
  // pattern with nothing added to the second.
  for (const std::string &line : lines) EXPECT_TRUE(isLogLine(line, "ERROR", "libqel", 5, "same")) << line;
}

TEST(LogWriter, MessageWithoutLineEndRunsOn) {
  TempDir dir;
  std::string log = dir.file("log");
  LogSettingsScope settings(log.c_str(), 1 << 20, 5, 3);
  printLogQel(1, "libqel", 1, 0, "first ");
  printLogQel(1, "libqel", 2, 0, "second\n");
  std::vector<std::string> lines = splitLines(readWholeFile(log));
  // The writer adds no line end of its own here, so the whole second entry, timestamp and pid
  // included, follows "first " on the same line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("first "), std::string::npos);
  EXPECT_NE(lines[0].find("ERROR:libqel:2 second"), std::string::npos);
}

// Whatever a message holds, it makes exactly one line: every control
// character but tab and the final line end is written as an escape, and so
// is every byte that is not part of valid UTF-8 and every character that
// viewers obey (C1 controls, line and paragraph separators, bidirectional
// controls), byte by byte.
TEST(LogWriter, ControlCharactersAreEscaped) {
  // Only the last line end of a message counts as its end: "a\nb\n\n" holds three, of which the
  // first two are escaped and the third closes the line. A backslash already in the message is not
  // doubled.
  struct Case {
    const char *what;
    std::string message;
    // The text expected after the line's prefix, without the closing line end. Decoding resumes
    // right after a bad byte: in e2 e2 82 ac the first e2 is escaped alone, and the other three
    // bytes stay as one valid character.
    std::string shown;
  } cases[] = {
      {"line ends inside", "a\nb\n\n", "a\\nb\\n"},
      {"carriage return before the end", "x\r\n", "x\\r"},
      {"terminal escape", "esc \x1b[31mred\x1b[0m\n", "esc \\x1b[31mred\\x1b[0m"},
      {"tab and backslash stay", "tab\there \\/ \\n\n", "tab\there \\/ \\n"},
      {"other controls", std::string("\x01\x7f\x1f\n"), "\\x01\\x7f\\x1f"},
      {"UTF-8 stays, its C1 controls do not", "caf\xc3\xa9 \xc2\x9b" "2J \xc2\xa0\n",
       "caf\xc3\xa9 \\xc2\\x9b2J \xc2\xa0"},
      {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9" "c\n",
       "a\\xe2\\x80\\xa8b\\xe2\\x80\\xa9c"},
      {"bidirectional controls", "\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9\n",
       "\\xe2\\x80\\xaa\\xe2\\x80\\xae\\xe2\\x81\\xa6\\xe2\\x81\\xa9"},
      {"their neighbours stay", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\n",
       "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      {"characters that show as nothing", "a\xe2\x80\x8b\xe2\x80\x8f\xe2\x81\xa0\xe2\x81\xa4\xef\xbb\xbf\xd8\x9c" "b\n",
       "a\\xe2\\x80\\x8b\\xe2\\x80\\x8f\\xe2\\x81\\xa0\\xe2\\x81\\xa4\\xef\\xbb\\xbf\\xd8\\x9cb"},
      {"tags and Hangul fillers", "\xf3\xa0\x80\x80\xf3\xa0\x81\xbf\xe1\x85\x9f\xe1\x85\xa0\xe3\x85\xa4\xef\xbe\xa0\n",
       "\\xf3\\xa0\\x80\\x80\\xf3\\xa0\\x81\\xbf\\xe1\\x85\\x9f\\xe1\\x85\\xa0\\xe3\\x85\\xa4\\xef\\xbe\\xa0"},
      {"and their neighbours stay", "\xe2\x80\x8a\xe2\x80\x90\xe2\x81\x9f\xd8\x9b\xef\xbb\xbe\xf3\xa0\x82\x80\xe1\x85\xa1\n",
       "\xe2\x80\x8a\xe2\x80\x90\xe2\x81\x9f\xd8\x9b\xef\xbb\xbe\xf3\xa0\x82\x80\xe1\x85\xa1"},
      {"a lone CSI byte", "\x9b" "2J\n", "\\x9b2J"},
      {"overlong forms", "\xc0\x8a \xe0\x80\x8a \xf0\x80\x80\x8a\n",
       "\\xc0\\x8a \\xe0\\x80\\x8a \\xf0\\x80\\x80\\x8a"},
      {"surrogates", "\xed\xa0\x80\xed\xbf\xbf \xed\x9f\xbf\n", "\\xed\\xa0\\x80\\xed\\xbf\\xbf \xed\x9f\xbf"},
      {"above U+10FFFF", "\xf4\x90\x80\x80 \xf5\x80 \xff \xf4\x8f\xbf\xbf\n",
       "\\xf4\\x90\\x80\\x80 \\xf5\\x80 \\xff \xf4\x8f\xbf\xbf"},
      {"truncated sequences", "\xe2\x82 \xf0\x9f\x98 \xc3\n", "\\xe2\\x82 \\xf0\\x9f\\x98 \\xc3"},
      {"stray continuation bytes", "\xc3\xa9\xa9 \x80\x80\x80\x80\n", "\xc3\xa9\\xa9 \\x80\\x80\\x80\\x80"},
      {"a truncated sequence before a character", "\xe2\xe2\x82\xac\n", "\\xe2\xe2\x82\xac"},
      {"a forged line", "value 'x\nJan  1 2024 00:00:00 1 INFO:libqel:1 Result value: 'y''\n",
       "value 'x\\nJan  1 2024 00:00:00 1 INFO:libqel:1 Result value: 'y''"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh directory for each case, so that the count of one line is not disturbed by the case
    // before.
    TempDir dir;
    std::string log = dir.file("log");
    LogSettingsScope settings(log.c_str(), 1 << 20, 5, 3);
    // Passed through %s, so that nothing in the message is taken as a format.
    printLogQel(2, "libqel", 3, 0, "%s", c.message.c_str());
    std::string text = readWholeFile(log);
    std::vector<std::string> lines = splitLines(text);
    ASSERT_EQ(lines.size(), 1u) << text;
    // splitLines alone would not show whether the line was closed; the last byte does.
    EXPECT_EQ(text.back(), '\n');
    EXPECT_TRUE(isLogLine(lines[0], "DEBUG", "libqel", 3, c.shown)) << lines[0];
  }
}

TEST(LogWriter, KeyAndValueMakeOneLine) {
  TempDir dir;
  std::string log = dir.file("log");
  LogSettingsScope settings(log.c_str(), 1 << 20, 5, 3);
  // The line ends inside the two values are followed by a quote, so they are not the final one and
  // must be escaped. Only the one that ends the format stays. ESC ]0; up to BEL is the sequence by
  // which terminals take a new window title.
  printLogQel(2, "libqel", 8, 0, "Request for SET key: '%s' value: '%s'\n", "k\r\n", "v\x1b]0;title\x07\n");
  std::vector<std::string> lines = splitLines(readWholeFile(log));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(isLogLine(lines[0], "DEBUG", "libqel", 8,
                        "Request for SET key: 'k\\r\\n' value: 'v\\x1b]0;title\\x07\\n'"))
      << lines[0];
}

TEST(LogWriter, SourceNameIsEscapedToo) {
  TempDir dir;
  std::string log = dir.file("log");
  LogSettingsScope settings(log.c_str(), 1 << 20, 5, 3);
  // The source name lies in the prefix, outside the message, and must not be able to start a
  // second line either.
  printLogQel(1, "my\nprog", 4, 0, "m\n");
  std::vector<std::string> lines = splitLines(readWholeFile(log));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(isLogLine(lines[0], "ERROR", "my\\nprog", 4, "m")) << lines[0];
}

// A message longer than its limit (64 KiB, or logSize where that is smaller,
// but at least 1 KiB) ends with the marker and a line end, within the limit,
// never inside an escape or a UTF-8 character.
TEST(LogWriter, LongMessageIsCutWithMarker) {
  struct Case {
    const char *what;
    uint32_t logSize;
    std::string message;
    // logSize held between 1024 and 65536: UINT32_MAX gives 65536, 2000 stays 2000 and 100 gives
    // 1024. It covers the message as shown, with marker and line end, but not the prefix.
    size_t limit;
    // The limit applies after escaping: 2100 carriage returns are well below 4096 bytes, but shown
    // as two characters each they take 4200 and are cut.
    std::string unit;  // what the message shows of each input character
  } cases[] = {
      {"64 KiB at most", UINT32_MAX, std::string(3 << 20, 'q') + "\n", 65536, "q"},
      {"logSize when smaller", 2000, std::string(5000, 'q'), 2000, "q"},
      {"never under 1 KiB", 100, std::string(1500, 'q') + "\n", 1024, "q"},
      {"escapes are not split", 4096, std::string(4096, '\x01'), 4096, "\\x01"},
      {"characters are not split", 4096, []{ std::string s; for (int i = 0; i < 3000; ++i) s += "\xe2\x82\xac"; return s; }(), 4096, "\xe2\x82\xac"},
      {"escapes make it too long", 4096, std::string(2100, '\r') + "\n", 4096, "\\r"},
      {"escaped characters are not split", 4096, []{ std::string s; for (int i = 0; i < 1000; ++i) s += "\xe2\x80\xa8"; return s; }(), 4096, "\\xe2\\x80\\xa8"},
      {"invalid bytes are escaped one by one", 4096, std::string(4096, '\xff'), 4096, "\\xff"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string log = dir.file("log");
    // A count of 0 keeps rotation off. With generations to keep, the second line would find the
    // log past the smaller logSize values and move the first line away.
    LogSettingsScope settings(log.c_str(), c.logSize, 0, 3);
    printLogQel(3, "libqel", 1, 0, "%s", c.message.c_str());
    // Shows that a cut message still gets its line end, also when the input had none; otherwise
    // this line would run on.
    printLogQel(3, "libqel", 2, 0, "next\n");
    std::vector<std::string> lines = splitLines(readWholeFile(log));
    ASSERT_EQ(lines.size(), 2u);
    std::string marker = "...[cut]";
    // The marker takes 8 bytes and the line end 1, and only whole units fit in the rest. With a
    // limit of 4096 that leaves 4087 bytes: 1021 units of "\x01" (4084 bytes), 1362 three-byte
    // characters (4086) or 340 escaped separators of 12 bytes (4080).
    size_t kept = (c.limit - marker.size() - 1) / c.unit.size();
    std::string shown;
    for (size_t i = 0; i < kept; ++i) shown += c.unit;
    // Only the start of the line is printed on failure, as it can be 64 KiB long.
    EXPECT_TRUE(isLogLine(lines[0], "INFO", "libqel", 1, shown + marker)) << lines[0].substr(0, 80);
    EXPECT_TRUE(isLogLine(lines[1], "INFO", "libqel", 2, "next"));
  }
  // At the limit exactly, nothing is cut.
  TempDir dir;
  std::string log = dir.file("log");
  LogSettingsScope settings(log.c_str(), 2000, 0, 3);
  // 1999 characters and the line end from the format make exactly the limit of 2000.
  std::string whole(1999, 'w');
  printLogQel(3, "libqel", 1, 0, "%s\n", whole.c_str());
  std::vector<std::string> lines = splitLines(readWholeFile(log));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(isLogLine(lines[0], "INFO", "libqel", 1, whole));
}

TEST(LogWriter, MessageEndsAtEmbeddedNul) {
  TempDir dir;
  std::string log = dir.file("log");
  LogSettingsScope settings(log.c_str(), 1 << 20, 5, 3);
  // %c with 0 puts a NUL into the formatted text. What follows it is lost, including the line end,
  // so the next entry continues on the same line.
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
  // The printf family returns a negative value when %ls meets a character it cannot convert, so
  // there is no length to allocate for.
  printLogQel(1, "libqel", 1, 0, "%ls\n", bad);
  EXPECT_FALSE(fileExists(log));
  // A message that cannot be formatted is dropped, not sent to standard error.
  EXPECT_EQ(err.text(), "");
}

TEST(LogWriter, MissingFileIsCreatedPrivate) {
  TempDir dir;
  std::string log = dir.file("log");
  // The message has 4 bytes, as many as logSize. A missing log counts as empty, and an empty log
  // is not rotated.
  LogSettingsScope settings(log.c_str(), 4, 5, 3);
  printLogQel(1, "libqel", 1, 0, "abc\n");
  EXPECT_EQ(fileMode(log), 0600);
  EXPECT_FALSE(fileExists(log + ".1"));
  // A token still held here would make rotations in later tests of this process fail.
  EXPECT_TRUE(waitForRotationIdle());
}

TEST(LogWriter, ExistingFileKeepsItsMode) {
  TempDir dir;
  std::string log = dir.write("log", "", 0644);
  LogSettingsScope settings(log.c_str(), 1 << 20, 5, 3);
  printLogQel(1, "libqel", 1, 0, "abc\n");
  EXPECT_EQ(fileMode(log), 0644);
  // The unchanged mode alone would also be seen if the file had been refused; the size shows that
  // the line went in.
  EXPECT_GT(fileSize(log), 0);
}

TEST(LogWriter, MissingDirectoryFallsBackToStandardError) {
  TempDir dir;
  // The log itself is merely missing, which is no reason to drop the message; creating it then
  // fails because its directory is missing too.
  std::string log = dir.file("missing/log");
  LogSettingsScope settings(log.c_str(), 1 << 20, 5, 3);
  FdCapture err;
  printLogQel(1, "libqel", 1, 0, "one\n");
  printLogQel(2, "funk", 2, 0, "two\n");
  std::vector<std::string> lines = splitLines(err.text());
  // Two lines and no more: unlike a refused log, one that cannot be opened is not reported with a
  // reason.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(isLogLine(lines[0], "ERROR", "libqel", 1, "one")) << lines[0];
  EXPECT_TRUE(isLogLine(lines[1], "DEBUG", "funk", 2, "two")) << lines[1];
  // The fallback borrows descriptor 2 and must not close it as it would a log it opened.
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
  // Only a missing file leads on to creation and the fallback. After another stat error the
  // message goes nowhere.
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(readWholeFile(regular), "content");
}

TEST(LogWriter, OverlongPathDropsMessage) {
  TempDir dir;
  // Longer than Linux allows for a name (255) or a path (4096), so stat fails with ENAMETOOLONG
  // instead of reporting a missing file.
  std::string log = dir.path() + "/" + std::string(5000, 'x');
  LogSettingsScope settings(log.c_str(), 1 << 20, 5, 3);
  FdCapture err;
  printLogQel(1, "libqel", 1, 0, "lost\n");
  EXPECT_EQ(err.text(), "");
}

TEST(LogWriter, StandardErrorWithoutReaderDoesNotEndTheProcess) {
  TempDir dir;
  std::string unopenable = dir.file("missing/log");
  // Done in a child because it replaces descriptor 2 and the action of SIGPIPE for the whole
  // process. Code 10 means the setup failed, 11 a signal left pending, 12 a signal left blocked.
  int rc = runInChild([&unopenable] {
    int ends[2];
    if (pipe(ends) != 0 || dup2(ends[1], 2) != 2) return 10;
    // With the read end closed and descriptor 2 as the only write end, a write fails with EPIPE
    // and raises SIGPIPE.
    close(ends[0]);
    close(ends[1]);
    // The default action ends the process, so that getting to the checks below proves the signal
    // was held back.
    signal(SIGPIPE, SIG_DFL);
    {
      // Standard error is written on two paths, the warning for a null path and the fallback of a
      // log that cannot be opened; both are tried.
      LogSettingsScope none(nullptr, 1 << 20, 5, 3);
      printLogQel(1, "libqel", 1, 0, "the warning\n");
    }
    {
      LogSettingsScope missing(unopenable.c_str(), 1 << 20, 5, 3);
      printLogQel(1, "libqel", 2, 0, "the fallback\n");
    }
    sigset_t set;
    // A SIGPIPE raised while blocked stays pending and would strike as soon as someone unblocks
    // it, so the writer has to consume it.
    if (sigpending(&set) != 0 || sigismember(&set, SIGPIPE)) return 11;
    // With a null set this only reads the mask: the block must be lifted again after the write.
    if (pthread_sigmask(SIG_SETMASK, nullptr, &set) != 0 || sigismember(&set, SIGPIPE)) return 12;
    return 0;
  });
  EXPECT_EQ(rc, 0) << (rc > 128 ? strsignal(rc - 128) : "");
}

TEST(LogWriter, DescriptorsDoNotLeak) {
  TempDir dir;
  std::string log = dir.file("log");
  LogSettingsScope settings(log.c_str(), 1 << 20, 5, 3);
  // dup returns the lowest free number. If one of the 50 calls left a descriptor open, it would
  // take that number and the second dup would get a higher one.
  int before = dup(0);
  close(before);
  for (int i = 0; i < 50; ++i) printLogQel(1, "libqel", i, 0, "m\n");
  int after = dup(0);
  close(after);
  EXPECT_EQ(before, after);
}

TEST(LogWriter, SurvivesEveryAllocationFailure) {
  struct Case {
    const char *what;
    std::string value;
    std::string shown;
  } cases[] = {
      {"plain", "v", "value v"},
      {"escapes grow the line", "a\nb\x1b", "value a\\nb\\x1b"},
      {"cut", std::string(70000, 'c'), "value " + std::string(65536 - 9 - 6, 'c') + "...[cut]"},
  };
  TempDir dir;
  std::string log = dir.file("log");
  LogSettingsScope settings(log.c_str(), 1 << 20, 5, 3);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    long failures = forEachAllocationFailure([&] {
      // The body runs repeatedly, so each run has to start without a log.
      unlink(log.c_str());
      printLogQel(1, "libqel", 1, 0, "value %s\n", c.value.c_str());
      std::string text = readWholeFile(log);
      if (allocationFailureFired()) {
        // With an allocation failed the message is missing as a whole; half a line is not
        // accepted.
        EXPECT_EQ(text, "");
      } else {
        EXPECT_TRUE(isLogLine(splitLines(text).at(0), "ERROR", "libqel", 1, c.shown));
      }
    });
    // Without a single failure the loop would have tested nothing.
    EXPECT_GE(failures, 1);
  }
}

TEST(LogWriter, ChildOfForkShowsItsOwnPid) {
  TempDir dir;
  std::string log = dir.file("log");
  LogSettingsScope settings(log.c_str(), 1 << 20, 5, 3);
  printLogQel(1, "libqel", 1, 0, "parent\n");
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    printLogQel(1, "libqel", 2, 0, "child\n");
    // _exit skips destructors and exit handlers, so the child does not clean up the directory the
    // parent still uses.
    _exit(0);
  }
  int status = 0;
  // Waiting before the next line fixes the order of the three lines in the log.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  printLogQel(1, "libqel", 3, 0, "parent again\n");
  std::vector<std::string> lines = splitLines(readWholeFile(log));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(isLogLine(lines[0], "ERROR", "libqel", 1, "parent"));
  // isLogLine would expect the parent's pid here. A pid remembered from the parent's first line
  // would show up as a mismatch.
  EXPECT_NE(lines[1].find(" " + std::to_string(child) + " ERROR:libqel:2 child"), std::string::npos) << lines[1];
  EXPECT_TRUE(isLogLine(lines[2], "ERROR", "libqel", 3, "parent again"));
}

}  // namespace
}  // namespace qel::test
