// The shipped storage examples under writers in several processes at once
// and under files planted beside the storage file: the storage script run
// directly, without qel, and the method library loaded as qel loads it.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qel.h"
#include "support.h"

namespace {

using qel::test::entriesOf;
using qel::test::readWholeFile;
using qel::test::runInChild;
using qel::test::startInChild;
using qel::test::waitForChild;
using qel::test::TempDir;

constexpr int kWriters = 8;
constexpr int kSetsEach = 25;

std::string keyOf(int writer, int i) { return "w" + std::to_string(writer) + ".k" + std::to_string(i); }
std::string valueOf(int writer, int i) { return "v" + std::to_string(writer) + "." + std::to_string(i); }

// Runs writer(0) ... writer(kWriters - 1) in processes of their own, all at
// once, and gives 0 when each returned 0. The writers die with the process
// that waits for them, so a stuck one cannot outlive the test's bound.
int runWritersAtOnce(const std::function<int(int)> &writer) {
  return runInChild([&] {
    std::vector<pid_t> pids;
    for (int w = 0; w < kWriters; ++w) {
      pid_t pid = fork();
      if (pid < 0) return 100;
      if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        _exit(writer(w));
      }
      pids.push_back(pid);
    }
    int failed = 0;
    for (pid_t pid : pids) {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed = 1;
    }
    return failed;
  });
}

// Every value the writers set is in the file, once, and nothing else.
void expectEveryValue(const std::string &path) {
  std::map<std::string, std::string> values;
  std::string text = readWholeFile(path);
  int lines = 0;
  for (size_t at = 0; at < text.size(); ++lines) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    size_t eq = line.find('=');
    ASSERT_NE(eq, std::string::npos) << line;
    values[line.substr(0, eq)] = line.substr(eq + 1);
    at = end + 1;
  }
  EXPECT_EQ(lines, kWriters * kSetsEach);
  ASSERT_EQ(values.size(), static_cast<size_t>(kWriters * kSetsEach));
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kSetsEach; ++i) EXPECT_EQ(values[keyOf(w, i)], valueOf(w, i)) << keyOf(w, i);
}

TEST(ExampleStorage, ScriptSetsFromManyProcessesAtOnceKeepEveryValue) {
  TempDir dir;
  const std::string file = dir.file("values");
  // Each writer is a shell that runs the script once per value, as qel
  // would, and fails on any output.
  int rc = runWritersAtOnce([&](int w) {
    const std::string loop =
        "i=0; while [ $i -lt " + std::to_string(kSetsEach) + " ]; do "
        "out=$(/bin/sh \"$0\" set -- \"$1\" \"w$2.k$i\" \"v$2.$i\") || exit 1; "
        "[ -z \"$out\" ] || exit 2; i=$((i+1)); done";
    const std::string writer = std::to_string(w);
    execl("/bin/sh", "sh", "-c", loop.c_str(), QEL_STORAGE_SCRIPT, file.c_str(), writer.c_str(),
          static_cast<char *>(nullptr));
    return 127;
  });
  ASSERT_EQ(rc, 0);
  expectEveryValue(file);
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"values"});
}

TEST(ExampleStorage, MethodSetsFromManyProcessesAtOnceKeepEveryValue) {
  TempDir dir;
  std::string file = dir.file("values");
  int rc = runWritersAtOnce([&](int w) {
    void *library = dlopen(QEL_METHOD_LIB, RTLD_NOW);
    if (library == nullptr) return 1;
    qelSetMethod set = reinterpret_cast<qelSetMethod>(dlsym(library, "fileSet"));
    if (set == nullptr) return 2;
    // The method reads the storage file from the loaded configuration.
    globalConfig.storageFile = file.data();
    for (int i = 0; i < kSetsEach; ++i) set(keyOf(w, i).c_str(), valueOf(w, i).c_str());
    globalConfig.storageFile = nullptr;
    dlclose(library);
    return 0;
  });
  ASSERT_EQ(rc, 0);
  expectEveryValue(file);
  EXPECT_EQ(entriesOf(dir.path()), std::vector<std::string>{"values"});
}

