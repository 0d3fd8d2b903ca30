// Whether the lock file shares the storage fairly between processes, in two
// contests through the same qel.conf with a lock_file:
//
// "processes" (the default): N processes (2, 8, 16 and 32, or the counts
// given) each call qelGet back to back for S seconds (3 by default), through
// a method library, a command, or both in turn. For each it prints the calls
// a second of all, each call's 99th percentile and longest time, the fewest
// calls of one process against the mean, and whether the targets hold: the
// fewest at least 0.8 of the mean, the p99 at most twice the processes times
// one call made alone, and, at 32 processes, the calls a second at least 0.8
// of those at 2. It exits 1 when one is missed.
//
//     build/bench/qel_lock_fairness processes [method|command|both] [seconds] [counts...]
//
// "daemon": a daemon of N threads (8 by default) calls qelGet back to back
// while a second process calls qelGet in a loop, pausing 2 ms between calls,
// for S seconds (3 by default). The program prints the daemon's single-call
// time (the median of calls made alone before and after the contest), the
// daemon's calls a second during it, and the second process's call times
// (median, 90th and 99th percentile, most) against that single-call time. It
// exits 1 when the second process's median is above 3 times the single call
// or its 99th percentile above 20 times.
//
//     taskset -c 1,2 build/bench/qel_lock_fairness daemon [method|command] [threads] [seconds]
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "bench_support.h"
#include "qel.h"

namespace {

constexpr double kMedianTarget = 3.0;
constexpr double kTailTarget = 20.0;
constexpr size_t kMaxSamples = 1 << 20;
constexpr int kAloneCalls = 400;
constexpr useconds_t kPauseMicros = 2000;

// What the second process hands back through a shared mapping.
struct Shared {
  std::atomic<int> go;    // 1: start calling; 2: stop
  std::atomic<long> count;
  long wrong;
  double micros[kMaxSamples];
};

std::atomic<bool> stop{false};
const char *want = nullptr;

bool getOnce() {
  char *value = nullptr;
  int status = qelGet("k", &value);
  bool right = status == QEL_OK && value != nullptr && strcmp(value, want) == 0;
  free(value);
  return right;
}

void *daemonThread(void *arg) {
  auto *calls = static_cast<std::atomic<long> *>(arg);
  while (!stop.load(std::memory_order_relaxed)) {
    getOnce();
    calls->fetch_add(1, std::memory_order_relaxed);
  }
  return nullptr;
}

// The second process: a few calls to warm up, then timed calls until told
// to stop, each after a pause (as a shell that starts the tool again and
// again leaves between its calls), so it never holds the lock in tight
// turns itself.
int secondProcess(Shared *shared) {
  for (int i = 0; i < 20; ++i) getOnce();
  while (shared->go.load() == 0) usleep(100);
  long n = 0;
  while (shared->go.load() == 1 && static_cast<size_t>(n) < kMaxSamples) {
    usleep(kPauseMicros);
    double t0 = qelbench::nowSeconds();
    if (!getOnce()) ++shared->wrong;
    shared->micros[n++] = (qelbench::nowSeconds() - t0) * 1e6;
    shared->count.store(n);
  }
  return 0;
}

double percentile(std::vector<double> &v, double p) {
  if (v.empty()) return 0;
  size_t at = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  std::nth_element(v.begin(), v.begin() + static_cast<long>(at), v.end());
  return v[at];
}

// Adds the times of calls made alone to times.
void timeCallsAlone(std::vector<double> &times) {
  for (int i = 0; i < kAloneCalls; ++i) {
    double t0 = qelbench::nowSeconds();
    getOnce();
    times.push_back((qelbench::nowSeconds() - t0) * 1e6);
  }
}

// Prints the second process's call times against the daemon's single
// call; the program's exit status.
int reportSecond(const Shared &shared, double single) {
  std::vector<double> times(shared.micros, shared.micros + shared.count.load());
  double most = times.empty() ? 0 : *std::max_element(times.begin(), times.end());
  double p50 = percentile(times, 0.5), p90 = percentile(times, 0.9), p99 = percentile(times, 0.99);
  printf("second process: %zu calls, median %.1f us (%.2f x), p90 %.1f us (%.2f x), p99 %.1f us (%.2f x), "
         "most %.1f us (%.1f x)\n",
         times.size(), p50, p50 / single, p90, p90 / single, p99, p99 / single, most, most / single);
  if (shared.wrong != 0 || times.empty()) {
    printf("%ld calls gave a wrong value\n", shared.wrong);
    return 2;
  }
  bool met = p50 <= kMedianTarget * single && p99 <= kTailTarget * single;
  printf("targets (median <= %.0f x, p99 <= %.0f x): %s\n", kMedianTarget, kTailTarget, met ? "met" : "missed");
  return met ? 0 : 1;
}

int daemonContest(int argc, char **argv) {
  const bool method = argc < 3 || strcmp(argv[2], "command") != 0;
  const int threads = argc > 3 ? atoi(argv[3]) : 8;
  const double seconds = argc > 4 ? atof(argv[4]) : 3.0;
  if (threads < 1 || seconds <= 0) {
    fprintf(stderr, "usage: %s daemon [method|command] [threads] [seconds]\n", argv[0]);
    return 2;
  }
  want = method ? "value" : "xk";
  qelbench::ScratchDir dir;
  if (!qelbench::configureGet(dir, method, "lock_file=" + dir.file("qel.lock") + "\n")) return 2;

  void *map = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) {
    fprintf(stderr, "cannot map the shared figures\n");
    return 2;
  }
  Shared *shared = new (map) Shared();
  // Forked before any thread of this process starts.
  pid_t second = fork();
  if (second < 0) return 2;
  if (second == 0) _exit(secondProcess(shared));

