// The attacks of a local user that the kernel's link protection decides,
// and those on the lock file, run for real: uid 1001 plants its links and
// holds its locks from a child of its own, root calls qel in a private
// mount namespace with a /tmp of its own. fs.protected_hardlinks is set for
// each test and put back after it; the tests run alone (RUN_SERIAL), since
// the knob is the machine's.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lockfile/lock.h"
#include "qel.h"
#include "support.h"

namespace qel::test {
namespace {

constexpr uid_t kOther = 1001;
constexpr char kKnob[] = "/proc/sys/fs/protected_hardlinks";

bool setKnob(const std::string &value) {
  int fd = open(kKnob, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, value.data(), value.size()) == static_cast<ssize_t>(value.size());
  close(fd);
  return ok && readWholeFile(kKnob) == value;
}

// Runs body as uid 1001 in a child of its own and gives its exit status.
int asOther(const std::function<int()> &body) {
  return runInChild([&] {
    if (setresgid(kOther, kOther, kOther) != 0 || setresuid(kOther, kOther, kOther) != 0) return 77;
    return body();
  });
}

// Points the search at dirs (the rest at a directory that does not exist)
// for the scope.
class SearchList {
 public:
  explicit SearchList(std::vector<std::string> dirs) : dirs_(std::move(dirs)) {
    dirs_.resize(6, "/nonexistent/qel-test");
    for (int i = 0; i < 6; ++i) {
      saved_[i] = confPath[i];
      confPath[i] = dirs_[static_cast<size_t>(i)].c_str();
    }
  }
  ~SearchList() {
    for (int i = 0; i < 6; ++i) confPath[i] = saved_[i];
  }
  SearchList(const SearchList &) = delete;
  SearchList &operator=(const SearchList &) = delete;

 private:
  std::vector<std::string> dirs_;
  const char *saved_[6];
};

class KernelKnob : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to act as uid 1001 and to set " << kKnob;
    saved_ = readWholeFile(kKnob);
    if (saved_.empty() || !setKnob(saved_)) GTEST_SKIP() << kKnob << " cannot be set here";
    // uid 1001 reaches the files planted for it.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  }
  void TearDown() override {
    if (!saved_.empty()) {
      EXPECT_TRUE(setKnob(saved_)) << "could not put back " << kKnob;
    }
  }
  TempDir dir_;
  std::string saved_;
};

// Root's storage file, whose KEY=VALUE lines parse as qel.conf and as a
// profile, is hard-linked by the user into /tmp as qel.conf; root then
// replaces the storage file by rename, as the storage script does at every
// set, and the /tmp name is a file of root's with one link.
TEST_F(KernelKnob, HardLinkThatBecameTheOnlyNameIsTrustedOnlyWhereLinksAreProtected) {
  std::string etc = dir_.file("etc");
  ASSERT_EQ(mkdir(etc.c_str(), 0755), 0);
  std::string log = dir_.file("qel.log");
  std::string marker = dir_.file("ran-as-root");
  dir_.write("etc/profile", "get=echo %KEY%\n");
  dir_.write("etc/qel.conf", "profile_file=" + etc + "/profile\nlog_file=" + log + "\nlog_level=ERROR\n");
  int rc = runInChild([&] {
    if (!enterPrivateTmp()) return 77;
    // On the file system of /tmp, for the link.
    if (mkdir("/tmp/var", 0755) != 0) return 9;
    const std::string storage = "/tmp/var/storage";
    auto store = [&](const std::string &text) {
      std::string fresh = storage + ".new";
      int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      bool ok = fd >= 0 && write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) close(fd);
      return ok && rename(fresh.c_str(), storage.c_str()) == 0;
    };
    if (!store("profile_file=/tmp/qel.conf\nget=touch " + marker + "; : %KEY%\nlog_file=" + log +
               "\nlog_level=ERROR\n"))
      return 10;
    if (!setKnob("0\n")) return 10;
    int linked = asOther([&] { return link(storage.c_str(), "/tmp/qel.conf") == 0 ? 0 : 1; });
    if (linked != 0) return 11;
    if (!store("x=1\n")) return 12;
    struct stat st;
    if (lstat("/tmp/qel.conf", &st) != 0 || st.st_uid != 0 || st.st_nlink != 1) return 13;
    SearchList search({"/tmp", etc});
    auto get = [] {
      char *value = nullptr;
      int status = qelGet("k", &value);
      std::string got = status == QEL_OK && value != nullptr ? value : "status " + std::to_string(status);
      free(value);
      return got;
    };
    // Unprotected: passed over, the next candidate answers, nothing ran.
    std::string first = get();
    if (first != "k" || fileExists(marker)) return 14;
    // The same file, judged where the kernel protects links, is trusted.
    if (!setKnob("1\n")) return 15;
    get();
    if (!fileExists(marker)) return 16;
    // And there the user cannot plant another.
    int again = asOther([] { return link("/tmp/qel.conf", "/tmp/second") == 0 ? 0 : errno == EPERM ? 1 : 2; });
    return again == 1 ? 0 : 17;
  });
  if (rc == 77) GTEST_SKIP() << "no private /tmp here";
  EXPECT_EQ(rc, 0);
  EXPECT_TRUE(contains(readWholeFile(log), "Config file passed over: /tmp/qel.conf: in a directory others can "
                                           "write, and hard links are not protected\n"))
      << readWholeFile(log);
}

