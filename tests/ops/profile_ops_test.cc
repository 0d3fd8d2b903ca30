// The five profile operations in their command form: entries, placeholders,
// outputs, statuses, messages and the profile reads they make.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "runner_support.h"
#include "ops/profile.h"
#include "operation_calls.h"
#include "trust/trusted_text.h"
#include "profile_fixture.h"
#include "qel.h"
#include "support.h"

namespace qel {
namespace {

using test::contains;
using test::OpenCounter;
using test::ProfileTest;

// A caller's variable that no operation should have touched.
char sentinelText[] = "untouched";

TEST(CutAtLineEnd, EndsAtTheFirstLineEnd) {
  struct {
    const char *in;
    const char *out;
  } cases[] = {{"abc\r\ndef", "abc"}, {"abc\ndef", "abc"}, {"abc\rdef", "abc"},
               {"abc", "abc"},        {"\nabc", ""},       {"", ""}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.in);
    char *text = strdup(c.in);
    cutAtLineEnd(text);
    EXPECT_STREQ(text, c.out);
    free(text);
  }
  cutAtLineEnd(nullptr);
}

TEST_F(ProfileTest, AProfileIsReadOnceForItsCallAndAnewForTheNext) {
  std::string path = writeProfile("get=one\nset=: %KEY% %VALUE%\n");
  Profile call(path.c_str());
  ProfileValue v = call.value("get");
  EXPECT_EQ(v.failure, ProfileFailure::none);
  EXPECT_STREQ(v.text.get(), "one");
  dir_.write("profile", "get=two\n");
  // Every entry of one call comes from the one read.
  EXPECT_STREQ(call.value("get").text.get(), "one");
  EXPECT_EQ(call.value("set").failure, ProfileFailure::none);
  Profile next(path.c_str());
  EXPECT_STREQ(next.value("get").text.get(), "two");
  EXPECT_EQ(next.value("set").failure, ProfileFailure::missing);
  const std::string missingFile = file("missing");
  const char *const paths[] = {nullptr, missingFile.c_str()};
  for (const char *p : paths) {
    Profile none(p);
    v = none.value("get");
    EXPECT_EQ(v.failure, ProfileFailure::missing);
    EXPECT_FALSE(v.text);
  }
}

struct Operation {
  const char *name;
  std::function<int()> run;
};

std::vector<Operation> allOperations(char **out) {
  return {{"get", [out] { return doGet("k", out); }},
          {"set", [] { return doSet("k", "v"); }},
          {"unset", [] { return doUnset("k"); }},
          {"show", [out] { return doShow(out); }},
          {"commit", [] { return doCommit(); }}};
}

TEST_F(ProfileTest, MissingEntryGivesENoCommandAndReadsNothingMore) {
  std::string path = writeProfile("lib_path=/no/such/library.so\nother=x\n");
  char *out = sentinelText;
  for (const Operation &op : allOperations(&out)) {
    SCOPED_TRACE(op.name);
    clearLog();
    lastFailure = Failure();
    OpenCounter opens(path);
    EXPECT_EQ(op.run(), QEL_ENOCOMMAND);
    EXPECT_EQ(opens.count(), 1) << "lib_path must not be read";
    EXPECT_EQ(std::string(lastFailure.reason()), "profile '" + path + "' gives no '" + op.name + "' entry");
    std::string line = std::string("Value '") + op.name + "' not defined in Profile\n";
    EXPECT_TRUE(contains(log(), "ERROR:libqel:")) << log();
    EXPECT_TRUE(contains(log(), line)) << log();
    EXPECT_FALSE(contains(log(), "library_path"));
    EXPECT_EQ(out, sentinelText);
  }
}

TEST_F(ProfileTest, NoProfileConfiguredGivesENoCommand) {
  char *out = sentinelText;
  for (const Operation &op : allOperations(&out)) {
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.run(), QEL_ENOCOMMAND);
    EXPECT_EQ(out, sentinelText);
  }
}

