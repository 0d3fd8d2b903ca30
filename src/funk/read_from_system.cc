#include <stdlib.h>

#include "funk/funk.h"

namespace {
constexpr int kAttempts = 30;
}

namespace qel {

char *runShellCommand(const char *command, bool *outOfMemory) {
  collectParkedChildren();
  int pollTimeoutReached = 0;
  int attemptsLeft = kAttempts;
  char *result = nullptr;
  // Once any wait has timed out, every remaining attempt runs and only the
  // last one's output counts.
  do {
    free(result);
    *outOfMemory = false;
    result = runCommand(command, &pollTimeoutReached, outOfMemory);
    --attemptsLeft;
  } while (pollTimeoutReached == 1 && attemptsLeft > 0);
  return result;
}

}  // namespace qel

extern "C" QEL_EXPORT char *readFromSystem(const char *command) {
  bool outOfMemory;
  return qel::runShellCommand(command, &outOfMemory);
}
