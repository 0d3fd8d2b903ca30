// The waiter of a pending set: a program of the package, found beside the
// library, opened by the trust rule and started from that descriptor,
// detached, in a clean state (see runner.h), so that nothing a user planted
// or chose runs with the caller's ids.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "changes/pending.h"
#include "log/log.h"
#include "runner/runner.h"
#include "trust/trust.h"
#include "util/io.h"
#include "util/path.h"

#ifndef QEL_WAITER_FROM_LIBDIR
#define QEL_WAITER_FROM_LIBDIR "../libexec/qel"
#endif

namespace qel {

namespace {

const char *waiterPath = nullptr;

// The waiter's path, from the directory of the file this code was loaded
// from, on the heap (the stack may be small); null when it cannot be told,
// or, with *noMemory, for want of memory.
MallocString locateWaiter(bool *noMemory) {
  *noMemory = false;
  MallocString path;
  if (waiterPath != nullptr) {
    path.reset(dupString(waiterPath));
    *noMemory = !path;
    return path;
  }
  Dl_info info;
  if (dladdr(reinterpret_cast<void *>(&locateWaiter), &info) == 0 || info.dli_fname == nullptr ||
      info.dli_fname[0] != '/')
    return path;
  size_t size = strlen(info.dli_fname) + sizeof QEL_WAITER_FROM_LIBDIR + sizeof "/qel-waiter" + 2;
  path.reset(static_cast<char *>(malloc(size)));
  *noMemory = !path;
  if (!path || splitPath(info.dli_fname, path.get(), size) == nullptr) return MallocString();
  size_t at = strlen(path.get());
  snprintf(path.get() + at, size - at, "/%s/qel-waiter", QEL_WAITER_FROM_LIBDIR);
  return path;
}

}  // namespace

void setWaiterPathForTesting(const char *path) { waiterPath = path; }

Failure openWaiter(UniqueFd *fd) {
  bool noMemory;
  MallocString path = locateWaiter(&noMemory);
  if (noMemory) return Failure::because(QEL_ENOMEM, "out of memory while finding the waiter");
  if (!path) return failAndLog(QEL_ERUN, "the waiter of a confirmed change set cannot be found beside the library");
  Distrust why;
  fd->reset(openTrustedFile(path.get(), &why));
  struct stat st;
  if (*fd && fstat(fd->get(), &st) == 0 && (st.st_mode & 0111) != 0) return Failure();
  fd->reset();
  return failAndLog(QEL_ERUN, "the waiter of a confirmed change set cannot be used: %s",
              why.text[0] != '\0' ? why.text : "not executable");
}

Failure startWaiter(int fd, const JournalOrigin &origin, const char *token, uint64_t bootDeadline, char *pid) {
  pid[0] = '\0';
  // Everything the children need is made before the fork.
  // The caller's working directory, where its relative paths lead.
  MallocString cwd(getcwd(nullptr, 0));
  char none[] = "";
  char deadline[24];
  snprintf(deadline, sizeof deadline, "%" PRIu64, bootDeadline);
  char name[] = "qel-waiter";
  char *argv[] = {name, cwd ? cwd.get() : none, const_cast<char *>(token), deadline, const_cast<char *>(origin.config),
                  const_cast<char *>(origin.profile), const_cast<char *>(origin.storage), nullptr};
  char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
  char *env[] = {path, nullptr};
  SecureState state;
  if (int error = prepareSecureState(&state, true); error != 0)
    return failAndLog(QEL_ERUN, "the waiter of a confirmed change set cannot be prepared: %s", strerror(error));
  UniqueFd devNull(open("/dev/null", O_RDWR | O_CLOEXEC | O_NOCTTY));
  UniqueFd readEnd, writeEnd;
  if (!devNull || !openPipe(readEnd, writeEnd))
    return failAndLog(QEL_ERUN, "the waiter of a confirmed change set cannot be started: %s", strerror(errno));
  pid_t child = fork();
  if (child < 0) return failAndLog(QEL_ERUN, "the waiter of a confirmed change set cannot be started: %s", strerror(errno));
  if (child == 0) {
    int step;
    int32_t report = 0;
    if (enterSecureState(state, &step) != 0) _exit(126);
    // A second fork leaves the session leader behind: the waiter can never
    // get a controlling terminal.
    pid_t waiter = fork();
    if (waiter < 0) _exit(126);
    if (waiter > 0) {
      report = static_cast<int32_t>(waiter);
      _exit(write(writeEnd.get(), &report, sizeof report) == sizeof report ? 0 : 126);
    }
    if (dup2(devNull.get(), STDOUT_FILENO) < 0 || dup2(devNull.get(), STDERR_FILENO) < 0) _exit(126);
    fexecve(fd, argv, env);
    report = errno;
    (void)!write(writeEnd.get(), &report, sizeof report);
    _exit(127);
  }
  writeEnd.reset();
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) continue;
  int32_t report[2] = {0, 0};
  ssize_t got = readFully(readEnd.get(), report, sizeof report);
  if (got == static_cast<ssize_t>(sizeof report[0]) && report[0] > 0) {
    snprintf(pid, 16, "%" PRId32, report[0]);
    return Failure();
  }
  return failAndLog(QEL_ERUN, "the waiter of a confirmed change set did not start: %s",
              got == static_cast<ssize_t>(sizeof report) ? strerror(report[1]) : "its start failed");
}

void stopWaiter(uint32_t pid, const char *token) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
  if (pid == 0 || static_cast<pid_t>(pid) == getpid()) return;
  // The process is held by its descriptor before it is looked at: should
  // the waiter be gone and its id taken by another process, that one's
  // command line holds no token of ours, and it is left alone.
  UniqueFd process(static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0)));
  if (!process) return;
  char path[32], line[256];
  snprintf(path, sizeof path, "/proc/%u/cmdline", pid);
  UniqueFd fd(openRetrying(AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
  if (!fd) return;
  ssize_t got = readFully(fd.get(), line, sizeof line - 1);
  if (got <= 0) return;
  // argv[0], the directory, then the token.
  const char *end = line + got, *at = line;
  for (int word = 0; word < 2 && at < end; ++word) at += strnlen(at, static_cast<size_t>(end - at)) + 1;
  size_t length = strlen(token);
  if (at + length >= end || memcmp(at, token, length + 1) != 0) return;
  (void)syscall(SYS_pidfd_send_signal, process.get(), SIGTERM, nullptr, 0);
#else
  (void)pid;
  (void)token;
#endif
}

}  // namespace qel
