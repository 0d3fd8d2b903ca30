// Internal interface of the shell command runner.
#ifndef QEL_RUNNER_RUNNER_H
#define QEL_RUNNER_RUNNER_H

#include <stddef.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/types.h>

#include "qel.h"
#include "util/clock.h"
#include "util/raii.h"

namespace qel {

// A wait for output that ends without data is one silent second; a call
// gives up after this many while the shell is still running.
constexpr int kInactivityMs = 1000;
constexpr int kSilentSeconds = 30;
// How long a shell whose pipes have both ended may take to finish its exit,
// so that its status is known: closing its last pipe end comes a few steps
// before the end of a process's exit, and the reader, woken by the end of
// the pipes, usually looks before the shell is done.
constexpr int kExitGraceMs = 100;
// Most bytes of standard output kept; more fails the run.
constexpr size_t kOutputLimit = QEL_OUTPUT_MAX;
// Most bytes of standard error kept for the log; the rest is read and dropped.
constexpr size_t kErrorLimit = 64 * 1024;

// Milliseconds from now to deadline, 0 when it has passed.
inline int msUntil(int64_t deadline) {
  int64_t left = deadline - monotonicMillis();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Why a run gave no usable output. Anything but none means the command's
// work cannot be taken as done.
enum class RunFailure {
  none,           // the command ran; output is what it printed, or null
  noMemory,       // no memory to start it or to keep its output
  cannotStart,    // no pipes, no process, or "/bin/sh" not executed: see error
  timedOut,       // silent for kSilentSeconds while running; left running
  outputTooLong,  // printed more than kOutputLimit bytes
};

// What one run of a command gave. The shell's end is known only when it
// ended within the call and could be collected here.
struct [[nodiscard]] RunResult {
  MallocString output;     // standard output, terminated; null when none
  RunFailure failure = RunFailure::none;
  int error = 0;           // cannotStart: the system's error number
  const char *step = nullptr;  // cannotStart: the step of a setuid caller's start that failed, or null
  bool shellEnded = false; // the shell's end below is known
  int exitStatus = 0;      // its exit status, when it exited
  int termSignal = 0;      // the signal that ended it, or 0
  MallocString errorText;  // standard error, at most kErrorLimit bytes, or null
};

// One run of command through "/bin/sh -c", started once, read until both
// pipes end (or the shell has ended and the pipes stayed silent for a second
// since, or the silent seconds are used up, or the output is too long).
// A null command runs nothing and gives a copy of strerror(EINVAL).
RunResult runCommand(const char *command);

// From the making of a run's pipes to the closing of their write ends in the
// caller: a fork by another thread waits until it has ended (see
// spawn_window.cc). One per thread at a time.
class SpawnWindow {
 public:
  SpawnWindow();
  ~SpawnWindow() { end(); }
  SpawnWindow(const SpawnWindow &) = delete;
  SpawnWindow &operator=(const SpawnWindow &) = delete;
  void end();
};

// A pipe whose two ends are close-on-exec and above standard error.
bool openPipe(UniqueFd &readEnd, UniqueFd &writeEnd);

// Whether the process runs with ids that the user who started it lacks:
// AT_SECURE, or real ids that differ from the effective ones, or a process
// marked by actForSecureCaller. Its commands then run through
// spawnSecureShell with secureEnvironment().
bool secureCaller();
// Marks the process as working for a secure caller whose ids it no longer
// shows: the child that runs such a caller's operation. For good.
void actForSecureCaller();
bool actingForSecureCallerNow();

// What the work of a secure caller must not inherit from its user.
constexpr size_t kSecureLimits = 8;
enum class SecureStep : int {
  none, stdio, descriptors, groups, ids, session, directory, priority, signals,
  firstLimit,  // then one per limit, in the order of kSecureLimits
};
// Prepared before the fork, so that the child only makes system calls.
struct SecureState {
  bool forCommand = false;
  uid_t euid = 0;
  gid_t egid = 0;
  // RLIMIT_FSIZE, CPU, AS, DATA, STACK, NOFILE, NPROC and CORE: each soft
  // and hard limit the larger of the caller's and init's (from
  // /proc/1/limits; the kernel's start values where that cannot be read).
  struct rlimit limits[kSecureLimits];
  // Where a hard limit cannot be raised (no right to), the lowest one that
  // is used all the same: the smaller of init's soft limit and the kernel's
  // start value, below which only a user can have put it.
  rlim_t floors[kSecureLimits];
  UniqueFd devNull;  // for a command: its standard input, above stderr
};
// 0, or the error that kept it from being prepared.
int prepareSecureState(SecureState *state, bool forCommand);
// In a child between fork and exec (async-signal-safe): leaves the caller's
// session, sets the limits, umask 022, nice 0 and every signal to its default
// with none blocked, and the real and saved ids to the effective ones. For a
// command also: standard input from /dev/null, every descriptor above
// standard error closed at exec, groups reduced to the effective gid, working
// directory "/". 0, or the errno of the step that failed, whose SecureStep
// value is put in *failedStep. A hard limit that cannot be raised and is
// below its floor fails the step: the command must not run cut short.
int enterSecureState(const SecureState &state, int *failedStep);
// What a step is, for the log: "RLIMIT_FSIZE", "change to /", ...
const char *secureStepName(int step);
// PATH=/usr/sbin:/usr/bin:/sbin:/bin and, of environ, TERM, TZ, LANG and
// LC_* (a TERM, LANG or LC_* holding "/", and a TZ naming a file outside
// the system's zone files, left out), as a malloc'd array of pointers into
// environ; null when memory ran out. Made before the fork, which must not
// allocate.
char **secureEnvironment();
// Starts "/bin/sh -c command" in a forked child that first sets its real
// and saved ids to the effective ones, with env as its whole environment.
// 0 with *pid set, or the error of the step that failed, which *step then
// names (the child is then collected).
int spawnSecureShell(const char *command, int outWrite, int errWrite, char *const *env, pid_t *pid,
                     const char **step);

// The shell of one run, watched for its end: through a process descriptor
// polled beside the pipes where the kernel gives one, else by a check that
// does not wait. A shell still running when the watch ends is handed to
// collectChild.
class Shell {
 public:
  explicit Shell(pid_t pid);
  ~Shell();
  Shell(const Shell &) = delete;
  Shell &operator=(const Shell &) = delete;

  // The descriptor to poll for the shell's end; -1 once it is known to have
  // ended, or without a process descriptor.
  int pollFd() const { return ended_ ? -1 : pidfd_.get(); }
  bool ended() const { return ended_; }
  // Checks without waiting whether the shell has ended, collecting it and
  // keeping its status when it has. pollFdReady: its descriptor was readable.
  bool check(bool pollFdReady = false);
  // Waits at most ms for the shell to end.
  bool awaitEnd(int ms);
  // How it ended, once ended(): false when someone else collected it (the
  // program ignores SIGCHLD, or waits for any child itself).
  bool statusKnown() const { return statusKnown_; }
  int waitStatus() const { return status_; }

 private:
  pid_t pid_;
  UniqueFd pidfd_;
  bool ended_ = false;
  bool statusKnown_ = false;
  int status_ = 0;
};

// Reads standard output and standard error until both have ended, while
// watching shell, and gives the shell a short grace to end after them.
// Fills output, errorText, failure (noMemory, timedOut, outputTooLong) and
// how the shell ended; closes both descriptors.
RunResult readPipes(UniqueFd out, UniqueFd err, Shell *shell);

// Collects a child the runner started once it has ended, without ever
// signalling it or making the calling thread wait.
void collectChild(pid_t pid);

// Keeps pid for a later collection that does not wait; false when every
// place is taken, and the child is then never collected.
bool parkChild(pid_t pid);

// Collects children whose collection could not be handed to a thread of
// their own, as far as they have ended. Never waits.
void collectParkedChildren();

}  // namespace qel

#endif  // QEL_RUNNER_RUNNER_H
