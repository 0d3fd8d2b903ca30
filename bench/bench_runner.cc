// readFromSystem against the least any runner must do for the same command:
// posix_spawn of "/bin/sh -c", both pipes read to their end, one blocking
// waitpid. Measured in turns in the same iterations, in a small process and
// in one that holds 2 GiB of touched 4 KiB pages; ratios at most 1.10 are
// the goal. What fork costs in each process is timed beside them: a bare
// fork+_exit+waitpid, and a fork+exec runner with the same pipes.
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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
  if (!qelbench::openOutputPipes(out, err)) return 0;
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

bool forkExitRun() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  return pid > 0 && waitpid(pid, nullptr, 0) == pid;
}

size_t libraryRun() {
  char *r = readFromSystem(kCommand);
  size_t got = r != nullptr ? strlen(r) : 0;
  free(r);
  return got;
}

// Runs the floor and the library in turns, swapping their order each time,
// and the two fork figures on every forkEvery-th iteration (they cost a
// great deal in a large process); the benchmark's own time is the library's.
void compare(benchmark::State &state, const char *part, const char *forkExit, const char *forkExec, int64_t forkEvery) {
  globalConfig.logLevel = 0;
  double forkExitTime = 0, forkExecTime = 0;
  int64_t n = 0, forks = 0;
  bool forksRan = true;
  qelbench::InTurns turns = qelbench::runInTurns(
      state, [] { return libraryRun() == 1; }, [] { return floorRun() == 1; }, [] {}, [&] {
        if (n++ % forkEvery != 0) return;
        double t3 = nowSeconds();
        forksRan = forkExitRun() && forksRan;
        double t4 = nowSeconds();
        forksRan = forkExecRun() == 1 && forksRan;
        forkExitTime += t4 - t3;
        forkExecTime += nowSeconds() - t4;
        ++forks;
      });
  if (!turns.allRan || !forksRan) {
    state.SkipWithError("a run did not give its one byte");
    return;
  }
  qelbench::recordComparison(state, part, turns.partUs, turns.floorUs, 1.10);
  qelbench::recordFigure(state, "fork_exit_us", forkExit, forkExitTime / static_cast<double>(forks) * 1e6);
  qelbench::recordFigure(state, "fork_exec_us", forkExec, forkExecTime / static_cast<double>(forks) * 1e6);
  state.counters["rss_gib"] = qelbench::residentGiB();
}

void BM_ReadFromSystemVsFloor(benchmark::State &state) {
  compare(state, "readFromSystem(\"printf x\")", "fork+_exit+waitpid", "fork+exec runner, same pipes", 1);
}

// The 2 GiB are mapped and touched anew for every run, outside the timing,
// so each run has a fixed count.
void BM_ReadFromSystemVsFloor2GiB(benchmark::State &state) {
  qelbench::BigProcess big;
  if (!big.ok()) {
    state.SkipWithError("cannot map 2 GiB");
    return;
  }
  compare(state, "readFromSystem(\"printf x\"), 2 GiB touched", "fork+_exit+waitpid, 2 GiB touched",
          "fork+exec runner, same pipes, 2 GiB touched", 100);
}

BENCHMARK(BM_ReadFromSystemVsFloor)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadFromSystemVsFloor2GiB)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
