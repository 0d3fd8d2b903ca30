// A caller whose real ids differ from its effective ones, as in a setuid or
// setgid program: its SET runs with the effective ids, which the shell keeps,
// with a clean environment and in a process state its user did not choose,
// and its operations hold the lock file in a process the user cannot
// signal. Run with each shell bound over /bin/sh.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>

#include "lockfile/lock.h"
#include "qel.h"
#include "support.h"

namespace {

using qel::test::fileExists;
using qel::test::readWholeFile;
using qel::test::runInChild;
using qel::test::startInChild;
using qel::test::waitForChild;
using qel::test::TempDir;

constexpr uid_t kRealUser = 65534;

// What the caller's environment holds, and which of it the command may see.
struct Variable {
  const char *name;
  const char *value;
  bool kept;
};
const Variable kCallerEnvironment[] = {
    {"PATH", "/caller/bin:/usr/bin:/bin", false},
    {"HOME", "/caller", false},
    {"LD_QEL_TEST", "1", false},
    {"ENV", "/caller/env.sh", false},
    {"IFS", "x", false},
    {"CDPATH", "/caller", false},
    {"SHELLOPTS", "xtrace", false},
    {"QEL_TEST_OTHER", "1", false},
    {"TERM", "vt100", true},
    {"TZ", "Europe/Berlin", true},
    {"LANG", "C", true},
    {"LC_ALL", "C", true},
    {"LC_CTYPE", "C.UTF-8", true},
    {"LC_MESSAGES", "../../caller/locale", false},
    {"TERM_PROGRAM", "x", false},
};

// Variables a shell sets for itself.
const std::set<std::string> kShellOwn = {"PWD", "OLDPWD", "SHLVL", "_"};

TEST(SecureCaller, SetRunsWithEffectiveIdsAndCleanEnvironment) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the caller a real uid other than its effective one";
  TempDir dir;
  // The real user must be able to read what a setuid caller trusts.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string canary = dir.file("canary");
  std::string bashEnv = dir.write("bash_env.sh", "touch '" + canary + "'\n");
  std::string out = dir.file("out");
  std::string profile = dir.write("profile",
                                  "set={ id -u; id -ru; id -g; id -rg; env; } > '" + out + "' 2>&1; : %KEY% %VALUE%\n");
  std::string conf = dir.write("qel.conf", "profile_file=" + profile + "\nstorage_file=" + dir.file("values") + "\n");

  int rc = runInChild([&] {
    clearenv();
    for (const Variable &v : kCallerEnvironment) setenv(v.name, v.value, 1);
    setenv("BASH_ENV", bashEnv.c_str(), 1);
    if (setresgid(kRealUser, 0, 0) != 0 || setresuid(kRealUser, 0, 0) != 0) return 100;
    qelSetConfigFile(conf.c_str());
    return -qelSet("key", "value");
  });
  ASSERT_EQ(rc, 0) << "qelSet gave " << -rc << "; out: " << readWholeFile(out);

  std::istringstream lines(readWholeFile(out));
  std::string line;
  for (const char *id : {"uid", "real uid", "gid", "real gid"}) {
    ASSERT_TRUE(std::getline(lines, line)) << id;
    EXPECT_EQ(line, "0") << id;
  }
  std::set<std::string> seen;
  while (std::getline(lines, line)) {
    SCOPED_TRACE(line);
    std::string name = line.substr(0, line.find('='));
    seen.insert(name);
    if (name == "PATH") {
      EXPECT_EQ(line, "PATH=/usr/sbin:/usr/bin:/sbin:/bin");
      continue;
    }
    if (kShellOwn.count(name) != 0) continue;
    bool kept = false;
    for (const Variable &v : kCallerEnvironment) {
      if (name == v.name && v.kept) kept = line == name + "=" + v.value;
    }
    EXPECT_TRUE(kept) << "the command saw a variable of the caller it must not";
  }
  for (const Variable &v : kCallerEnvironment) {
    if (!v.kept) continue;
    EXPECT_EQ(seen.count(v.name), 1u) << v.name;
  }
  EXPECT_EQ(seen.count("PATH"), 1u);
  EXPECT_FALSE(fileExists(canary)) << "BASH_ENV was read";
}

// A caller whose ids are all the same keeps its whole environment.
TEST(SecureCaller, OtherCallersKeepTheirEnvironment) {
  TempDir dir;
  std::string out = dir.file("out");
  std::string profile = dir.write("profile", "set=env > '" + out + "'; : %KEY% %VALUE%\n");
  std::string conf = dir.write("qel.conf", "profile_file=" + profile + "\nstorage_file=" + dir.file("values") + "\n");
  int rc = runInChild([&] {
    setenv("QEL_TEST_OTHER", "kept", 1);
    setenv("HOME", "/caller", 1);
    qelSetConfigFile(conf.c_str());
    return -qelSet("key", "value");
  });
  ASSERT_EQ(rc, 0);
  std::string env = "\n" + readWholeFile(out);
  EXPECT_NE(env.find("\nQEL_TEST_OTHER=kept\n"), std::string::npos) << env;
  EXPECT_NE(env.find("\nHOME=/caller\n"), std::string::npos) << env;
}

