// GET, SET and COMMIT through a method library named by "lib_path".
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "methods/extlib.h"
#include "ops/profile.h"
#include "operation_calls.h"
#include "profile_fixture.h"
#include "qel.h"
#include "support.h"

namespace qel {
namespace {

using test::contains;
using test::forEachAllocationFailure;
using test::OpenCounter;

char sentinelText[] = "untouched";

bool mapped(const std::string &path) {
  void *h = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (h != nullptr) {
    dlclose(h);
    return true;
  }
  return contains(test::readWholeFile("/proc/self/maps"), path);
}

class MethodLibraryTest : public test::ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    setenv("QEL_TEST_LOAD_MARKER", file("loaded").c_str(), 1);
    setenv("QEL_TEST_COMMIT_MARKER", file("committed").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QEL_TEST_LOAD_MARKER");
    unsetenv("QEL_TEST_COMMIT_MARKER");
    ProfileTest::TearDown();
    EXPECT_FALSE(mapped(lib_)) << "the method library stayed loaded";
  }
  std::string profileWith(const std::string &entries, const std::string &libPath = QEL_TEST_METHOD_LIB) {
    return writeProfile("lib_path=" + libPath + "\n" + entries);
  }

  const std::string lib_ = QEL_TEST_METHOD_LIB;
};

TEST_F(MethodLibraryTest, GetResults) {
  struct {
    const char *method;
    const char *key;
    const char *value;  // null: the caller's variable is untouched
  } cases[] = {{"getNull", "k", nullptr},
               {"getEmpty", "k", ""},
               {"getLines", "k", "first\r\nsecond\nthird\n"},
               {"getEcho", "a/b %KEY% %STORAGE_FILE% 'q'", "a/b %KEY% %STORAGE_FILE% 'q'"}};
  setStorageFile("/var/store");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.method);
    std::string path = profileWith(std::string("get=") + c.method + "\n");
    clearLog();
    OpenCounter opens(path);
    char *value = sentinelText;
    EXPECT_EQ(doGet(c.key, &value), QEL_OK);
    EXPECT_EQ(opens.count(), 1) << "the method's name and lib_path come from one read";
    if (c.value == nullptr) {
      EXPECT_EQ(value, sentinelText);
    } else {
      ASSERT_NE(value, sentinelText);
      ASSERT_NE(value, nullptr);
      EXPECT_STREQ(value, c.value);
      free(value);
    }
    EXPECT_TRUE(contains(log(), "INFO:libqel:")) << log();
    EXPECT_TRUE(contains(log(), "Found library_path 'lib_path' in Profile\n")) << log();
    EXPECT_FALSE(contains(log(), "GET command"));
    EXPECT_FALSE(mapped(lib_));
  }
}

// A failure before the method ran leaves the caller's variable as it was;
// the copy of a returned text failing for want of memory sets it to null.
TEST_F(MethodLibraryTest, GetThatRunsOutOfMemoryLeavesTheValueOrNullsItAfterTheMethod) {
  profileWith("get=getEcho\n");
  bool sawNull = false, sawKept = false;
  forEachAllocationFailure([&] {
    char *value = sentinelText;
    int status = doGet("k", &value);
    if (status == QEL_OK) {
      if (value != sentinelText) free(value);
      return;
    }
    EXPECT_EQ(status, QEL_ENOMEM);
    if (value == nullptr) {
      sawNull = true;
    } else {
      EXPECT_EQ(value, sentinelText);
      sawKept = true;
    }
  });
  EXPECT_TRUE(sawNull) << "no run failed the copy of the method's text";
  EXPECT_TRUE(sawKept) << "no run failed before the method";
}

TEST_F(MethodLibraryTest, SetPassesKeyAndValueUnchanged) {
  // The template form would escape these slashes for a storage-file profile.
  profileWith("set=setRecord\n");
  setStorageFile("/var/store");
  std::string target = file("recorded");
  EXPECT_EQ(doSet(target.c_str(), "a/b/c %VALUE% 'x'\n"), QEL_OK);
  EXPECT_EQ(read("recorded"), "a/b/c %VALUE% 'x'\n");
  EXPECT_FALSE(mapped(lib_));
}

TEST_F(MethodLibraryTest, CommitCallsTheMethod) {
  profileWith("commit=commitTouch\n");
  EXPECT_EQ(doCommit(), QEL_OK);
  EXPECT_EQ(read("committed"), "committed");
  EXPECT_FALSE(mapped(lib_));
}

