// Writers in several processes and threads, and log settings released by
// another thread while messages are written.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "log/log.h"
#include "log_helpers.h"
#include "support.h"
#include "util/raii.h"

namespace qel::test {
namespace {

// Waits at most timeoutSeconds for pid; kills it when it is still running.
int waitBounded(pid_t pid, int timeoutSeconds) {
  // Polls about 100 times a second, so 60 seconds means 6000 tries. A child ended by a signal
  // gives -1, the same as one that ran out of time.
  for (int waited = 0; waited < timeoutSeconds * 100; ++waited) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

TEST(LogConcurrency, LinesOfTwoProcessesNeverInterleave) {
  constexpr int kLines = 150;
  constexpr size_t kLength = 10000;
  TempDir dir;
  std::string log = dir.file("log");
  LogSettingsScope settings(log.c_str(), UINT32_MAX, 5, 3);
  // fork copies only the calling thread, so a compression thread still at work here would not
  // continue in the children.
  ASSERT_TRUE(waitForRotationIdle());
  std::string bodies[2] = {std::string(kLength, 'A'), std::string(kLength, 'B')};
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    ASSERT_GE(children[c], 0);
    if (children[c] == 0) {
      for (int i = 0; i < kLines; ++i) printLogQel(3, "libqel", i, 0, "%s\n", bodies[c].c_str());
      // _exit skips the destructors of dir and settings, which belong to the parent, and keeps the
      // child from running on into the parent's checks.
      _exit(0);
    }
  }
  for (pid_t child : children) EXPECT_EQ(waitBounded(child, 60), 0);

  std::vector<std::string> lines = splitLines(readWholeFile(log));
  ASSERT_EQ(lines.size(), 2u * kLines);
  int seen[2] = {0, 0};
  for (const std::string &line : lines) {
    size_t start = line.find("INFO:libqel:");
    ASSERT_NE(start, std::string::npos);
    // The first space after the tag ends the source line number: "INFO:libqel:7 AAA" yields "AAA".
    // Comparing the whole message then catches a body that is cut short or mixed.
    size_t space = line.find(' ', start);
    ASSERT_NE(space, std::string::npos);
    std::string message = line.substr(space + 1);
    ASSERT_TRUE(message == bodies[0] || message == bodies[1]) << "a line was split by another";
    ++seen[message == bodies[1]];
  }
  EXPECT_EQ(seen[0], kLines);
  EXPECT_EQ(seen[1], kLines);
}

// Processes whose calls rotate the log at the same time lose no line: every
// line is found once in the live log or a generation, plain or compressed.
TEST(LogConcurrency, ProcessesRotatingTogetherLoseNothing) {
  constexpr int kProcesses = 4;
  constexpr int kCalls = 60;
  TempDir dir;
  std::string log = dir.file("log");
  // The small size forces frequent rotation, while the largest count is used because a generation
  // dropped off the end would look like a lost line.
  LogSettingsScope settings(log.c_str(), 1024, kMaxLogCount, 2);
  ASSERT_TRUE(waitForRotationIdle());
  pid_t children[kProcesses];
  for (int p = 0; p < kProcesses; ++p) {
    children[p] = fork();
    ASSERT_GE(children[p], 0);
    if (children[p] == 0) {
      // Paced like requests, so that each process rotates many times.
      for (int i = 0; i < kCalls; ++i) {
        printLogQel(2, "libqel", i, 0, "Request for GET key: 'process %d call %d'\n", p, i);
        struct timespec pause = {0, 300 * 1000};
        nanosleep(&pause, nullptr);
      }
      // Ending the process would also end its compression thread, so the child first waits for the
      // token to be free and reports a timeout as status 1.
      _exit(waitForRotationIdle() ? 0 : 1);
    }
  }
  for (pid_t child : children) EXPECT_EQ(waitBounded(child, 60), 0);

  std::map<std::string, int> seen;
  // Keys start at the message text, without timestamp and pid, so that they equal the strings
  // rebuilt below. The assertion leaves only this lambda, not the test.
  auto count = [&seen](const std::string &text) {
    for (const std::string &line : splitLines(text)) {
      size_t at = line.find("Request for GET key: ");
      ASSERT_NE(at, std::string::npos) << line;
      ++seen[line.substr(at)];
    }
  };
  count(readWholeFile(log));
  int generations = 0;
  for (int k = 1; k <= kMaxLogCount; ++k) {
    std::string plain = log + "." + std::to_string(k);
    if (fileExists(plain)) count(readWholeFile(plain));
    if (fileExists(plain + ".gz")) count(gunzipFile(plain + ".gz"));
    // A number k counts once even if both forms exist, but both are read above, so a line present
    // in each would be seen twice and fail.
    generations += fileExists(plain) || fileExists(plain + ".gz");
  }
  EXPECT_GE(generations, 5) << "too few rotations to race";
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kCalls; ++i) {
      std::string line = "Request for GET key: 'process " + std::to_string(p) + " call " + std::to_string(i) + "'";
      EXPECT_EQ(seen[line], 1) << line;
    }
  }
  // The lookups above insert a zero entry for an absent line, so all 240 expected keys exist by
  // now and a larger size means an unexpected message.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kProcesses * kCalls));
}

