// Children forked while other threads are inside the library: each child's
// own calls run and return, through a command and through a method, with a
// lock file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qel.h"
#include "support.h"

namespace {

using qel::test::runInChild;
using qel::test::startInChild;
using qel::test::waitForChild;
using qel::test::TempDir;

constexpr int kThreads = 4;
constexpr int kChildren = 10;
// A child stuck on a lock that a thread of its parent held never returns;
// one that works takes milliseconds.
constexpr int kChildSeconds = 10;

struct Profile {
  const char *name;
  std::string text;
  const char *value;
};

// An address space of many mappings, which a fork copies one by one after
// it has copied the descriptor table, while the other threads run on: the
// child's descriptors and its memory are then seen at moments well apart,
// as in a large program (or one under a sanitizer).
class ManyMappings {
 public:
  static constexpr size_t kPages = 20000;
  ManyMappings() : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    void *at = mmap(nullptr, kPages * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    base_ = at == MAP_FAILED ? nullptr : static_cast<char *>(at);
    if (base_ == nullptr) return;
    // Pages in use, in neighbours of different protection that stay
    // separate mappings.
    for (size_t i = 0; i < kPages; ++i) base_[i * page_] = 1;
    for (size_t i = 1; i < kPages; i += 2) mprotect(base_ + i * page_, page_, PROT_READ);
  }
  ~ManyMappings() {
    if (base_ != nullptr) munmap(base_, kPages * page_);
  }
  ManyMappings(const ManyMappings &) = delete;
  ManyMappings &operator=(const ManyMappings &) = delete;

 private:
  size_t page_;
  char *base_;
};

// The child's own call: 0 when it gave the value, else 100 + the status.
int childCall(const char *expected) {
  char *value = nullptr;
  int status = qelGet("key", &value);
  int rc = status != QEL_OK ? 100 - status : (value != nullptr && strcmp(value, expected) == 0 ? 0 : 99);
  free(value);
  return rc;
}

TEST(Fork, ChildOfABusyProcessCallsTheLibrary) {
  const Profile profiles[] = {
      {"command", "get=printf x; : %KEY%\n", "x"},
      {"method", std::string("lib_path=") + QEL_TEST_METHOD_LIB + "\nget=getWhich\n", "QEL_TEST_LOAD_MARKER"},
  };
  for (const Profile &p : profiles) {
    SCOPED_TRACE(p.name);
    TempDir dir;
    std::string profile = dir.write("profile", p.text);
    std::string conf = dir.write("qel.conf", "profile_file=" + profile + "\nstorage_file=" + dir.file("values") +
                                                 "\nlock_file=" + dir.file("lock") + "\n");
    qelSetConfigFile(conf.c_str());
    ASSERT_EQ(childCall(p.value), 0);

    ManyMappings spread;
    std::atomic<bool> stop{false};
    // Once a child is forked the threads pause, so the child need not
    // compete with them for the lock file.
    std::atomic<bool> paused{false};
    std::atomic<long> parentCalls{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        while (!stop.load()) {
          if (paused.load()) {
            usleep(100);
            continue;
          }
          char *value = nullptr;
          if (qelGet("key", &value) == QEL_OK) parentCalls.fetch_add(1);
          free(value);
        }
      });
    }
    for (int i = 0; i < kChildren; ++i) {
      SCOPED_TRACE(i);
      // Each child is forked while the threads are busy in the library.
      for (long before = parentCalls.load(); parentCalls.load() < before + 2;) usleep(100);
      pid_t child = startInChild([&] { return childCall(p.value); });
      paused.store(true);
      int rc = waitForChild(child, kChildSeconds);
      paused.store(false);
      EXPECT_EQ(rc, 0) << (rc == -1 ? "the child's call did not return" : "the child's call failed");
      if (rc == -1) break;
    }
    stop.store(true);
    for (std::thread &t : threads) t.join();
    // The parent's threads went on, and its own calls still work.
    EXPECT_EQ(childCall(p.value), 0);
  }
  qelSetConfigFile("");
}

// A call that has ended holds no descriptor of the lock file, so a child
// forked afterwards keeps every descriptor the program opened on that file.
TEST(Fork, ChildKeepsTheProgramsOwnOpensOfTheLockFile) {
  TempDir dir;
  std::string profile = dir.write("profile", "get=printf x; : %KEY%\n");
  std::string lock = dir.file("lock");
  std::string conf = dir.write("qel.conf", "profile_file=" + profile + "\nstorage_file=" + dir.file("values") +
                                               "\nlock_file=" + lock + "\n");
  qelSetConfigFile(conf.c_str());
  ASSERT_EQ(childCall("x"), 0);
  // The lowest free numbers, among them the one the call's lock had.
  constexpr int kOpens = 8;
  int fds[kOpens];
  for (int &fd : fds) {
    fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
  }
  int rc = runInChild(
      [&] {
        for (int fd : fds)
          if (fcntl(fd, F_GETFD) < 0) return 1;
        return 0;
      },
      kChildSeconds);
  for (int fd : fds) close(fd);
  EXPECT_EQ(rc, 0) << "the child lost a descriptor of the lock file";
  qelSetConfigFile("");
}

}  // namespace
