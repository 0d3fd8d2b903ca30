// Small helpers of the runner's tests: calling the runner, and the test
// process's own children as /proc shows them.
#ifndef QEL_TESTS_FUNK_FUNK_SUPPORT_H
#define QEL_TESTS_FUNK_FUNK_SUPPORT_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "log_lines.h"

namespace qel::test {

struct Output {
  bool null;
  std::string text;
};

// readFromSystem, with the result copied and released.
Output runShell(const char *command);

struct Child {
  pid_t pid;
  char state;  // 'Z' for a zombie
};

std::vector<Child> childrenOfThisProcess();

// Waits (at most seconds) until this process has no children left, running
// or zombie; true when it got there.
bool waitForNoChildren(double seconds);

// The "command: ..." lines of entries.
int attempts(const std::vector<LogEntry> &entries);

// How often wanted is among entries.
int countOf(const std::vector<LogEntry> &entries, const LogEntry &wanted);

// Lowers this process's RLIMIT_NOFILE so that exactly one descriptor number
// below it is free: a file can still be opened, a pipe no longer. For a
// forked child; false when the limit cannot be set.
bool leaveOneDescriptorFree();

// The peak resident size of this process (VmHWM), in bytes; -1 if unknown.
long peakResidentBytes();
// The current resident size (VmRSS), in bytes; -1 if unknown.
long residentBytes();

}  // namespace qel::test

#endif  // QEL_TESTS_FUNK_FUNK_SUPPORT_H
