// Pieces shared by the part benchmarks: a scratch directory of the run's own,
// the floor of running a shell command, and the summary of every comparison.
#ifndef QEL_BENCH_SUPPORT_H
#define QEL_BENCH_SUPPORT_H

#include <stddef.h>
#include <sys/types.h>

#include <benchmark/benchmark.h>

#include <string>

namespace qelbench {

// A directory made for one benchmark under $QEL_BENCH_DIR, or else under the
// build directory, never in /tmp or the working directory; removed with all
// it holds when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string &path() const { return path_; }
  std::string file(const char *name) const { return path_ + "/" + name; }
  // Writes name with content and gives it mode; its path, or "" on failure.
  std::string write(const char *name, const std::string &content, mode_t mode = 0600) const;

 private:
  std::string path_;
};

// For the fairness programs: writes a profile whose get is the method
// library's benchGet (method) or the command "printf x%KEY%" and a qel.conf
// naming it, with extraConf added; lets both age past the window in which a
// file just changed is read on every call (4 s) and names the qel.conf for
// the process. False, with a line on standard error, when a file cannot be
// written.
bool configureGet(const ScratchDir &dir, bool method, const std::string &extraConf = "");

// 2 GiB of private pages, each touched, kept in 4 KiB pages, for as long as
// the object lives: a caller whose fork would be slow.
class BigProcess {
 public:
  static constexpr size_t kSize = size_t{2} << 30;
  BigProcess();
  ~BigProcess();
  BigProcess(const BigProcess &) = delete;
  BigProcess &operator=(const BigProcess &) = delete;
  bool ok() const { return block_ != nullptr; }

 private:
  void *block_ = nullptr;
};

// Resident memory of this process in GiB.
double residentGiB();

// Monotonic time in seconds.
double nowSeconds();

// Reads both pipes of a child to their end; returns the bytes of the first.
size_t drainPipes(int out, int err);

// Two close-on-exec pipes for a child's standard output and error; false,
// with nothing left open, when either cannot be made.
bool openOutputPipes(int out[2], int err[2]);

// The least any runner must do for a command: posix_spawn of "/bin/sh -c
// command" with standard output and error on two close-on-exec pipes, both
// read to their end, one blocking waitpid. Returns the bytes of standard
// output.
size_t spawnShellFloor(const char *command);

// Keeps the figures of one run of a comparison: a part's time against its
// floor's, both in microseconds and measured in that run, and the ratio's
// target (0: reported only). Also sets the run's counters part_us, floor_us
// and ratio. When the program ends a table gives, for each part, the medians
// over all its runs (--benchmark_repetitions) and the spread of the ratio.
void recordComparison(benchmark::State &state, const char *part, double partUs, double floorUs, double target);

// The mean time of each side of a comparison run in turns, in microseconds,
// and whether every run succeeded.
struct InTurns {
  double partUs;
  double floorUs;
  bool allRan;
};

// Runs part and floor (each returning whether it succeeded) once each per
// iteration, in turns, the order swapped every iteration so that neither
// always runs on what the other left warm; the iteration's manual time is
// part's. before() runs just ahead of part, outside both times; after() once
// both have run, outside both times.
template <typename Part, typename Floor, typename Before, typename After>
InTurns runInTurns(benchmark::State &state, Part part, Floor floor, Before before, After after) {
  double partTime = 0, floorTime = 0;
  size_t bad = 0;
  int64_t n = 0;
  for (auto _ : state) {
    double t0, t1, t2, lap;
    if (n++ & 1) {
      t0 = nowSeconds();
      bad += !floor();
      t1 = nowSeconds();
      floorTime += t1 - t0;
      before();
      t1 = nowSeconds();
      bad += !part();
      t2 = nowSeconds();
      lap = t2 - t1;
    } else {
      before();
      t0 = nowSeconds();
      bad += !part();
      t1 = nowSeconds();
      bad += !floor();
      t2 = nowSeconds();
      lap = t1 - t0;
      floorTime += t2 - t1;
    }
    partTime += lap;
    after();
    state.SetIterationTime(lap);
  }
  const double runs = n > 0 ? static_cast<double>(n) : 1;
  return {partTime / runs * 1e6, floorTime / runs * 1e6, bad == 0};
}

// Keeps a figure given beside the comparisons (for example what fork costs),
// set as the counter name; the table shows its median over the runs.
void recordFigure(benchmark::State &state, const char *name, const char *what, double us);

}  // namespace qelbench

#endif
