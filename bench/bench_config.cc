// getConfig must stay linear in the file's size: the 100 000-line file may
// take at most 15 times as long as the 10 000-line one. Both files are read
// in turns in the same iterations, so the growth compares like with like;
// the timed part is getConfig alone, the list's release is timed beside it.
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include <benchmark/benchmark.h>

#include "bench_support.h"
#include "qel.h"

namespace {

using qelbench::nowSeconds;

// A file of count lines "key_i = some value number i".
std::string writeLines(const qelbench::ScratchDir &dir, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += "key_" + std::to_string(i) + " = some value number " + std::to_string(i) + "\n";
  std::string name = "lines-" + std::to_string(count) + ".conf";
  return dir.write(name.c_str(), text);
}

// Reads path once; adds getConfig's time to *readTime and freeConfig's to
// *freeTime. False when the list did not come back whole.
bool readOnce(const std::string &path, size_t entries, double *readTime, double *freeTime) {
  double t0 = nowSeconds();
  ConfigList list = getConfig(path.c_str());
  double t1 = nowSeconds();
  size_t n = 0;
  if (list != nullptr)
    while (list[n] != nullptr) ++n;
  double t2 = nowSeconds();
  freeConfig(list);
  double t3 = nowSeconds();
  *readTime += t1 - t0;
  *freeTime += t3 - t2;
  return n == 2 * entries;
}

void BM_GetConfigGrowth(benchmark::State &state) {
  qelbench::ScratchDir dir;
  std::string small = dir.ok() ? writeLines(dir, 10000) : "";
  std::string large = dir.ok() ? writeLines(dir, 100000) : "";
  if (small.empty() || large.empty()) {
    state.SkipWithError("cannot write the files");
    return;
  }
  double smallRead = 0, largeRead = 0, smallFree = 0, largeFree = 0;
  int64_t n = 0;
  bool right = true;
  for (auto _ : state) {
    double before = largeRead;
    if (n++ & 1) {
      right = readOnce(small, 10000, &smallRead, &smallFree) && right;
      right = readOnce(large, 100000, &largeRead, &largeFree) && right;
    } else {
      right = readOnce(large, 100000, &largeRead, &largeFree) && right;
      right = readOnce(small, 10000, &smallRead, &smallFree) && right;
    }
    state.SetIterationTime(largeRead - before);
  }
  if (!right) {
    state.SkipWithError("getConfig did not give every entry");
    return;
  }
  double count = static_cast<double>(n);
  qelbench::recordComparison(state, "getConfig growth: 100 000 lines / 10 000 lines", largeRead / count * 1e6,
                             smallRead / count * 1e6, 15);
  qelbench::recordFigure(state, "free_10k_us", "freeConfig of the 10 000-line list", smallFree / count * 1e6);
  qelbench::recordFigure(state, "free_100k_us", "freeConfig of the 100 000-line list", largeFree / count * 1e6);
}

BENCHMARK(BM_GetConfigGrowth)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
