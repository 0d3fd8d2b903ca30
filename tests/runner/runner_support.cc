/*
 * Runs commands for the tests and observes the test process itself through /proc and its
 * descriptor table. waitForNoChildren polls childrenOfThisProcess, while attempts and countOf work
 * on entries already parsed from the log.
 */
#include "runner_support.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include "qel.h"

namespace qel::test {

Output runShell(const char *command) {
  char *r = readFromSystem(command);
  // The flag keeps a null result apart from an empty text.
  if (r == nullptr) return {true, ""};
  Output out{false, r};
  free(r);
  return out;
}

std::vector<Child> childrenOfThisProcess() {
  std::vector<Child> children;
  pid_t self = getpid();
  DIR *proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (struct dirent *e = readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string stat = readWholeFile(std::string("/proc/") + e->d_name + "/stat");
    // A process name can itself hold spaces and parentheses, so the last ')' ends it. In "12 (a)
    // b) S 7" the state is two characters further on and the parent's number four.
    size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    char state = stat[close + 2];
    long ppid = strtol(stat.c_str() + close + 4, nullptr, 10);
    if (ppid == self) children.push_back({static_cast<pid_t>(atol(e->d_name)), state});
  }
  closedir(proc);
  return children;
}

bool waitForNoChildren(double seconds) {
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    // Looked at before the clock, so even a limit of 0 gets one check.
    if (childrenOfThisProcess().empty()) return true;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (now.tv_sec - start.tv_sec + (now.tv_nsec - start.tv_nsec) / 1e9 > seconds) return false;
    struct timespec pause = {0, 20 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

int attempts(const std::vector<LogEntry> &entries) {
  int n = 0;
  for (const LogEntry &e : entries)
    if (e.message.rfind("command: ", 0) == 0) ++n;
  return n;
}

int countOf(const std::vector<LogEntry> &entries, const LogEntry &wanted) {
  int n = 0;
  for (const LogEntry &e : entries) n += e == wanted;
  return n;
}

bool leaveOneDescriptorFree() {
  int firstFree = -1;
  for (int fd = 0; fd < 65536; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (firstFree < 0) {
      firstFree = fd;
      continue;
    }
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    // If 5 and 7 are the first two free numbers, the limit becomes 7 and 5 is the one free number
    // below it.
    limit.rlim_cur = static_cast<rlim_t>(fd);
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
  }
  return false;
}

namespace {

long statusField(const char *name) {
  std::string status = readWholeFile("/proc/self/status");
  size_t at = status.find(std::string("\n") + name + ":");
  if (at == std::string::npos) return -1;
  // The offset skips the newline, the name and the colon. The kernel gives kB, so "VmRSS: 1500 kB"
  // becomes 1536000.
  return strtol(status.c_str() + at + strlen(name) + 2, nullptr, 10) * 1024;
}

}  // namespace

long peakResidentBytes() { return statusField("VmHWM"); }
long residentBytes() { return statusField("VmRSS"); }

}  // namespace qel::test