// A name beside the storage file that a writer could predict (here
// FILE.tmp.PID, PID that of the script) holds a link to a fifo: opening it
// would wait for a reader for ever, writing through it would write
// elsewhere. The script must go by it for set and for commit.
TEST(ExampleStorage, ScriptDoesNotFollowALinkPlantedAtAPredictableName) {
  TempDir dir, io;
  const std::string file = dir.file("values"), fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Step {
    std::vector<std::string> args;
    std::string planted;  // the file the step writes, the name FILE.tmp.PID is formed from
  } steps[] = {
      {{"set", "--", file, "k", "v"}, file},
      {{"commit", "--", file}, file + ".saved"},
  };
  for (const Step &step : steps) {
    SCOPED_TRACE(step.args[0]);
    const std::string out = io.file("out");
    std::vector<char *> argv = {const_cast<char *>("sh"), const_cast<char *>(QEL_STORAGE_SCRIPT)};
    for (const std::string &a : step.args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int rc = runInChild(
        [&] {
          std::string link = step.planted + ".tmp." + std::to_string(getpid());
          int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
          if (symlink(fifo.c_str(), link.c_str()) != 0 || o < 0 || dup2(o, 1) < 0) return 125;
          execv("/bin/sh", argv.data());
          return 127;
        },
        20);
    EXPECT_EQ(rc, 0) << "-1: the script waited on the fifo";
    EXPECT_EQ(readWholeFile(out), "");
  }
  EXPECT_EQ(readWholeFile(file), "k=v\n");
  EXPECT_EQ(readWholeFile(file + ".saved"), "k=v\n");
  struct stat st;
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(entriesOf(dir.path()).size(), 5u) << "values, values.saved, the fifo and two links";
}

// The two storages on their own: the script as qel runs it, the method
// library loaded into a process of its own.
struct StorageKind {
  const char *name;
  // Sets key to value (script: also commit, with key null); 0 on success.
  int (*write)(const std::string &file, const char *key, const char *value);
};

int scriptWrite(const std::string &file, const char *key, const char *value) {
  return runInChild([&] {
    // Fails on any output, as qel does.
    const std::string line = std::string("out=$(/bin/sh \"$0\" ") + (key != nullptr ? "set" : "commit") +
                             " -- \"$1\" \"$2\" \"$3\") && [ -z \"$out\" ]";
    execl("/bin/sh", "sh", "-c", line.c_str(), QEL_STORAGE_SCRIPT, file.c_str(), key != nullptr ? key : "",
          value != nullptr ? value : "", static_cast<char *>(nullptr));
    return 127;
  });
}

int methodWrite(const std::string &file, const char *key, const char *value) {
  return runInChild([&] {
    void *library = dlopen(QEL_METHOD_LIB, RTLD_NOW);
    if (library == nullptr) return 1;
    globalConfig.storageFile = const_cast<char *>(file.c_str());
    if (key != nullptr) {
      auto set = reinterpret_cast<qelSetMethod>(dlsym(library, "fileSet"));
      if (set == nullptr) return 2;
      set(key, value);
    } else {
      auto commit = reinterpret_cast<qelCommitMethod>(dlsym(library, "fileCommit"));
      if (commit == nullptr) return 2;
      commit();
    }
    return 0;
  });
}

const StorageKind kStorages[] = {{"script", scriptWrite}, {"methods", methodWrite}};

// The new files beside the storage file "values" of dir: ".values.XXXXXX"
// and ".values.saved.XXXXXX".
std::vector<std::string> newFilesIn(const std::string &dir) {
  std::vector<std::string> names;
  for (const std::string &name : entriesOf(dir))
    if (name.compare(0, 8, ".values.") == 0) names.push_back(name);
  return names;
}

// Whether dir holds a new file that is not one of before.
bool holdsAnotherNewFile(const std::string &dir, const std::vector<std::string> &before) {
  for (const std::string &name : newFilesIn(dir))
    if (std::find(before.begin(), before.end(), name) == before.end()) return true;
  return false;
}

// A writer that sets and commits for ever, in a process group of its own.
pid_t startEndlessWriter(const StorageKind &kind, const std::string &file) {
  pid_t pid = startInChild([&] {
    setpgid(0, 0);
    if (kind.write == scriptWrite) {
      execl("/bin/sh", "sh", "-c",
            "i=0; while :; do /bin/sh \"$0\" set -- \"$1\" k \"v$i\"; /bin/sh \"$0\" commit -- \"$1\"; "
            "i=$((i+1)); done",
            QEL_STORAGE_SCRIPT, file.c_str(), static_cast<char *>(nullptr));
      return 127;
    }
    void *library = dlopen(QEL_METHOD_LIB, RTLD_NOW);
    auto set = reinterpret_cast<qelSetMethod>(library != nullptr ? dlsym(library, "fileSet") : nullptr);
    auto commit = reinterpret_cast<qelCommitMethod>(library != nullptr ? dlsym(library, "fileCommit") : nullptr);
    if (set == nullptr || commit == nullptr) return 2;
    globalConfig.storageFile = const_cast<char *>(file.c_str());
    for (int i = 0;; ++i) {
      set("k", ("v" + std::to_string(i)).c_str());
      commit();
    }
  });
  if (pid > 0) setpgid(pid, pid);
  return pid;
}

// Writers killed (SIGKILL to their whole process group) while their new
// file exists leave it behind; the next writer removes it, and a write
// after the last kill leaves none.
TEST(ExampleStorage, KilledWritersLeaveNoNewFilesAfterTheNextWrite) {
  for (const StorageKind &kind : kStorages) {
    SCOPED_TRACE(kind.name);
    TempDir dir;
    const std::string file = dir.file("values");
    int leftBehind = 0;
    size_t most = 0;
    for (int trial = 0; trial < 300 && leftBehind < 10; ++trial) {
      const std::vector<std::string> before = newFilesIn(dir.path());
      pid_t pid = startEndlessWriter(kind, file);
      ASSERT_GT(pid, 0);
      for (int i = 0; i < 50000 && !holdsAnotherNewFile(dir.path(), before); ++i) usleep(100);
      kill(-pid, SIGKILL);
      EXPECT_EQ(waitForChild(pid, 10), 128 + SIGKILL);
      leftBehind += holdsAnotherNewFile(dir.path(), before);
      most = std::max(most, newFilesIn(dir.path()).size());
    }
    ASSERT_GE(leftBehind, 10) << "the kills left no new file behind";
    // One kill can leave the new file of a set and that of a commit, and
    // the next writer removes them: they never pile up.
    EXPECT_LE(most, 2u);
    ASSERT_EQ(kind.write(file, "after", "the kills"), 0);
    EXPECT_EQ(newFilesIn(dir.path()), std::vector<std::string>{});
    EXPECT_NE(readWholeFile(file).find("after=the kills\n"), std::string::npos) << readWholeFile(file);
    ASSERT_EQ(kind.write(file, nullptr, nullptr), 0);
    EXPECT_EQ(readWholeFile(file + ".saved"), readWholeFile(file));
    EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"values", "values.saved"}));
  }
}

