// readFromSystem against the least any runner must do for the same command:
// posix_spawn of "/bin/sh -c", both pipes read to their end, one blocking
// waitpid. Measured in turns in the same iterations, in a small process and
// in one that holds 2 GiB of touched 4 KiB pages; fork+exec is timed beside
// them for comparison. Ratios at most 1.10 are the goal.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "qel.h"

namespace {

using qelbench::nowSeconds;

constexpr const char *kCommand = "printf x";

size_t floorRun() { return qelbench::spawnShellFloor(kCommand); }

size_t forkExecRun() {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return 0;
  if (pipe2(err, O_CLOEXEC) != 0) return 0;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    execl("/bin/sh", "sh", "-c", kCommand, static_cast<char *>(nullptr));
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  size_t got = qelbench::drainPipes(out[0], err[0]);
  close(out[0]);
  close(err[0]);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return got;
}

size_t libraryRun() {
  char *r = readFromSystem(kCommand);
  size_t got = r != nullptr ? strlen(r) : 0;
  free(r);
  return got;
}

// 2 GiB of private pages, each touched, kept in 4 KiB pages.
class BigProcess {
 public:
  static constexpr size_t kSize = size_t{2} << 30;
  BigProcess() {
    void *p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    madvise(p, kSize, MADV_NOHUGEPAGE);
    for (size_t off = 0; off < kSize; off += 4096) static_cast<volatile char *>(p)[off] = 1;
    block_ = p;
  }
  ~BigProcess() {
    if (block_ != nullptr) munmap(block_, kSize);
  }
  bool ok() const { return block_ != nullptr; }

 private:
  void *block_ = nullptr;
};

struct Outcome {
  const char *title;
  double floorUs = 0, libraryUs = 0, ratio = 0, forkUs = 0;
};
Outcome outcomes[] = {{"readFromSystem vs posix_spawn floor"},
                      {"readFromSystem vs posix_spawn floor, 2 GiB touched"}};

// Runs the floor and the library in turns, swapping their order each time,
// and fork+exec on every forkEvery-th iteration (it costs a great deal in a
// large process); the benchmark's own time is the library's.
void compare(benchmark::State &state, Outcome *o, int64_t forkEvery) {
  globalConfig.logLevel = 0;
  double floorTime = 0, libraryTime = 0, forkTime = 0;
  int64_t n = 0, forks = 0;
  size_t bad = 0;
  for (auto _ : state) {
    double t0, t1, t2, lap;
    if (n & 1) {
      t0 = nowSeconds();
      bad += floorRun() != 1;
      t1 = nowSeconds();
      bad += libraryRun() != 1;
      t2 = nowSeconds();
      floorTime += t1 - t0;
      lap = t2 - t1;
    } else {
      t0 = nowSeconds();
      bad += libraryRun() != 1;
      t1 = nowSeconds();
      bad += floorRun() != 1;
      t2 = nowSeconds();
      lap = t1 - t0;
      floorTime += t2 - t1;
    }
    libraryTime += lap;
    if (n++ % forkEvery == 0) {
      double t3 = nowSeconds();
      bad += forkExecRun() != 1;
      forkTime += nowSeconds() - t3;
      ++forks;
    }
    state.SetIterationTime(lap);
  }
  if (bad != 0) {
    state.SkipWithError("a run did not give its one byte");
    return;
  }
  o->floorUs = floorTime / static_cast<double>(n) * 1e6;
  o->libraryUs = libraryTime / static_cast<double>(n) * 1e6;
  o->ratio = libraryTime / floorTime;
  o->forkUs = forkTime / static_cast<double>(forks) * 1e6;
  state.counters["floor_us"] = o->floorUs;
  state.counters["readFromSystem_us"] = o->libraryUs;
  state.counters["ratio"] = o->ratio;
  state.counters["forkexec_us"] = o->forkUs;
  state.counters["forkexec_ratio"] = o->forkUs / o->floorUs;
}

void BM_ReadFromSystemVsFloor(benchmark::State &state) { compare(state, &outcomes[0], 1); }

// Run once for a fixed count: every run would map and touch the 2 GiB anew.
void BM_ReadFromSystemVsFloor2GiB(benchmark::State &state) {
  BigProcess big;
  if (!big.ok()) {
    state.SkipWithError("cannot map 2 GiB");
    return;
  }
  compare(state, &outcomes[1], 100);
}

BENCHMARK(BM_ReadFromSystemVsFloor)->UseManualTime()->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadFromSystemVsFloor2GiB)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

// Printed once at the end, from the measured run of each benchmark.
struct Summary {
  ~Summary() {
    for (const Outcome &o : outcomes) {
      if (o.ratio <= 0) continue;
      printf("%s: floor %.1f us, readFromSystem %.1f us, ratio %.3f (target 1.10: %s); fork+exec %.1f us\n", o.title,
             o.floorUs, o.libraryUs, o.ratio, o.ratio <= 1.10 ? "met" : "missed", o.forkUs);
    }
  }
} summary;

}  // namespace