TEST_F(ProfileTest, ProfileReadsPerOperation) {
  std::string path = writeProfile(
      "get=: %KEY%\nset=: %KEY% %VALUE%\nunset=: %KEY%\nshow=:\ncommit=:\n");
  char *out = nullptr;
  // The entry and "lib_path" come from the same read.
  for (const Operation &op : allOperations(&out)) {
    SCOPED_TRACE(op.name);
    OpenCounter opens(path);
    EXPECT_EQ(op.run(), QEL_OK);
    EXPECT_EQ(opens.count(), 1);
    free(out);
    out = nullptr;
  }
}

// A profile unchanged since well before the call is served from its slot
// without being opened; a new profile of the same size is seen on the next call.
TEST_F(ProfileTest, UnchangedProfileIsNotOpenedAgain) {
  setRacyWindowForTesting(100);
  std::string path = writeProfile("get=printf one%KEY%\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  if (st.st_ctim.tv_nsec == 0) GTEST_SKIP() << "the test directory's file system stamps whole seconds";
  struct timespec wait = {0, 150 * 1000000};
  nanosleep(&wait, nullptr);
  struct {
    const char *value;
    int opens;
  } calls[] = {{"onek", 1}, {"onek", 0}, {"onek", 0}, {"twok", 1}, {"twok", 0}};
  for (const auto &c : calls) {
    SCOPED_TRACE(&c - calls);
    if (&c == &calls[3]) {
      dir_.write("profile", "get=printf two%KEY%\n");
      nanosleep(&wait, nullptr);
    }
    OpenCounter opens(path);
    char *value = nullptr;
    EXPECT_EQ(doGet("k", &value), QEL_OK);
    EXPECT_STREQ(value, c.value);
    free(value);
    EXPECT_EQ(opens.count(), c.opens);
  }
}

TEST_F(ProfileTest, GetKeepsTheFirstLineOfTheOutput) {
  struct {
    const char *command;
    const char *value;  // null: no value
  } cases[] = {{"printf 'abc\\r\\ndef'", "abc"},
               {"printf abc", "abc"},
               {"printf '\\nabc\\n'", ""},
               {"true", nullptr},
               {"printf 'only on stderr' >&2", nullptr}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.command);
    writeProfile(std::string("get=: %KEY%; ") + c.command + "\n");
    char *value = sentinelText;
    EXPECT_EQ(doGet("k", &value), QEL_OK);
    if (c.value == nullptr) {
      EXPECT_EQ(value, nullptr);
    } else {
      ASSERT_NE(value, nullptr);
      EXPECT_STREQ(value, c.value);
    }
    free(value);
  }
}

TEST_F(ProfileTest, GetLogsTheFinishedCommand) {
  writeProfile("get=printf '%s' \"%KEY%\" %KEY% '%VALUE%'\n");
  setStorageFile(file("store").c_str());
  char *value = nullptr;
  EXPECT_EQ(doGet("plain", &value), QEL_OK);
  EXPECT_STREQ(value, "plainplain%VALUE%");
  free(value);
  EXPECT_TRUE(contains(log(), "DEBUG:libqel:")) << log();
  EXPECT_TRUE(contains(log(), "GET command: 'printf '%s' \"plain\" 'plain' '%VALUE%''\n")) << log();
}

TEST_F(ProfileTest, ShowHandsOverTheWholeDump) {
  writeProfile("show=printf 'a=1\\nb=2\\n\\n'\n");
  char *content = sentinelText;
  EXPECT_EQ(doShow(&content), QEL_OK);
  ASSERT_NE(content, nullptr);
  EXPECT_STREQ(content, "a=1\nb=2\n\n");
  free(content);
  EXPECT_TRUE(contains(log(), "SHOW command: 'printf 'a=1\\nb=2\\n\\n''\n")) << log();

  writeProfile("show=true\n");
  content = sentinelText;
  EXPECT_EQ(doShow(&content), QEL_OK);
  EXPECT_EQ(content, nullptr);
}

