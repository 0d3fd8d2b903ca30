// Reads and writes that go on after a signal and until all is moved.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support.h"
#include "util/io.h"

namespace qel {
namespace {

std::atomic<int> interruptions{0};
void countInterruption(int) { interruptions.fetch_add(1); }

TEST(Io, FullyFormsMoveEverythingAndStopAtTheEnd) {
  test::TempDir dir;
  std::string path = dir.file("f");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  std::string text(100000, 'x');
  text[99999] = 'y';
  ASSERT_TRUE(writeFully(fd, text.data(), text.size()));
  ASSERT_TRUE(pwriteFully(fd, "ab", 2, 10));
  std::string back(text.size() + 10, '\0');
  EXPECT_EQ(preadFully(fd, &back[0], back.size(), 0), static_cast<ssize_t>(text.size()));
  back.resize(text.size());
  text.replace(10, 2, "ab");
  EXPECT_EQ(back, text);
  ASSERT_EQ(lseek(fd, 99990, SEEK_SET), 99990);
  char tail[20];
  EXPECT_EQ(readFully(fd, tail, sizeof tail), 10);
  EXPECT_EQ(tail[9], 'y');
  EXPECT_EQ(readRetrying(fd, tail, sizeof tail), 0);
  close(fd);
  EXPECT_EQ(readFully(-1, tail, sizeof tail), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_FALSE(writeFully(-1, "a", 1));
}

// A pipe filled in pieces while signals without SA_RESTART keep cutting
// the reader's wait short: the read goes on to the last byte.
TEST(Io, ASignalDoesNotCutAReadShort) {
  struct sigaction action = {}, old = {};
  action.sa_handler = countInterruption;
  sigemptyset(&action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &action, &old), 0);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  interruptions = 0;
  pthread_t reader = pthread_self();
  std::thread writer([&] {
    for (int piece = 0; piece < 3; ++piece) {
      int seen = interruptions.load();
      // Every wait is bounded: a few signals, each a millisecond apart.
      for (int i = 0; i < 1000 && interruptions.load() < seen + 2; ++i) {
        pthread_kill(reader, SIGUSR1);
        usleep(1000);
      }
      ASSERT_TRUE(writeFully(fds[1], "abc", 3));
    }
    close(fds[1]);
  });
  char got[16] = {};
  ssize_t n = readFully(fds[0], got, sizeof got);
  writer.join();
  close(fds[0]);
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(n, 9);
  EXPECT_STREQ(got, "abcabcabc");
  EXPECT_GE(interruptions.load(), 6);
}

}  // namespace
}  // namespace qel