TEST_F(MethodLibraryTest, FailingMethodsStillGiveZero) {
  profileWith("set=setFail\ncommit=commitFail\n");
  EXPECT_EQ(doSet("k", "v"), QEL_OK);
  EXPECT_EQ(doCommit(), QEL_OK);
}

TEST_F(MethodLibraryTest, MissingEntryLeavesTheLibraryUnopened) {
  profileWith("set=setRecord\n");
  char *value = sentinelText;
  EXPECT_EQ(doGet("k", &value), QEL_ENOCOMMAND);
  EXPECT_EQ(value, sentinelText);
  EXPECT_FALSE(exists("loaded"));
  EXPECT_FALSE(contains(log(), "library_path"));
}

TEST_F(MethodLibraryTest, MissingMethodGivesELibMethod) {
  profileWith("get=noSuchMethod\nset=zeroMethod\n");
  char *value = sentinelText;
  EXPECT_EQ(doGet("k", &value), QEL_ELIBMETHOD);
  EXPECT_EQ(value, sentinelText);
  EXPECT_TRUE(contains(log(), "ERROR:libqel:")) << log();
  EXPECT_TRUE(contains(log(), "dlsym can not find method by name 'noSuchMethod': '")) << log();
  EXPECT_TRUE(exists("loaded"));
  EXPECT_FALSE(mapped(lib_));
  clearLog();
  EXPECT_EQ(doSet("k", "v"), QEL_ELIBMETHOD);
  EXPECT_TRUE(contains(log(), "dlsym can not find method by name 'zeroMethod': "
                              "'the symbol's address is null'\n"))
      << log();
}

TEST_F(MethodLibraryTest, UnloadableLibraryGivesELibOpenWithTheLoadersReason) {
  std::string text = dir_.write("not-a-library.so", "plain text\n", 0644);
  const std::string paths[] = {"libqel-no-such-library.so", file("missing.so"), text};
  for (const std::string &p : paths) {
    SCOPED_TRACE(p);
    profileWith("get=getEmpty\ncommit=commitTouch\n", p);
    clearLog();
    char *value = sentinelText;
    EXPECT_EQ(doGet("k", &value), QEL_ELIBOPEN);
    EXPECT_EQ(value, sentinelText);
    EXPECT_EQ(doCommit(), QEL_ELIBOPEN);
    EXPECT_FALSE(exists("committed"));
    std::string prefix = "dlopen can not open library by path '" + p + "': '";
    EXPECT_TRUE(contains(log(), prefix)) << log();
    // The reason names the file given, also where the loader was given a
    // descriptor of it.
    EXPECT_TRUE(contains(log(), "': '" + p)) << log();
    EXPECT_FALSE(contains(log(), "/proc/self/fd/")) << log();
    EXPECT_EQ(std::string(lastFailure.reason()).substr(0, 12 + p.size()), "lib_path '" + p + "':")
        << lastFailure.reason();
  }
}

TEST_F(MethodLibraryTest, UntrustedLibraryIsNotLoaded) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the library away";
  struct {
    int mode;
    uid_t owner;
    const char *reason;
  } cases[] = {{0775, 0, "writable by group or others"},
               {0755, 65534, "owned by uid 65534"}};
  std::string copy = file("copy.so");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.reason);
    dir_.write("copy.so", test::readWholeFile(lib_), c.mode);
    ASSERT_EQ(chown(copy.c_str(), c.owner, 0), 0);
    profileWith("get=getEmpty\nset=setRecord\ncommit=commitTouch\n", copy);
    clearLog();
    char *value = sentinelText;
    EXPECT_EQ(doGet("k", &value), QEL_ELIBOPEN);
    EXPECT_EQ(value, sentinelText);
    EXPECT_EQ(doSet(file("recorded").c_str(), "v"), QEL_ELIBOPEN);
    EXPECT_EQ(doCommit(), QEL_ELIBOPEN);
    EXPECT_FALSE(exists("loaded"));
    EXPECT_FALSE(exists("recorded"));
    EXPECT_FALSE(exists("committed"));
    EXPECT_TRUE(contains(log(), "dlopen can not open library by path '" + copy + "': '" + copy + ": " +
                                    c.reason + "'\n"))
        << log();
    EXPECT_EQ(std::string(lastFailure.reason()), "lib_path '" + copy + "': " + c.reason);
  }
  // The same file, trusted again, loads.
  ASSERT_EQ(chown(copy.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(copy.c_str(), 0755), 0);
  char *value = nullptr;
  EXPECT_EQ(doGet("k", &value), QEL_OK);
  EXPECT_STREQ(value, "");
  free(value);
  EXPECT_FALSE(mapped(copy));
}

