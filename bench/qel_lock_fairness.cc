// Whether the lock file shares the storage fairly between processes: a
// daemon of N threads (8 by default) calls qelGet back to back while a
// second process calls qelGet in a loop, pausing 2 ms between calls, both
// through the same qel.conf with a lock_file, for S seconds (3 by default),
// through a method library or through a command. The program prints the
// daemon's single-call time (the median of calls made alone before and after
// the contest), the daemon's calls a second during it, and the second
// process's call times (median, 90th and 99th percentile, most) against that
// single-call time. It exits 1 when the second process's median is above 3
// times the single call or its 99th percentile above 20 times.
//
//     taskset -c 1,2 build/bench/qel_lock_fairness [method|command] [threads] [seconds]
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

}  // namespace

int main(int argc, char **argv) {
  const bool method = argc < 2 || strcmp(argv[1], "command") != 0;
  const int threads = argc > 2 ? atoi(argv[2]) : 8;
  const double seconds = argc > 3 ? atof(argv[3]) : 3.0;
  if (threads < 1 || seconds <= 0) {
    fprintf(stderr, "usage: %s [method|command] [threads] [seconds]\n", argv[0]);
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