TEST_F(ProfileTest, MissingPlaceholdersGiveEProfileAndRunNothing) {
  std::string path = writeProfile("get=touch ran\nset=touch ran %KEY%\nunset=touch ran %VALUE%\n");
  char *value = sentinelText;
  EXPECT_EQ(doGet("k", &value), QEL_EPROFILE);
  EXPECT_EQ(value, sentinelText);
  EXPECT_TRUE(contains(log(), "Template '%KEY%' can not be found in Profile\n")) << log();
  EXPECT_EQ(std::string(lastFailure.reason()),
            "Template '%KEY%' can not be found in the 'get' entry of profile '" + path + "'");
  clearLog();
  // The log line names both, whichever is missing; the reason the one missing.
  EXPECT_EQ(doSet("k", "v"), QEL_EPROFILE);
  EXPECT_TRUE(contains(log(), "Template '%KEY%' or '%VALUE%' can not be found in Profile\n"))
      << log();
  EXPECT_EQ(std::string(lastFailure.reason()),
            "Template '%VALUE%' can not be found in the 'set' entry of profile '" + path + "'");
  clearLog();
  EXPECT_EQ(doUnset("k"), QEL_EPROFILE);
  EXPECT_TRUE(contains(log(), "ERROR:libqel:"));
  EXPECT_TRUE(contains(log(), "Template '%KEY%' can not be found in Profile\n")) << log();
  EXPECT_FALSE(exists("ran"));
}

TEST_F(ProfileTest, SetEscapesSlashesOnlyForStorageFileTemplates) {
  const std::string withStorage = "set=printf '%s|%s' \"%VALUE%\" %STORAGE_FILE% > out; : %KEY%\n";
  struct {
    const char *profile;
    const char *storage;
    std::string expected;
  } cases[] = {
      {withStorage.c_str(), "/var/store", "a\\/b|/var/store"},
      {"set=printf '%s' \"%VALUE%\" > out; : %KEY%\n", "/var/store", "a/b"},
      {withStorage.c_str(), nullptr, "a\\/b|%STORAGE_FILE%"},
      {withStorage.c_str(), "", "a\\/b|%STORAGE_FILE%"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.profile);
    writeProfile(c.profile);
    setStorageFile(c.storage);
    unlink("out");
    EXPECT_EQ(doSet("k", "a/b"), QEL_OK);
    EXPECT_EQ(read("out"), c.expected);
  }
}

TEST_F(ProfileTest, SetStoresIntoAStorageFileWithSed) {
  std::string store = dir_.write("store's file", "k=old\nother=1\n");
  setStorageFile(store.c_str());
  writeProfile(
      "set=sed -i \"s/^%KEY%=.*/%KEY%=%VALUE%/\" %STORAGE_FILE%\n"
      "get=sed -n 's/^%KEY%=//p' %STORAGE_FILE%\n"
      "unset=sed -i \"/^%KEY%=/d\" %STORAGE_FILE%\n");
  EXPECT_EQ(doSet("k", "/usr/local/bin"), QEL_OK);
  EXPECT_EQ(test::readWholeFile(store), "k=/usr/local/bin\nother=1\n");
  char *value = nullptr;
  EXPECT_EQ(doGet("k", &value), QEL_OK);
  EXPECT_STREQ(value, "/usr/local/bin");
  free(value);
  EXPECT_EQ(doUnset("k"), QEL_OK);
  EXPECT_EQ(test::readWholeFile(store), "other=1\n");
}