// A dry run judges a method library in a directory others can write as the
// operation does: where hard links are not protected both refuse it with
// the same status and reason, before anything is loaded (the "library" is
// no library at all: loading it would fail otherwise).
TEST_F(KernelKnob, DryRunRefusesAnUnprotectedLibraryAsTheOperationDoes) {
  std::string sticky = dir_.file("sticky");
  ASSERT_EQ(mkdir(sticky.c_str(), 01777), 0);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  std::string lib = dir_.write("sticky/lib.so", "not a library\n", 0644);
  std::string profile = dir_.write("profile", "get=fileGet\nlib_path=" + lib + "\n");
  std::string conf = dir_.write("qel.conf", "profile_file=" + profile + "\nlog_file=" + dir_.file("qel.log") +
                                                "\nlog_level=ERROR\n");
  qelSetConfigFile(conf.c_str());
  struct Forget {
    ~Forget() { qelSetConfigFile(""); }
  } forget;
  ASSERT_TRUE(setKnob("0\n"));
  char *plan = nullptr;
  EXPECT_EQ(qelPlan("get", "k", nullptr, &plan), QEL_ELIBOPEN);
  std::string planned = qelLastError();
  EXPECT_EQ(plan, nullptr);
  char *value = nullptr;
  EXPECT_EQ(qelGet("k", &value), QEL_ELIBOPEN);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(planned, qelLastError());
  EXPECT_TRUE(contains(planned, "lib.so': in a directory others can write, and hard links are not protected"))
      << planned;
  // Where links are protected the dry run passes, and only loading finds
  // that the file is no library.
  ASSERT_TRUE(setKnob("1\n"));
  EXPECT_EQ(qelPlan("get", "k", nullptr, &plan), QEL_OK);
  EXPECT_EQ(plan != nullptr ? std::string(plan) : "", "method fileGet in " + lib);
  free(plan);
}

// Everything the lock attacks need: a profile whose every command leaves a
// marker, and a qel.conf naming the lock file at lock.
class LockAttack : public KernelKnob {
 protected:
  void configure(const std::string &lock) {
    std::string profile = dir_.write("profile", "get=touch " + marker() + "; : %KEY%\n");
    conf_ = dir_.write("qel.conf", "profile_file=" + profile + "\nlock_file=" + lock + "\nlog_file=" +
                                       dir_.file("qel.log") + "\nlog_level=ERROR\n");
    qelSetConfigFile(conf_.c_str());
    setLockWaitForTesting(300);
  }
  void TearDown() override {
    qelSetConfigFile("");
    setLockWaitForTesting(0);
    KernelKnob::TearDown();
  }
  std::string marker() const { return dir_.file("ran"); }
  static int get() {
    char *value = nullptr;
    int status = qelGet("k", &value);
    free(value);
    return status;
  }
  std::string conf_;
};

