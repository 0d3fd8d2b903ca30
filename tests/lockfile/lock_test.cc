// Operations of several processes ordered by the lock file of "lock_file":
// many qel processes through the example profiles, a holder killed in the
// middle of its command, lock files that must be refused, commands that must
// not inherit the lock, and the bound on the wait.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "lockfile/lock.h"
#include "util/clock.h"
#include "qel.h"
#include "support.h"

namespace {

using qel::test::fileExists;
using qel::test::wordsOf;
using qel::test::readWholeFile;
using qel::test::runInChild;
using qel::test::runTogether;
using qel::test::startInChild;
using qel::test::TempDir;
using qel::test::waitForChild;

// Runs argv as a program with its output appended to outPath; its exit
// status, or -1.
int runProgram(const std::vector<std::string> &args, const std::string &outPath) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(125);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The KEY=VALUE lines of a storage file; false when a line is not one or a
// key comes twice.
bool parseStore(const std::string &text, std::map<std::string, std::string> *values) {
  values->clear();
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;
    std::string line = text.substr(at, end - at);
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) return false;
    if (!values->emplace(line.substr(0, eq), line.substr(eq + 1)).second) return false;
    at = end + 1;
  }
  return true;
}

std::string keyOf(int process, int n) { return "p" + std::to_string(process) + ".k" + std::to_string(n); }
std::string valueOf(int process, int n) {
  return "value " + std::to_string(process) + "/" + std::to_string(n) + " & 'q'";
}

// Whether the lock file is free now: one try of our own, released again.
bool lockIsFree(const std::string &path) {
  int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return free;
}

// Waits up to seconds for path to appear.
bool waitForFile(const std::string &path, int seconds) {
  for (long waited = 0; waited < seconds * 1000L; waited += 5) {
    if (fileExists(path)) return true;
    struct timespec pause = {0, 5 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return fileExists(path);
}

// A private qel.conf naming a profile, a storage file, a log and the lock
// file; the library in this process reads it through qelSetConfigFile, and
// the search directories are emptied so nothing else is found.
class LockFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    empty_ = dir_.file("nowhere");
    mkdir(empty_.c_str(), 0755);
    for (int i = 0; i < 6; ++i) {
      saved_[i] = confPath[i];
      confPath[i] = empty_.c_str();
    }
    qelSetProfile("");
    qelSetStorageFile("");
  }

  void TearDown() override {
    for (int i = 0; i < 6; ++i) confPath[i] = saved_[i];
    qelSetConfigFile("");
    qelSetProfile("");
    qelSetStorageFile("");
    qel::setLockWaitForTesting(0);
    globalConfig.logLevel = 0;
  }

  // Writes qel.conf with the given profile and lock file ("" for none) and
  // names it for this process.
  std::string configure(const std::string &profile, const std::string &lock, const std::string &level = "DEBUG") {
    std::string conf = "profile_file=" + profile + "\nstorage_file=" + values() + "\nlog_file=" + log() +
                       "\nlog_level=" + level + "\n";
    if (!lock.empty()) conf += "lock_file=" + lock + "\n";
    std::string path = dir_.write("qel.conf", conf);
    qelSetConfigFile(path.c_str());
    return path;
  }

  // The storage-file example's profile, naming the script of the source tree.
  std::string storageProfile() {
    const std::string run = "/bin/sh '" + std::string(QEL_STORAGE_SCRIPT) + "' ";
    return dir_.write("storage.profile", "get=" + run + "get -- %STORAGE_FILE% %KEY%\n"
                                         "set=" + run + "set -- %STORAGE_FILE% %KEY% %VALUE%\n"
                                         "unset=" + run + "unset -- %STORAGE_FILE% %KEY%\n"
                                         "show=" + run + "show -- %STORAGE_FILE%\n");
  }

  std::string values() const { return dir_.file("values"); }
  std::string log() const { return dir_.file("qel.log"); }
  std::string lock() const { return dir_.file("qel.lock"); }
  std::string logText() const { return readWholeFile(log()); }

  TempDir dir_;
  std::string empty_;
  const char *saved_[6] = {};
};

enum class Example { StorageFile, Methods };

void PrintTo(Example e, std::ostream *os) { *os << (e == Example::StorageFile ? "storage-file" : "methods"); }