TEST_F(ProfileTest, OutputWhereNoneWasExpectedGivesTheOperationsStatus) {
  writeProfile(
      "set=: %KEY% %VALUE%; echo\n"
      "unset=: %KEY%; printf 'not empty'\n"
      "commit=printf 'done\\n'\n");
  EXPECT_EQ(doSet("k", "v"), QEL_ESETOUTPUT);
  EXPECT_TRUE(contains(log(), "INFO:libqel:")) << log();
  EXPECT_TRUE(contains(log(), "Respond from system:\\n\\n\n")) << log();
  EXPECT_STREQ(lastFailure.reason(), "command printed only line ends");
  clearLog();
  EXPECT_EQ(doUnset("k"), QEL_EUNSETOUTPUT);
  EXPECT_TRUE(contains(log(), "Respond from system:\\nnot empty\n")) << log();
  EXPECT_STREQ(lastFailure.reason(), "command printed: not empty");
  clearLog();
  EXPECT_EQ(doCommit(), QEL_ECOMMITOUTPUT);
  EXPECT_TRUE(contains(log(), "Respond from system:\\ndone\\n\n")) << log();
  EXPECT_STREQ(lastFailure.reason(), "command printed: done");

  // Exit statuses other than 126 and 127 leave it to the output; they are
  // logged.
  writeProfile(
      "set=: %KEY% %VALUE%; echo err >&2; exit 1\nunset=exit 3 %KEY%\n"
      "commit=printf 'write failed\\r\\n\\tfor\\001 good\\n\\n'; exit 1\n");
  EXPECT_EQ(doSet("k", "v"), QEL_OK);
  clearLog();
  EXPECT_EQ(doUnset("k"), QEL_OK);
  EXPECT_TRUE(contains(log(), "INFO:funk:")) << log();
  EXPECT_TRUE(contains(log(), "shell exit status: 3\n")) << log();
  EXPECT_EQ(doCommit(), QEL_ECOMMITOUTPUT);
  EXPECT_STREQ(lastFailure.reason(), "command printed: write failed;  for  good");
}

TEST_F(ProfileTest, PrintedReasonIsOneBoundedLine) {
  writeProfile("set=: %KEY%; printf '%s\\n' %VALUE%\n");
  std::string value(3000, 'x');
  EXPECT_EQ(doSet("k", value.c_str()), QEL_ESETOUTPUT);
  EXPECT_EQ(std::string(lastFailure.reason()), "command printed: " + std::string(512, 'x'));
}

// --- Running the command -----------------------------------------------------

TEST_F(ProfileTest, SlowCommandsRunOnce) {
  // Silent for longer than a wait for output: not started again, and what
  // comes late is kept.
  writeProfile(
      "get=echo get >> runs; sleep 1.5; printf 'late\\n' # %KEY%\n"
      "set=echo set >> runs; sleep 1.5 # %KEY% %VALUE%\n"
      "unset=echo unset >> runs; sleep 1.5 # %KEY%\n"
      "show=echo show >> runs; sleep 1.5; printf 'a=1\\n'\n"
      "commit=echo commit >> runs; sleep 1.5\n");
  char *out = nullptr;
  const char *outputs[] = {"late", nullptr, nullptr, "a=1\n", nullptr};
  int i = 0;
  for (const Operation &op : allOperations(&out)) {
    SCOPED_TRACE(op.name);
    unlink("runs");
    EXPECT_EQ(op.run(), QEL_OK);
    EXPECT_EQ(read("runs"), std::string(op.name) + "\n");
    if (outputs[i] != nullptr) {
      EXPECT_STREQ(out, outputs[i]);
    } else {
      EXPECT_EQ(out, nullptr);
    }
    ++i;
    free(out);
    out = nullptr;
  }
}

// Fields of a child's report: the status and the reason of an operation.
struct Report {
  int rc;
  int status;
  std::string reason;
};

// What a child's body returns when it cannot set up its case here.
constexpr int kCannotHere = 1077;

// Runs body (which returns a status, or kCannotHere) in a child and brings
// back its status and lastFailure.reason(); rc is 77 for kCannotHere.
Report inChild(const test::TempDir &dir, const std::function<int()> &body) {
  std::string path = dir.file("report");
  unlink(path.c_str());
  int rc = test::runInChild([&] {
    lastFailure = Failure();
    int status = body();
    if (status == kCannotHere) return 77;
    std::string report = std::to_string(status) + "\n" + lastFailure.reason();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, report.data(), report.size()) != static_cast<ssize_t>(report.size()))
      return 2;
    close(fd);
    return 0;
  });
  Report r{rc, 0, ""};
  std::string text = test::readWholeFile(path);
  size_t eol = text.find('\n');
  if (rc == 0 && eol != std::string::npos) {
    r.status = atoi(text.c_str());
    r.reason = text.substr(eol + 1);
  }
  return r;
}