// Any user who can open the lock file, for reading too, can hold it: as one
// of the others, or as a member of a group that may read it (whose members
// a file's mode cannot tell). Group 1002 has uid 1001 as a member here: its
// holder runs with 1002 among its groups.
TEST_F(LockAttack, ALockFileAnotherUserCanReadIsRefusedAtOnce) {
  constexpr gid_t kGroup = 1002;
  std::string locks = dir_.file("locks");
  ASSERT_EQ(mkdir(locks.c_str(), 0755), 0);
  if (asOther([&] { return access((locks + "/.").c_str(), X_OK) == 0 ? 0 : 1; }) != 0)
    GTEST_SKIP() << "uid 1001 cannot reach " << locks << " (a directory on the way is closed to it)";
  struct Case {
    const char *name;
    mode_t mode;
    gid_t group;
    std::string reason;
  };
  const Case cases[] = {
      {"others may read it", 0644, 0, "readable by others"},
      {"a group with a member other than root may read it", 0640, kGroup, "readable by group 1002"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string lock = dir_.write(std::string("locks/") + (c.group != 0 ? "group" : "others") + ".lock", "", c.mode);
    ASSERT_EQ(chown(lock.c_str(), 0, c.group), 0);
    ASSERT_EQ(chmod(lock.c_str(), c.mode), 0);
    configure(lock);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t holder = fork();
    if (holder == 0) {
      close(ready[0]);
      const gid_t groups[] = {kGroup};
      if (setgroups(1, groups) != 0 || setresgid(kOther, kOther, kOther) != 0 ||
          setresuid(kOther, kOther, kOther) != 0)
        _exit(1);
      int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(2);
      if (write(ready[1], "x", 1) != 1) _exit(3);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    bool held = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    int status = held ? get() : -1;
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    ASSERT_TRUE(held) << "uid 1001 could not hold the lock file";
    // Not a wait in vain behind the user's hold: refused before it.
    EXPECT_EQ(status, QEL_ECONFIG);
    EXPECT_TRUE(contains(qelLastError(), lock + ": " + c.reason)) << qelLastError();
    EXPECT_FALSE(fileExists(marker()));
  }
}

// In a sticky directory such as /run/lock the name is anyone's to take
// first: a lock file there is refused whoever made it, and never made.
TEST_F(LockAttack, ALockFileInADirectoryOthersCanWriteIsRefusedWhoeverMadeIt) {
  std::string sticky = dir_.file("sticky");
  ASSERT_EQ(mkdir(sticky.c_str(), 0755), 0);
  ASSERT_EQ(chmod(sticky.c_str(), 01777), 0);
  std::string lock = sticky + "/qel.lock";
  configure(lock);
  struct Case {
    const char *name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"missing", [] {}},
      {"made by root, 0600", [&] { dir_.write("sticky/qel.lock", "", 0600); }},
      {"made by uid 1001 first, 0600", [&] {
         unlink(lock.c_str());
         EXPECT_EQ(asOther([&] {
                     int fd = open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                     return fd >= 0 ? 0 : 1;
                   }),
                   0);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    EXPECT_EQ(get(), QEL_ECONFIG);
    EXPECT_TRUE(contains(qelLastError(), lock + ": in a directory others can write")) << qelLastError();
    EXPECT_FALSE(fileExists(marker()));
    if (strcmp(c.name, "missing") == 0) {
      EXPECT_FALSE(fileExists(lock)) << "made where others could have";
    }
  }
}

}  // namespace
}  // namespace qel::test
