// qelGetMany of 20 keys while two other processes apply sets of all 20 in a
// loop, through the shipped method library: 1 000 reads, none of them a
// mix of two sets.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "change_set_fixture.h"

namespace {

using namespace qel::test;

constexpr size_t kKeys = 20;
constexpr int kReads = 1000;
constexpr useconds_t kPauseMicros = 80000;
// A read takes well under a millisecond; the reader pauses this long after
// each, so its 1 000 reads span dozens of sets.
constexpr useconds_t kReadPauseMicros = 2000;

TEST_F(ChangeSetTest, GetManyUnderConcurrentAppliesReadsNoMixOfSets) {
  configure(shipped(Example::Methods));
  std::vector<std::string> names;
  std::string before;
  for (size_t i = 0; i < kKeys; ++i) {
    names.push_back("k" + std::to_string(i + 1));
    before += names.back() + "=0\n";
  }
  std::vector<const char *> keys;
  for (const std::string &n : names) keys.push_back(n.c_str());
  dir_.write("values", before, 0600);
  const std::string stop = dir_.file("stop");
  // Each writer applies its own values ("W-N") to all the keys, until the
  // reader is done. A set takes some 40 ms here, most of it the disk's
  // flushes of the journal and the values; with a pause between sets the
  // lock file is free about half the time, and the 1 000 reads, paced, take
  // seconds and still meet a set every few dozen reads.
  auto writer = [&](int id) {
    qelSetConfigFile(conf_.c_str());
    for (int set = 1; access(stop.c_str(), F_OK) != 0; ++set) {
      usleep(kPauseMicros);
      const std::string value = std::to_string(id) + "-" + std::to_string(set);
      qelChange changes[kKeys];
      for (size_t i = 0; i < kKeys; ++i) changes[i] = {keys[i], value.c_str(), QEL_ANY, nullptr};
      if (qelApply(changes, kKeys, nullptr) != QEL_OK) {
        fprintf(stderr, "writer %d, set %d: %s\n", id, set, qelLastError());
        return 1;
      }
    }
    return 0;
  };
  pid_t writers[] = {startInChild([&] { return writer(1); }), startInChild([&] { return writer(2); })};
  for (pid_t w : writers) ASSERT_GT(w, 0);
  // The reader, in a process of its own as the writers are: its exit
  // status 0, the counts in a file.
  const std::string counts = dir_.file("counts");
  int reader = runInChild([&] {
    qelSetConfigFile(conf_.c_str());
    int mixed = 0, changed = 0;
    std::string last;
    for (int r = 0; r < kReads; ++r) {
      char *values[kKeys] = {};
      if (qelGetMany(keys.data(), kKeys, values) != QEL_OK) {
        fprintf(stderr, "read %d: %s\n", r, qelLastError());
        return 1;
      }
      bool mix = false;
      for (size_t i = 0; i < kKeys; ++i) mix = mix || values[i] == nullptr || strcmp(values[i], values[0]) != 0;
      mixed += mix;
      if (values[0] != nullptr && last != values[0]) {
        ++changed;
        last = values[0];
      }
      for (char *v : values) free(v);
      usleep(kReadPauseMicros);
    }
    FILE *f = fopen(counts.c_str(), "w");
    if (f == nullptr) return 2;
    fprintf(f, "%d %d\n", mixed, changed);
    return fclose(f) == 0 ? 0 : 2;
  });
  dir_.write("stop", "");
  for (pid_t w : writers) EXPECT_EQ(waitForChild(w), 0);
  ASSERT_EQ(reader, 0);
  int mixed = -1, changed = -1;
  ASSERT_EQ(sscanf(readWholeFile(counts).c_str(), "%d %d", &mixed, &changed), 2);
  EXPECT_EQ(mixed, 0) << "of " << kReads << " reads";
  // The reads did see the sets go by.
  EXPECT_GE(changed, 10) << "sets seen";
  RecordProperty("mixed_reads", mixed);
  RecordProperty("sets_seen", changed);
  printf("%d mixed reads of %d; the values changed between reads %d times\n", mixed, kReads, changed);
}

}  // namespace