// The qel tool, each call a process of its own, through an example profile.
class ManyProcesses : public LockFileTest, public ::testing::WithParamInterface<Example> {
 protected:
  void SetUp() override {
    LockFileTest::SetUp();
#ifndef QEL_TOOL
    GTEST_SKIP() << "built without the tool and the examples";
#else
    const char *example = GetParam() == Example::StorageFile ? QEL_STORAGE_PROFILE : QEL_METHODS_PROFILE;
    profile_ = dir_.write("example.profile", readWholeFile(example));
    conf_ = configure(profile_, lock(), "ERROR");
#endif
  }

  // One qel call; its exit status. Output and errors go to out.P.
  int qel(int process, std::vector<std::string> args) {
#ifdef QEL_TOOL
    args.insert(args.begin(), {QEL_TOOL, "-c", conf_});
    // A cross-built tool starts through its emulator (words at blanks).
    std::vector<std::string> emulator = wordsOf(QEL_TOOL_EMULATOR);
    args.insert(args.begin(), emulator.begin(), emulator.end());
#endif
    return runProgram(args, dir_.file("out." + std::to_string(process)));
  }

  // Runs steps(process) in kProcesses processes at once; each process ends
  // with the number of its calls that failed.
  void inProcesses(const std::function<int(int)> &steps) {
    std::vector<std::function<int()>> bodies;
    for (int p = 0; p < kProcesses; ++p) bodies.push_back([&steps, p] { return steps(p); });
    std::vector<int> statuses = runTogether(bodies);
    for (int p = 0; p < kProcesses; ++p)
      EXPECT_EQ(statuses[p], 0) << "process " << p << ": " << readWholeFile(dir_.file("out." + std::to_string(p)));
  }

  static constexpr int kProcesses = 8;
  std::string profile_, conf_;
};

