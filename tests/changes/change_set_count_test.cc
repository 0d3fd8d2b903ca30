// Many processes incrementing one key at once, each a read and a change set
// that expects the value read, again after a conflict: no increment is lost.
// Built twice: QEL_TEST_PROCESSES processes, and whether the shipped
// storage-file profile is counted through too (the slow build).
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "change_set_fixture.h"

namespace {

using namespace qel::test;

// Increments of one key by processes at once, each a read and a set that
// expects the value read, again after a conflict.
int increment(const std::string &conf, int times, unsigned pauseMicros) {
  qelSetConfigFile(conf.c_str());
  unsigned seed = static_cast<unsigned>(getpid());
  for (int done = 0; done < times;) {
    char *read = nullptr;
    if (qelGet("counter", &read) != QEL_OK) return 1;
    std::string next = std::to_string(read != nullptr ? atoi(read) + 1 : 1);
    qelChange change = {"counter", next.c_str(), read != nullptr ? QEL_EXPECT : QEL_ABSENT, read};
    int status = qelApply(&change, 1, nullptr);
    free(read);
    if (status == QEL_OK) {
      ++done;
    } else if (status != QEL_ECONFLICT) {
      return 2;
    } else {
      // As a script would: a pause of random length before the retry, so the
      // losers do not all read again at once.
      usleep(static_cast<useconds_t>(rand_r(&seed) % pauseMicros));
    }
  }
  return 0;
}

void countTogether(ChangeSetTest *test, const std::string &conf, int processes) {
  constexpr int kTimes = 25;
  const std::vector<std::function<int()>> bodies(static_cast<size_t>(processes),
                                                 [&conf] { return increment(conf, kTimes, 2000); });
  for (int status : runTogether(bodies)) EXPECT_EQ(status, 0);
  ToolRun r = test->qel({"get", "counter"});
  EXPECT_EQ(r.out, std::to_string(processes * kTimes) + "\n") << r.err;
}

TEST_F(ChangeSetTest, ProcessesIncrementingWithAConditionLoseNoIncrement) {
  // One file per key: each read is one small command.
  configure("get=cat -- %STORAGE_FILE%.%KEY% 2>/dev/null\nset=printf '%s\\n' %VALUE% > %STORAGE_FILE%.%KEY%\n"
            "unset=rm -f -- %STORAGE_FILE%.%KEY%\n");
  countTogether(this, conf_, QEL_TEST_PROCESSES);
}

#if QEL_TEST_SHIPPED_PROFILE
TEST_F(ChangeSetTest, ProcessesIncrementingThroughTheStorageFileProfileLoseNoIncrement) {
  configure(shipped(Example::StorageFile));
  countTogether(this, conf_, 8);
}
#endif

}  // namespace
