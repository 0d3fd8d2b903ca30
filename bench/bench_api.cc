// qelGet end to end against the floor of the one thing it has to do:
//  - through a command ("get=printf x%KEY%"): one posix_spawn of "/bin/sh -c"
//    with the command qelGet builds, both pipes read, the child collected;
//    with logging off the ratio should stay at most 1.10, and at
//    log_level=INFO it shows what a verbose log costs; with a "lock_file"
//    (taken at the first try) at most 0.03 above the ratio without;
//  - through a method library: dlopen + dlsym + the call + a copy of the
//    result + dlclose; at most 1.30.
// The floor and qelGet run in turns in the same iterations, swapping order
// each time; the benchmark's own time is qelGet's.
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "qel.h"

namespace {

using qelbench::nowSeconds;

constexpr const char *kKey = "k";
// What "printf x%KEY%" becomes for kKey: the key goes in single-quoted.
constexpr const char *kCommand = "printf x'k'";
constexpr const char *kCommandValue = "xk";
constexpr const char *kMethod = "benchGet";
constexpr const char *kMethodValue = "value";

enum class Form { command, commandInfo, commandLocked, method };

struct Part {
  const char *title;
  double target;  // 0: reported only
};

const Part parts[] = {
    {"qelGet via command, logging off", 1.10},
    {"qelGet via command, log_level=INFO", 0},
    // The target of the command path without the lock file, plus 0.03.
    {"qelGet via command, logging off, lock_file", 1.13},
    {"qelGet via method library", 1.30},
};

// qel.conf and the profile in a directory of their own; the configuration
// is named through qelSetConfigFile for the length of the benchmark.
class Setup {
 public:
  explicit Setup(Form form) {
    if (!dir_.ok()) {
      error_ = "no scratch directory";
      return;
    }
    std::string profile = form == Form::method
                              ? std::string("lib_path=") + QEL_BENCH_METHODS + "\nget=" + kMethod + "\n"
                              : std::string("get=printf x%KEY%\n");
    std::string profilePath = dir_.write("profile.conf", profile, 0644);
    std::string conf = "profile_file=" + profilePath + "\nlog_file=" + dir_.file("qel.log") + "\n";
    if (form == Form::commandInfo) conf += "log_level=INFO\n";
    if (form == Form::commandLocked) {
      lockFile_ = dir_.file("qel.lock");
      conf += "lock_file=" + lockFile_ + "\n";
    }
    std::string confPath = dir_.write("qel.conf", conf, 0600);
    if (profilePath.empty() || confPath.empty()) {
      error_ = "cannot write qel.conf or the profile";
      return;
    }
    qelSetConfigFile(confPath.c_str());
  }
  ~Setup() {
    qelSetConfigFile("");
    // The numbers of globalConfig outlive the call; the other benchmarks
    // start from a quiet log.
    globalConfig.logLevel = 0;
  }
  Setup(const Setup &) = delete;
  Setup &operator=(const Setup &) = delete;

  const char *error() const { return error_; }
  // Whether the calls so far have made the lock file they were to take.
  bool lockTaken() const { return lockFile_.empty() || access(lockFile_.c_str(), F_OK) == 0; }

 private:
  qelbench::ScratchDir dir_;
  std::string lockFile_;
  const char *error_ = nullptr;
};

// Returns whether qelGet gave want.
bool qelRun(const char *want) {
  char *value = nullptr;
  int status = qelGet(kKey, &value);
  bool right = status == QEL_OK && value != nullptr && strcmp(value, want) == 0;
  free(value);
  return right;
}

bool commandFloor() { return qelbench::spawnShellFloor(kCommand) == strlen(kCommandValue); }

bool methodFloor() {
  void *handle = dlopen(QEL_BENCH_METHODS, RTLD_LAZY);
  if (handle == nullptr) return false;
  dlerror();
  void *symbol = dlsym(handle, kMethod);
  bool right = false;
  if (dlerror() == nullptr && symbol != nullptr) {
    const char *result = reinterpret_cast<const char *(*)(const char *)>(symbol)(kKey);
    if (result != nullptr) {
      size_t n = strlen(result);
      char *copy = static_cast<char *>(malloc(n + 1));
      if (copy != nullptr) {
        memcpy(copy, result, n + 1);
        benchmark::DoNotOptimize(copy);
        right = strcmp(copy, kMethodValue) == 0;
        free(copy);
      }
    }
  }
  dlclose(handle);
  return right;
}

void compare(benchmark::State &state, Form form) {
  Setup setup(form);
  if (setup.error() != nullptr) {
    state.SkipWithError(setup.error());
    return;
  }
  const char *want = form == Form::method ? kMethodValue : kCommandValue;
  bool (*floorRun)() = form == Form::method ? methodFloor : commandFloor;
  // One call outside the timing, so a broken set-up says why.
  char *probe = nullptr;
  int status = qelGet(kKey, &probe);
  bool probeRight = status == QEL_OK && probe != nullptr && strcmp(probe, want) == 0;
  free(probe);
  if (!probeRight || !setup.lockTaken()) {
    state.SkipWithError(status != QEL_OK ? qelStrerror(status)
                        : probeRight     ? "qelGet did not create its lock file"
                                         : "qelGet gave the wrong value");
    return;
  }

  double floorTime = 0, qelTime = 0;
  size_t bad = 0;
  int64_t n = 0;
  for (auto _ : state) {
    double t0, t1, t2, lap;
    if (n++ & 1) {
      t0 = nowSeconds();
      bad += !floorRun();
      t1 = nowSeconds();
      bad += !qelRun(want);
      t2 = nowSeconds();
      floorTime += t1 - t0;
      lap = t2 - t1;
    } else {
      t0 = nowSeconds();
      bad += !qelRun(want);
      t1 = nowSeconds();
      bad += !floorRun();
      t2 = nowSeconds();
      lap = t1 - t0;
      floorTime += t2 - t1;
    }
    qelTime += lap;
    state.SetIterationTime(lap);
  }
  if (bad != 0) {
    state.SkipWithError("a run did not give the expected value");
    return;
  }
  const Part &part = parts[static_cast<int>(form)];
  qelbench::recordComparison(state, part.title, qelTime / static_cast<double>(n) * 1e6,
                             floorTime / static_cast<double>(n) * 1e6, part.target);
}

void BM_QelGetCommandVsFloor(benchmark::State &state) { compare(state, Form::command); }
void BM_QelGetCommandInfoVsFloor(benchmark::State &state) { compare(state, Form::commandInfo); }
void BM_QelGetCommandLockedVsFloor(benchmark::State &state) { compare(state, Form::commandLocked); }
void BM_QelGetMethodVsFloor(benchmark::State &state) { compare(state, Form::method); }

BENCHMARK(BM_QelGetCommandVsFloor)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QelGetCommandInfoVsFloor)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QelGetCommandLockedVsFloor)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QelGetMethodVsFloor)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