TEST_P(ManyProcesses, EverySetOfEveryProcessIsKept) {
  constexpr int kSets = 25;
  inProcesses([this](int p) {
    int failed = 0;
    for (int n = 0; n < kSets; ++n) failed += qel(p, {"set", keyOf(p, n), valueOf(p, n)}) != 0;
    return failed;
  });
  std::map<std::string, std::string> stored, expected;
  ASSERT_TRUE(parseStore(readWholeFile(values()), &stored)) << readWholeFile(values());
  for (int p = 0; p < kProcesses; ++p)
    for (int n = 0; n < kSets; ++n) expected[keyOf(p, n)] = valueOf(p, n);
  EXPECT_EQ(stored.size(), expected.size());
  EXPECT_EQ(stored, expected);
  EXPECT_EQ(logText().find("ERROR:libqel"), std::string::npos) << logText();
  struct stat st;
  ASSERT_EQ(stat(lock().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(lockIsFree(lock()));
}

// Each process sets its keys one after the other and removes each one once
// the next is set. In every serial order of those calls each process's last
// key is left, with its value, and nothing else; a call working from a
// stale copy of the file would bring a removed key back or lose a set one.
TEST_P(ManyProcesses, SetsAndUnsetsEndAsInASerialOrder) {
  constexpr int kKeys = 12;
  inProcesses([this](int p) {
    int failed = 0;
    for (int n = 0; n < kKeys; ++n) {
      failed += qel(p, {"set", keyOf(p, n), valueOf(p, n)}) != 0;
      if (n > 0) failed += qel(p, {"unset", keyOf(p, n - 1)}) != 0;
    }
    return failed;
  });
  std::map<std::string, std::string> stored, expected;
  ASSERT_TRUE(parseStore(readWholeFile(values()), &stored)) << readWholeFile(values());
  for (int p = 0; p < kProcesses; ++p) expected[keyOf(p, kKeys - 1)] = valueOf(p, kKeys - 1);
  EXPECT_EQ(stored, expected);
}

INSTANTIATE_TEST_SUITE_P(Examples, ManyProcesses, ::testing::Values(Example::StorageFile, Example::Methods),
                         [](const ::testing::TestParamInfo<Example> &info) {
                           return info.param == Example::StorageFile ? "StorageFile" : "Methods";
                         });

// A holder killed with SIGKILL in the middle of its SET command: the lock is
// free as soon as the process is gone, although the command it started is
// still running, and the others carry on with a storage file intact.
TEST_F(LockFileTest, HolderKilledInItsCommandBlocksNobody) {
  configure(storageProfile(), lock());
  ASSERT_EQ(qelSet("before", "1"), QEL_OK) << qelLastError();
  const std::string marker = dir_.file("writing");
  const std::string script = QEL_STORAGE_SCRIPT;
  const std::string slow = dir_.write(
      "slow.profile", "set=/bin/sh '" + script + "' set -- %STORAGE_FILE% %KEY% %VALUE% && touch '" + marker +
                          "' && sleep 5\n");

  pid_t writer = startInChild([&] {
    // A group of its own, so the commands it leaves behind can be ended.
    setpgid(0, 0);
    qelSetProfile(slow.c_str());
    return qelSet("killed", "2") == QEL_OK ? 0 : 1;
  });
  ASSERT_GT(writer, 0);
  bool writing = waitForFile(marker, 30);
  EXPECT_TRUE(writing);
  EXPECT_FALSE(lockIsFree(lock())) << "the SET command runs without the lock";
  kill(writer, SIGKILL);
  EXPECT_EQ(waitForChild(writer, 30), 128 + SIGKILL);
  // The sleep the writer started outlives it; it holds no lock.
  EXPECT_TRUE(lockIsFree(lock()));

  constexpr int kOthers = 4, kSets = 10;
  std::vector<std::function<int()>> bodies;
  for (int p = 0; p < kOthers; ++p)
    bodies.push_back([p] {
      int failed = 0;
      for (int n = 0; n < kSets; ++n) failed += qelSet(keyOf(p, n).c_str(), valueOf(p, n).c_str()) != QEL_OK;
      return failed;
    });
  for (int status : runTogether(bodies)) EXPECT_EQ(status, 0);
  kill(-writer, SIGKILL);

  std::map<std::string, std::string> stored, expected = {{"before", "1"}, {"killed", "2"}};
  for (int p = 0; p < kOthers; ++p)
    for (int n = 0; n < kSets; ++n) expected[keyOf(p, n)] = valueOf(p, n);
  ASSERT_TRUE(parseStore(readWholeFile(values()), &stored)) << readWholeFile(values());
  EXPECT_EQ(stored, expected);
}

// A lock file that cannot be opened, or that anyone but root and us could
// have prepared, fails every operation before anything runs.
TEST_F(LockFileTest, RefusedLockFileRunsNothing) {
  const std::string marker = dir_.file("ran");
  const std::string touch = "touch '" + marker + "'";
  const std::string profile = dir_.write("marker.profile",
                                         "get=" + touch + "; : %KEY%\n"
                                         "set=" + touch + "; : %KEY% %VALUE%\n"
                                         "unset=" + touch + "; : %KEY%\n"
                                         "show=" + touch + "\n"
                                         "commit=" + touch + "\n");
  dir_.write("target", "");
  symlink(dir_.file("target").c_str(), dir_.file("link").c_str());
  symlink(dir_.file("absent").c_str(), dir_.file("dangling").c_str());
  symlink(dir_.path().c_str(), dir_.file("linked").c_str());
  dir_.write("group-writable", "", 0660);
  std::string foreign = dir_.write("foreign", "", 0600);
  bool chowned = chown(foreign.c_str(), 1001, 1001) == 0;
  mkdir(dir_.file("directory").c_str(), 0700);

  struct Case {
    const char *name;
    std::string path, reason;
    bool needsChown;
  };
  const Case cases[] = {
      {"group-writable", dir_.file("group-writable"), "writable by group or others", false},
      {"owned by uid 1001", foreign, "owned by uid 1001", true},
      {"symbolic link", dir_.file("link"), "a symbolic link", false},
      {"dangling symbolic link", dir_.file("dangling"), "a symbolic link", false},
      {"symbolic link in a linked directory", dir_.file("linked/link"),
       "target " + dir_.path() + "/link: a symbolic link", false},
      {"in a missing directory", dir_.file("missing/qel.lock"),
       "its directory does not exist (" + dir_.file("missing") + " is missing)", false},
      {"a directory", dir_.file("directory"), "not a regular file", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsChown && !chowned) {
      printf("skipped: %s (cannot give a file to uid 1001 here)\n", c.name);
      continue;
    }
    configure(profile, c.path);
    unlink(log().c_str());
    char *value = nullptr;
    EXPECT_EQ(qelGet("k", &value), QEL_ECONFIG);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(qelSet("k", "v"), QEL_ECONFIG);
    EXPECT_EQ(qelUnset("k"), QEL_ECONFIG);
    EXPECT_EQ(qelShow(&value), QEL_ECONFIG);
    EXPECT_EQ(value, nullptr);
    EXPECT_EQ(qelCommit(), QEL_ECONFIG);
    EXPECT_FALSE(fileExists(marker)) << "a command ran";
    const std::string why = c.path + ": " + c.reason;
    EXPECT_NE(std::string(qelLastError()).find(why), std::string::npos) << qelLastError();
    std::string text = logText();
    EXPECT_NE(text.find("ERROR:libqel:"), std::string::npos) << text;
    EXPECT_NE(text.find("Can not use lock file: " + why + "\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Request for"), std::string::npos) << text;
  }
  // Neither a link's target nor a missing directory came into being.
  EXPECT_EQ(readWholeFile(dir_.file("target")), "");
  EXPECT_FALSE(fileExists(dir_.file("absent")));
  EXPECT_FALSE(fileExists(dir_.file("missing")));
}

// The names in directory dir.
std::vector<std::string> namesIn(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (const struct dirent *e = readdir(d)) names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// qelCheck's findings on "lock_file", the words after "lock_file: ".
struct LockFindings {
  std::vector<std::string> errors;
  std::string info;
  static void take(void *context, int kind, const char *text) {
    auto *found = static_cast<LockFindings *>(context);
    if (strncmp(text, "lock_file: ", 11) != 0) return;
    if (kind == QEL_FINDING_ERROR)
      found->errors.push_back(text + 11);
    else
      found->info = text + 11;
  }
};

// What qelCheck says of a lock file and of the files beside it, and what the
// operations make of them, agree: one refuses a file with the words the
// other fails with, or both use it. Owners, modes and groups need root.
TEST_F(LockFileTest, CheckJudgesTheLockFileAsTheOperationDoes) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files and directories to uid 1001 and group 1002";
  const std::string profile = dir_.write("p.profile", "get=printf x; : %KEY%\nset=: %KEY% %VALUE%\n");
  auto place = [&](const std::string &name, int mode, uid_t uid, gid_t gid) {
    std::string path = dir_.file(name);
    if (mode & S_IFDIR) {
      ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path;
    } else {
      dir_.write(name, "", 0600);
    }
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), static_cast<mode_t>(mode & 07777)), 0) << path;
  };
  struct Case {
    const char *name;
    std::function<void()> plant;
    std::string lock;     // the lock file named, below the test's directory
    std::string refused;  // the file refused and why, below the test's directory; "" when used
    bool changedKeys;     // the file refused is the list of changed keys, which a set writes
  };
  const std::string d = dir_.path() + "/";
  // The name of the own list of the lock file "o", for "@own" below.
  std::string ownList;
  const Case cases[] = {
      {"a directory of uid 1001, mode 0755", [&] { place("theirs", S_IFDIR | 0755, 1001, 1001); }, "theirs/lock",
       "theirs/lock: directory " + d + "theirs is owned by uid 1001", false},
      {"a file of uid 1001", [&] { place("foreign", 0600, 1001, 1001); }, "foreign", "foreign: owned by uid 1001",
       false},
      {"root's, 0600", [&] { place("m0600", 0600, 0, 0); }, "m0600", "", false},
      {"group 0 may read it", [&] { place("g0", 0640, 0, 0); }, "g0", "", false},
      {"group 1002 may read it", [&] { place("g1002", 0640, 0, 1002); }, "g1002", "g1002: readable by group 1002",
       false},
      {"group 1002 may not read it", [&] { place("g1002-0600", 0600, 0, 1002); }, "g1002-0600", "", false},
      {"others may read it", [&] { place("m0644", 0644, 0, 0); }, "m0644", "m0644: readable by others", false},
      {"group may write it", [&] { place("m0660", 0660, 0, 0); }, "m0660", "m0660: writable by group or others",
       false},
      {"missing, in a directory of root's", [] {}, "new", "", false},
      {"missing directory", [] {}, "nodir/lock", "nodir/lock: its directory does not exist (" + d + "nodir is missing)",
       false},
      {"directory its group may write", [&] { place("gw", S_IFDIR | 0775, 0, 0); }, "gw/lock",
       "gw/lock: directory " + d + "gw is writable by group or others", false},
      {"sticky directory", [&] { place("sticky", S_IFDIR | 01777, 0, 0); }, "sticky/lock",
       "sticky/lock: in a directory others can write", false},
      {"a symbolic link", [&] { ASSERT_EQ(symlink((d + "m0600").c_str(), (d + "link").c_str()), 0); }, "link",
       "link: a symbolic link", false},
      {"a journal group 1002 may read", [&] { place("j", 0600, 0, 0); place("j.journal", 0640, 0, 1002); }, "j",
       "j.journal: readable by group 1002", false},
      {"changed keys of the first format group 1002 may read",
       [&] {
         place("c", 0600, 0, 0);
         place("c.changed", 0640, 0, 1002);
       },
       "c", "c.changed: readable by group 1002", true},
      {"own changed keys group 1002 may read",
       [&] {
         place("o", 0600, 0, 0);
         // The list is named by a hash of the profile and the storage file:
         // a first set makes it.
         configure(profile, d + "o");
         ASSERT_EQ(qelSet("k", "v"), QEL_OK) << qelLastError();
         ownList = "";
         for (const std::string &name : namesIn(dir_.path()))
           if (name.rfind("o.changed.", 0) == 0) ownList = name;
         ASSERT_NE(ownList, "");
         ASSERT_EQ(chown((d + ownList).c_str(), 0, 1002), 0);
         ASSERT_EQ(chmod((d + ownList).c_str(), 0640), 0);
       },
       "o", "@own: readable by group 1002", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    const std::string lock = d + c.lock;
    configure(profile, lock);
    const bool there = fileExists(lock);
    LockFindings found;
    int checked = qelCheck(&LockFindings::take, &found);
    EXPECT_EQ(fileExists(lock), there) << "the check made the lock file";
    const std::vector<std::string> &errors = found.errors;
    if (c.refused.empty()) {
      EXPECT_EQ(checked, QEL_OK);
      EXPECT_EQ(errors, std::vector<std::string>{});
      EXPECT_EQ(found.info, lock + (there ? "" : " (missing; the first operation creates it)"));
      char *value = nullptr;
      EXPECT_EQ(qelGet("k", &value), QEL_OK) << qelLastError();
      free(value);
      EXPECT_TRUE(fileExists(lock));
      continue;
    }
    const std::string refused = d + (c.refused.rfind("@own", 0) == 0 ? ownList + c.refused.substr(4) : c.refused);
    EXPECT_EQ(errors, std::vector<std::string>{refused});
    std::string operationSays;
    if (c.changedKeys) {
      // A change whose key cannot be listed does not run.
      EXPECT_EQ(qelSet("k", "v"), QEL_ECONFIG);
      operationSays = qelLastError();
    } else {
      char *value = nullptr;
      EXPECT_EQ(qelGet("k", &value), QEL_ECONFIG);
      EXPECT_EQ(value, nullptr);
      operationSays = qelLastError();
    }
    EXPECT_NE(operationSays.find(refused), std::string::npos) << operationSays;
  }
  EXPECT_FALSE(fileExists(d + "nodir"));
  EXPECT_FALSE(fileExists(d + "sticky/lock"));
}