TEST_F(ProfileTest, SetWhoseCommandCouldNotRunGivesErun) {
  std::string notExecutable = dir_.write("not-executable", "echo ran\n", 0644);
  std::string emptyShell = dir_.write("empty-shell", "", 0644);
  std::string longValue(140000, 'v');
  struct Case {
    const char *name;
    std::string set;
    const char *value;
    std::function<bool()> prepare;  // in the child; false: cannot be done here
    std::string reason;             // the start of the reason
    std::string errorPart;          // also in the reason
  };
  const std::function<bool()> nothing = [] { return true; };
  const std::function<bool()> noShell = [&emptyShell] {
    // A private mount namespace in which /bin/sh is an empty file.
    if (unshare(CLONE_NEWNS) != 0) return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    return mount(emptyShell.c_str(), "/bin/sh", nullptr, MS_BIND, nullptr) == 0;
  };
  Case cases[] = {
      {"argument list too long", ": %KEY% %VALUE%", longValue.c_str(), nothing,
       std::string("command could not be started: ") + strerror(E2BIG), ""},
      {"no descriptor left", ": %KEY% %VALUE%", "v", test::leaveOneDescriptorFree,
       std::string("command could not be started: ") + strerror(EMFILE), ""},
      {"shell not executable", ": %KEY% %VALUE%", "v", noShell,
       std::string("command could not be started: ") + strerror(EACCES), ""},
      {"program not found", "no-such-program-qel %KEY% %VALUE%", "v", nothing,
       "command ended with status 127: ", "not found"},
      {"program not executable", notExecutable + " %KEY% %VALUE%", "v", nothing,
       "command ended with status 126: ", strerror(EACCES)},
      {"killed by a signal", ": %KEY% %VALUE%; echo dying >&2; kill -9 $$", "v", nothing,
       "command ended by signal 9: dying", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    writeProfile("set=" + c.set + "\n");
    clearLog();
    Report r = inChild(dir_, [&] { return c.prepare() ? doSet("k", c.value) : kCannotHere; });
    if (r.rc == 77) {
      printf("skipped: %s (needs root and mount namespaces)\n", c.name);
      continue;
    }
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.status, QEL_ERUN);
    // Under an emulator a failed exec is the shell's exit status 127: still
    // a command that could not run.
    bool emulatedExec = test::kUnderEmulator && c.reason.rfind("command could not be started: ", 0) == 0 &&
                        r.reason.rfind("command ended with status 127", 0) == 0;
    if (!emulatedExec) {
      EXPECT_EQ(r.reason.rfind(c.reason, 0), 0u) << r.reason;
    }
    EXPECT_TRUE(contains(r.reason, c.errorPart)) << r.reason;
    EXPECT_TRUE(contains(log(), "ERROR:libqel:")) << log();
    EXPECT_TRUE(contains(log(), "SET command failed: " + r.reason + "\n")) << log();
  }
}

TEST_F(ProfileTest, GetAndShowKeepTheirRulesForExitStatuses) {
  writeProfile("get=no-such-program-qel %KEY%\nshow=printf 'a=1\\n'; kill -9 $$\n");
  char *value = sentinelText;
  EXPECT_EQ(doGet("k", &value), QEL_OK);
  EXPECT_EQ(value, nullptr);
  char *content = nullptr;
  EXPECT_EQ(doShow(&content), QEL_OK);
  EXPECT_STREQ(content, "a=1\n");
  free(content);
}

// How many bounds' worth the process may grow by while it reads a long
// output: the kept text with a reallocation's copy, and under a sanitizer
// also its shadow and the freed blocks it holds back. Unbounded, the 100 MB
// of the second command would all be kept.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kGrowthBounds = 8;
#else
constexpr long kGrowthBounds = 3;
#endif