TEST(LogConcurrency, ReleasedLogPathIsNeverRead) {
  TempDir dir;
  std::string paths[2] = {dir.file("first"), dir.file("second")};
  LogSettingsScope settings(nullptr, UINT32_MAX, 5, 3);
  FdCapture err;
  std::atomic<bool> done{false};
  // Publishes and releases the settings the way the configuration loader does.
  std::thread loader([&] {
    for (int i = 0; !done.load(); ++i) {
      // The guard spans both the free and the new assignment, so no other holder of the lock can
      // meet the freed pointer.
      LogSettingsGuard guard;
      free(globalConfig.logFile);
      // Paths cycle by three and levels by four, so the combinations repeat every 12 rounds: round
      // 3 pairs the first path with level 0, round 11 pairs null with level 0.
      globalConfig.logFile = i % 3 == 2 ? nullptr : dupString(paths[i % 3].c_str());
      globalConfig.logLevel = i % 4 == 3 ? 0 : 3;
    }
  });
  constexpr int kMessages = 3000;
  for (int i = 0; i < kMessages; ++i) printLogQel(3, "libqel", i, 0, "message %d\n", i);
  done = true;
  // The loader must be finished before the files are counted and before settings frees the path in
  // its destructor.
  loader.join();

  size_t written = 0;
  for (const std::string &path : paths) {
    for (const std::string &line : splitLines(readWholeFile(path))) {
      ++written;
      EXPECT_NE(line.find(" INFO:libqel:"), std::string::npos) << line;
    }
  }
  std::string warnings = err.text();
  EXPECT_EQ(warnings.size() % 42, 0u);
  // Captured text counts as one message per 42 bytes, so 84 bytes are two. Only an upper bound
  // holds, because the number of messages that meet level 0 varies between runs.
  EXPECT_LE(written + warnings.size() / 42, static_cast<size_t>(kMessages));
}

TEST(LogConcurrency, ThreadsRotatingTogether) {
  TempDir dir;
  std::string log = dir.file("log");
  // Only three generations are kept for 1200 messages, so older lines may be gone; the test checks
  // that surviving lines are whole, not how many there are.
  LogSettingsScope settings(log.c_str(), 4096, 3, 3);
  constexpr int kThreads = 4;
  constexpr int kMessages = 300;
  std::thread threads[kThreads];
  for (int t = 0; t < kThreads; ++t) {
    threads[t] = std::thread([t] {
      for (int i = 0; i < kMessages; ++i) printLogQel(2, "funk", t, 0, "thread %d message %d\n", t, i);
    });
  }
  for (std::thread &t : threads) t.join();
  // Compression must be over before the .gz files are read, or one could still be incomplete.
  ASSERT_TRUE(waitForRotationIdle());
  for (const std::string &line : splitLines(readWholeFile(log)))
    EXPECT_NE(line.find(" DEBUG:funk:"), std::string::npos) << line;
  for (int k = 1; k <= 3; ++k) {
    std::string gz = log + "." + std::to_string(k) + ".gz";
    if (!fileExists(gz)) continue;
    for (const std::string &line : splitLines(gunzipFile(gz)))
      EXPECT_NE(line.find(" DEBUG:funk:"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace qel::test
