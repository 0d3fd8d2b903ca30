// readFromSystem against the least any runner must do for the same command:
// posix_spawn of "/bin/sh -c", both pipes read to their end, one blocking
// waitpid. Measured in turns in the same iterations, in a small process and
// in one that holds 2 GiB of touched 4 KiB pages, where fork+exec is timed
// too for comparison. Ratios at most 1.10 are the goal.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "qel.h"

namespace {

constexpr const char *kCommand = "printf x";

double seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Reads both pipes to their end; returns the bytes of the first.
size_t drain(int out, int err) {
  char buf[2048];
  size_t got = 0;
  struct pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds, 2, 1000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r <= 0) {
        fds[i].fd = -1;
      } else if (i == 0) {
        got += static_cast<size_t>(r);
      }
    }
  }
  return got;
}

size_t floorRun() {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return 0;
  if (pipe2(err, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                        const_cast<char *>(kCommand), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  size_t got = drain(out[0], err[0]);
  close(out[0]);
  close(err[0]);
  if (rc == 0) waitpid(pid, nullptr, 0);
  return got;
}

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
  size_t got = drain(out[0], err[0]);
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

// Runs the floor, the library and (optionally) fork+exec in turns, each
// iteration timing all of them; the benchmark's own time is the library's.
void compare(benchmark::State &state, bool withForkExec) {
  globalConfig.logLevel = 0;
  double floorTime = 0, libraryTime = 0, forkTime = 0;
  size_t bad = 0;
  for (auto _ : state) {
    double t0 = seconds();
    bad += floorRun() != 1;
    double t1 = seconds();
    bad += libraryRun() != 1;
    double t2 = seconds();
    floorTime += t1 - t0;
    libraryTime += t2 - t1;
    if (withForkExec) {
      double t3 = seconds();
      bad += forkExecRun() != 1;
      forkTime += seconds() - t3;
    }
    state.SetIterationTime(t2 - t1);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["floor_us"] = floorTime / n * 1e6;
  state.counters["readFromSystem_us"] = libraryTime / n * 1e6;
  state.counters["ratio"] = libraryTime / floorTime;
  if (withForkExec) {
    state.counters["forkexec_us"] = forkTime / n * 1e6;
    state.counters["forkexec_ratio"] = forkTime / floorTime;
  }
  if (bad != 0) state.SkipWithError("a run did not give its one byte");
}

void BM_ReadFromSystemVsFloor(benchmark::State &state) { compare(state, true); }

void BM_ReadFromSystemVsFloor2GiB(benchmark::State &state) {
  BigProcess big;
  if (!big.ok()) {
    state.SkipWithError("cannot map 2 GiB");
    return;
  }
  compare(state, true);
}

BENCHMARK(BM_ReadFromSystemVsFloor)->UseManualTime()->MinTime(3.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadFromSystemVsFloor2GiB)->UseManualTime()->MinTime(3.0)->Unit(benchmark::kMicrosecond);

}  // namespace
