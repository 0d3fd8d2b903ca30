// The process state of a setuid or setgid caller's work: everything the
// user who started the caller could have chosen for it (umask, groups,
// limits, working directory, signals, descriptors, nice value) set to what
// a root service would have, so that root's commands neither fail part-way
// nor create files the user may rewrite.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "runner/runner.h"
#include "util/io.h"

namespace qel {

namespace {

std::atomic<bool> actingForSecureCaller{false};

// The texts in the rows, not behind pointers: read-only data the loader
// does not relocate.
struct LimitRow {
  int resource;
  char name[20];   // the step that raises it
  char label[20];  // the line of /proc/<pid>/limits
  rlimit kernelDefault;
};

// The kernel's own start values, for a system whose init cannot be looked
// at.
const LimitRow kLimits[kSecureLimits] = {
    {RLIMIT_FSIZE, "raise RLIMIT_FSIZE", "Max file size", {RLIM_INFINITY, RLIM_INFINITY}},
    {RLIMIT_CPU, "raise RLIMIT_CPU", "Max cpu time", {RLIM_INFINITY, RLIM_INFINITY}},
    {RLIMIT_AS, "raise RLIMIT_AS", "Max address space", {RLIM_INFINITY, RLIM_INFINITY}},
    {RLIMIT_DATA, "raise RLIMIT_DATA", "Max data size", {RLIM_INFINITY, RLIM_INFINITY}},
    {RLIMIT_STACK, "raise RLIMIT_STACK", "Max stack size", {8 * 1024 * 1024, RLIM_INFINITY}},
    {RLIMIT_NOFILE, "raise RLIMIT_NOFILE", "Max open files", {1024, 4096}},
    {RLIMIT_NPROC, "raise RLIMIT_NPROC", "Max processes", {RLIM_INFINITY, RLIM_INFINITY}},
    {RLIMIT_CORE, "raise RLIMIT_CORE", "Max core file size", {0, RLIM_INFINITY}},
};

// One field of a limits line: "unlimited" or a decimal number.
const char *parseLimit(const char *p, rlim_t *value) {
  while (*p == ' ') ++p;
  if (strncmp(p, "unlimited", 9) == 0) {
    *value = RLIM_INFINITY;
    return p + 9;
  }
  if (*p < '0' || *p > '9') return nullptr;
  rlim_t v = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    rlim_t digit = static_cast<rlim_t>(*p - '0');
    if (v > (RLIM_INFINITY - digit) / 10) return nullptr;
    v = v * 10 + digit;
  }
  *value = v;
  return p;
}

// Init's limits, which every service it starts inherits: the ones a root
// command would have had, had no user stood in between.
void readInitLimits(rlimit *init) {
  for (size_t i = 0; i < kSecureLimits; ++i) init[i] = kLimits[i].kernelDefault;
  UniqueFd fd(open("/proc/1/limits", O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return;
  char text[4096];
  // A read error leaves the defaults.
  ssize_t got = readFully(fd.get(), text, sizeof text - 1);
  text[got > 0 ? got : 0] = '\0';
  for (const char *line = text; *line != '\0';) {
    const char *end = strchr(line, '\n');
    for (size_t i = 0; i < kSecureLimits; ++i) {
      size_t len = strlen(kLimits[i].label);
      if (strncmp(line, kLimits[i].label, len) != 0 || line[len] != ' ') continue;
      rlimit value;
      const char *p = parseLimit(line + len, &value.rlim_cur);
      if (p != nullptr) p = parseLimit(p, &value.rlim_max);
      if (p != nullptr && value.rlim_cur <= value.rlim_max) init[i] = value;
    }
    if (end == nullptr) break;
    line = end + 1;
  }
}

rlim_t larger(rlim_t a, rlim_t b) { return a > b ? a : b; }

int stepFailed(SecureStep step, int *failedStep) {
  *failedStep = static_cast<int>(step);
  return errno != 0 ? errno : EPERM;
}

// Marks every descriptor above standard error close-on-exec, so that the
// caller's go at exec and a report pipe stays open until then.
bool closeAboveStdioAtExec() {
#ifdef SYS_close_range
  constexpr unsigned kCloexec = 1u << 2;  // CLOSE_RANGE_CLOEXEC
  if (syscall(SYS_close_range, 3u, ~0u, kCloexec) == 0) return true;
#endif
  // Older kernels: the descriptors open are those /proc lists.
  int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(8) char buffer[4096];
  for (;;) {
    long got = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (got <= 0) {
      close(dir);
      return got == 0;
    }
    for (long at = 0; at < got;) {
      // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name.
      unsigned short reclen;
      memcpy(&reclen, buffer + at + 16, sizeof reclen);
      const char *name = buffer + at + 19;
      int fd = 0;
      bool number = *name != '\0';
      for (const char *p = name; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') number = false;
        else fd = fd * 10 + (*p - '0');
      }
      if (number && fd > STDERR_FILENO && fd != dir) fcntl(fd, F_SETFD, FD_CLOEXEC);
      at += reclen;
    }
  }
}

}  // namespace

void actForSecureCaller() { actingForSecureCaller.store(true, std::memory_order_relaxed); }

bool actingForSecureCallerNow() { return actingForSecureCaller.load(std::memory_order_relaxed); }

const char *secureStepName(int step) {
  switch (static_cast<SecureStep>(step)) {
    case SecureStep::none: return "exec /bin/sh";
    case SecureStep::stdio: return "set up standard input and output";
    case SecureStep::descriptors: return "close the caller's descriptors";
    case SecureStep::groups: return "drop the caller's groups";
    case SecureStep::ids: return "take the effective ids";
    case SecureStep::session: return "leave the caller's session";
    case SecureStep::directory: return "change to /";
    case SecureStep::priority: return "reset the nice value";
    case SecureStep::signals: return "reset the signals";
    default: break;
  }
  int limit = step - static_cast<int>(SecureStep::firstLimit);
  if (limit >= 0 && limit < static_cast<int>(kSecureLimits)) return kLimits[limit].name;
  return "set up the process";
}

int prepareSecureState(SecureState *state, bool forCommand) {
  state->forCommand = forCommand;
  state->egid = getegid();
  state->euid = geteuid();
  rlimit init[kSecureLimits];
  readInitLimits(init);
  for (size_t i = 0; i < kSecureLimits; ++i) {
    rlimit now;
    if (getrlimit(kLimits[i].resource, &now) != 0) return errno;
    rlimit &want = state->limits[i];
    want.rlim_max = larger(now.rlim_max, init[i].rlim_max);
    want.rlim_cur = larger(now.rlim_cur, init[i].rlim_cur);
    if (want.rlim_cur > want.rlim_max) want.rlim_cur = want.rlim_max;
    rlim_t fresh = kLimits[i].kernelDefault.rlim_cur;
    state->floors[i] = init[i].rlim_cur < fresh ? init[i].rlim_cur : fresh;
  }
  state->devNull.reset();
  if (forCommand) {
    UniqueFd fd(open("/dev/null", O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd) return errno;
    if (fd.get() <= STDERR_FILENO) {
      int lifted = fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
      if (lifted < 0) return errno;
      fd.reset(lifted);
    }
    state->devNull = std::move(fd);
  }
  return 0;
}

int enterSecureState(const SecureState &state, int *failedStep) {
  errno = 0;
  if (state.forCommand) {
    if (dup2(state.devNull.get(), STDIN_FILENO) < 0) return stepFailed(SecureStep::stdio, failedStep);
    if (!closeAboveStdioAtExec()) return stepFailed(SecureStep::descriptors, failedStep);
  }
  // Out of the terminal's reach: its signals (^C, ^Z, a hang-up) go to its
  // sessions' processes whoever owns them.
  if (setsid() < 0 && getsid(0) != getpid()) return stepFailed(SecureStep::session, failedStep);
  // Only a process that may set its groups can drop them: one setuid to a
  // user other than root keeps the groups of its user, who holds them anyway.
  // An operation keeps them, to judge files as its user would (trust.h).
  gid_t egid = state.egid;
  if (state.forCommand && setgroups(1, &egid) != 0 && errno != EPERM) return stepFailed(SecureStep::groups, failedStep);
  // Raised while the process still has any right to raise them.
  for (size_t i = 0; i < kSecureLimits; ++i) {
    errno = 0;
    if (setrlimit(kLimits[i].resource, &state.limits[i]) == 0) continue;
    int error = errno != 0 ? errno : EPERM;
    // Without the right to raise a hard limit, one no lower than a fresh
    // process starts with is the system's, and is used whole; a lower one
    // only the user can have set.
    rlimit now;
    if (error == EPERM && getrlimit(kLimits[i].resource, &now) == 0 && now.rlim_max >= state.floors[i]) {
      rlimit most = {state.limits[i].rlim_cur < now.rlim_max ? state.limits[i].rlim_cur : now.rlim_max, now.rlim_max};
      if (setrlimit(kLimits[i].resource, &most) == 0) continue;
      error = errno;
    }
    *failedStep = static_cast<int>(SecureStep::firstLimit) + static_cast<int>(i);
    return error;
  }
  errno = 0;
  if (setresgid(egid, egid, egid) != 0 || setresuid(state.euid, state.euid, state.euid) != 0)
    return stepFailed(SecureStep::ids, failedStep);
  umask(022);
  if (state.forCommand && chdir("/") != 0) return stepFailed(SecureStep::directory, failedStep);
  // Lowering the nice value takes a right that a program setuid to another
  // user lacks; a higher one only slows the command down.
  errno = 0;
  if (setpriority(PRIO_PROCESS, 0, 0) != 0 && errno != EACCES && errno != EPERM)
    return stepFailed(SecureStep::priority, failedStep);
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    // The C library's own signals refuse a change (EINVAL); they stay its.
    sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  if (pthread_sigmask(SIG_SETMASK, &none, nullptr) != 0) {
    errno = EINVAL;
    return stepFailed(SecureStep::signals, failedStep);
  }
  return 0;
}

}  // namespace qel