// The sweep takes only what a writer of this storage could have made: a
// regular file of this user named ".values.XXXXXX" or
// ".values.saved.XXXXXX", never through a link.
TEST(ExampleStorage, NextWriteRemovesOnlyItsOwnKindOfNewFile) {
  for (const StorageKind &kind : kStorages) {
    SCOPED_TRACE(kind.name);
    TempDir dir, elsewhere;
    const std::string file = dir.file("values"), target = elsewhere.write("target", "kept");
    for (const char *name : {".values.abc123", ".values.saved.Q1w2E3"}) dir.write(name, "stale", 0600);
    const std::vector<std::string> kept = {".other.abc123", ".values.abc12", ".values.abc1234", ".values.saved",
                                           ".values.x-y_z1", "values.abc123"};
    for (const std::string &name : kept) dir.write(name, "kept", 0600);
    ASSERT_EQ(symlink(target.c_str(), dir.file(".values.lnk456").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file(".values.dir789").c_str(), 0700), 0);
    ASSERT_EQ(kind.write(file, "k", "v"), 0);
    std::vector<std::string> expected = kept;
    expected.insert(expected.end(), {".values.dir789", ".values.lnk456", "values"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entriesOf(dir.path()), expected);
    EXPECT_EQ(readWholeFile(target), "kept");
    EXPECT_EQ(readWholeFile(file), "k=v\n");
  }
}

// The shipped profiles as a device runs them, with the log at ERROR: a
// thousand calls that all succeed (sets, gets of set and of missing keys,
// unsets, dumps and commits) write nothing to the log, and the first call
// that fails does.
class QuietLog : public ::testing::TestWithParam<const char *> {};

TEST_P(QuietLog, SuccessfulCallsLeaveTheLogEmptyAtError) {
  TempDir dir;
  const std::string values = dir.file("values"), log = dir.file("qel.log");
  std::string profile = readWholeFile(GetParam());
  ASSERT_FALSE(profile.empty()) << GetParam();
  const std::string conf = dir.write("qel.conf",
                                     "profile_file=" + dir.write("example.profile", profile) +
                                         "\nstorage_file=" + values + "\nlock_file=" + dir.file("qel.lock") +
                                         "\nlog_file=" + log + "\nlog_level=ERROR\n",
                                     0600);
  qelSetConfigFile(conf.c_str());
  // Rounds of ten calls, gets the most, as on a device.
  constexpr int kRounds = 100;
  int failed = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string key = "k" + std::to_string(round % 7);
    char *value = nullptr;
    failed += qelSet(key.c_str(), ("v/" + std::to_string(round)).c_str()) != QEL_OK;
    for (int i = 0; i < 5; ++i) {
      failed += qelGet(key.c_str(), &value) != QEL_OK || value == nullptr;
      free(value);
      value = nullptr;
    }
    failed += qelGet("never set", &value) != QEL_OK || value != nullptr;
    failed += qelShow(&value) != QEL_OK || value == nullptr;
    free(value);
    failed += qelUnset(round % 3 == 0 ? key.c_str() : "never set") != QEL_OK;
    failed += (round % 10 == 0 ? qelCommit() : qelSet("last", key.c_str())) != QEL_OK;
  }
  EXPECT_EQ(failed, 0) << qelLastError();
  EXPECT_EQ(readWholeFile(log), "");
  // The log was on all along: a profile without the entry fails, at ERROR.
  qelSetProfile(dir.write("empty.profile", "").c_str());
  EXPECT_EQ(qelCommit(), QEL_ENOCOMMAND);
  qelSetProfile("");
  EXPECT_NE(readWholeFile(log).find(" ERROR:"), std::string::npos) << readWholeFile(log);
  qelSetConfigFile("");
}

