/*
 * Runs the configuration search against six temporary directories and checks which qel.conf is
 * taken, what ends up in globalConfig and what reaches the log. A test plants files or overrides,
 * loads through the fixture, then compares confPathIndex, globalConfig and the log that the
 * planted text names. These globals outlast a single load, so rounds in a loop unload and rewrite
 * their files, and some tests rely on what an earlier load left behind. Cases that need the
 * default log path or could hang run through runInChild, and those that change a file's owner need
 * root.
 */
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "config_fixture.h"
#include "config/config.h"
#include "failure/failure.h"
#include "support.h"

namespace qel::test {
namespace {

// The search as 0 (a file read) or -1 (none).
int loadStatus() { return load().ok() ? 0 : -1; }

using LoadConfig = ConfigSearch;

// Config text that logs the dump at INFO into this test's own log.
std::string infoConf(const std::string &log, const std::string &more = "") {
  // The extra text comes last, and the first entry of a key counts, so a log_level in it would not
  // replace INFO.
  return "log_level=INFO\nlog_file=" + log + "\n" + more;
}

// The cleared state is not the state of defaults: a loaded file that names no log keys gives a
// size of 1048576 and a count of 5, while here both must be 0.
void expectCleared() {
  EXPECT_EQ(globalConfig.profileFile, nullptr);
  EXPECT_EQ(globalConfig.storageFile, nullptr);
  EXPECT_EQ(globalConfig.logFile, nullptr);
  EXPECT_EQ(globalConfig.logSize, 0u);
  EXPECT_EQ(globalConfig.logCount, 0);
  EXPECT_EQ(globalConfig.logLevel, 0u);
}

TEST_F(LoadConfig, SearchOrder) {
  struct Case {
    const char *name;
    unsigned present;  // bit i: candidate i holds a qel.conf
    // The expected confPathIndex. 6, one past the last candidate, stands for a search that found
    // nothing.
    int index;
  };
  const Case cases[] = {
      {"working directory first", 0x3f, 0},
      {"then the /tmp stand-in", 0x3e, 1},
      {"the /etc stand-in alone", 0x08, 3},
      {"the last one", 0x20, 5},
      {"none", 0x00, 6},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Files of the row before are still there, so each candidate is removed and then written again
    // if its bit is set. With 0x3e, bit 0 is clear and d0 stays empty while d1 to d5 get a file.
    // The number in the profile path tells which file was really read, independently of
    // confPathIndex.
    for (int i = 0; i < 6; ++i) {
      unlink((dir(i) + "/qel.conf").c_str());
      if (c.present & (1u << i)) writeConf(i, "profile_file=/profile" + std::to_string(i) + "\n");
    }
    int r = loadStatus();
    EXPECT_EQ(confPathIndex, c.index);
    if (c.index == 6) {
      EXPECT_EQ(r, -1);
      expectCleared();
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_STREQ(globalConfig.profileFile, ("/profile" + std::to_string(c.index)).c_str());
    }
    unload();
  }
}

TEST_F(LoadConfig, UnreadableCandidatesArePassedOver) {
  // A directory named qel.conf reads as nothing even for root.
  mkdir((dir(0) + "/qel.conf").c_str(), 0755);
  // A candidate that cannot be formed.
  confPath[2] = nullptr;
  // confPath keeps a pointer into this string, so it has to live through the load. 5000 bytes is
  // more than the 4096 that Linux allows for a path.
  std::string longDir(5000, 'x');
  confPath[1] = longDir.c_str();
  writeConf(3, infoConf(logPath(), "profile_file=/p\n"));
  EXPECT_EQ(loadStatus(), 0);
  EXPECT_EQ(confPathIndex, 3);
  EXPECT_STREQ(globalConfig.profileFile, "/p");
  EXPECT_NE(log().find("Config path: '" + dir(3) + "'\n"), std::string::npos) << log();
}

TEST_F(LoadConfig, DumpShowsEveryField) {
  // 2m is 2 * 1024 * 1024 = 2097152, and INFO is level 3: the dump shows the values as read, not
  // the text of the file.
  writeConf(1, infoConf(logPath(), "profile_file=/p\nstorage_file=/s\nlog_size=2m\nlog_count=7\n"));
  EXPECT_EQ(loadStatus(), 0);
  EXPECT_EQ(confPathIndex, 1);
  const std::string expected[] = {
      "- Begin config -\n",
      "Config path: '" + dir(1) + "'\n",
      "Config file: '" + dir(1) + "/qel.conf'\n",
      "Profile path: '/p'\n",
      "Storage file: '/s'\n",
      "Log path: '" + logPath() + "'\n",
      "Log size: 2097152\n",
      "Log count: 7\n",
      "Log level: 3\n",
      "- End config -\n",
  };
  std::string text = log();
  // Each search starts behind the line found before, so the lines must come in this order, though
  // other text may stand between them.
  size_t at = 0;
  for (const std::string &line : expected) {
    SCOPED_TRACE(line);
    size_t found = text.find(line, at);
    // Stops the test here, since a position computed from npos would make the searches that follow
    // meaningless.
    ASSERT_NE(found, std::string::npos) << text;
    at = found + line.size();
  }
  EXPECT_NE(text.find("libqel"), std::string::npos);
  // A second load appends the dump again: the file is read anew every time.
  unload();
  // This file has no storage_file. The first dump showed '/s' there, so a "(null)" in the log can
  // only come from the second load.
  writeConf(1, infoConf(logPath(), "profile_file=/q\n"));
  EXPECT_EQ(loadStatus(), 0);
  EXPECT_STREQ(globalConfig.profileFile, "/q");
  EXPECT_NE(log().find("Storage file: '(null)'\n"), std::string::npos) << "null shown as (null)";
}

TEST_F(LoadConfig, OverrideFileReplacesFirstCandidate) {
  writeConf(0, "profile_file=/from-dot\n");
  writeConf(1, "profile_file=/from-tmp\n");
  // Lies outside the six directories, so it can be reached through the override alone.
  std::string other = root_.write("other.conf", infoConf(logPath(), "profile_file=/from-override\n"));
  setOverride(extConfigFile, other);
  EXPECT_EQ(loadStatus(), 0);
  // The override stands in the first candidate's place and so counts as index 0, though the file
  // read is not in d0.
  EXPECT_EQ(confPathIndex, 0);
  EXPECT_STREQ(globalConfig.profileFile, "/from-override");
  // The directory line stays that of the first candidate; the file is the one read.
  std::string text = log();
  // Kept as the start of the next search, so that the file line must follow the directory line.
  size_t at = text.find("Config path: '" + dir(0) + "'\n");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find("Config file: '" + other + "'\n", at), std::string::npos) << text;
}

TEST_F(LoadConfig, UnreadableOverrideGoesOnWithSecondCandidate) {
  writeConf(0, "profile_file=/from-dot\n");
  writeConf(1, "profile_file=/from-tmp\n");
  mkdir(root_.file("adir").c_str(), 0755);
  // Two ways to be unreadable: the missing file cannot be opened at all, while a directory exists
  // but yields no text.
  for (const std::string &path : {root_.file("missing.conf"), root_.file("adir")}) {
    SCOPED_TRACE(path);
    setOverride(extConfigFile, path);
    EXPECT_EQ(loadStatus(), 0);
    EXPECT_EQ(confPathIndex, 1);
    EXPECT_STREQ(globalConfig.profileFile, "/from-tmp") << "./qel.conf is never tried";
    unload();
  }
}

TEST_F(LoadConfig, OverlongOverrideIsCutAtItsBuffer) {
  // The setters never write the last byte, so the buffer always ends.
  memset(extConfigFile, 'x', 4096);
  // A name of 4096 bytes cannot be opened on Linux, where the limit of 4096 includes the closing
  // null. The search therefore goes on with candidate 1.
  writeConf(1, "profile_file=/from-tmp\n");
  EXPECT_EQ(loadStatus(), 0);
  EXPECT_EQ(confPathIndex, 1);
}

TEST_F(LoadConfig, ProfileAndStorageOverrides) {
  // The file names both keys with other values, so the checks show that the overrides win over an
  // entry and not merely over a default.
  writeConf(0, "profile_file=/p\nstorage_file=/s\n");
  setOverride(extProfile, "/override-profile");
  setOverride(extStorageFile, "/override-storage");
  EXPECT_EQ(loadStatus(), 0);
  EXPECT_STREQ(globalConfig.profileFile, "/override-profile");
  EXPECT_STREQ(globalConfig.storageFile, "/override-storage");
  unload();

  // Overrides count also when the file does not name the key.
  writeConf(0, "log_count=1\n");
  EXPECT_EQ(loadStatus(), 0);
  EXPECT_STREQ(globalConfig.profileFile, "/override-profile");
  EXPECT_STREQ(globalConfig.storageFile, "/override-storage");
}

TEST_F(LoadConfig, FileWithoutEntriesEndsSearchCleared) {
  // A comment, an empty line and a line without '=' make no entry. The file still ends the search
  // with success: candidate 1 is not taken, and even the profile override below is not applied.
  writeConf(0, "# only a comment\n\nno entry here\n");
  writeConf(1, "profile_file=/from-tmp\n");
  setOverride(extProfile, "/override-profile");
  // Stale values planted on purpose. Without them the zeros checked below could be left from the
  // start and would not show that the load clears.
  globalConfig.logLevel = 3;
  globalConfig.logSize = 99;
  EXPECT_EQ(loadStatus(), 0);
  EXPECT_EQ(confPathIndex, 0);
  expectCleared();
}

TEST_F(LoadConfig, Defaults) {
  // Names a single key, so the other fields must come from the defaults. The size is 1024 * 1024 =
  // 1048576 bytes.
  writeConf(0, "profile_file=/p\n");
  EXPECT_EQ(loadStatus(), 0);
  EXPECT_STREQ(globalConfig.profileFile, "/p");
  EXPECT_EQ(globalConfig.storageFile, nullptr);
  EXPECT_STREQ(globalConfig.logFile, "/tmp/qel.log");
  EXPECT_EQ(globalConfig.logSize, 1048576u);
  EXPECT_EQ(globalConfig.logCount, 5);
  EXPECT_EQ(globalConfig.logLevel, 0u);
}

TEST(LoadConfigInfo, SingleLineLogLevelInfo) {
  // The default log is the real /tmp/qel.log, so this runs on a private /tmp.
  TempDir root;
  std::string dirPath = root.file("d");
  mkdir(dirPath.c_str(), 0755);
  // The text has no line end, so the one entry must also be read when the file stops right after
  // it.
  root.write("d/qel.conf", "log_level=INFO");
  // Each check returns a number of its own, 1 to 8, so the result compared with 0 tells which one
  // failed. 77 is kept apart for a missing private /tmp and turns into a skip.
  int rc = runInChild([&] {
    if (!enterPrivateTmp()) return 77;
    // All six candidates name the same directory, so no real qel.conf on the machine can be picked
    // up.
    for (int i = 0; i < 6; ++i) confPath[i] = dirPath.c_str();
    if (loadStatus() != 0) return 1;
    if (confPathIndex != 0) return 2;
    if (globalConfig.profileFile != nullptr || globalConfig.storageFile != nullptr) return 3;
    if (globalConfig.logFile == nullptr || strcmp(globalConfig.logFile, "/tmp/qel.log") != 0) return 4;
    if (globalConfig.logSize != 1048576u || globalConfig.logCount != 5 || globalConfig.logLevel != 3u) return 5;
    std::string log = readWholeFile("/tmp/qel.log");
    if (log.find("- Begin config -\n") == std::string::npos) return 6;
    if (log.find("Log path: '/tmp/qel.log'\n") == std::string::npos) return 7;
    if (log.find("Profile path: '(null)'\n") == std::string::npos) return 8;
    unload();
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "no private /tmp (not root)";
  EXPECT_EQ(rc, 0);
}

TEST_F(LoadConfig, KeyValues) {
  struct Case {
    std::string entries;
    uint32_t level;
    int32_t count;
    uint32_t size;
  };
  // Levels match in capitals only: "info" and "3" both give 0. A count is read up to the first
  // byte that is no digit, so " -3x" is -3; above 99 it is held at 99, but negative counts stay.
  // 4096M is 4096 * 1048576 = 4294967296, one more than 32 bits hold, and becomes UINT32_MAX. A
  // size without a unit, such as 4096, falls back to the default.
  const Case cases[] = {
      {"log_level=info\n", 0, 5, 1048576},
      {"log_level=ERROR\n", 1, 5, 1048576},
      {"log_level=DEBUG\n", 2, 5, 1048576},
      {"log_level = INFO \n", 3, 5, 1048576},
      {"log_level=3\n", 0, 5, 1048576},
      {"log_level=INFO\nlog_level=ERROR\n", 3, 5, 1048576},
      {"log_count=12\n", 0, 12, 1048576},
      {"log_count= -3x\n", 0, -3, 1048576},
      {"log_count=+8\n", 0, 8, 1048576},
      {"log_count=abc\n", 0, 0, 1048576},
      {"log_count=\t\n", 0, 0, 1048576},
      {"log_count=99\n", 0, 99, 1048576},
      {"log_count=100\n", 0, 99, 1048576},
      {"log_count=4294967295\n", 0, 99, 1048576},
      {"log_count=0\n", 0, 0, 1048576},
      {"log_count=-99999999999\n", 0, INT32_MIN, 1048576},
      {"log_size=512k\n", 0, 5, 524288},
      {"log_size=4096\n", 0, 5, 1048576},
      {"log_size=4096M\n", 0, 5, UINT32_MAX},
      {"unknown=1\n", 0, 5, 1048576},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.entries);
    // The log file is named in every row, so messages about odd values do not go to the default
    // /tmp/qel.log.
    writeConf(0, "log_file=" + logPath() + "\n" + c.entries);
    EXPECT_EQ(loadStatus(), 0);
    EXPECT_EQ(globalConfig.logLevel, c.level);
    EXPECT_EQ(globalConfig.logCount, c.count);
    EXPECT_EQ(globalConfig.logSize, c.size);
    unload();
  }
}

TEST_F(LoadConfig, ReleaseKeepsNumbersAndNullsStrings) {
  // The numbers differ from both zero and the defaults (3k is 3072, not 1048576), so values that
  // survive the unload can be told from values that were reset.
  writeConf(0, "profile_file=/p\nstorage_file=/s\nlog_file=" + logPath() + "\nlog_size=3k\nlog_count=2\nlog_level=ERROR\n");
  EXPECT_EQ(loadStatus(), 0);
  unload();
  EXPECT_EQ(globalConfig.profileFile, nullptr);
  EXPECT_EQ(globalConfig.storageFile, nullptr);
  EXPECT_EQ(globalConfig.logFile, nullptr);
  EXPECT_EQ(globalConfig.logSize, 3072u);
  EXPECT_EQ(globalConfig.logCount, 2);
  EXPECT_EQ(globalConfig.logLevel, 1u);
  unload();  // whatever the state
  EXPECT_EQ(globalConfig.logLevel, 1u);
}

TEST_F(LoadConfig, NothingFoundClearsEarlierLoad) {
  writeConf(0, "log_level=ERROR\nlog_file=" + logPath() + "\n");
  EXPECT_EQ(loadStatus(), 0);
  // Leaves the level at 1, since an unload keeps the numbers. The failing load below must
  // therefore clear them itself for expectCleared to pass.
  unload();
  unlink((dir(0) + "/qel.conf").c_str());
  EXPECT_EQ(loadStatus(), -1);
  EXPECT_EQ(confPathIndex, 6);
  expectCleared();
}

TEST_F(LoadConfig, UntrustedCandidatesArePassedOver) {
  struct Case {
    const char *name;
    int mode;
    bool otherOwner;
  };
  const Case cases[] = {
      {"group-writable", 0664, false},
      {"other-writable", 0646, false},
      {"owned by another user", 0644, true},
  };
  // The file to fall back on. It stays the same through the rows, while candidate 0 is written
  // again with the mode of each row.
  writeConf(1, "profile_file=/trusted\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = writeConf(0, "profile_file=/untrusted\n", c.mode);
    if (c.otherOwner) {
      // Giving a file to another user takes root. Without it this one row is skipped and the rows
      // on the mode still count.
      if (geteuid() != 0) {
        printf("skipping \"%s\": needs root\n", c.name);
        continue;
      }
      ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(loadStatus(), 0);
    EXPECT_EQ(confPathIndex, 1);
    EXPECT_STREQ(globalConfig.profileFile, "/trusted");
    unload();
  }
}

TEST_F(LoadConfig, ValuesOutOfBoundsAreLoggedOncePerLoad) {
  // 5000M is 5000 * 1048576 = 5242880000 bytes, above the 4294967295 that fit, and 1000 is above
  // the 99 generations allowed.
  writeConf(0, infoConf(logPath(), "log_count=1000\nlog_size=5000M\n"));
  const std::string count = "log_count '1000' is above 99: 99 generations are kept\n";
  const std::string size = "log_size '5000M' does not fit 32 bits: the log is rotated at 4294967295 bytes\n";
  // The log is kept between the rounds, so after the second load each note must be there twice. A
  // note written twice in one load, or once for the whole process, would give another number.
  for (size_t load = 1; load <= 2; ++load) {
    SCOPED_TRACE(load);
    EXPECT_EQ(loadStatus(), 0);
    EXPECT_EQ(globalConfig.logCount, 99);
    EXPECT_EQ(globalConfig.logSize, UINT32_MAX);
    unload();
    std::string text = log();
    for (const std::string &note : {count, size}) {
      size_t seen = 0;
      for (size_t at = text.find(note); at != std::string::npos; at = text.find(note, at + 1)) ++seen;
      EXPECT_EQ(seen, load) << note << text;
    }
    EXPECT_TRUE(text.find("ERROR:libqel:") != std::string::npos) << text;
  }
}

TEST_F(LoadConfig, PassedOverCandidatesAreLoggedInTheLogUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant files as uid 1001";
  std::string trusted = root_.write("trusted.conf", "profile_file=/x\n");
  ASSERT_EQ(symlink(trusted.c_str(), (dir(0) + "/qel.conf").c_str()), 0);
  // lchown changes the owner of the link and not of the file it points to, so the reason logged
  // must come from the link itself.
  ASSERT_EQ(lchown((dir(0) + "/qel.conf").c_str(), 1001, 1001), 0);
  writeConf(1, "profile_file=/x\n", 0666);
  mkdir((dir(2) + "/qel.conf").c_str(), 0755);
  // Candidate 3 is missing: nothing to say about it.
  writeConf(4, infoConf(logPath(), "profile_file=/used\n"));
  // The log is named by candidate 4, which is read last, yet the lines on candidates 0 to 2 have
  // to be in it. Their reasons must therefore be held until the log file is known.
  EXPECT_EQ(loadStatus(), 0);
  EXPECT_EQ(confPathIndex, 4);
  EXPECT_STREQ(globalConfig.profileFile, "/used");
  std::string text = log();
  const std::string lines[] = {
      "ERROR:libqel:",
      "Config file passed over: " + dir(0) + "/qel.conf: a symlink owned by uid 1001\n",
      "Config file passed over: " + dir(1) + "/qel.conf: writable by group or others\n",
      "Config file passed over: " + dir(2) + "/qel.conf: not a regular file\n",
  };
  for (const std::string &line : lines) EXPECT_NE(text.find(line), std::string::npos) << line << text;
  EXPECT_EQ(text.find(dir(3)), std::string::npos) << text;
}

TEST_F(LoadConfig, WithoutConfigurationTheReasonTellsWhy) {
  // Every candidate tried is named, with why it was passed over.
  auto missing = [this](int i) { return dir(i) + "/qel.conf: No such file or directory"; };
  // Takes the Failure itself, not loadStatus(), because the reason text is what counts here.
  Failure failure = load();
  EXPECT_EQ(failure.status(), QEL_ECONFIG);
  // The opening words depend on what was met: "no qel.conf found" when each candidate is missing,
  // "no usable qel.conf" as soon as one exists but is refused, as in the second load.
  std::string none = "no qel.conf found: " + missing(0);
  for (int i = 1; i < 6; ++i) none += "; " + missing(i);
  EXPECT_EQ(std::string(failure.reason()), none);
  writeConf(1, "profile_file=/x\n", 0666);
  writeConf(3, "profile_file=/x\n", 0646);
  failure = load();
  EXPECT_EQ(failure.status(), QEL_ECONFIG);
  EXPECT_EQ(std::string(failure.reason()), "no usable qel.conf: " + missing(0) + "; " + dir(1) +
                                             "/qel.conf: writable by group or others; " + missing(2) + "; " + dir(3) +
                                             "/qel.conf: writable by group or others; " + missing(4) + "; " +
                                             missing(5));
  // The override comes first, in place of the working directory's file.
  std::string named = root_.file("named.conf");
  setOverride(extConfigFile, named);
  failure = load();
  EXPECT_EQ(failure.status(), QEL_ECONFIG);
  // Just the start of the reason is compared. rfind with position 0 can match nowhere but at the
  // beginning, so the override must be the first candidate named.
  std::string first = "no usable qel.conf: " + named + ": No such file or directory; " + dir(1);
  EXPECT_EQ(std::string(failure.reason()).rfind(first, 0), 0u) << failure.reason();
}

TEST_F(LoadConfig, SymlinkToTrustedFileIsUsed) {
  std::string target = root_.write("real.conf", "profile_file=/linked\n");
  // The link belongs to the user running the test, unlike the one given to uid 1001 above, so it
  // is followed.
  ASSERT_EQ(symlink(target.c_str(), (dir(0) + "/qel.conf").c_str()), 0);
  EXPECT_EQ(loadStatus(), 0);
  EXPECT_EQ(confPathIndex, 0);
  EXPECT_STREQ(globalConfig.profileFile, "/linked");
  unload();

  // What counts is the file read, not the link.
  chmod(target.c_str(), 0666);
  // The target is now writable by everyone while the link is unchanged, so the search must leave
  // candidate 0 and reach this file.
  writeConf(1, "profile_file=/trusted\n");
  EXPECT_EQ(loadStatus(), 0);
  EXPECT_EQ(confPathIndex, 1);
}

TEST_F(LoadConfig, FifoCandidateIsPassedOverWithoutBlocking) {
  // Opening a FIFO for reading normally waits for a writer, and none comes here. A load that
  // opened it in that way would hang, which is why it runs through runInChild.
  ASSERT_EQ(mkfifo((dir(0) + "/qel.conf").c_str(), 0644), 0);
  writeConf(1, "profile_file=/trusted\n");
  int rc = runInChild([] { return loadStatus() == 0 && confPathIndex == 1 ? 0 : 1; }, 10);
  EXPECT_EQ(rc, 0);
}

TEST_F(LoadConfig, SurvivesEveryAllocationFailure) {
  writeConf(0, infoConf(logPath(), "profile_file=/p\nstorage_file=/s\n"));
  long failures = forEachAllocationFailure([&] {
    int r = loadStatus();
    // The status alone does not settle it, since a read that ran out of memory also gives 0. A
    // profileFile that is set marks a complete load, and then the other fields must be complete as
    // well.
    if (r == 0 && globalConfig.profileFile != nullptr) {
      EXPECT_STREQ(globalConfig.profileFile, "/p");
      EXPECT_STREQ(globalConfig.storageFile, "/s");
      EXPECT_STREQ(globalConfig.logFile, logPath().c_str());
      EXPECT_EQ(globalConfig.logLevel, 3u);
    } else {
      // A read that ran out of memory (0), a copy that failed or a
      // candidate that could not be formed (-1): nothing half-loaded.
      expectCleared();
    }
    unload();
  });
  // Guards the test itself: without this it would pass even if hardly an allocation had been made
  // to fail.
  EXPECT_GT(failures, 5);
}

TEST_F(LoadConfig, LogWriterInAnotherThreadSeesConsistentSettings) {
  FdCapture quiet;  // warnings of the writer while no log file is set
  writeConf(0, infoConf(logPath(), "log_size=64m\n"));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // The writer stops at done or after 2000 messages, whichever comes first, so the log stays
    // bounded even if the loads are slow.
    for (int i = 0; i < 2000 && !done.load(); ++i) printLogQel(3, "test", __LINE__, 0, "from the other thread %d\n", i);
  });
  // Each round publishes the log file name and takes it away again while the writer may be using
  // it.
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(loadStatus(), 0);
    unload();
  }
  done = true;
  // Must come before the test ends: the writer uses the local done, and TearDown resets the
  // settings it reads.
  writer.join();
  EXPECT_NE(log().find("- End config -\n"), std::string::npos);
}

}  // namespace
}  // namespace qel::test