TEST_F(ProfileTest, OutputPastTheBoundFailsWithoutGrowingTheProcess) {
  const char *commands[] = {"yes", "head -c 100000000 /dev/zero"};
  for (const char *command : commands) {
    SCOPED_TRACE(command);
    writeProfile(std::string("show=") + command + "\nget=" + command + " # %KEY%\n");
    std::string growthFile = file("growth");
    Report show = inChild(dir_, [&] {
      // Level 1: the lines of every chunk would dominate the time. Codes 3 to 6
    // are the child's own failures, never a status.
      globalConfig.logLevel = 1;
      int fd = open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
      if (fd >= 0) {
        // Resets the peak to what is resident now.
        if (write(fd, "5", 1) != 1) return 3;
        close(fd);
      }
      long before = test::residentBytes();
      char *content = sentinelText;
      int status = doShow(&content);
      if (content != sentinelText) return 4;
      char *value = sentinelText;
      if (doGet("k", &value) != status || value != sentinelText) return 5;
      std::string grown = std::to_string(test::peakResidentBytes() - before);
      int out = open(growthFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (out < 0 || write(out, grown.data(), grown.size()) < 0) return 6;
      close(out);
      return status;
    });
    ASSERT_EQ(show.rc, 0);
    EXPECT_EQ(show.status, QEL_ERUN);
    EXPECT_EQ(show.reason, "output longer than 4194304 bytes");
    long growth = atol(test::readWholeFile(growthFile).c_str());
    EXPECT_GT(growth, 0);
    EXPECT_LT(growth, kGrowthBounds * QEL_OUTPUT_MAX) << "bytes the process grew by";
  }
}

TEST_F(ProfileTest, CommitFillsOnlyTheStorageFile) {
  writeProfile("commit=printf '%s' '%KEY% %VALUE% %STORAGE_FILE%' > out\n");
  setStorageFile("/var/store");
  EXPECT_EQ(doCommit(), QEL_OK);
  EXPECT_EQ(read("out"), "%KEY% %VALUE% /var/store");
  EXPECT_TRUE(contains(log(), "COMMIT command: 'printf '%s' '%KEY% %VALUE% /var/store' > out'\n")) << log();
}

TEST_F(ProfileTest, UnsetAndShowIgnoreLibPath) {
  std::string path = writeProfile(
      "lib_path=/no/such/library.so\n"
      "unset=printf '%s' %KEY% > out\n"
      "show=printf dump\n");
  OpenCounter opens(path);
  EXPECT_EQ(doUnset("gone"), QEL_OK);
  EXPECT_EQ(read("out"), "gone");
  char *content = nullptr;
  EXPECT_EQ(doShow(&content), QEL_OK);
  EXPECT_STREQ(content, "dump");
  free(content);
  EXPECT_EQ(opens.count(), 2);
  EXPECT_FALSE(contains(log(), "library_path"));

  writeProfile("lib_path=/no/such/library.so\nunset=touch ran\n");
  EXPECT_EQ(doUnset("k"), QEL_EPROFILE);
  EXPECT_FALSE(exists("ran"));
}

TEST_F(ProfileTest, RefusedTemplateGivesEProfileAndRunsNothing) {
  writeProfile("get=touch ran; echo `echo %KEY%`\n");
  char *value = sentinelText;
  EXPECT_EQ(doGet("k", &value), QEL_EPROFILE);
  EXPECT_EQ(value, sentinelText);
  EXPECT_FALSE(exists("ran"));
  EXPECT_TRUE(contains(log(),
                       "ERROR:libqel:")) << log();
  EXPECT_TRUE(contains(log(), "Template 'touch ran; echo `echo %KEY%`' can not be filled safely: "
                              "a placeholder inside backquotes\n"))
      << log();
  EXPECT_STREQ(lastFailure.reason(), "Template 'touch ran; echo `echo %KEY%`' can not be filled safely: "
                               "a placeholder inside backquotes");
  EXPECT_FALSE(contains(log(), "GET command"));
}

TEST_F(ProfileTest, NullArgumentsRunNothing) {
  writeProfile(
      "get=touch ran # %KEY%\nset=touch ran # %KEY% %VALUE%\nunset=touch ran # %KEY%\n"
      "show=touch ran\n");
  char *value = sentinelText;
  EXPECT_EQ(doGet(nullptr, &value), QEL_ENOMEM);
  EXPECT_EQ(value, sentinelText);
  EXPECT_EQ(doGet("k", nullptr), QEL_ENOMEM);
  EXPECT_EQ(doSet(nullptr, "v"), QEL_ENOMEM);
  EXPECT_EQ(doSet("k", nullptr), QEL_ENOMEM);
  EXPECT_EQ(doUnset(nullptr), QEL_ENOMEM);
  EXPECT_EQ(doShow(nullptr), QEL_ENOMEM);
  EXPECT_FALSE(exists("ran"));
}

TEST_F(ProfileTest, UntrustedProfileCountsAsUnreadable) {
  struct {
    int mode;
    uid_t owner;
    const char *reason;
  } cases[] = {{0664, 0, "writable by group or others"},
               {0646, 0, "writable by group or others"},
               {0644, 65534, "owned by uid 65534"}};
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the profile away";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reason);
    std::string path = writeProfile("get=touch ran # %KEY%\n", c.mode);
    ASSERT_EQ(chown(path.c_str(), c.owner, 0), 0);
    clearLog();
    char *value = sentinelText;
    EXPECT_EQ(doGet("k", &value), QEL_ENOCOMMAND);
    EXPECT_EQ(value, sentinelText);
    EXPECT_FALSE(exists("ran"));
    EXPECT_TRUE(contains(log(), "Profile '" + path + "' is not trusted: " + c.reason + "\n")) << log();
    EXPECT_TRUE(contains(log(), "Value 'get' not defined in Profile\n"));
    EXPECT_EQ(std::string(lastFailure.reason()), "profile '" + path + "' is not trusted: " + c.reason);
  }
}