// The user's part of a caller's process state, as the user who starts a
// setuid program may leave it: what root's command must not inherit.
constexpr rlim_t kUserFileSize = 128;
constexpr rlim_t kUserOpenFiles = 32;
constexpr int kUserDescriptor = 7;
constexpr gid_t kUserGroup = 65533;

// In the child that becomes the caller: everything hostile a user can set,
// then the real ids the user's. False when a step failed.
bool becomeHostileCaller(const std::string &cwd, const std::string &input) {
  umask(0);
  struct rlimit fsize = {kUserFileSize, RLIM_INFINITY};
  if (getrlimit(RLIMIT_FSIZE, &fsize) != 0) return false;
  fsize.rlim_cur = kUserFileSize;
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  files.rlim_cur = kUserOpenFiles;
  if (setrlimit(RLIMIT_FSIZE, &fsize) != 0 || setrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  int in = open(input.c_str(), O_RDONLY);
  if (in < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(in, kUserDescriptor) < 0) return false;
  for (int sig : {SIGXFSZ, SIGPIPE, SIGTERM, SIGINT, SIGHUP}) signal(sig, SIG_IGN);
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int sig : {SIGUSR1, SIGCHLD, SIGALRM}) sigaddset(&blocked, sig);
  sigprocmask(SIG_BLOCK, &blocked, nullptr);
  errno = 0;
  if (nice(5) == -1 && errno != 0) return false;
  if (chdir(cwd.c_str()) != 0) return false;
  gid_t groups[] = {kRealUser, kUserGroup};
  if (setgroups(2, groups) != 0) return false;
  return setresgid(kRealUser, 0, 0) == 0 && setresuid(kRealUser, 0, 0) == 0;
}

// The field of a /proc/PID/status text, as the kernel writes it.
std::string statusField(const std::string &status, const std::string &name) {
  size_t at = status.find("\n" + name + ":\t");
  if (at == std::string::npos) return "<missing>";
  at += name.size() + 3;
  return status.substr(at, status.find('\n', at) - at);
}

// Field n (1-based) of /proc/PID/stat, after the command name.
std::string statField(const std::string &stat, int n) {
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= n; ++i) rest >> field;
  return field;
}

TEST(SecureCaller, CommandRunsInAStateTheUserDidNotChoose) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the caller a real uid other than its effective one";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string userDir = dir.file("user");
  ASSERT_EQ(mkdir(userDir.c_str(), 0777), 0);
  ASSERT_EQ(chown(userDir.c_str(), kRealUser, kRealUser), 0);
  std::string input = dir.write("input", "the user's input\n");
  const std::string d = dir.path();
  // cat and ls show the state the shell handed on; the shell's own status
  // would show its own handlers.
  std::string profile = dir.write(
      "profile", "set=cat /proc/self/status > '" + d + "/status'; cat /proc/self/stat > '" + d +
                     "/stat'; cat /proc/self/limits > '" + d + "/limits'; ls /proc/self/fd > '" + d +
                     "/fds'; pwd > '" + d + "/cwd'; cat > '" + d + "/stdin'; : > '" + d +
                     "/created'; head -c 65536 /dev/zero > '" + d + "/big'; : %KEY% %VALUE%\n");
  std::string conf = dir.write("qel.conf", "profile_file=" + profile + "\nstorage_file=" + dir.file("values") + "\n");

  pid_t callerSession = getsid(0);
  int rc = runInChild([&] {
    if (!becomeHostileCaller(userDir, input)) return 100;
    qelSetConfigFile(conf.c_str());
    return -qelSet("key", "value");
  });
  ASSERT_EQ(rc, 0) << "qelSet gave " << -rc;

  std::string status = "\n" + readWholeFile(dir.file("status"));
  EXPECT_EQ(statusField(status, "Umask"), "0022");
  EXPECT_EQ(statusField(status, "Groups"), "0 ") << "groups reduced to the effective gid";
  EXPECT_EQ(statusField(status, "SigIgn"), "0000000000000000");
  EXPECT_EQ(statusField(status, "SigBlk"), "0000000000000000");
  std::string procStat = readWholeFile(dir.file("stat"));
  EXPECT_EQ(statField(procStat, 19), "0") << "nice value";
  EXPECT_NE(statField(procStat, 6), std::to_string(callerSession)) << "the user's terminal session";
  EXPECT_EQ(readWholeFile(dir.file("cwd")), "/\n");
  EXPECT_EQ(readWholeFile(dir.file("stdin")), "") << "standard input from /dev/null";
  std::istringstream fds(readWholeFile(dir.file("fds")));
  for (std::string fd; fds >> fd;) EXPECT_LE(std::stoi(fd), 3) << "inherited descriptor " << fd;
  struct stat created;
  ASSERT_EQ(stat(dir.file("created").c_str(), &created), 0);
  EXPECT_EQ(created.st_mode & 07777, 0644u) << "root's new file under the user's umask";
  struct stat big;
  ASSERT_EQ(stat(dir.file("big").c_str(), &big), 0);
  EXPECT_EQ(big.st_size, 65536) << "what root's command writes is cut at the user's RLIMIT_FSIZE";
  std::string limits = readWholeFile(dir.file("limits"));
  EXPECT_EQ(limits.find("Max file size             128"), std::string::npos) << limits;
  EXPECT_EQ(limits.find("Max open files            32 "), std::string::npos) << limits;
}

