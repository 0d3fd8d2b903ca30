/*
 * Gives the benchmarks a temporary directory, a configured qel, a large resident process, a clock
 * and the cheapest way of running a shell command, and collects their results. Each benchmark run
 * hands its averages to recordComparison or recordFigure, which set the run's counters and also
 * file the figures in one summary object shared by the whole program. That object prints its table
 * from its destructor, so the medians cover the runs of every benchmark that reported. Nothing
 * here locks the summary, so results must be recorded from one thread.
 */
#include "bench_support.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "qel.h"

namespace qelbench {

namespace {

int removeEntry(const char *path, const struct stat *, int, struct FTW *) {
  remove(path);
  // Zero keeps nftw walking, so one entry that cannot be removed does not stop the others from
  // being tried.
  return 0;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  // An even count takes the mean of the middle two: 1, 2, 3, 10 gives (2 + 3) / 2 = 2.5.
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string timeText(double us) {
  char text[32];
  if (us >= 1000)
    snprintf(text, sizeof text, "%.2f ms", us / 1000);
  else
    snprintf(text, sizeof text, "%.1f us", us);
  return text;
}

// Every run's figures, kept in the order the parts first report, and the
// table of their medians printed as the program ends.
struct Summary {
  struct Row {
    std::string part;
    bool comparison;
    double target;
    // The three lists run in parallel: index i in each belongs to the same run, so they must grow
    // and shrink together.
    std::vector<double> partUs, floorUs, ratio;
    int64_t iterations;

    // The framework first runs a benchmark with growing iteration counts
    // to find how many fill the minimum time, and only the last of those
    // runs counts; the repetitions after it keep that count. A run with
    // more iterations than the one kept before it therefore replaces it.
    void keep(int64_t count, double part, double floor) {
      // Runs of 1, 100, 2000, 2000 and 2000 iterations leave three entries: the first two are
      // replaced, the equal counts are appended.
      if (!partUs.empty() && count > iterations) {
        partUs.pop_back();
        floorUs.pop_back();
        ratio.pop_back();
      }
      iterations = count;
      partUs.push_back(part);
      floorUs.push_back(floor);
      // Plain figures pass a floor of 0 and get ratio 0, which is not printed for them.
      ratio.push_back(floor > 0 ? part / floor : 0);
    }
  };
  std::vector<Row> rows;

  // Finds a row by name and kind, or appends it. The reference holds only until the next new row,
  // which may move the vector's storage.
  Row &row(const char *part, bool comparison) {
    for (Row &r : rows)
      if (r.part == part && r.comparison == comparison) return r;
    rows.push_back(Row{part, comparison, 0, {}, {}, {}, 0});
    return rows.back();
  }

  ~Summary() {
    if (rows.empty()) return;
    printf("\nMedians over the runs of each part (ratio = part / floor, same run):\n");
    printf("%-56s %5s %12s %12s %7s %15s  %s\n", "part", "runs", "part", "floor", "ratio", "ratio min-max",
           "target");
    for (const Row &r : rows) {
      if (!r.comparison) continue;
      double ratio = median(r.ratio);
      char spread[40], target[40];
      // Needs at least one ratio; recordComparison calls keep on each row it obtains, so none is
      // empty here.
      snprintf(spread, sizeof spread, "%.3f-%.3f", *std::min_element(r.ratio.begin(), r.ratio.end()),
               *std::max_element(r.ratio.begin(), r.ratio.end()));
      if (r.target > 0)
        snprintf(target, sizeof target, "<= %.2f %s", r.target, ratio <= r.target ? "met" : "MISSED");
      else
        snprintf(target, sizeof target, "reported");
      printf("%-56s %5zu %12s %12s %7.3f %15s  %s\n", r.part.c_str(), r.ratio.size(), timeText(median(r.partUs)).c_str(),
             timeText(median(r.floorUs)).c_str(), ratio, spread, target);
    }
    for (const Row &r : rows) {
      if (r.comparison) continue;
      printf("%-56s %5zu %12s\n", r.part.c_str(), r.partUs.size(), timeText(median(r.partUs)).c_str());
    }
    fflush(stdout);
  }
} summary;

}  // namespace

ScratchDir::ScratchDir() {
  const char *base = getenv("QEL_BENCH_DIR");
  std::string templ = std::string(base != nullptr && *base != '\0' ? base : QEL_BENCH_SCRATCH) + "/qel-bench-XXXXXX";
  // mkdtemp fills in the X's in place, so templ then holds the real name. On failure path_ stays
  // empty and the destructor removes nothing.
  if (mkdtemp(&templ[0]) != nullptr) path_ = templ;
}

ScratchDir::~ScratchDir() {
  // FTW_DEPTH visits a directory after its contents, when it can be removed; FTW_PHYS removes a
  // symbolic link itself instead of following it.
  if (!path_.empty()) nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string ScratchDir::write(const char *name, const std::string &content, mode_t mode) const {
  std::string path = file(name);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return "";
  // A short write counts as failure, and the caller then gets an empty path.
  bool whole = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  // The mode asked for, whatever the umask took away.
  whole = fchmod(fd, mode) == 0 && whole;
  close(fd);
  return whole ? path : "";
}

bool configureGet(const ScratchDir &dir, bool method, const std::string &extraConf) {
  std::string profile = dir.write(
      "profile.conf",
      method ? std::string("lib_path=") + QEL_BENCH_METHODS + "\nget=benchGet\n" : std::string("get=printf x%KEY%\n"),
      0644);
  std::string conf = dir.write("qel.conf", "profile_file=" + profile + "\n" + extraConf, 0600);
  if (profile.empty() || conf.empty()) {
    fprintf(stderr, "cannot write qel.conf or the profile\n");
    return false;
  }
  // Waits out the 3 s in which qel reads a changed file anew on every call, so that later timings
  // do not include those reads.
  sleep(4);
  qelSetConfigFile(conf.c_str());
  return true;
}

BigProcess::BigProcess() {
  void *p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return;
  // Must come before the first touch: the loop then faults in 2 GiB / 4096 = 524288 separate
  // pages. The volatile store keeps the compiler from dropping the writes.
  madvise(p, kSize, MADV_NOHUGEPAGE);
  for (size_t off = 0; off < kSize; off += 4096) static_cast<volatile char *>(p)[off] = 1;
  block_ = p;
}

BigProcess::~BigProcess() {
  if (block_ != nullptr) munmap(block_, kSize);
}

double residentGiB() {
  FILE *f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  int got = fscanf(f, "%lu %lu", &size, &resident);
  fclose(f);
  // The second field counts resident pages: 524288 pages of 4096 bytes give 2.0.
  return got == 2 ? static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1u << 30) : 0;
}

double nowSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Reads both pipes until each ends, but counts only the bytes from out. Draining err as well keeps
// a child from blocking on a full pipe.
size_t drainPipes(int out, int err) {
  char buf[2048];
  size_t got = 0;
  struct pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    // A second without any event, or a failed poll, ends the loop with what has been read so far.
    if (poll(fds, 2, 1000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r <= 0) {
        // poll skips negative descriptors, so this retires the pipe at its end or on an error; the
        // caller still closes the real descriptor.
        fds[i].fd = -1;
      } else if (i == 0) {
        got += static_cast<size_t>(r);
      }
    }
  }
  return got;
}

bool openOutputPipes(int out[2], int err[2]) {
  if (pipe2(out, O_CLOEXEC) != 0) return false;
  if (pipe2(err, O_CLOEXEC) == 0) return true;
  // The first pair is released here, so after a false return the caller has nothing to close.
  close(out[0]);
  close(out[1]);
  return false;
}

size_t spawnShellFloor(const char *command) {
  int out[2], err[2];
  if (!openOutputPipes(out, err)) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 lose close-on-exec, while the originals close when the shell starts.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(command),
                        nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write ends must go before draining, or the pipes would never report their end. If
  // the spawn failed, this also makes drainPipes return 0 at once.
  close(out[1]);
  close(err[1]);
  size_t got = drainPipes(out[0], err[0]);
  close(out[0]);
  close(err[0]);
  if (rc == 0) waitpid(pid, nullptr, 0);
  return got;
}

void recordComparison(benchmark::State &state, const char *part, double partUs, double floorUs, double target) {
  state.counters["part_us"] = partUs;
  state.counters["floor_us"] = floorUs;
  state.counters["ratio"] = partUs / floorUs;
  Summary::Row &r = summary.row(part, true);
  r.target = target;
  r.keep(static_cast<int64_t>(state.iterations()), partUs, floorUs);
}

void recordFigure(benchmark::State &state, const char *name, const char *what, double us) {
  state.counters[name] = us;
  // The counter goes by the short name, the table row by the longer description.
  summary.row(what, false).keep(static_cast<int64_t>(state.iterations()), us, 0);
}

}  // namespace qelbench
