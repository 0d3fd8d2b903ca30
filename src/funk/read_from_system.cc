#include <stdlib.h>

#include "funk/funk.h"

namespace {
constexpr int kAttempts = 30;
}

extern "C" QEL_EXPORT char *readFromSystem(const char *command) {
  qel::collectParkedChildren();
  int pollTimeoutReached = 0;
  int attemptsLeft = kAttempts;
  char *result = nullptr;
  // Once any wait has timed out, every remaining attempt runs and only the
  // last one's output counts.
  do {
    free(result);
    result = qel::runCommand(command, &pollTimeoutReached);
    --attemptsLeft;
  } while (pollTimeoutReached == 1 && attemptsLeft > 0);
  return result;
}
