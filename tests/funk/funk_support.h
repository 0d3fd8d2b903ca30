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

}  // namespace qel::test

#endif  // QEL_TESTS_FUNK_FUNK_SUPPORT_H
