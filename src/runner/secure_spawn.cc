// The shell of a setuid or setgid caller. dash, bash and busybox sh drop to
// the real ids when these differ from the effective ones, so the child sets
// its real ids to the effective ones before it starts the shell; and the
// caller's environment and process state belong to the user who started it,
// so the shell gets a fixed PATH and only the caller's terminal, time zone
// and locale, and the state of secure_state.cc.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runner/runner.h"
#include "log/log.h"
#include "util/io.h"

namespace qel {

namespace {

constexpr char kSecurePath[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";

bool startsWith(const char *text, const char *prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// A time zone named by a file is kept only from the system's own zone files:
// the user would otherwise choose what a privileged reader parses.
bool safeTimeZone(const char *value) {
  if (*value == ':') ++value;
  if (strstr(value, "..") != nullptr) return false;
  return *value != '/' || startsWith(value, "/usr/share/zoneinfo/") || strcmp(value, "/etc/localtime") == 0;
}

// TERM, TZ, LANG and LC_*; a terminal or locale name with a "/" is a path
// into files the user chose, and is dropped.
bool keptVariable(const char *entry) {
  const char *eq = strchr(entry, '=');
  if (eq == nullptr) return false;
  size_t nameLen = static_cast<size_t>(eq - entry);
  const char *value = eq + 1;
  auto named = [&](const char *name) { return nameLen == strlen(name) && strncmp(entry, name, nameLen) == 0; };
  if (named("TZ")) return safeTimeZone(value);
  bool locale = named("LANG") || (nameLen > 3 && startsWith(entry, "LC_"));
  if (!locale && !named("TERM")) return false;
  return strchr(value, '/') == nullptr;
}

// What the child reports when it cannot start the shell.
struct Report {
  int step;
  int error;
};

// The child between fork and exec: only async-signal-safe calls, nothing
// allocated. Reports the failed step on report and exits 127.
[[noreturn]] void runChild(const char *command, int outWrite, int errWrite, char *const *env, int report,
                           const SecureState &state) {
  Report failed = {static_cast<int>(SecureStep::stdio), 0};
  if (dup2(outWrite, STDOUT_FILENO) < 0 || dup2(errWrite, STDERR_FILENO) < 0) {
    failed.error = errno;
  } else if ((failed.error = enterSecureState(state, &failed.step)) == 0) {
    char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(command),
                          nullptr};
    execve("/bin/sh", argv, env);
    failed.step = static_cast<int>(SecureStep::none);
    failed.error = errno;
  }
  ssize_t unused = write(report, &failed, sizeof failed);
  (void)unused;
  _exit(127);
}

}  // namespace

bool secureCaller() {
  if (getauxval(AT_SECURE) != 0 || actingForSecureCallerNow()) return true;
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  if (getresuid(&ruid, &euid, &suid) != 0 || getresgid(&rgid, &egid, &sgid) != 0) return true;
  return ruid != euid || rgid != egid;
}

char **secureEnvironment() {
  size_t count = 0;
  for (char **e = environ; e != nullptr && *e != nullptr; ++e) ++count;
  char **env = static_cast<char **>(malloc((count + 2) * sizeof *env));
  if (env == nullptr) return nullptr;
  size_t kept = 0;
  env[kept++] = const_cast<char *>(kSecurePath);
  for (char **e = environ; e != nullptr && *e != nullptr; ++e)
    if (keptVariable(*e)) env[kept++] = *e;
  env[kept] = nullptr;
  return env;
}

int spawnSecureShell(const char *command, int outWrite, int errWrite, char *const *env, pid_t *pid,
                     const char **step) {
  SecureState state;
  if (int error = prepareSecureState(&state, true)) return error;
  UniqueFd reportRead, reportWrite;
  if (!openPipe(reportRead, reportWrite)) return errno;
  sigset_t all, mask;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &mask);
  pid_t child = fork();
  if (child == 0) runChild(command, outWrite, errWrite, env, reportWrite.get(), state);
  int forkError = errno;
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  if (child < 0) return forkError;
  reportWrite.reset();
  // The report's write end goes at exec: no bytes mean the shell started.
  Report failed = {0, 0};
  ssize_t got = readRetrying(reportRead.get(), &failed, sizeof failed);
  if (got != static_cast<ssize_t>(sizeof failed)) {
    *pid = child;
    return 0;
  }
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  *step = secureStepName(failed.step);
  return failed.error != 0 ? failed.error : ECHILD;
}

}  // namespace qel
