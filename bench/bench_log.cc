// printLogQel of a 100-byte message against the floor of the same work done
// by hand: stat, open for appending, one write of the finished line, close.
// Both run interleaved in one loop, so they see the same machine state; the
// counters give each one's time per message and the ratio (at most 1.10).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "bench_support.h"
#include "qel.h"

namespace {

double nowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

void floorWrite(const char *path, const char *line, size_t len) {
  struct stat st;
  stat(path, &st);
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  if (write(fd, line, len) < 0) benchmark::DoNotOptimize(errno);
  close(fd);
}

void BM_PrintLogQelVsFloor(benchmark::State &state) {
  qelbench::ScratchDir dir;
  if (!dir.ok()) {
    state.SkipWithError("no private directory");
    return;
  }
  std::string logPath = dir.file("qel.log");
  std::string floorPath = dir.file("floor.log");
  globalConfig.logFile = strdup(logPath.c_str());
  globalConfig.logSize = UINT32_MAX;
  globalConfig.logCount = 5;
  globalConfig.logLevel = QEL_LOG_INFO;

  std::string message(99, 'm');
  message += "\n";
  char line[512];
  int lineLen = snprintf(line, sizeof line, "%s %d %s:%s:%d %s", "Jan  1 2024 00:00:00", static_cast<int>(getpid()),
                         "INFO", "bench", 1, message.c_str());

  double qelNs = 0;
  double floorNs = 0;
  int64_t n = 0;
  for (auto _ : state) {
    // Alternate the order so neither side always runs on a warmer cache.
    double lap;
    if (n & 1) {
      double t0 = nowNs();
      floorWrite(floorPath.c_str(), line, static_cast<size_t>(lineLen));
      double t1 = nowNs();
      printLogQel(QEL_LOG_INFO, "bench", 1, 0, "%s", message.c_str());
      double t2 = nowNs();
      floorNs += t1 - t0;
      lap = t2 - t1;
    } else {
      double t0 = nowNs();
      printLogQel(QEL_LOG_INFO, "bench", 1, 0, "%s", message.c_str());
      double t1 = nowNs();
      floorWrite(floorPath.c_str(), line, static_cast<size_t>(lineLen));
      double t2 = nowNs();
      lap = t1 - t0;
      floorNs += t2 - t1;
    }
    qelNs += lap;
    state.SetIterationTime(lap / 1e9);
    // Both files start again now and then, outside the timed laps, so
    // neither grows without end.
    if ((++n & 4095) == 0) {
      truncate(logPath.c_str(), 0);
      truncate(floorPath.c_str(), 0);
    }
  }

  free(globalConfig.logFile);
  globalConfig.logFile = nullptr;
  globalConfig.logLevel = 0;
  if (n > 0 && floorNs > 0)
    qelbench::recordComparison(state, "printLogQel, 100-byte message", qelNs / 1e3 / static_cast<double>(n),
                               floorNs / 1e3 / static_cast<double>(n), 1.10);
}
BENCHMARK(BM_PrintLogQelVsFloor)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
