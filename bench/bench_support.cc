#include "bench_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace qelbench {

namespace {

int removeEntry(const char *path, const struct stat *, int, struct FTW *) {
  remove(path);
  return 0;
}

}  // namespace

ScratchDir::ScratchDir() {
  const char *base = getenv("QEL_BENCH_DIR");
  std::string templ = std::string(base != nullptr && *base != '\0' ? base : QEL_BENCH_SCRATCH) + "/qel-bench-XXXXXX";
  if (mkdtemp(&templ[0]) != nullptr) path_ = templ;
}

ScratchDir::~ScratchDir() {
  if (!path_.empty()) nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string ScratchDir::write(const char *name, const std::string &content, mode_t mode) const {
  std::string path = file(name);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return "";
  bool whole = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  // The mode asked for, whatever the umask took away.
  whole = fchmod(fd, mode) == 0 && whole;
  close(fd);
  return whole ? path : "";
}

double nowSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

size_t drainPipes(int out, int err) {
  char buf[2048];
  size_t got = 0;
  struct pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds, 2, 1000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      if (r <= 0) {
        fds[i].fd = -1;
      } else if (i == 0) {
        got += static_cast<size_t>(r);
      }
    }
  }
  return got;
}

size_t spawnShellFloor(const char *command) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return 0;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]);
    close(out[1]);
    return 0;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(command),
                        nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  close(err[1]);
  size_t got = drainPipes(out[0], err[0]);
  close(out[0]);
  close(err[0]);
  if (rc == 0) waitpid(pid, nullptr, 0);
  return got;
}

}  // namespace qelbench