// The lock is held while the command runs, but the command does not get
// the descriptor: what it has open names no lock file.
TEST_F(LockFileTest, CommandsDoNotInheritTheLockFile) {
  configure(dir_.write("fds.profile", "show=for f in /proc/$$/fd/*; do readlink \"$f\"; done\n"), lock(), "INFO");
  char *content = nullptr;
  int fds = qel::test::openDescriptorCount();
  ASSERT_EQ(qelShow(&content), QEL_OK) << qelLastError();
  ASSERT_NE(content, nullptr);
  std::string open = content;
  free(content);
  EXPECT_NE(open.find("pipe:"), std::string::npos) << open;
  EXPECT_EQ(open.find("qel.lock"), std::string::npos) << open;
  EXPECT_EQ(qel::test::openDescriptorCount(), fds);
  EXPECT_TRUE(lockIsFree(lock()));
  EXPECT_NE(logText().find("Lock file: '" + lock() + "'\n"), std::string::npos) << logText();
}

// Held by another process past the bound, the lock makes the operation fail
// with QEL_ETIMEOUT before anything runs.
TEST_F(LockFileTest, WaitEndsAtTheBound) {
  EXPECT_EQ(qel::kLockWaitMillis, 60000);
  const std::string marker = dir_.file("ran");
  configure(dir_.write("marker.profile", "set=touch '" + marker + "'; : %KEY% %VALUE%\n"), lock());
  int holder = open(lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);

  int rc = runInChild([&] {
    qel::setLockWaitForTesting(200);
    if (qelSet("k", "v") != QEL_ETIMEOUT) return 1;
    if (strstr(qelLastError(), "still held by another process after 200 ms") == nullptr) return 2;
    if (fileExists(marker)) return 3;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  std::string text = logText();
  EXPECT_NE(text.find("ERROR:libqel:"), std::string::npos) << text;
  EXPECT_NE(text.find("Lock file '" + lock() + "' still held by another process after 200 ms\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("Request for"), std::string::npos) << text;

  // Released, it is taken at once.
  close(holder);
  EXPECT_EQ(qelSet("k", "v"), QEL_OK) << qelLastError();
  EXPECT_TRUE(fileExists(marker));
}

// The first ticket in [from, end) that another open of the lock file holds:
// the OFD read lock on one byte that a process waiting for the lock takes.
// Its offset, or 0 when none is held.
off_t ticketFrom(int fd, off_t from) {
  struct flock range = {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = from;
  if (fcntl(fd, F_OFD_GETLK, &range) != 0 || range.l_type == F_UNLCK) return 0;
  return range.l_start;
}

// Waits up to 10 s for a ticket after `after`; its offset, or 0.
off_t waitForTicketAfter(int fd, off_t after) {
  for (int waited = 0; waited < 10000; waited += 2) {
    off_t ticket = ticketFrom(fd, after + 1);
    if (ticket != 0) return ticket;
    struct timespec pause = {0, 2 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  return 0;
}

// A ticket as a waiting process holds it, taken now on fd.
bool takeTicket(int fd) {
  struct flock range = {};
  range.l_type = F_RDLCK;
  range.l_whence = SEEK_SET;
  range.l_start = qel::kLockTicketBase + static_cast<off_t>(qel::monotonicNanos());
  range.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &range) == 0;
}

// With the lock file free, a call that finds an earlier waiter's ticket
// waits behind it: it does not take the lock past a waiter.
TEST_F(LockFileTest, ACallWaitsBehindAnEarlierTicket) {
  const std::string marker = dir_.file("ran");
  configure(dir_.write("marker.profile", "set=touch '" + marker + "'; : %KEY% %VALUE%\n"), lock());
  ASSERT_EQ(qelSet("k", "v"), QEL_OK) << qelLastError();
  unlink(marker.c_str());
  int waiter = open(lock().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(waiter, 0);
  ASSERT_TRUE(takeTicket(waiter)) << strerror(errno);
  ASSERT_TRUE(lockIsFree(lock()));

  qel::setLockWaitForTesting(200);
  EXPECT_EQ(qelSet("k", "v"), QEL_ETIMEOUT);
  EXPECT_FALSE(fileExists(marker)) << "the call went before the waiter";
  close(waiter);
  EXPECT_EQ(qelSet("k", "v"), QEL_OK) << qelLastError();
  EXPECT_TRUE(fileExists(marker));
}

// A call that finds the lock held holds a ticket while it waits, and none
// once it has the lock.
TEST_F(LockFileTest, AWaitingCallHoldsATicketUntilItHasTheLock) {
  const std::string marker = dir_.file("ran");
  configure(dir_.write("marker.profile", "set=touch '" + marker + "'; : %KEY% %VALUE%\n"), lock());
  int holder = open(lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  pid_t waiter = startInChild([holder] {
    // Its copy of the holder's descriptor would hold the lock for it.
    close(holder);
    return qelSet("k", "v") == QEL_OK ? 0 : 1;
  });
  ASSERT_GT(waiter, 0);
  EXPECT_GT(waitForTicketAfter(holder, 0), qel::kLockTicketBase) << "the waiting call took no ticket";
  EXPECT_FALSE(fileExists(marker));
  close(holder);
  EXPECT_EQ(waitForChild(waiter, 30), 0);
  EXPECT_TRUE(fileExists(marker));
  int fd = open(lock().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(ticketFrom(fd, 0), 0) << "the ticket outlived the call";
  close(fd);
}

// Eight processes come, one after the other, while the lock is held (more
// than watch the closes: the later ones sleep by their place); the one
// numbered dies (none: -1) is killed while it waits. Then the lock is let
// go, and the others must have it in the order they came.
void lineOfWaiters(const std::string &order, const std::string &lock, int dies) {
  int holder = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  constexpr int kWaiters = 8;
  std::vector<pid_t> waiters;
  std::string expected;
  off_t last = 0;
  for (int i = 0; i < kWaiters; ++i) {
    pid_t pid = startInChild([holder, i] {
      close(holder);
      return qelSet("k", std::to_string(i).c_str()) == QEL_OK ? 0 : 1;
    });
    ASSERT_GT(pid, 0);
    waiters.push_back(pid);
    if (i != dies) expected += std::to_string(i) + "\n";
    // The next comes once this one waits.
    last = waitForTicketAfter(holder, last);
    ASSERT_NE(last, 0) << "waiter " << i << " took no ticket";
  }
  if (dies >= 0) {
    kill(waiters[dies], SIGKILL);
    EXPECT_NE(waitForChild(waiters[dies], 30), 0);
  }
  close(holder);
  for (int i = 0; i < kWaiters; ++i) {
    if (i == dies) continue;
    EXPECT_EQ(waitForChild(waiters[i], 30), 0) << "waiter " << i;
  }
  EXPECT_EQ(readWholeFile(order), expected);
}

// Processes that find the lock held have it in the order they came.
TEST_F(LockFileTest, WaitersTakeTheLockInTheOrderTheyCame) {
  const std::string order = dir_.file("order");
  configure(dir_.write("order.profile", "set=echo %VALUE% >> '" + order + "'; : %KEY%\n"), lock());
  lineOfWaiters(order, lock(), -1);
}

// A waiter that dies in the middle of the line leaves it at once: those
// behind it, some of which counted it, still take the lock in the order
// they came, well within the bound.
TEST_F(LockFileTest, AWaiterThatDiesInTheLineHoldsNobodyBack) {
  const std::string order = dir_.file("order");
  configure(dir_.write("order.profile", "set=echo %VALUE% >> '" + order + "'; : %KEY%\n"), lock());
  lineOfWaiters(order, lock(), 2);
}

// A waiter that stops (SIGSTOP) while it waits keeps its ticket, but the
// others take the lock past it once it has stood for a while with the lock
// free, well within the bound.
TEST_F(LockFileTest, AStoppedWaiterHoldsTheOthersBackOnlyForAWhile) {
  configure(dir_.write("plain.profile", "set=: %KEY% %VALUE%\n"), lock());
  int holder = open(lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  pid_t stopped = startInChild([holder] {
    close(holder);
    return qelSet("k", "v") == QEL_OK ? 0 : 1;
  });
  ASSERT_GT(stopped, 0);
  ASSERT_NE(waitForTicketAfter(holder, 0), 0);
  kill(stopped, SIGSTOP);
  close(holder);
  qel::setLockWaitForTesting(20000);
  EXPECT_EQ(qelSet("k", "w"), QEL_OK) << qelLastError();
  kill(stopped, SIGCONT);
  EXPECT_EQ(waitForChild(stopped, 30), 0);
}

// With the lock file's directory read-only (a root file system mounted
// read-only), GET, SHOW and a dry run of GET take the lock through a
// descriptor opened for reading; what must open it for writing fails with
// the reason.
TEST_F(LockFileTest, ReadsWorkInAReadOnlyLockDirectory) {
  const std::string locks = dir_.file("locks"), path = locks + "/qel.lock";
  ASSERT_EQ(mkdir(locks.c_str(), 0700), 0);
  dir_.write("values", "k=stored\n");
  configure(dir_.write("ro.profile", "get=sed -n 's/^%KEY%=//p' %STORAGE_FILE%\n"
                                     "show=cat %STORAGE_FILE%\n"
                                     "set=: %KEY% %VALUE%\n"),
            path);
  ASSERT_EQ(qelSet("k", "v"), QEL_OK) << qelLastError();
  int rc = runInChild([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(locks.c_str(), locks.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        mount(nullptr, locks.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      return 77;
    if (open(path.c_str(), O_RDWR | O_CLOEXEC) >= 0 || errno != EROFS) return 1;
    char *value = nullptr;
    if (qelGet("k", &value) != QEL_OK || value == nullptr || strcmp(value, "stored") != 0) return 2;
    free(value);
    char *content = nullptr;
    if (qelShow(&content) != QEL_OK || content == nullptr || strcmp(content, "k=stored\n") != 0) return 3;
    free(content);
    char *plan = nullptr;
    if (qelPlan("get", "k", nullptr, &plan) != QEL_OK || plan == nullptr) return 6;
    free(plan);
    if (qelSet("k", "v") == QEL_OK) return 4;
    if (strstr(qelLastError(), "Read-only file system") == nullptr) return 5;
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "cannot mount a read-only directory here (needs root in a mount namespace)";
  EXPECT_EQ(rc, 0) << logText();
}

// A method library is loaded before the lock file is taken and unloaded once
// it is released, so another process waits through the method alone; the
// method itself runs under the lock. A library that cannot be loaded ahead is
// refused once, by the operation, in its words.
TEST_F(LockFileTest, AMethodLibraryLoadsAndUnloadsOutsideTheHold) {
  const std::string atLoad = dir_.file("at-load"), atUnload = dir_.file("at-unload");
  setenv("QEL_TEST_LOCK_FILE", lock().c_str(), 1);
  setenv("QEL_TEST_LOCK_AT_LOAD", atLoad.c_str(), 1);
  setenv("QEL_TEST_LOCK_AT_UNLOAD", atUnload.c_str(), 1);
  auto unset = qel::onScopeExit([] {
    unsetenv("QEL_TEST_LOCK_FILE");
    unsetenv("QEL_TEST_LOCK_AT_LOAD");
    unsetenv("QEL_TEST_LOCK_AT_UNLOAD");
  });
  configure(dir_.write("methods.profile", std::string("lib_path=") + QEL_TEST_METHOD_LIB + "\nget=getLockState\n"),
            lock());
  // A first call creates the lock file the library looks at (this profile
  // has no SET).
  ASSERT_EQ(qelSet("k", "v"), QEL_ENOCOMMAND) << qelLastError();
  char *value = nullptr;
  ASSERT_EQ(qelGet("k", &value), QEL_OK) << qelLastError();
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "held");
  free(value);
  EXPECT_EQ(readWholeFile(atLoad), "free");
  EXPECT_EQ(readWholeFile(atUnload), "free");

  // A method the library loaded ahead lacks: the reason names the library.
  configure(dir_.write("nomethod.profile", std::string("lib_path=") + QEL_TEST_METHOD_LIB + "\nget=noSuchMethod\n"),
            lock());
  value = nullptr;
  EXPECT_EQ(qelGet("k", &value), QEL_ELIBMETHOD);
  EXPECT_NE(std::string(qelLastError()).find(std::string(QEL_TEST_METHOD_LIB) + ": undefined symbol: noSuchMethod"),
            std::string::npos)
      << qelLastError();

  // A library the loader refuses: one line of it in the log.
  const std::string notElf = dir_.write("not-elf.so", "not a library\n", 0644);
  configure(dir_.write("bad.profile", "lib_path=" + notElf + "\nget=getLockState\n"), lock());
  unlink(log().c_str());
  value = nullptr;
  EXPECT_EQ(qelGet("k", &value), QEL_ELIBOPEN);
  EXPECT_EQ(value, nullptr);
  const std::string text = logText();
  size_t first = text.find("dlopen can not open library by path");
  ASSERT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find("dlopen can not open library by path", first + 1), std::string::npos) << text;
}

// The queries load qel.conf without the lock even when it is held.
TEST_F(LockFileTest, CurrentPathQueriesTakeNoLock) {
  std::string profile = dir_.write("some.profile", "get=true %KEY%\n");
  std::string conf = configure(profile, lock());
  int holder = open(lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  qel::setLockWaitForTesting(1);
  qelSetConfigFile("");
  confPath[0] = dir_.path().c_str();
  EXPECT_EQ(std::string(qelGetCurrentProfile()), profile);
  EXPECT_EQ(std::string(qelGetCurrentConfig()), dir_.path());
  EXPECT_EQ(logText().find("still held"), std::string::npos);
  close(holder);
}

}  // namespace