  for (int i = 0; i < 20; ++i) getOnce();
  std::vector<double> alone;
  timeCallsAlone(alone);

  std::atomic<long> daemonCalls{0};
  std::vector<pthread_t> workers(static_cast<size_t>(threads));
  for (pthread_t &t : workers) {
    if (pthread_create(&t, nullptr, daemonThread, &daemonCalls) != 0) {
      fprintf(stderr, "cannot start a thread\n");
      kill(second, SIGKILL);
      return 2;
    }
  }
  usleep(100 * 1000);
  long before = daemonCalls.load();
  double t0 = qelbench::nowSeconds();
  shared->go.store(1);
  usleep(static_cast<useconds_t>(seconds * 1e6));
  shared->go.store(2);
  double elapsed = qelbench::nowSeconds() - t0;
  long during = daemonCalls.load() - before;
  int status = 0;
  waitpid(second, &status, 0);
  stop.store(true);
  for (pthread_t &t : workers) pthread_join(t, nullptr);
  timeCallsAlone(alone);
  const double single = percentile(alone, 0.5);
  qelSetConfigFile("");

  printf("qelGet via %s with a lock_file: a daemon of %d threads against a second process, %.2f s\n",
         method ? "a method library" : "a command", threads, elapsed);
  printf("daemon: single call %.1f us, %.0f calls/s while contested (%.1f us a call)\n", single, during / elapsed,
         elapsed * 1e6 / static_cast<double>(during));
  return reportSecond(*shared, single);
}

// What each process of the "processes" contest hands back.
constexpr size_t kSamplesEach = 1 << 16;
struct Caller {
  long calls;
  long wrong;
  float millis[kSamplesEach];
};
struct Contest {
  std::atomic<int> go;  // 1: start calling; 2: stop
  std::atomic<int> ready;
  Caller callers[1];
};

int callBackToBack(Contest *contest, Caller *me) {
  getOnce();
  contest->ready.fetch_add(1);
  while (contest->go.load() == 0) usleep(100);
  while (contest->go.load() == 1) {
    double t0 = qelbench::nowSeconds();
    if (!getOnce()) ++me->wrong;
    if (static_cast<size_t>(me->calls) < kSamplesEach)
      me->millis[me->calls] = static_cast<float>((qelbench::nowSeconds() - t0) * 1e3);
    ++me->calls;
  }
  return 0;
}

struct Row {
  double perSecond = 0, p99 = 0, most = 0, fewest = 0;
  long wrong = 0;
};

