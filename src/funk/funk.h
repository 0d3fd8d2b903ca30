// Internal interface of the shell command runner.
#ifndef QEL_FUNK_FUNK_H
#define QEL_FUNK_FUNK_H

#include <sys/types.h>

#include "qel.h"
#include "util/raii.h"

namespace qel {

// readFromSystem, also telling in *outOfMemory whether a null or partial
// result came from exhausted memory: the command could not be started, or
// its output could not be kept. Lets an operation that succeeds on empty
// output tell "printed nothing" from "never ran".
char *runShellCommand(const char *command, bool *outOfMemory);

// One run of command through "/bin/sh -c": returns its standard output (the
// caller owns it) or null. Sets *pollTimeoutReached to 1 when a wait for
// output timed out; never clears it. *outOfMemory as for runShellCommand,
// for this run only.
char *runCommand(const char *command, int *pollTimeoutReached, bool *outOfMemory);

// Reads the command's standard output and standard error together until both
// have ended, each wait ending after 1000 ms without data on the pipe being
// waited for. Returns the standard-output text (the caller owns it) or null;
// the standard-error text is only logged. Closes both descriptors. Sets
// *outOfMemory when standard output's text could not be kept, and
// *bothEnded to whether both pipes reached their end of file, so the child
// has closed them.
char *readPipes(UniqueFd out, UniqueFd err, int *pollTimeoutReached, bool *outOfMemory,
                bool *bothEnded);

// Collects a child the runner started once it has ended, without ever
// signalling it. The calling thread does not wait for it, except that a
// child known to be ending (both its pipes have reached their end) gets a
// short grace to finish its exit here before a thread takes it over.
void collectChild(pid_t pid, bool ending);

// Keeps pid for a later collection that does not wait; false when every
// place is taken, and the child is then never collected.
bool parkChild(pid_t pid);

// Collects children whose collection could not be handed to a thread of
// their own, as far as they have ended. Never waits.
void collectParkedChildren();

}  // namespace qel

#endif  // QEL_FUNK_FUNK_H