// A hard limit the user lowered further than any process of the system
// starts with is raised where the caller may, and refuses the command with
// a reason naming it where the caller may not: never a command cut short.
TEST(SecureCaller, HardLimitTheUserLoweredIsRaisedOrRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the caller a real uid other than its effective one";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string big = dir.file("big");
  std::string profile =
      dir.write("profile", "set=head -c 65536 /dev/zero > '" + big + "'; : %KEY% %VALUE%\n");
  std::string conf = dir.write("qel.conf", "profile_file=" + profile + "\nstorage_file=" + dir.file("values") + "\n");
  std::string reason = dir.file("reason");
  int rc = runInChild([&] {
    struct rlimit tiny = {kUserFileSize, kUserFileSize};
    signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(RLIMIT_FSIZE, &tiny) != 0) return 100;
    if (setresgid(kRealUser, 0, 0) != 0 || setresuid(kRealUser, 0, 0) != 0) return 101;
    qelSetConfigFile(conf.c_str());
    int status = qelSet("key", "value");
    FILE *f = fopen(reason.c_str(), "w");
    if (f != nullptr) {
      fputs(qelLastError(), f);
      fclose(f);
    }
    return -status;
  });
  struct stat st;
  if (rc == 0) {
    ASSERT_EQ(stat(big.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 65536);
    return;
  }
  EXPECT_EQ(-rc, QEL_ERUN) << readWholeFile(reason);
  EXPECT_NE(readWholeFile(reason).find("RLIMIT_FSIZE"), std::string::npos) << readWholeFile(reason);
  EXPECT_NE(stat(big.c_str(), &st), 0) << "the command ran with the user's limit";
}

// The user may stop the setuid program; the lock it takes is held by a
// child the user cannot signal, so another caller's operation waits only
// for the command, not for the stopped program.
TEST(SecureCaller, StoppedCallerDoesNotHoldTheLockFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the caller a real uid other than its effective one";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string started = dir.file("started");
  std::string holder = dir.file("holder");
  std::string profile = dir.write("profile", "set=echo $PPID > '" + holder + "'; : > '" + started +
                                                 "'; sleep 0.3; : %KEY% %VALUE%\nget=echo %KEY%\n");
  std::string conf = dir.write("qel.conf", "profile_file=" + profile + "\nstorage_file=" + dir.file("values") +
                                               "\nlock_file=" + dir.file("lock") + "\n");
  pid_t caller = startInChild([&] {
    if (setresgid(kRealUser, 0, 0) != 0 || setresuid(kRealUser, 0, 0) != 0) return 100;
    qelSetConfigFile(conf.c_str());
    return -qelSet("key", "value");
  });
  ASSERT_GT(caller, 0);
  for (int i = 0; i < 2000 && !fileExists(started); ++i) usleep(1000);
  ASSERT_TRUE(fileExists(started));
  ASSERT_EQ(kill(caller, SIGSTOP), 0);

  // The user can signal the program, not the process that holds the lock.
  pid_t lockHolder = static_cast<pid_t>(std::stol(readWholeFile(holder)));
  int asUser = runInChild([&] {
    if (setresgid(kRealUser, kRealUser, kRealUser) != 0 || setresuid(kRealUser, kRealUser, kRealUser) != 0)
      return 100;
    if (kill(caller, 0) != 0) return 101;
    return kill(lockHolder, SIGSTOP) == 0 ? 102 : 0;
  });
  EXPECT_EQ(asUser, 0) << "101: the user may not signal the program; 102: the user stopped the lock holder";

  int rootCall = runInChild([&] {
    qel::setLockWaitForTesting(5000);
    qelSetConfigFile(conf.c_str());
    char *value = nullptr;
    int status = qelGet("key", &value);
    free(value);
    if (status != 0) fprintf(stderr, "root's get: %s\n", qelLastError());
    return -status;
  });
  kill(caller, SIGCONT);
  EXPECT_EQ(rootCall, 0) << "root's call waited for the stopped caller (12: timed out)";
  EXPECT_EQ(waitForChild(caller), 0);
}