// One contest of n processes for seconds; false when it could not be run.
bool contest(int n, double seconds, Row *row) {
  size_t size = sizeof(Contest) + sizeof(Caller) * static_cast<size_t>(n);
  void *map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return false;
  auto *c = static_cast<Contest *>(map);
  std::vector<pid_t> pids;
  for (int i = 0; i < n; ++i) {
    pid_t pid = fork();
    if (pid == 0) _exit(callBackToBack(c, &c->callers[i]));
    if (pid > 0) pids.push_back(pid);
  }
  bool started = static_cast<int>(pids.size()) == n;
  while (started && c->ready.load() < n) usleep(1000);
  double t0 = qelbench::nowSeconds();
  c->go.store(1);
  if (started) usleep(static_cast<useconds_t>(seconds * 1e6));
  c->go.store(2);
  double elapsed = qelbench::nowSeconds() - t0;
  for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  long total = 0, fewest = -1;
  std::vector<double> times;
  for (int i = 0; i < n; ++i) {
    const Caller &me = c->callers[i];
    total += me.calls;
    row->wrong += me.wrong;
    if (fewest < 0 || me.calls < fewest) fewest = me.calls;
    size_t kept = std::min(static_cast<size_t>(me.calls), kSamplesEach);
    times.insert(times.end(), me.millis, me.millis + kept);
  }
  munmap(map, size);
  if (!started || total == 0) return false;
  row->perSecond = static_cast<double>(total) / elapsed;
  row->fewest = static_cast<double>(fewest) * n / static_cast<double>(total);
  row->most = *std::max_element(times.begin(), times.end());
  row->p99 = percentile(times, 0.99);
  return true;
}

int processContests(int argc, char **argv) {
  const char *which = argc > 2 ? argv[2] : "both";
  const double seconds = argc > 3 ? atof(argv[3]) : 3.0;
  std::vector<int> counts;
  for (int i = 4; i < argc; ++i) counts.push_back(atoi(argv[i]));
  if (counts.empty()) counts = {2, 8, 16, 32};
  if (seconds <= 0) {
    fprintf(stderr, "usage: %s processes [method|command|both] [seconds] [counts...]\n", argv[0]);
    return 2;
  }
  int status = 0;
  printf("| profile | processes | calls/s | p99 / max | fewest calls of one process / mean | targets |\n");
  printf("|---|---|---|---|---|---|\n");
  for (int method = 1; method >= 0; --method) {
    if (strcmp(which, "both") != 0 && (strcmp(which, "method") == 0) != (method == 1)) continue;
    want = method ? "value" : "xk";
    qelbench::ScratchDir dir;
    if (!qelbench::configureGet(dir, method, "lock_file=" + dir.file("qel.lock") + "\n")) return 2;
    for (int i = 0; i < 20; ++i) getOnce();
    std::vector<double> alone;
    timeCallsAlone(alone);
    const double single = percentile(alone, 0.5) / 1e3;
    double atTwo = 0;
    for (int n : counts) {
      Row row;
      if (n < 1 || !contest(n, seconds, &row)) {
        fprintf(stderr, "cannot run %d processes\n", n);
        return 2;
      }
      if (n == 2) atTwo = row.perSecond;
      bool met = row.wrong == 0 && row.p99 <= 2 * n * single && (n < 8 || row.fewest >= 0.8) &&
                 (n != 32 || atTwo == 0 || row.perSecond >= 0.8 * atTwo);
      printf("| %s | %d | %.0f | %.1f ms / %.1f ms | %.2f | %s (one call alone %.3f ms%s) |\n",
             method ? "method" : "command", n, row.perSecond, row.p99, row.most, row.fewest, met ? "met" : "missed",
             single, row.wrong != 0 ? ", wrong values" : "");
      fflush(stdout);
      if (!met) status = 1;
    }
  }
  qelSetConfigFile("");
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1 && strcmp(argv[1], "daemon") == 0) return daemonContest(argc, argv);
  if (argc > 1 && strcmp(argv[1], "processes") != 0) {
    fprintf(stderr, "usage: %s [processes|daemon] ...\n", argv[0]);
    return 2;
  }
  return processContests(argc, argv);
}
