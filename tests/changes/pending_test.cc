// Confirmed change sets with real processes and the real clock: the waiter
// puts an unconfirmed set back at its deadline with nothing else running, a
// confirmation keeps it for good, the next operation reverts what a killed
// waiter left, a set from before this boot is reverted at once, and the
// revert leaves the keys others changed since.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include "change_set_fixture.h"
#include "changes/pending.h"

namespace {

using namespace qel::test;

const char kBefore[] = "a=1\nb=2\n";
const char kTwoChanges[] = "set a 10\nset c 30\n";
const char kAfter[] = "a=10\nb=2\nc=30\n";

double secondsSince(const timespec &start) {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
}

// Whether pid has ended (a zombie no one collected counts).
bool ended(pid_t pid) {
  std::string stat = readWholeFile("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return stat.empty() || paren == std::string::npos || stat.compare(paren + 1, 3, " Z ") == 0 ||
         stat.compare(paren + 1, 3, " X ") == 0;
}

bool endsWithin(pid_t pid, double seconds) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (ended(pid)) return true;
    usleep(10000);
  }
  return ended(pid);
}

// Under a user-mode emulator the build machine's kernel is handed the
// waiter's exec, and cannot run a program of the target.
constexpr const char *kNoWaiterUnderEmulator =
    "the waiter, a program of the target, cannot be started under a user-mode emulator";

class PendingTest : public ChangeSetTest {
 protected:
  void SetUp() override {
    ChangeSetTest::SetUp();
    if (IsSkipped()) return;
    configure(shipped(Example::StorageFile));
    dir_.write("values", kBefore, 0600);
    qelSetConfigFile(conf_.c_str());
  }
  void TearDown() override {
    // No waiter outlives its test.
    if (fileExists(record())) {
      pid_t waiter = waiterOf();
      if (waiter > 0) kill(waiter, SIGKILL);
    }
    qel::setBootIdPathForTesting(nullptr);
    qel::setWaiterPathForTesting(nullptr);
    qelSetConfigFile("");
  }

  std::string record() const { return lock() + ".pending"; }

  // The waiter's process id, from the record.
  pid_t waiterOf() const {
    std::string bytes = readWholeFile(record());
    qel::PendingRecord r;
    qel::MallocString data(qel::dupString(bytes.data(), bytes.size()));
    if (!r.parse(std::move(data), bytes.size())) return -1;
    return static_cast<pid_t>(r.waiter);
  }

  // The token printed by apply --confirm seconds of input.
  std::string applyConfirmed(const std::string &input, int seconds) {
    ToolRun r = qel({"apply", "--confirm", std::to_string(seconds)}, input);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string token = r.out.substr(0, r.out.find('\n'));
    EXPECT_EQ(token.size(), 32u) << r.out;
    return token;
  }

  // Waits at most seconds for the store to hold want, calling nothing.
  bool storeBecomes(const std::string &want, double seconds) {
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    while (secondsSince(start) < seconds) {
      if (store() == want) return true;
      usleep(10000);
    }
    return store() == want;
  }
};

// The waiter alone reverts: no qel call is made after the apply.
TEST_F(PendingTest, AnUnconfirmedSetIsPutBackWithinASecondOfItsDeadline) {
  if (kUnderEmulator) GTEST_SKIP() << kNoWaiterUnderEmulator;
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  applyConfirmed(kTwoChanges, 1);
  const double armed = secondsSince(start);
  EXPECT_EQ(store(), kAfter);
  ASSERT_TRUE(storeBecomes(kBefore, 3.0)) << store();
  const double reverted = secondsSince(start);
  EXPECT_GE(reverted, 1.0 - 0.05);
  EXPECT_LE(reverted, armed + 1.0 + 1.0) << "armed after " << armed << " s";
  // The revert removes the record once its own set is committed, then
  // logs what it put back.
  const std::string told = "put back: 'a', 'c'";
  for (int i = 0; i < 100 && !contains(readWholeFile(dir_.file("qel.log")), told); ++i) usleep(10000);
  EXPECT_TRUE(contains(readWholeFile(dir_.file("qel.log")), told));
  EXPECT_FALSE(fileExists(record()));
  EXPECT_EQ(saved(), kBefore);
}

TEST_F(PendingTest, AConfirmedSetIsKeptPastItsDeadline) {
  if (kUnderEmulator) GTEST_SKIP() << kNoWaiterUnderEmulator;
  std::string token = applyConfirmed(kTwoChanges, 1);
  pid_t waiter = waiterOf();
  ASSERT_GT(waiter, 0);
  EXPECT_FALSE(ended(waiter));
  ToolRun r = qel({"confirm", token});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fileExists(record()));
  // The confirmation ends the waiter, which is needed no more.
  EXPECT_TRUE(endsWithin(waiter, 1.0));
  usleep(1500 * 1000);
  EXPECT_EQ(store(), kAfter);
  EXPECT_EQ(qel({"confirm", token}).status, -QEL_ENOTPENDING);
  EXPECT_EQ(qel({"revert", token}).status, -QEL_ENOTPENDING);
  EXPECT_EQ(qel({"get", "a"}).out, "10\n");
}