TEST_F(MethodLibraryTest, ALibraryLoadedEarlierUnderTheSameDescriptorNameIsNotTakenForThisOne) {
  // Another library stays loaded under the name the loader is given for a
  // descriptor, the number of which is free again.
  int fd = open(QEL_TEST_EVIL_LIB, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string name = "/proc/self/fd/" + std::to_string(fd);
  void *other = dlopen(name.c_str(), RTLD_LAZY);
  ASSERT_NE(other, nullptr) << dlerror();
  close(fd);
  profileWith("get=getWhich\n");
  char *value = nullptr;
  EXPECT_EQ(doGet("k", &value), QEL_OK);
  EXPECT_STREQ(value, "QEL_TEST_LOAD_MARKER") << "the library named was loaded, not the one of that name";
  free(value);
  dlclose(other);
}

TEST_F(MethodLibraryTest, NullArgumentsCallNoMethod) {
  profileWith("get=getEcho\nset=setRecord\n");
  char *value = sentinelText;
  EXPECT_EQ(doGet(nullptr, &value), QEL_ENOMEM);
  EXPECT_EQ(value, sentinelText);
  EXPECT_EQ(doGet("k", nullptr), QEL_ENOMEM);
  EXPECT_EQ(doSet(nullptr, "v"), QEL_ENOMEM);
  EXPECT_EQ(doSet(file("recorded").c_str(), nullptr), QEL_ENOMEM);
  EXPECT_FALSE(exists("loaded"));
}

TEST_F(MethodLibraryTest, DirectCallsCloseTheLibraryOnEveryPath) {
  char *value = sentinelText;
  EXPECT_EQ(extLibGet("k", &value, lib_.c_str(), "noSuchMethod").status(), QEL_ELIBMETHOD);
  EXPECT_FALSE(mapped(lib_));
  EXPECT_EQ(extLibGet("k", &value, lib_.c_str(), "getNull").status(), QEL_OK);
  EXPECT_EQ(value, sentinelText);
  EXPECT_FALSE(mapped(lib_));
  EXPECT_EQ(extLibSet("k", "v", lib_.c_str(), "setFail").status(), QEL_OK);
  EXPECT_EQ(extLibCommit(lib_.c_str(), "commitFail").status(), QEL_OK);
  EXPECT_FALSE(mapped(lib_));
}

TEST_F(MethodLibraryTest, EveryAllocationFailureIsSurvived) {
  profileWith("get=getLines\nset=setFail\ncommit=commitFail\n");
  globalConfig.logLevel = 0;
  long failures = test::forEachAllocationFailure([&] {
    char *value = nullptr;
    int status = doGet("k", &value);
    if (status == QEL_OK && value != nullptr) {
      EXPECT_STREQ(value, "first\r\nsecond\nthird\n");
    }
    // A lib_path that cannot be read for memory is out of memory, not
    // absent: the method name never serves as a template.
    if (status != QEL_OK) {
      EXPECT_TRUE(status == QEL_ENOCOMMAND || status == QEL_ENOMEM) << status;
    }
    free(value);
    EXPECT_LE(doSet("k", "v"), 0);
    EXPECT_LE(doCommit(), 0);
  });
  EXPECT_GT(failures, 0);
}

TEST_F(MethodLibraryTest, LibPathLostForMemoryNeverRunsTheEntryAsACommand) {
  // Names that are commands as well: run by the shell they would leave "ran".
  profileWith("get=touch ran-get %KEY%\nset=touch ran-set %KEY% %VALUE%\ncommit=touch ran-commit\n");
  globalConfig.logLevel = 0;
  for (auto op : {+[] {
                    char *value = nullptr;
                    int status = doGet("k", &value);
                    free(value);
                    return status;
                  },
                  +[] { return doSet("k", "v"); }, +[] { return doCommit(); }}) {
    long failures = test::forEachAllocationFailure([&] {
      int status = op();
      EXPECT_TRUE(status == QEL_ENOCOMMAND || status == QEL_ENOMEM || status == QEL_ELIBMETHOD)
          << status;
    });
    EXPECT_GT(failures, 0);
  }
  EXPECT_FALSE(exists("ran-get"));
  EXPECT_FALSE(exists("ran-set"));
  EXPECT_FALSE(exists("ran-commit"));
}

}  // namespace
}  // namespace qel
