// Every public call on a thread with a small stack, as device daemons run
// their workers: the operations, a set of changes applied, one undone, one
// that finishes a journal its writer left, the check and a dry run, a
// confirmed set described and reverted, through
// both shipped profiles, with every message logged and the log rotated.
// The thread's stack is painted first, so the test also tells how deep the
// calls went.
#include <limits.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qel.h"
#include "support.h"

namespace {

using qel::test::readWholeFile;
using qel::test::replaceAll;
using qel::test::runInChild;
using qel::test::TempDir;

#ifndef QEL_TEST_STACK_BYTES
#define QEL_TEST_STACK_BYTES 32768
#endif
constexpr size_t kStackBytes = QEL_TEST_STACK_BYTES;
constexpr unsigned char kPaint = 0xa5;

// A step's status and how deep it went, kept to be checked on the test's
// own thread: an assertion's failure report needs more stack than the calls.
struct Step {
  const char *name;
  std::function<int()> call;
  int expected;
  int status = 1;
  size_t deepest = 0;  // bytes of the stack used, as far as the paint tells
};

// Paints the free part of the stack below the caller's frame. Kept out of
// line, so its own frame is gone when the step runs.
__attribute__((noinline)) void paintBelow(unsigned char *low, unsigned char *here) {
  for (volatile unsigned char *p = low; p < here; ++p) *p = kPaint;
}

__attribute__((noinline)) void runPainted(Step *step, unsigned char *low, unsigned char *high) {
  unsigned char *top = reinterpret_cast<unsigned char *>(reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - 1024);
#ifdef QEL_TEST_NO_PAINT
  low = nullptr;
#endif
  if (low != nullptr && top > low) paintBelow(low, top);
  step->status = step->call();
  if (low == nullptr || top <= low) return;
  unsigned char *p = low;
  while (p < top && *p == kPaint) ++p;
  step->deepest = static_cast<size_t>(high - p);
}

void *runOnStack(void *arg) {
  auto *steps = static_cast<std::vector<Step> *>(arg);
  pthread_attr_t attr;
  void *base = nullptr;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
  }
  unsigned char *low = static_cast<unsigned char *>(base);
  for (Step &step : *steps) runPainted(&step, low, low + size);
  return nullptr;
}

// Runs the steps on a new thread whose stack is kStackBytes. Where the C
// library's least thread stack is larger (64-bit ARM's glibc: 128 KiB), the
// thread gets that least stack, and the painted depth tells whether the calls
// would have fitted.
void onSmallStack(std::vector<Step> *steps) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  if (pthread_attr_setstacksize(&attr, kStackBytes) != 0) {
    std::cout << "no thread of " << kStackBytes << " bytes of stack here: the calls run on the least one, "
              << PTHREAD_STACK_MIN << " bytes, and their depth is checked\n";
    EXPECT_EQ(pthread_attr_setstacksize(&attr, PTHREAD_STACK_MIN), 0);
  }
  pthread_t thread;
  int made = pthread_create(&thread, &attr, runOnStack, steps);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(made, 0);
  if (made == 0) pthread_join(thread, nullptr);
}

enum class Shipped { storageFile, methods };

class SmallStack : public ::testing::TestWithParam<Shipped> {
 protected:
  std::string shipped() const {
    return readWholeFile(GetParam() == Shipped::storageFile ? QEL_STORAGE_PROFILE : QEL_METHODS_PROFILE);
  }

  // qel.conf and the profile: everything logged, the log rotated often, a
  // lock file, and a notice after each commit.
  void configure(const std::string &profile) {
    dir_.write("test.profile", profile + "\nnotify=: %KEYS%\n");
    conf_ = dir_.write("qel.conf", "profile_file=" + dir_.file("test.profile") + "\nstorage_file=" +
                                       dir_.file("values") + "\nlock_file=" + dir_.file("qel.lock") +
                                       "\nlog_file=" + dir_.file("qel.log") +
                                       "\nlog_level=INFO\nlog_size=2k\nlog_count=2\n");
    qelSetConfigFile(conf_.c_str());
  }

  void TearDown() override { qelSetConfigFile(""); }

  TempDir dir_;
  std::string conf_;
};

void findings(void *, int, const char *) {}