// The next call is one with another storage file: the set is put back
// where it was made, never in the call's own storage.
TEST_F(PendingTest, TheNextCallRevertsWhatAKilledWaiterLeft) {
  if (kUnderEmulator) GTEST_SKIP() << kNoWaiterUnderEmulator;
  std::string token = applyConfirmed(kTwoChanges, 1);
  pid_t waiter = waiterOf();
  ASSERT_GT(waiter, 0);
  ASSERT_EQ(kill(waiter, SIGKILL), 0);
  usleep(1300 * 1000);
  EXPECT_EQ(store(), kAfter) << "nothing ran after the waiter was killed";
  const std::string other = dir_.write("other", "a=other\n", 0600);
  ToolRun r = qel({"-s", other, "get", "a"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "other\n");
  EXPECT_EQ(readWholeFile(other), "a=other\n");
  EXPECT_EQ(store(), kBefore);
  EXPECT_FALSE(fileExists(record()));
  // Past its deadline a token no longer confirms.
  EXPECT_EQ(qel({"confirm", token}).status, -QEL_ENOTPENDING);
}

// A set armed in another boot is reverted by the first operation, whatever
// its deadline: by qel recover (the tool reads the kernel's boot id) and by
// any call (this process's boot id changed under it).
TEST_F(PendingTest, ASetFromBeforeThisBootIsRevertedAtOnce) {
  if (kUnderEmulator) GTEST_SKIP() << kNoWaiterUnderEmulator;
  const std::string bootId = dir_.write("boot_id", "00000000-0000-4000-8000-000000000001\n");
  qel::setBootIdPathForTesting(bootId.c_str());
  qel::setWaiterPathForTesting(QEL_TEST_WAITER);
  for (bool byTool : {true, false}) {
    SCOPED_TRACE(byTool ? "qel recover" : "qelGet");
    dir_.write("values", kBefore, 0600);
    dir_.write("boot_id", "00000000-0000-4000-8000-000000000001\n");
    qelChange changes[] = {{"a", "10", QEL_ANY, nullptr}, {"c", "30", QEL_ANY, nullptr}};
    char *token = nullptr;
    ASSERT_EQ(qelApplyConfirmed(changes, 2, 3600, &token, nullptr), QEL_OK) << qelLastError();
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(strlen(token), 32u);
    free(token);
    pid_t waiter = waiterOf();
    ASSERT_GT(waiter, 0);
    kill(waiter, SIGKILL);
    EXPECT_EQ(store(), kAfter);
    if (byTool) {
      ToolRun r = qel({"-j", "recover"});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(contains(r.out, "{\"journal\":null,\"recovered\":\"pending set ")) << r.out;
      EXPECT_TRUE(contains(r.out, "(armed before this boot): put back: 'a', 'c'")) << r.out;
      EXPECT_TRUE(contains(r.out, ",\"pending\":null}\n")) << r.out;
      EXPECT_EQ(qel({"recover"}).status, 0) << "nothing left to recover";
    } else {
      dir_.write("boot_id", "00000000-0000-4000-8000-000000000002\n");
      char *value = nullptr;
      EXPECT_EQ(qelGet("a", &value), QEL_OK) << qelLastError();
      EXPECT_STREQ(value, "1");
      free(value);
    }
    EXPECT_EQ(store(), kBefore);
    EXPECT_FALSE(fileExists(record()));
  }
}

TEST_F(PendingTest, TheRevertKeepsAKeyChangedByAnotherProcessAndNamesIt) {
  if (kUnderEmulator) GTEST_SKIP() << kNoWaiterUnderEmulator;
  std::string token = applyConfirmed(kTwoChanges, 60);
  ASSERT_EQ(qel({"set", "a", "99"}).status, 0);
  ToolRun shown = qel({"pending"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_TRUE(contains(shown.out, "token " + token + "\n")) << shown.out;
  EXPECT_TRUE(contains(shown.out, "key a\tchanged since\nkey c\n")) << shown.out;
  ToolRun j = qel({"-j", "pending"});
  EXPECT_TRUE(contains(j.out, "\"keys\":[\"a\",\"c\"],\"changed\":[\"a\"]")) << j.out;
  ToolRun r = qel({"revert", token});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "put back: 'c'; left as changed since by others: 'a'")) << r.err;
  EXPECT_EQ(store(), "a=99\nb=2\n");
  EXPECT_TRUE(contains(readWholeFile(dir_.file("qel.log")), "left as changed since by others: 'a'"));
  EXPECT_EQ(qel({"pending"}).status, -QEL_ENOTPENDING);
}

TEST_F(PendingTest, ASecondConfirmedApplyIsRefusedWhileOneWaits) {
  if (kUnderEmulator) GTEST_SKIP() << kNoWaiterUnderEmulator;
  std::string token = applyConfirmed("set a 10\n", 60);
  ToolRun second = qel({"apply", "--confirm", "60"}, "set b 20\n");
  EXPECT_EQ(second.status, -QEL_EPENDING) << second.err;
  EXPECT_EQ(store(), "a=10\nb=2\n");
  // Plain operations and sets go on meanwhile.
  EXPECT_EQ(qel({"apply"}, "set b 20\n").status, 0);
  EXPECT_EQ(qel({"set", "d", "4"}).status, 0);
  EXPECT_EQ(qel({"revert", token}).status, 0);
  EXPECT_EQ(store(), "a=1\nb=20\nd=4\n");
}

TEST_F(PendingTest, AFailedApplyArmsNothing) {
  // The storage's SET refuses a line end.
  std::string in = std::string("set") + '\0' + "a" + '\0' + "10" + '\0' + "set" + '\0' + "b" + '\0' + "x\ny" + '\0';
  ToolRun r = qel({"apply", "-0", "--confirm", "1"}, in);
  EXPECT_EQ(r.status, -QEL_ESETOUTPUT) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(store(), kBefore);
  EXPECT_FALSE(fileExists(record()));
  EXPECT_EQ(qel({"pending"}).status, -QEL_ENOTPENDING);
  // A condition that fails likewise.
  EXPECT_EQ(qel({"apply", "--confirm", "1"}, "expect a 5\nset a 10\n").status, -QEL_ECONFLICT);
  EXPECT_FALSE(fileExists(record()));
}

// Calls made wrongly run nothing; a waiter that is not to be trusted, or is
// not there, keeps the set from being applied at all.
TEST_F(PendingTest, WrongCallsAndAnUntrustedWaiterChangeNothing) {
  qelChange change = {"a", "10", QEL_ANY, nullptr};
  char *token = nullptr;
  EXPECT_EQ(qelApplyConfirmed(&change, 1, 0, &token, nullptr), QEL_EARGUMENT);
  EXPECT_EQ(qelApplyConfirmed(&change, 1, 86401, &token, nullptr), QEL_EARGUMENT);
  EXPECT_EQ(qelApplyConfirmed(&change, 1, 60, nullptr, nullptr), QEL_EARGUMENT);
  EXPECT_EQ(qelConfirm(nullptr), QEL_ENOTPENDING);
  EXPECT_EQ(qelRevert("not a token"), QEL_ENOTPENDING);
  EXPECT_EQ(qelPending(nullptr), QEL_EARGUMENT);
  EXPECT_STREQ(qelStrerror(QEL_ENOTPENDING), "No change set awaits confirmation with this token");
  EXPECT_STREQ(qelStrerror(QEL_EPENDING), "A change set awaits confirmation");
  EXPECT_EQ(qel({"apply", "--confirm", "0"}, "set a 10\n").status, 64);
  const std::string copy = dir_.write("qel-waiter", readWholeFile(QEL_TEST_WAITER), 0775);
  const std::string missing = dir_.file("none");
  for (const std::string &waiter : {copy, missing}) {
    SCOPED_TRACE(waiter);
    qel::setWaiterPathForTesting(waiter.c_str());
    EXPECT_EQ(qelApplyConfirmed(&change, 1, 60, &token, nullptr), QEL_ERUN);
    EXPECT_TRUE(contains(qelLastError(), "waiter")) << qelLastError();
    EXPECT_EQ(token, nullptr);
    EXPECT_EQ(store(), kBefore);
    EXPECT_FALSE(fileExists(record()));
  }
}

// The waiter runs in a state of its own whatever its caller's: a clean
// environment, no descriptor but standard input, output and error (all
// /dev/null), every signal at its default, umask 022, the root directory,
// and a session of its own.
TEST_F(PendingTest, TheWaiterInheritsNothingOfItsCaller) {
  if (kUnderEmulator) GTEST_SKIP() << kNoWaiterUnderEmulator;
  qel::setWaiterPathForTesting(QEL_TEST_WAITER);
  ASSERT_EQ(runInChild([] {
              setenv("QEL_TEST_CANARY", "caller", 1);
              signal(SIGTERM, SIG_IGN);
              sigset_t blocked;
              sigemptyset(&blocked);
              sigaddset(&blocked, SIGUSR1);
              sigprocmask(SIG_BLOCK, &blocked, nullptr);
              umask(0);
              if (open("/dev/null", O_RDONLY) < 0) return 2;
              qelChange change = {"a", "10", QEL_ANY, nullptr};
              char *token = nullptr;
              int status = qelApplyConfirmed(&change, 1, 60, &token, nullptr);
              free(token);
              return status == QEL_OK ? 0 : 1;
            }),
            0);
  pid_t waiter = waiterOf();
  ASSERT_GT(waiter, 0);
  const std::string proc = "/proc/" + std::to_string(waiter);
  EXPECT_EQ(readWholeFile(proc + "/environ"), std::string("PATH=/usr/sbin:/usr/bin:/sbin:/bin") + '\0');
  // A waiter built with a sanitizer keeps files of its runtime open: none of
  // them may be the caller's (its extra descriptor is /dev/null too).
  const std::vector<std::string> given = {"0", "1", "2"};
  for (int i = 0; i < 200 && entriesOf(proc + "/fd") != given; ++i) usleep(10 * 1000);
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  for (const std::string &fd : entriesOf(proc + "/fd")) {
    if (fd == "0" || fd == "1" || fd == "2") continue;
    char target[256] = {};
    if (readlink((proc + "/fd/" + fd).c_str(), target, sizeof target - 1) > 0) {
      EXPECT_STRNE(target, "/dev/null") << fd;
    }
  }
#else
  EXPECT_EQ(entriesOf(proc + "/fd"), given);
#endif
  for (const char *fd : {"0", "1", "2"}) {
    char target[64] = {};
    EXPECT_GT(readlink((proc + "/fd/" + fd).c_str(), target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/dev/null") << fd;
  }
  const std::string status = readWholeFile(proc + "/status");
  EXPECT_TRUE(contains(status, "\nSigBlk:\t0000000000000000\n")) << status;
  EXPECT_TRUE(contains(status, "\nSigIgn:\t0000000000000000\n")) << status;
  EXPECT_TRUE(contains(status, "\nUmask:\t0022\n")) << status;
  char cwd[64] = {};
  EXPECT_GT(readlink((proc + "/cwd").c_str(), cwd, sizeof cwd - 1), 0);
  EXPECT_STREQ(cwd, "/");
  EXPECT_NE(getsid(waiter), getsid(0));
  EXPECT_NE(getsid(waiter), waiter) << "the waiter leads no session, so it gets no terminal";
}

// The record keeps each key once, with its value before the set and the one
// the set left; a key the set gave back its value is not in it; one that
// does not check is no record.
TEST(PendingRecord, KeepsEachKeyOnceWithItsFirstAndLastValue) {
  const qelChange changes[] = {{"a", "2", QEL_ANY, nullptr},
                               {"b", nullptr, QEL_ANY, nullptr},
                               {"a", "3", QEL_ANY, nullptr},
                               {"c", "new", QEL_ANY, nullptr},
                               {"c", nullptr, QEL_ANY, nullptr}};
  const qel::JournalEntry entries[] = {{"a", "1"}, {"b", "old"}, {"a", "2"}, {"c", nullptr}, {"c", "new"}};
  const size_t index[] = {0, 1, 2, 3, 4};
  qel::PendingRecord r;
  r.token = "0123456789abcdef0123456789abcdef";
  r.bootId = "boot";
  ASSERT_TRUE(r.form({"/conf", "/profile", ""}, changes, entries, index, 5).ok());
  r.stamp(123, 456, 789);
  qel::PendingRecord read;
  ASSERT_TRUE(read.parse(qel::MallocString(qel::dupString(r.bytes(), r.size())), r.size()));
  EXPECT_STREQ(read.token, r.token);
  EXPECT_STREQ(read.bootId, "boot");
  EXPECT_STREQ(read.origin.profile, "/profile");
  EXPECT_EQ(read.bootDeadline, 123u);
  EXPECT_EQ(read.wallDeadline, 456);
  EXPECT_EQ(read.waiter, 789u);
  ASSERT_EQ(read.count, 2u);
  EXPECT_STREQ(read.keys[0].key, "a");
  EXPECT_STREQ(read.keys[0].before, "1");
  EXPECT_STREQ(read.keys[0].after, "3");
  EXPECT_STREQ(read.keys[1].key, "b");
  EXPECT_STREQ(read.keys[1].before, "old");
  EXPECT_EQ(read.keys[1].after, nullptr);
  for (size_t cut : {size_t{0}, size_t{7}, r.size() / 2, r.size() - 1}) {
    SCOPED_TRACE(cut);
    qel::PendingRecord shorter;
    EXPECT_FALSE(shorter.parse(qel::MallocString(qel::dupString(r.bytes(), cut)), cut));
  }
  std::string flipped(r.bytes(), r.size());
  flipped[40] ^= 1;
  qel::PendingRecord damaged;
  EXPECT_FALSE(damaged.parse(qel::MallocString(qel::dupString(flipped.data(), flipped.size())), flipped.size()));
}

}  // namespace
