// Whether apiLock shares the library fairly among threads that all want it:
// N threads (8 by default) call qelGet in a loop for S seconds (2 by
// default), through a method library or through a command, and the program
// prints how many calls each completed, the mean, and the fewest against
// the mean. A thread that completes fewer than a quarter of the mean counts
// as starved, and the program then exits 1.
//
//     taskset -c 1,2 build/bench/qel_fairness [method|command] [threads] [seconds]
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "bench_support.h"
#include "qel.h"

namespace {

std::atomic<bool> stop{false};
// All threads and the timer start together.
pthread_barrier_t start;

struct Worker {
  pthread_t thread;
  long calls = 0;
  long wrong = 0;
  const char *want = nullptr;
};

void *work(void *arg) {
  auto *w = static_cast<Worker *>(arg);
  pthread_barrier_wait(&start);
  while (!stop.load(std::memory_order_relaxed)) {
    char *value = nullptr;
    int status = qelGet("k", &value);
    if (status != QEL_OK || value == nullptr || strcmp(value, w->want) != 0) ++w->wrong;
    free(value);
    ++w->calls;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
  const bool method = argc < 2 || strcmp(argv[1], "command") != 0;
  const int threads = argc > 2 ? atoi(argv[2]) : 8;
  const double seconds = argc > 3 ? atof(argv[3]) : 2.0;
  if (threads < 1 || seconds <= 0) {
    fprintf(stderr, "usage: %s [method|command] [threads] [seconds]\n", argv[0]);
    return 2;
  }
  qelbench::ScratchDir dir;
  if (!qelbench::configureGet(dir, method)) return 2;

  pthread_barrier_init(&start, nullptr, static_cast<unsigned>(threads) + 1);
  std::vector<Worker> workers(static_cast<size_t>(threads));
  for (Worker &w : workers) {
    w.want = method ? "value" : "xk";
    if (pthread_create(&w.thread, nullptr, work, &w) != 0) {
      fprintf(stderr, "cannot start a thread\n");
      return 2;
    }
  }
  pthread_barrier_wait(&start);
  double t0 = qelbench::nowSeconds();
  usleep(static_cast<useconds_t>(seconds * 1e6));
  stop.store(true);
  for (Worker &w : workers) pthread_join(w.thread, nullptr);
  double elapsed = qelbench::nowSeconds() - t0;
  qelSetConfigFile("");

  long total = 0, fewest = -1, most = 0, wrong = 0;
  printf("qelGet via %s, %d threads, %.2f s; calls per thread:", method ? "a method library" : "a command", threads,
         elapsed);
  for (const Worker &w : workers) {
    printf(" %ld", w.calls);
    total += w.calls;
    wrong += w.wrong;
    if (fewest < 0 || w.calls < fewest) fewest = w.calls;
    if (w.calls > most) most = w.calls;
  }
  double mean = static_cast<double>(total) / threads;
  printf("\nmean %.1f, fewest %ld (%.3f of the mean), most %ld (%.3f), %.1f us a call\n", mean, fewest,
         fewest / mean, most, most / mean, elapsed * 1e6 / static_cast<double>(total));
  if (wrong != 0) {
    printf("%ld calls gave a wrong value\n", wrong);
    return 2;
  }
  return fewest * 4 < mean ? 1 : 0;
}