INSTANTIATE_TEST_SUITE_P(ShippedProfiles, QuietLog, ::testing::Values(QEL_STORAGE_PROFILE, QEL_METHODS_PROFILE),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param).find("methods") != std::string::npos ? "Methods"
                                                                                                : "StorageFile";
                         });

// qelDiscard through the shipped profiles, with a lock file (so the changed
// keys are kept) and a notice that writes the keys it is given, one a line.
class ShippedDiscard : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override {
    shipped_ = readWholeFile(GetParam());
    ASSERT_NE(shipped_.find("\ndiscard="), std::string::npos) << GetParam();
    use(shipped_);
  }
  void TearDown() override { qelSetConfigFile(""); }

  // Runs with profile, and a notice.
  void use(const std::string &profile) {
    const std::string conf =
        dir_.write("qel.conf",
                   "profile_file=" +
                       dir_.write("example.profile",
                                  profile + "notify=printf '%s\\n' %KEYS% >> " + notified() + "\n") +
                       "\nstorage_file=" + values() + "\nlock_file=" + dir_.file("qel.lock") + "\n",
                   0600);
    qelSetConfigFile(conf.c_str());
  }
  std::string values() const { return dir_.file("values"); }
  std::string notified() const { return dir_.file("notified"); }
  // The value of key, "(none)" when it has none.
  static std::string get(const char *key) {
    char *value = nullptr;
    int status = qelGet(key, &value);
    std::string text = status != QEL_OK ? "(failed)" : value != nullptr ? value : "(none)";
    free(value);
    return text;
  }
  static std::string changedKeys() {
    char *keys = nullptr;
    size_t length = 0;
    if (qelChangedKeys(&keys, &length) != QEL_OK) return "(failed)";
    std::string text(keys != nullptr ? keys : "", length);
    free(keys);
    return text;
  }

  TempDir dir_;
  std::string shipped_;
};

TEST_P(ShippedDiscard, PutsTheCommittedValuesBackAndNamesTheKeysDiscarded) {
  ASSERT_EQ(qelSet("a", "1"), QEL_OK);
  ASSERT_EQ(qelSet("b", "1/one"), QEL_OK);
  ASSERT_EQ(qelCommit(), QEL_OK) << qelLastError();
  unlink(notified().c_str());
  ASSERT_EQ(qelSet("a", "2"), QEL_OK);
  ASSERT_EQ(qelSet("b", "2/two"), QEL_OK);
  ASSERT_EQ(qelSet("c", "new"), QEL_OK);
  ASSERT_EQ(qelUnset("a"), QEL_OK);
  ASSERT_EQ(qelDiscard(), QEL_OK) << qelLastError();
  EXPECT_STREQ(qelLastError(), "");
  EXPECT_EQ(get("a"), "1");
  EXPECT_EQ(get("b"), "1/one");
  EXPECT_EQ(get("c"), "(none)");
  EXPECT_EQ(changedKeys(), "");
  EXPECT_EQ(readWholeFile(notified()), "a\nb\nc\n");
  // Nothing left to discard: it succeeds again, with no notice.
  unlink(notified().c_str());
  EXPECT_EQ(qelDiscard(), QEL_OK) << qelLastError();
  EXPECT_FALSE(qel::test::fileExists(notified()));
  EXPECT_EQ(newFilesIn(dir_.path()), std::vector<std::string>{});
}

