// getConfig must stay linear in the file's size: the 100 000-line file may
// take at most 15 times as long as the 10 000-line one.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "qel.h"

namespace {

// The files live in a scratch directory of the run's own.
class BenchFiles {
 public:
  const std::string &lines(int count) {
    auto found = files_.find(count);
    if (found != files_.end()) return found->second;
    if (!dir_.ok()) {
      fprintf(stderr, "no scratch directory\n");
      exit(1);
    }
    std::string text;
    for (int i = 0; i < count; ++i) text += "key_" + std::to_string(i) + " = some value number " + std::to_string(i) + "\n";
    std::string name = "lines-" + std::to_string(count) + ".conf";
    std::string path = dir_.write(name.c_str(), text);
    if (path.empty()) {
      perror("write");
      exit(1);
    }
    return files_[count] = path;
  }

 private:
  qelbench::ScratchDir dir_;
  std::map<int, std::string> files_;
};

BenchFiles benchFiles;
double secondsPerRead[2];  // 10 000 and 100 000 lines

void BM_GetConfig(benchmark::State &state) {
  const int lines = static_cast<int>(state.range(0));
  const std::string &path = benchFiles.lines(lines);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ConfigList list = getConfig(path.c_str());
    if (list == nullptr) {
      state.SkipWithError("getConfig read nothing");
      break;
    }
    benchmark::DoNotOptimize(list);
    freeConfig(list);
  }
  // A read as callers make it, list released included, averaged over the
  // iterations of the run; the last run of each size is the measured one.
  const double perRead =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  secondsPerRead[lines == 10000 ? 0 : 1] = perRead;
  state.counters["lines"] = lines;
  if (lines == 100000 && secondsPerRead[0] > 0) state.counters["growth_vs_10k"] = perRead / secondsPerRead[0];
}

// Printed once at the end, from the measured runs of both sizes.
struct Summary {
  ~Summary() {
    if (secondsPerRead[0] <= 0 || secondsPerRead[1] <= 0) return;
    printf("getConfig: 10000 lines %.3f ms, 100000 lines %.3f ms, growth %.2f for 10x the lines (limit 15)\n",
           secondsPerRead[0] * 1e3, secondsPerRead[1] * 1e3, secondsPerRead[1] / secondsPerRead[0]);
  }
} summary;

BENCHMARK(BM_GetConfig)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
