// A change set of 10 keys (qelApply: 10 reads, the journal written and
// flushed, 10 sets, the mark flushed, one commit) against the same 10 keys
// set one by one and committed (10 qelSet + one qelCommit), both through
// commands with a lock file, in turns in the same iterations; the ratio
// should stay under 2.3. What the journal's flushes cost is measured on its
// own: a file of the journal's size made, written and flushed with its
// directory, one byte rewritten and flushed, the file removed.
#include <fcntl.h>
#include <stdlib.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "qel.h"

namespace {

using qelbench::nowSeconds;

constexpr int kKeys = 10;

class Setup {
 public:
  Setup() {
    // Each read gives "old", so no change of the set is dropped; the sets
    // and the commit are the shell's no-op.
    std::string profile = dir_.write("profile.conf",
                                     "get=printf old%KEY%\n"
                                     "set=: %KEY% %VALUE%\n"
                                     "unset=: %KEY%\n"
                                     "commit=:\n",
                                     0644);
    std::string conf = "profile_file=" + profile + "\nlog_file=" + dir_.file("qel.log") + "\nlock_file=" +
                       dir_.file("qel.lock") + "\n";
    conf_ = dir_.write("qel.conf", conf, 0600);
    for (int i = 0; i < kKeys; ++i) keys_[i] = "key" + std::to_string(i);
    for (int i = 0; i < kKeys; ++i) changes_[i] = {keys_[i].c_str(), "new", QEL_ANY, nullptr};
    if (!dir_.ok() || profile.empty() || conf_.empty()) error_ = "cannot write qel.conf or the profile";
    // Past the window in which a changed file is read anew.
    sleep(4);
  }

  const char *error() const { return error_; }
  const std::string &conf() const { return conf_; }
  const qelChange *changes() const { return changes_; }
  const char *key(int i) const { return keys_[i].c_str(); }
  std::string scratch(const char *name) const { return dir_.file(name); }

 private:
  qelbench::ScratchDir dir_;
  std::string conf_;
  std::string keys_[kKeys];
  qelChange changes_[kKeys];
  const char *error_ = nullptr;
};

Setup &setup() {
  static Setup s;
  return s;
}

bool applyRun(const Setup &s) { return qelApply(s.changes(), kKeys, nullptr) == QEL_OK; }

bool setsRun(const Setup &s) {
  for (int i = 0; i < kKeys; ++i)
    if (qelSet(s.key(i), "new") != QEL_OK) return false;
  return qelCommit() == QEL_OK;
}

void BM_QelApplyVsSetsAndCommit(benchmark::State &state) {
  const Setup &s = setup();
  if (s.error() != nullptr) {
    state.SkipWithError(s.error());
    return;
  }
  qelSetConfigFile(s.conf().c_str());
  if (!applyRun(s) || !setsRun(s)) {
    state.SkipWithError(qelLastError());
    qelSetConfigFile("");
    return;
  }
  qelbench::InTurns turns = qelbench::runInTurns(
      state, [&s] { return applyRun(s); }, [&s] { return setsRun(s); }, [] {}, [] {});
  qelSetConfigFile("");
  if (!turns.allRan) {
    state.SkipWithError("a run failed");
    return;
  }
  qelbench::recordComparison(state, "qelApply of 10 keys against 10 qelSet + qelCommit, via command, lock_file",
                             turns.partUs, turns.floorUs, 2.3);
}

// The same 10 changes applied confirmed (the set, then its record written
// and flushed and its waiter started) against qelApply; each confirmed set
// is confirmed outside the times. The ratio should stay under 1.2.
void BM_QelApplyConfirmedVsApply(benchmark::State &state) {
  const Setup &s = setup();
  if (s.error() != nullptr) {
    state.SkipWithError(s.error());
    return;
  }
  qelSetConfigFile(s.conf().c_str());
  char *token = nullptr;
  auto confirmed = [&s, &token] {
    free(token);
    token = nullptr;
    return qelApplyConfirmed(s.changes(), kKeys, 60, &token, nullptr) == QEL_OK;
  };
  bool confirmedAll = true;
  auto confirm = [&token, &confirmedAll] {
    if (token != nullptr) confirmedAll = confirmedAll && qelConfirm(token) == QEL_OK;
  };
  if (!confirmed() || (confirm(), !confirmedAll) || !applyRun(s)) {
    state.SkipWithError(qelLastError());
    qelSetConfigFile("");
    return;
  }
  qelbench::InTurns turns = qelbench::runInTurns(
      state, confirmed, [&s] { return applyRun(s); }, [] {}, confirm);
  free(token);
  qelSetConfigFile("");
  if (!turns.allRan || !confirmedAll) {
    state.SkipWithError("a run failed");
    return;
  }
  qelbench::recordComparison(state, "qelApplyConfirmed of 10 keys against qelApply of them, via command, lock_file",
                             turns.partUs, turns.floorUs, 1.2);
}

// The journal's own system calls for a set of 10 keys.
void BM_JournalSync(benchmark::State &state) {
  const Setup &s = setup();
  const std::string path = s.scratch("qel.lock.journal");
  const std::string dir = s.scratch(".");
  char record[300];
  memset(record, 'j', sizeof record);
  double total = 0;
  int64_t n = 0;
  for (auto _ : state) {
    double t0 = nowSeconds();
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool ok = fd >= 0 && dirFd >= 0 && write(fd, record, sizeof record) == static_cast<ssize_t>(sizeof record) &&
              fsync(fd) == 0 && fsync(dirFd) == 0 && pwrite(fd, "A", 1, sizeof record - 1) == 1 &&
              fdatasync(fd) == 0;
    if (dirFd >= 0) close(dirFd);
    if (fd >= 0) close(fd);
    unlink(path.c_str());
    double lap = nowSeconds() - t0;
    if (!ok) {
      state.SkipWithError("the journal's calls failed");
      return;
    }
    total += lap;
    ++n;
    state.SetIterationTime(lap);
  }
  qelbench::recordFigure(state, "journal_us", "journal of a change set: written, flushed with its directory, marked, removed",
                         total / static_cast<double>(n) * 1e6);
}

}  // namespace

BENCHMARK(BM_QelApplyVsSetsAndCommit)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QelApplyConfirmedVsApply)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_JournalSync)->UseManualTime()->Unit(benchmark::kMicrosecond);