// Never committed, there is nothing to go back to: the discard fails with
// the storage's reason and keeps the values and the changed keys.
TEST_P(ShippedDiscard, WithoutACommittedCopyFailsAndKeepsTheChanges) {
  ASSERT_EQ(qelSet("a", "2"), QEL_OK);
  int status = qelDiscard();
  EXPECT_EQ(status, std::string(GetParam()).find("methods") != std::string::npos ? QEL_EMETHOD : QEL_ERUN);
  EXPECT_NE(std::string(qelLastError()).find("no committed copy"), std::string::npos) << qelLastError();
  EXPECT_EQ(get("a"), "2");
  EXPECT_EQ(changedKeys(), std::string("a\0", 2));
  EXPECT_FALSE(qel::test::fileExists(notified()));
}

// A profile without the entry: QEL_ENOCOMMAND, and neither the storage, nor
// the changed keys, nor the notice is touched.
TEST_P(ShippedDiscard, WithoutTheEntryRunsNothing) {
  std::string profile = shipped_;
  size_t at = profile.find("\ndiscard=");
  profile.erase(at + 1, profile.find('\n', at + 1) - at);
  ASSERT_EQ(profile.find("discard="), std::string::npos);
  use(profile);
  ASSERT_EQ(qelSet("a", "1"), QEL_OK);
  ASSERT_EQ(qelCommit(), QEL_OK);
  unlink(notified().c_str());
  ASSERT_EQ(qelSet("a", "2"), QEL_OK);
  const std::string before = readWholeFile(values());
  EXPECT_EQ(qelDiscard(), QEL_ENOCOMMAND);
  EXPECT_NE(std::string(qelLastError()).find("'discard'"), std::string::npos) << qelLastError();
  EXPECT_EQ(readWholeFile(values()), before);
  EXPECT_EQ(changedKeys(), std::string("a\0", 2));
  EXPECT_FALSE(qel::test::fileExists(notified()));
}

// A notice that fails leaves the discard standing, and says whose it was.
TEST_P(ShippedDiscard, NoticeThatFailsLeavesTheDiscardStanding) {
  use(shipped_ + "notify=echo oops\n");
  ASSERT_EQ(qelSet("a", "1"), QEL_OK);
  ASSERT_EQ(qelCommit(), QEL_OK);
  ASSERT_EQ(qelSet("a", "2"), QEL_OK);
  EXPECT_EQ(qelDiscard(), QEL_OK);
  EXPECT_NE(std::string(qelLastError()).find("the DISCARD succeeded, but its notice failed: command printed: oops"),
            std::string::npos)
      << qelLastError();
  EXPECT_EQ(get("a"), "1");
}

// A lock file that must be refused (a link): the discard, newer than the
// five operations, says so with its own status, and nothing runs.
TEST_P(ShippedDiscard, RefusedLockFileGivesItsOwnStatus) {
  ASSERT_EQ(qelSet("a", "1"), QEL_OK);
  ASSERT_EQ(qelCommit(), QEL_OK);
  ASSERT_EQ(qelSet("a", "2"), QEL_OK);
  ASSERT_EQ(rename(dir_.file("qel.lock").c_str(), dir_.file("real.lock").c_str()), 0);
  ASSERT_EQ(symlink(dir_.file("real.lock").c_str(), dir_.file("qel.lock").c_str()), 0);
  EXPECT_EQ(qelDiscard(), QEL_ELOCK);
  EXPECT_EQ(qelCommit(), QEL_ECONFIG);
  EXPECT_EQ(readWholeFile(values()), "a=2\n");
}

INSTANTIATE_TEST_SUITE_P(ShippedProfiles, ShippedDiscard,
                         ::testing::Values(QEL_STORAGE_PROFILE, QEL_METHODS_PROFILE),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param).find("methods") != std::string::npos ? "Methods"
                                                                                                : "StorageFile";
                         });

}  // namespace
