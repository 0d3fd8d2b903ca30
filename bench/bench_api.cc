// qelGet end to end against the floor of the one thing it has to do:
//  - through a command ("get=printf x%KEY%"): one posix_spawn of "/bin/sh -c"
//    with the command qelGet builds, both pipes read, the child collected;
//    with logging off the ratio should stay at most 1.05, also in a caller
//    holding 2 GiB of touched memory; at log_level=INFO it shows what a
//    verbose log costs; with a "lock_file" (taken at the first try) at most
//    0.03 above the ratio without;
//  - through a method library: dlopen + dlsym + the call + a copy of the
//    result + dlclose; at most 1.25.
// qel.conf and the profile are as a device's usually are: unchanged for
// longer than the 3 s within which qel reads a file changed anew on every
// call. The method library's part is measured once more with both files
// touched before every call, so that each call reads them, and once more
// with the library held loaded by the program, as a program that links it
// or a library that cannot be unloaded leaves it: the loader then hands qel
// the object it has, which must be found to be the file checked.
// The floor and qelGet run in turns in the same iterations, swapping order
// each time; the benchmark's own time is qelGet's.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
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

enum class Form { command, commandInfo, commandLocked, command2GiB, method, methodChanged, methodHeld };

struct Part {
  const char *title;
  double target;  // 0: reported only
};

const Part parts[] = {
    {"qelGet via command, logging off", 1.05},
    {"qelGet via command, log_level=INFO", 0},
    // The target of the command path without the lock file, plus 0.03.
    {"qelGet via command, logging off, lock_file", 1.08},
    {"qelGet via command, logging off, 2 GiB touched", 1.05},
    {"qelGet via method library", 1.25},
    {"qelGet via method library, files changed before each call", 0},
    // The floor's dlopen of a loaded library only counts it: reported.
    {"qelGet via method library the program holds loaded", 0},
};
constexpr int kForms = sizeof parts / sizeof parts[0];

bool methodForm(Form form) {
  return form == Form::method || form == Form::methodChanged || form == Form::methodHeld;
}

// qel.conf and the profile of one form in a directory of their own, made
// once per run of the program and settled past the window in which a
// changed file is read anew.
class Setup {
 public:
  explicit Setup(Form form) {
    if (!dir_.ok()) {
      error_ = "no scratch directory";
      return;
    }
    std::string profile = methodForm(form)
                              ? std::string("lib_path=") + QEL_BENCH_METHODS + "\nget=" + kMethod + "\n"
                              : std::string("get=printf x%KEY%\n");
    profile_ = dir_.write("profile.conf", profile, 0644);
    std::string conf = "profile_file=" + profile_ + "\nlog_file=" + dir_.file("qel.log") + "\n";
    if (form == Form::commandInfo) conf += "log_level=INFO\n";
    if (form == Form::commandLocked) {
      // Made now, as a device's first call made it long before.
      lockFile_ = dir_.write("qel.lock", "", 0600);
      conf += "lock_file=" + lockFile_ + "\n";
    }
    conf_ = dir_.write("qel.conf", conf, 0600);
    if (profile_.empty() || conf_.empty()) {
      error_ = "cannot write qel.conf or the profile";
      return;
    }
    sleep(4);
  }
  Setup(const Setup &) = delete;
  Setup &operator=(const Setup &) = delete;

  const char *error() const { return error_; }
  const std::string &conf() const { return conf_; }
  // Whether the calls so far have made the lock file they were to take.
  bool lockTaken() const { return lockFile_.empty() || access(lockFile_.c_str(), F_OK) == 0; }
  // Stamps both files as changed now.
  void touch() const {
    utimensat(AT_FDCWD, conf_.c_str(), nullptr, 0);
    utimensat(AT_FDCWD, profile_.c_str(), nullptr, 0);
  }

 private:
  qelbench::ScratchDir dir_;
  std::string profile_;
  std::string conf_;
  std::string lockFile_;
  const char *error_ = nullptr;
};

Setup &setupOf(Form form) {
  static std::unique_ptr<Setup> setups[kForms];
  std::unique_ptr<Setup> &s = setups[static_cast<int>(form)];
  if (!s) s.reset(new Setup(form));
  return *s;
}

// The configuration of a form named through qelSetConfigFile for the length
// of one benchmark run.
class Use {
 public:
  explicit Use(const Setup &setup) { qelSetConfigFile(setup.conf().c_str()); }
  ~Use() {
    qelSetConfigFile("");
    // The numbers of globalConfig outlive the call; the other benchmarks
    // start from a quiet log.
    globalConfig.logLevel = 0;
  }
  Use(const Use &) = delete;
  Use &operator=(const Use &) = delete;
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
  const Setup &setup = setupOf(form);
  if (setup.error() != nullptr) {
    state.SkipWithError(setup.error());
    return;
  }
  std::unique_ptr<qelbench::BigProcess> big;
  if (form == Form::command2GiB) {
    big.reset(new qelbench::BigProcess);
    if (!big->ok()) {
      state.SkipWithError("cannot map 2 GiB");
      return;
    }
  }
  struct Unload {
    void operator()(void *handle) const { dlclose(handle); }
  };
  std::unique_ptr<void, Unload> held;
  if (form == Form::methodHeld) {
    held.reset(dlopen(QEL_BENCH_METHODS, RTLD_LAZY));
    if (!held) {
      state.SkipWithError("cannot load the method library");
      return;
    }
  }
  Use use(setup);
  const char *want = methodForm(form) ? kMethodValue : kCommandValue;
  bool (*floorRun)() = methodForm(form) ? methodFloor : commandFloor;
  const bool touch = form == Form::methodChanged;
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

  qelbench::InTurns turns = qelbench::runInTurns(
      state, [want] { return qelRun(want); }, floorRun, [&setup, touch] {
        if (touch) setup.touch();
      }, [] {});
  if (!turns.allRan) {
    state.SkipWithError("a run did not give the expected value");
    return;
  }
  const Part &part = parts[static_cast<int>(form)];
  qelbench::recordComparison(state, part.title, turns.partUs, turns.floorUs, part.target);
}

void BM_QelGetCommandVsFloor(benchmark::State &state) { compare(state, Form::command); }
void BM_QelGetCommandInfoVsFloor(benchmark::State &state) { compare(state, Form::commandInfo); }
void BM_QelGetCommandLockedVsFloor(benchmark::State &state) { compare(state, Form::commandLocked); }
void BM_QelGetCommandVsFloor2GiB(benchmark::State &state) { compare(state, Form::command2GiB); }
void BM_QelGetMethodVsFloor(benchmark::State &state) { compare(state, Form::method); }
void BM_QelGetMethodChangedVsFloor(benchmark::State &state) { compare(state, Form::methodChanged); }
void BM_QelGetMethodHeldVsFloor(benchmark::State &state) { compare(state, Form::methodHeld); }

BENCHMARK(BM_QelGetCommandVsFloor)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QelGetCommandInfoVsFloor)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QelGetCommandLockedVsFloor)->UseManualTime()->Unit(benchmark::kMicrosecond);
// The 2 GiB are mapped and touched anew for every run, outside the timing,
// so each run has a fixed count.
BENCHMARK(BM_QelGetCommandVsFloor2GiB)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QelGetMethodVsFloor)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QelGetMethodChangedVsFloor)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_QelGetMethodHeldVsFloor)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