TEST_P(SmallStack, EveryCallFitsAThreadOfThirtyTwoKibibytes) {
  const bool methods = GetParam() == Shipped::methods;
  const std::string profile = shipped();
  // A writer killed at the start of its commit leaves a journal of changes
  // that all ran, for the next call to finish. The commit is a command here
  // whatever the profile: both keep the same storage format.
  const std::string storage = readWholeFile(QEL_STORAGE_PROFILE);
  size_t commitAt = storage.find("\ncommit=");
  ASSERT_NE(commitAt, std::string::npos);
  configure(storage.substr(0, commitAt) + "\ncommit=kill -9 $PPID\n");
  dir_.write("values", "k1=one\nk2=two\n", 0600);
  ASSERT_EQ(runInChild([] {
              const qelChange left[] = {{"k1", "left1", QEL_ANY, nullptr}, {"k3", "left3", QEL_ANY, nullptr}};
              return qelApply(left, 2, nullptr);
            }),
            128 + 9);
  ASSERT_TRUE(qel::test::fileExists(dir_.file("qel.lock.journal")));
  // Every value judged by a regex rule (a match takes much of glibc's
  // stack), and by a validator command where the profile's operations are
  // commands.
  configure(profile + "\nvalid.k*=regex .+\nvalid.k6=regex [a-z]+\n" +
            (methods ? "" : "validate=test -n %KEY% -a -n %VALUE% || echo refused\n"));

  char *value = nullptr, *content = nullptr, *plan = nullptr, *keys = nullptr, *report = nullptr;
  qelAction *action = nullptr;
  size_t failed = 0, length = 0;
  const qelChange set[] = {{"k2", "new2", QEL_EXPECT, "two"}, {"k4", "new4", QEL_ABSENT, nullptr}};
  // The value of the second change cannot be stored: the first is undone.
  const qelChange undone[] = {{"k1", "x", QEL_ANY, nullptr}, {"k2", "bad\nvalue", QEL_ANY, nullptr}};
  // A confirmed set, described and put back at once.
  const qelChange confirmed[] = {{"k6", "six", QEL_ABSENT, nullptr}};
  char *token = nullptr;
  qelPendingSet pending = {};
  std::vector<Step> steps = {
      {"apply, finishing the journal", [&] { return qelApply(set, 2, &failed); }, QEL_OK},
      {"apply, undone", [&] { return qelApply(undone, 2, &failed); }, methods ? QEL_EMETHOD : QEL_ESETOUTPUT},
      {"set", [] { return qelSet("k5", "five"); }, QEL_OK},
      {"set refused by a rule", [] { return qelSet("k6", "Six"); }, QEL_EVALUE},
      // The method library has no validator: a rule refuses there.
      {"set refused by the validator", [methods] { return methods ? qelSet("k6", "SIX") : qelSet("v7", ""); },
       QEL_EVALUE},
      {"get", [&] { return qelGet("k5", &value); }, QEL_OK},
      {"unset", [] { return qelUnset("k5"); }, QEL_OK},
      {"show", [&] { return qelShow(&content); }, QEL_OK},
      {"changed keys", [&] { return qelChangedKeys(&keys, &length); }, QEL_OK},
      {"recover", [&] { return qelRecover(&report); }, QEL_OK},
      {"commit", [] { return qelCommit(); }, QEL_OK},
      {"check", [] { return qelCheck(findings, nullptr); }, QEL_OK},
      {"plan", [&] { return qelPlan("set", "k", "v", &plan); }, QEL_OK},
      {"plan as a record", [&] { return qelPlanAction("get", "k", nullptr, &action); }, QEL_OK},
      {"current profile", [] { return qelGetCurrentProfile()[0] != '\0' ? QEL_OK : QEL_ECONFIG; }, QEL_OK},
  };
  // Under a user-mode emulator the waiter of a confirmed set, a program of
  // the target, cannot be started.
  if (!qel::test::kUnderEmulator) {
    steps.push_back({"apply confirmed", [&] { return qelApplyConfirmed(confirmed, 1, 60, &token, &failed); }, QEL_OK});
    steps.push_back({"pending", [&] { return qelPending(&pending); }, QEL_OK});
    steps.push_back({"revert", [&] { return token != nullptr ? qelRevert(token) : QEL_ENOTPENDING; }, QEL_OK});
  }
  onSmallStack(&steps);
  size_t deepest = 0;
  for (const Step &s : steps) {
    EXPECT_EQ(s.status, s.expected) << s.name;
    std::cout << s.name << ": " << s.deepest << " bytes of stack\n";
    deepest = std::max(deepest, s.deepest);
  }
  EXPECT_STREQ(value, "five");
  EXPECT_NE(std::string(content != nullptr ? content : "").find("k4=new4"), std::string::npos);
  EXPECT_FALSE(qel::test::fileExists(dir_.file("qel.lock.journal")));
  free(value);
  free(content);
  free(plan);
  free(action);
  free(keys);
  free(report);
  free(token);
  if (!qel::test::kUnderEmulator) {
    EXPECT_EQ(pending.keysLength, 3u);
  }
  free(pending.keys);
  free(pending.changed);
  EXPECT_EQ(readWholeFile(dir_.file("values")), "k1=left1\nk2=new2\nk3=left3\nk4=new4\n");
  std::cout << "deepest: " << deepest << " of " << kStackBytes << " bytes\n";
#ifndef QEL_TEST_NO_PAINT
  EXPECT_LE(deepest, kStackBytes) << "the calls went deeper than the stack a device's worker may have";
#endif
  RecordProperty("deepest_stack_bytes", static_cast<int>(deepest));
}

INSTANTIATE_TEST_SUITE_P(Shipped, SmallStack, ::testing::Values(Shipped::storageFile, Shipped::methods),
                         [](const ::testing::TestParamInfo<Shipped> &info) {
                           return std::string(info.param == Shipped::storageFile ? "StorageFile" : "Methods");
                         });

}  // namespace
