#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <string.h>
#include <unistd.h>

#include "runner/runner.h"
#include "log/log.h"

namespace qel {
namespace {

// Keeps a pipe end off descriptors 0 to 2: a caller that has closed one of
// them would otherwise get a pipe end there, and the child's set-up would
// overwrite it or keep it across exec.
bool liftAboveStdio(UniqueFd &fd) {
  if (fd.get() > STDERR_FILENO) return true;
  int lifted = fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (lifted < 0) return false;
  fd.reset(lifted);
  return true;
}

// The errors posix_spawn gives when no child could be made; any other error
// comes from the child itself (the exec of the shell failed), which
// posix_spawn has then already collected.
bool noChildMade(int error) { return error == EAGAIN || error == ENOMEM || error == ENOSYS; }

// Starts "/bin/sh -c command" with its standard output and error on the
// write ends; the pipes' own descriptors are close-on-exec and go at exec.
// Returns 0 with *pid set, or posix_spawn's error.
int spawnShell(const char *command, int outWrite, int errWrite, pid_t *pid, const char **step) {
  if (secureCaller()) {
    MallocPtr<char *> env(secureEnvironment());
    if (!env) return ENOMEM;
    return spawnSecureShell(command, outWrite, errWrite, env.get(), pid, step);
  }
  posix_spawn_file_actions_t actions;
  int error = posix_spawn_file_actions_init(&actions);
  if (error != 0) return error;
  auto destroy = onScopeExit([&actions] { posix_spawn_file_actions_destroy(&actions); });
  error = posix_spawn_file_actions_adddup2(&actions, outWrite, STDOUT_FILENO);
  if (error == 0) error = posix_spawn_file_actions_adddup2(&actions, errWrite, STDERR_FILENO);
  if (error != 0) return error;
  char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"),
                        const_cast<char *>(command), nullptr};
  return posix_spawn(pid, "/bin/sh", &actions, nullptr, argv, environ);
}

}  // namespace

bool openPipe(UniqueFd &readEnd, UniqueFd &writeEnd) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  readEnd.reset(ends[0]);
  writeEnd.reset(ends[1]);
  return liftAboveStdio(readEnd) && liftAboveStdio(writeEnd);
}

RunResult runCommand(const char *command) {
  collectParkedChildren();
  RunResult result;
  // A call makes a single run, so no run follows a timeout: the flag is 0.
  QEL_LOG(QEL_LOG_DEBUG, "funk", "command: '%s', pollTimeoutReached: '%d'\n", command, 0);
  if (command == nullptr) {
    result.output.reset(dupString(strerror(EINVAL)));
    if (!result.output) {
      result.failure = RunFailure::noMemory;
      QEL_LOG(QEL_LOG_ERROR, "funk", "no mem\n");
      return result;
    }
    QEL_LOG(QEL_LOG_ERROR, "funk", "rval = %s\n", result.output.get());
    return result;
  }

  const char *step = nullptr;
  auto notStarted = [&result, &step](int error) {
    result.failure = error == ENOMEM ? RunFailure::noMemory : RunFailure::cannotStart;
    result.error = error;
    result.step = step;
    if (result.failure == RunFailure::cannotStart && step != nullptr)
      QEL_LOG(QEL_LOG_ERROR, "funk", "command not started: can not %s for a setuid caller: %s\n", step, strerror(error));
    else if (result.failure == RunFailure::cannotStart)
      QEL_LOG(QEL_LOG_ERROR, "funk", "command not started: %s\n", strerror(error));
    return std::move(result);
  };
  SpawnWindow window;
  UniqueFd outRead, outWrite, errRead, errWrite;
  if (!openPipe(outRead, outWrite)) {
    int error = errno;
    outRead.reset();
    outWrite.reset();
    QEL_LOG(QEL_LOG_ERROR, "funk", "can not open outfd\n");
    return notStarted(error);
  }
  if (!openPipe(errRead, errWrite)) {
    int error = errno;
    errRead.reset();
    errWrite.reset();
    outRead.reset();
    outWrite.reset();
    QEL_LOG(QEL_LOG_ERROR, "funk", "can not open errfd\n");
    return notStarted(error);
  }

  pid_t pid = -1;
  int error = spawnShell(command, outWrite.get(), errWrite.get(), &pid, &step);
  outWrite.reset();
  errWrite.reset();
  window.end();
  if (error != 0) {
    outRead.reset();
    errRead.reset();
    if (noChildMade(error)) {
      errno = error;
      QEL_LOG(QEL_LOG_ERROR, "funk", "can not open pid\n");
    }
    return notStarted(error);
  }

  Shell shell(pid);
  return readPipes(std::move(outRead), std::move(errRead), &shell);
}

}  // namespace qel
