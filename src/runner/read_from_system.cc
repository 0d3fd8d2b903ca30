#include "runner/runner.h"

// The exported edge: any failure of the run is a null result, like a
// command that printed nothing.
extern "C" char *readFromSystem(const char *command) {
  qel::RunResult run = qel::runCommand(command);
  if (run.failure != qel::RunFailure::none) return nullptr;
  return run.output.release();
}