TEST_F(ProfileTest, CutEntryRunsNothing) {
  // Past the 4096 bytes the value field takes, the line goes on with what
  // would change the command.
  const std::string pad(4100, ' ');
  const std::string cut = "touch ran" + pad + "; touch more";
  char *out = nullptr;
  for (const Operation &op : allOperations(&out)) {
    SCOPED_TRACE(op.name);
    std::string entries = std::string(op.name) + "=" + cut + " %KEY% %VALUE%\n";
    std::string path = writeProfile(entries);
    clearLog();
    lastFailure = Failure();
    EXPECT_EQ(op.run(), QEL_EPROFILE);
    EXPECT_FALSE(exists("ran"));
    std::string line =
        "Profile '" + path + "': the line of '" + op.name + "' is longer than its value can be (4096 bytes), refused\n";
    EXPECT_TRUE(contains(log(), "ERROR:libqel:")) << log();
    EXPECT_TRUE(contains(log(), line)) << log();
    EXPECT_TRUE(contains(lastFailure.reason(), "the line of '" + std::string(op.name) + "' is longer"))
        << lastFailure.reason();
    EXPECT_EQ(out, nullptr);
  }
  // A cut lib_path is no path either, and its entry no command.
  writeProfile("get=touch ran # %KEY%\nlib_path=/lib/x.so" + pad + "y\n");
  char *value = sentinelText;
  EXPECT_EQ(doGet("k", &value), QEL_EPROFILE);
  EXPECT_EQ(value, sentinelText);
  EXPECT_FALSE(exists("ran"));
}

TEST_F(ProfileTest, EveryAllocationFailureIsSurvived) {
  writeProfile(
      "get=printf 'v\\n' # %KEY%\n"
      "set=: %KEY% %VALUE% %STORAGE_FILE%\n"
      "unset=printf x # %KEY% %STORAGE_FILE%\n"
      "show=printf 'a\\nb\\n' # %STORAGE_FILE%\n"
      "commit=:\n");
  setStorageFile("/var/store");
  {
    // Failures land in the log writer too; keep them out of this test's log.
    globalConfig.logLevel = 0;
  }
  char *out = nullptr;
  for (const Operation &op : allOperations(&out)) {
    SCOPED_TRACE(op.name);
    long failures = test::forEachAllocationFailure([&] {
      int status = op.run();
      EXPECT_LE(status, 0);
      EXPECT_GE(status, QEL_ECOMMITOUTPUT);
      free(out);
      out = nullptr;
    });
    EXPECT_GT(failures, 0);
  }
}

}  // namespace
}  // namespace qel