// The child that runs a setuid caller's operation has root's real ids, yet
// judges files for the user: a profile the user may not read stays unread.
TEST(SecureCaller, ProfileItsUserCannotReadIsNotRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the caller a real uid other than its effective one";
  for (bool locked : {false, true}) {
    SCOPED_TRACE(locked ? "with a lock file" : "without a lock file");
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::string ran = dir.file("ran");
    std::string profile = dir.write("profile", "set=: > '" + ran + "'; : %KEY% %VALUE%\n", 0600);
    std::string conf = dir.write("qel.conf", "profile_file=" + profile + "\nstorage_file=" + dir.file("values") +
                                                 "\n" + (locked ? "lock_file=" + dir.file("lock") + "\n" : ""));
    int rc = runInChild([&] {
      if (setresgid(kRealUser, 0, 0) != 0 || setresuid(kRealUser, 0, 0) != 0) return 100;
      qelSetConfigFile(conf.c_str());
      return -qelSet("key", "value");
    });
    EXPECT_EQ(rc, -QEL_ENOCOMMAND);
    EXPECT_FALSE(fileExists(ran));
    ASSERT_EQ(chmod(profile.c_str(), 0644), 0);
    rc = runInChild([&] {
      if (setresgid(kRealUser, 0, 0) != 0 || setresuid(kRealUser, 0, 0) != 0) return 100;
      qelSetConfigFile(conf.c_str());
      return -qelSet("key", "value");
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(fileExists(ran));
  }
}

// What a setuid caller's locked calls hand out is read in the child and
// reaches the caller whole: a value, a dump, several values (a key without
// one among them), the index of a failed change and a dry run's record.
TEST(SecureCaller, LockedCallsHandOutWhatTheirChildRead) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to give the caller a real uid other than its effective one";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string profile = dir.write("profile",
                                  "get=[ %KEY% = none ] || echo v:%KEY%\nset=[ %KEY% != bad ] || echo refused %VALUE%\nunset=:\n"
                                  "show=printf 'a=1\\nb=2\\n'\n");
  std::string conf = dir.write("qel.conf", "profile_file=" + profile + "\nlock_file=" + dir.file("lock") + "\n");
  int rc = runInChild([&] {
    if (setresgid(kRealUser, 0, 0) != 0 || setresuid(kRealUser, 0, 0) != 0) return 100;
    qelSetConfigFile(conf.c_str());
    char *value = nullptr;
    if (qelGet("k", &value) != 0 || value == nullptr || strcmp(value, "v:k") != 0) return 101;
    free(value);
    char *dump = nullptr;
    if (qelShow(&dump) != 0 || dump == nullptr || strcmp(dump, "a=1\nb=2\n") != 0) return 102;
    free(dump);
    const char *const keys[] = {"x", "none", "y"};
    char *values[3] = {nullptr, nullptr, reinterpret_cast<char *>(1)};
    if (qelGetMany(keys, 3, values) != 0) return 103;
    bool many = values[0] != nullptr && strcmp(values[0], "v:x") == 0 && values[1] == nullptr &&
                values[2] != nullptr && strcmp(values[2], "v:y") == 0;
    free(values[0]);
    free(values[2]);
    if (!many) return 104;
    qelChange changes[] = {{"ok", "1", QEL_ANY, nullptr}, {"bad", "2", QEL_ANY, nullptr}};
    size_t failed = 99;
    int applied = qelApply(changes, 2, &failed);
    if (applied == 0 || failed != 1) {
      fprintf(stderr, "apply: %d, change %zu: %s\n", applied, failed, qelLastError());
      return 105;
    }
    // A dry run's record, flattened in the child and made again here.
    qelAction *action = nullptr;
    if (qelPlanAction("get", "k", nullptr, &action) != 0 || action == nullptr) return 106;
    bool planned = action->command != nullptr && strstr(action->command, "echo v:'k'") != nullptr &&
                   action->method == nullptr && action->library == nullptr;
    free(action);
    if (!planned) return 107;
    char *plan = nullptr;
    if (qelPlan("show", nullptr, nullptr, &plan) != 0 || plan == nullptr || strcmp(plan, "printf 'a=1\\nb=2\\n'") != 0)
      return 108;
    free(plan);
    return 0;
  });
  EXPECT_EQ(rc, 0) << "101 get, 102 show, 103-104 getMany, 105 apply's failed change, 106-108 dry runs";
}

}  // namespace
