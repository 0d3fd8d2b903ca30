// The notice of what changed: told at least once for every COMMIT, with
// every key, whoever is killed when; what cannot be recorded is not
// changed; keys of any number and size reach the command.
#include <errno.h>
#include <sched.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "change_set_fixture.h"

namespace {

using namespace qel::test;

const char kBefore[] = "k1=one\nk2=two\nk3=three\nother=x\n";
const char kAfter[] = "k1=new1\nk2=new2\nk3=new3\nother=x\nk4=new4\nk5=new5\n";

std::string fiveChanges() {
  std::string in;
  for (int k = 1; k <= 5; ++k)
    in += std::string("set") + '\0' + "k" + std::to_string(k) + '\0' + "new" + std::to_string(k) + '\0';
  return in;
}

// Where a writer kills itself (its qel, the parent of the command's shell)
// when QEL_TEST_KILL names the step.
std::string killAt(const std::string &step) {
  return "{ [ \"$QEL_TEST_KILL\" != " + step + " ] || { kill -9 $PPID; exit 0; }; }";
}

// The storage-file profile with a kill point at every step from the first
// change to the end of the notice, which records each key it is given,
// NUL-ended, then END (and is given its keys file too).
std::string killingProfile(const TempDir &dir) {
  const std::string script = std::string("/bin/sh '") + QEL_STORAGE_SCRIPT + "' ";
  const std::string notified = dir.file("notified");
  const std::string recorder =
      dir.write("record.sh", "for k; do printf '%s\\0' \"$k\"; done >> '" + notified + "'\nprintf 'END\\0' >> '" +
                                 notified + "'\n");
  return "get=" + script + "get -- %STORAGE_FILE% %KEY%\n" + "set=" + killAt("before-%KEY%") + "; " + script +
         "set -- %STORAGE_FILE% %KEY% %VALUE% && " + killAt("after-%KEY%") + "\n" + "unset=" + script +
         "unset -- %STORAGE_FILE% %KEY%\n" + "commit=" + killAt("commit") + "; " + script +
         "commit -- %STORAGE_FILE% && " + killAt("committed") + "\n" + "notify=" + killAt("notify") +
         "; /bin/sh '" + recorder + "' %KEYS% && test -s %KEYS_FILE% && " + killAt("notified") + "\n";
}

// The notices recorded, each as the keys it named.
std::vector<std::vector<std::string>> notices(const std::string &recorded) {
  std::vector<std::vector<std::string>> all(1);
  for (size_t at = 0; at < recorded.size();) {
    size_t end = recorded.find('\0', at);
    if (end == std::string::npos) break;
    std::string word = recorded.substr(at, end - at);
    if (word == "END")
      all.emplace_back();
    else
      all.back().push_back(word);
    at = end + 1;
  }
  all.pop_back();
  return all;
}

class NoticeTest : public ChangeSetTest {
 protected:
  std::string notified() const { return readWholeFile(dir_.file("notified")); }
  // The files beside the lock file, but for the lock file, the changed keys
  // and the notices owed, which stay.
  std::vector<std::string> leftBesideLock(const std::string &dir) const {
    std::vector<std::string> left;
    for (const std::string &name : entriesOf(dir))
      if (name.rfind("qel.lock.", 0) == 0 && (name.find(".keys.") != std::string::npos ||
                                                 (name.find(".changed.") == std::string::npos &&
                                                  name.find(".notice.") == std::string::npos)))
        left.push_back(name);
    return left;
  }
};

TEST_F(NoticeTest, AWriterKilledAtAnyStepHasEveryCommittedChangeToldWithItsKeys) {
  const std::vector<std::string> five = {"k1", "k2", "k3", "k4", "k5"};
  const struct {
    const char *step;
    bool committed;  // else the set is undone
  } steps[] = {
      {"before-k1", false}, {"after-k1", false}, {"after-k3", false}, {"after-k5", false}, {"commit", true},
      {"committed", true},  {"notify", true},    {"notified", true},
  };
  configure(killingProfile(dir_));
  for (const auto &s : steps) {
    SCOPED_TRACE(s.step);
    dir_.write("values", kBefore, 0600);
    unlink(dir_.file("notified").c_str());
    ToolRun writer = qel({"apply", "-0"}, fiveChanges(), {{"QEL_TEST_KILL", s.step}});
    ASSERT_EQ(writer.status, 128 + SIGKILL) << writer.err;
    ToolRun next = qel({"get", "k1"});
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(next.out, s.committed ? "new1\n" : "one\n");
    EXPECT_EQ(saved(), s.committed ? kAfter : kBefore);
    std::vector<std::vector<std::string>> told = notices(notified());
    if (s.committed) {
      ASSERT_FALSE(told.empty()) << "a committed set is told";
      EXPECT_EQ(told.back(), five) << "by the next call, naming every key once";
      // Told by the writer before it was killed, then by the next call.
      EXPECT_EQ(told.size(), strcmp(s.step, "notified") == 0 ? 2u : 1u);
    }
    // Nothing is owed any more: another call tells nothing.
    ASSERT_EQ(qel({"get", "k1"}).status, 0);
    EXPECT_EQ(notices(notified()), told);
    EXPECT_EQ(qel({"changes"}).out, "");
    EXPECT_FALSE(fileExists(journal()));
    EXPECT_EQ(leftBesideLock(dir_.path()), std::vector<std::string>{});
  }
}

TEST_F(NoticeTest, APlainCommitKilledBeforeItsNoticeEndsIsToldByTheNextCall) {
  configure(killingProfile(dir_));
  for (const char *step : {"committed", "notify", "notified"}) {
    SCOPED_TRACE(step);
    unlink(dir_.file("notified").c_str());
    ASSERT_EQ(qel({"set", "a", step}).status, 0);
    // Listed before its command runs: a writer killed right after its SET
    // leaves the key to the next COMMIT.
    ASSERT_EQ(qel({"set", "b", step}, "", {{"QEL_TEST_KILL", "after-b"}}).status, 128 + SIGKILL);
    EXPECT_EQ(qel({"changes"}).out, "a\nb\n");
    ASSERT_EQ(qel({"commit"}, "", {{"QEL_TEST_KILL", step}}).status, 128 + SIGKILL);
    std::vector<std::vector<std::string>> told = notices(notified());
    EXPECT_EQ(told.size(), strcmp(step, "notified") == 0 ? 1u : 0u);
    EXPECT_EQ(qel({"get", "a"}).out, std::string(step) + "\n");
    told = notices(notified());
    ASSERT_FALSE(told.empty());
    EXPECT_EQ(told.back(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(qel({"get", "a"}).status, 0);
    EXPECT_EQ(notices(notified()), told) << "told once by the next call";
    // Killed before it could empty them, the changed keys stay for the
    // next COMMIT, which tells them again.
    EXPECT_EQ(qel({"changes"}).out, strcmp(step, "committed") == 0 ? "a\nb\n" : "");
    ASSERT_EQ(qel({"commit"}).status, 0);
  }
}

TEST_F(NoticeTest, AFailedNoticeKeepsItsKeysForTheNextCommit) {
  const std::string profile = shipped(Example::StorageFile);
  configure(profile + "notify=echo oops\n");
  ASSERT_EQ(qel({"set", "a", "1"}).status, 0);
  ToolRun commit = qel({"commit"});
  EXPECT_EQ(commit.status, 0);
  EXPECT_NE(commit.err.find("its notice failed: command printed: oops"), std::string::npos) << commit.err;
  // Failing again and again, the notice keeps each key once.
  std::string owed;
  for (const std::string &name : entriesOf(dir_.path()))
    if (name.rfind("qel.lock.notice.", 0) == 0) owed = dir_.file(name);
  const std::string once = readWholeFile(owed);
  for (int again = 0; again < 3; ++again) {
    ASSERT_EQ(qel({"set", "a", std::to_string(again)}).status, 0);
    ASSERT_EQ(qel({"commit"}).status, 0);
  }
  EXPECT_EQ(readWholeFile(owed).size(), once.size());
  configure(killingProfile(dir_));
  // Not every call tries it again: the next COMMIT does.
  ASSERT_EQ(qel({"get", "a"}).status, 0);
  EXPECT_EQ(notified(), "");
  ASSERT_EQ(qel({"set", "b", "2"}).status, 0);
  ASSERT_EQ(qel({"commit"}).status, 0);
  EXPECT_EQ(notices(notified()), (std::vector<std::vector<std::string>>{{"a", "b"}}));
  ASSERT_EQ(qel({"commit"}).status, 0);
  EXPECT_EQ(notices(notified()).size(), 1u);
}

TEST_F(NoticeTest, ManyLongKeysReachTheNoticeThroughAKeysFile) {
  const std::string profile = shipped(Example::StorageFile);
  const std::string got = dir_.file("got");
  std::string input, expected;
  for (int k = 0; k < 45; ++k) {
    std::string key = std::to_string(k) + std::string(3000, 'k');
    input += std::string("set") + '\0' + key + '\0' + "v" + '\0';
    expected += key + '\0';
  }
  // As words they do not fit one command: that notice fails and keeps them.
  configure(profile + "notify=/bin/true %KEYS%\n");
  ToolRun words = qel({"apply", "-0"}, input);
  EXPECT_EQ(words.status, 0) << words.err;
  EXPECT_NE(words.err.find("its notice failed"), std::string::npos) << words.err;
  configure(profile + "notify=cp %KEYS_FILE% '" + got + "'\n");
  ToolRun commit = qel({"commit"});
  EXPECT_EQ(commit.status, 0) << commit.err;
  EXPECT_EQ(readWholeFile(got), expected);
  EXPECT_EQ(leftBesideLock(dir_.path()), std::vector<std::string>{}) << "the keys file is removed";
  // Without a lock file no keys are known: the file is empty.
  configure(profile + "notify=cp %KEYS_FILE% '" + got + "'\n", false);
  ASSERT_EQ(qel({"commit"}).status, 0);
  EXPECT_EQ(readWholeFile(got), "");
}

// In a mount namespace of its own, the lock file's directory on a tmpfs
// that can be filled.
class FullFileSystem : public NoticeTest {
 protected:
  void SetUp() override {
    NoticeTest::SetUp();
    if (IsSkipped()) return;
    if (geteuid() != 0 || unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      GTEST_SKIP() << "needs root to mount a small tmpfs in a mount namespace of its own";
    locks_ = dir_.file("locks");
    ASSERT_EQ(mkdir(locks_.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", locks_.c_str(), "tmpfs", 0, "size=64k,mode=0755"), 0) << strerror(errno);
    std::string profile = dir_.write("test.profile", shipped(Example::StorageFile) + "notify=cp %KEYS_FILE% '" +
                                                         dir_.file("got") + "'\n");
    conf_ = dir_.write("qel.conf", "profile_file=" + profile + "\nstorage_file=" + values() + "\nlog_file=" +
                                       dir_.file("qel.log") + "\nlog_level=ERROR\nlock_file=" + locks_ + "/qel.lock\n");
    dir_.write("values", kBefore, 0600);
  }
  void TearDown() override {
    if (!locks_.empty()) umount2(locks_.c_str(), MNT_DETACH);
  }
  // Fills the tmpfs, or frees it.
  void fill(bool full) {
    const std::string filler = locks_ + "/filler";
    unlink(filler.c_str());
    if (!full) return;
    FILE *f = fopen(filler.c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::string block(4096, 'x');
    while (fwrite(block.data(), 1, block.size(), f) == block.size() && fflush(f) == 0) {
    }
    fclose(f);
  }
  std::string locks_;
};

TEST_F(FullFileSystem, WhatCannotBeRecordedIsNotChanged) {
  ASSERT_EQ(qel({"get", "k1"}).status, 0) << "the lock file and the lists are made";
  fill(true);
  ToolRun apply = qel({"apply", "-0"}, fiveChanges());
  EXPECT_EQ(apply.status, -QEL_ELOCK) << apply.err;
  EXPECT_NE(apply.err.find("changed keys"), std::string::npos) << apply.err;
  ToolRun set = qel({"set", "k1", "x"});
  EXPECT_EQ(set.status, -QEL_ECONFIG) << set.err;
  EXPECT_EQ(store(), kBefore);
  fill(false);
  ASSERT_EQ(qel({"set", "k1", "x"}).status, 0);
  fill(true);
  ToolRun commit = qel({"commit"});
  EXPECT_EQ(commit.status, -QEL_ECONFIG) << commit.err;
  EXPECT_NE(commit.err.find("notices owed"), std::string::npos) << commit.err;
  EXPECT_FALSE(fileExists(values() + ".saved")) << "the COMMIT did not run";
  fill(false);
  ToolRun later = qel({"commit"});
  EXPECT_EQ(later.status, 0) << later.err;
  EXPECT_EQ(readWholeFile(dir_.file("got")), std::string("k1") + '\0');
  EXPECT_EQ(qel({"apply", "-0"}, fiveChanges()).status, 0);
  EXPECT_EQ(readWholeFile(dir_.file("got")), std::string("k1\0k2\0k3\0k4\0k5\0", 15));
}

}  // namespace
