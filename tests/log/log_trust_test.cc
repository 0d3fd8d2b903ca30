// What may be written as the log and what is refused: things another user
// plants at the log path, in directories of three kinds, and the one-line
// reason on standard error; a setuid program drops the lines instead.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "log/log.h"
#include "log_helpers.h"
#include "support.h"

namespace qel::test {
namespace {

constexpr uid_t kOtherUser = 1001;

// What a planting leaves to check afterwards: a file the planted thing leads
// to, whose content must stay, and the reader of a planted fifo, which must
// never see a writer.
struct Planting {
  std::string victim;
  std::string content;
  int reader = -1;
};

struct Planted {
  const char *what;
  const char *reason;  // the refusal reported; null: the log is written
  std::function<Planting(const TempDir &dir, const std::string &path)> plant;
  // Written all the same in a trusted directory (the private one).
  bool inTrustedDirectory = false;
};

const Planted kPlanted[] = {
    {"file of another user", "owned by uid 1001",
     [](const TempDir &, const std::string &path) {
       std::string content = "theirs\n";
       writeFile(path, content, 0600);
       EXPECT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0);
       return Planting{path, content};
     }},
    {"symbolic link of another user", "a symbolic link",
     [](const TempDir &dir, const std::string &path) {
       std::string victim = dir.write("victim", "precious\n", 0600);
       EXPECT_EQ(symlink(victim.c_str(), path.c_str()), 0);
       EXPECT_EQ(lchown(path.c_str(), kOtherUser, kOtherUser), 0);
       return Planting{victim, "precious\n"};
     }},
    {"fifo with a reader", "a fifo",
     [](const TempDir &, const std::string &path) {
       EXPECT_EQ(mkfifo(path.c_str(), 0666), 0);
       EXPECT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0);
       Planting p;
       p.reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
       EXPECT_GE(p.reader, 0);
       return p;
     }},
    {"fifo without a reader", "a fifo",
     [](const TempDir &, const std::string &path) {
       EXPECT_EQ(mkfifo(path.c_str(), 0666), 0);
       return Planting{};
     }},
    {"hard link to a file of ours", "has 2 links in a directory others can write",
     [](const TempDir &dir, const std::string &path) {
       std::string victim = dir.write("victim", "mine\n", 0600);
       EXPECT_EQ(link(victim.c_str(), path.c_str()), 0);
       return Planting{victim, "mine\n"};
     },
     true},
    // Once someone else's name for it, perhaps: no values go there.
    {"file of ours that others may read", "readable by others (mode 0644) in a directory others can write",
     [](const TempDir &, const std::string &path) {
       writeFile(path, "mine\n", 0644);
       return Planting{path, "mine\n"};
     },
     true},
    {"group-writable file", "writable by group or others (mode 0620)",
     [](const TempDir &, const std::string &path) {
       writeFile(path, "shared\n", 0620);
       return Planting{path, "shared\n"};
     }},
    {"directory", "a directory",
     [](const TempDir &, const std::string &path) {
       EXPECT_EQ(mkdir(path.c_str(), 0777), 0);
       return Planting{};
     }},
    {"file of our own", nullptr,
     [](const TempDir &, const std::string &path) {
       writeFile(path, "", 0600);
       return Planting{};
     }},
    {"nothing", nullptr, [](const TempDir &, const std::string &) { return Planting{}; }},
};

struct DirectoryKind {
  const char *what;
  mode_t mode;
  uid_t owner;
  bool trusted;
} const kDirectories[] = {
    {"private directory", 0700, 0, true},
    {"directory of the other user", 0755, kOtherUser, false},
    {"sticky world-writable directory", 01777, 0, false},
};

// Two messages to the log at path; what reached standard error.
std::string logTwice(const std::string &path) {
  LogSettingsScope settings(path.c_str(), 1 << 20, 5, 3);
  FdCapture err;
  printLogQel(1, "libqel", 7, 0, "secret %d\n", 1);
  printLogQel(1, "libqel", 8, 0, "secret %d\n", 2);
  return err.text();
}

TEST(LogTrust, PlantedThingsAreRefusedAndLeftAlone) {
  for (const DirectoryKind &kind : kDirectories) {
    for (const Planted &c : kPlanted) {
      SCOPED_TRACE(std::string(c.what) + " in a " + kind.what);
      TempDir dir;
      std::string sub = dir.file("logs");
      ASSERT_EQ(mkdir(sub.c_str(), kind.mode), 0);
      ASSERT_EQ(chmod(sub.c_str(), kind.mode), 0);
      ASSERT_EQ(chown(sub.c_str(), kind.owner, kind.owner), 0);
      std::string path = sub + "/qel.log";
      Planting planted = c.plant(dir, path);
      struct stat before;
      bool existed = lstat(path.c_str(), &before) == 0;

      const bool written = c.reason == nullptr || (c.inTrustedDirectory && kind.trusted);
      const size_t linesBefore = written && existed ? splitLines(readWholeFile(path)).size() : 0;
      std::string err = logTwice(path);
      std::vector<std::string> lines = splitLines(err);
      if (written) {
        EXPECT_EQ(err, "");
        std::vector<std::string> logged = splitLines(readWholeFile(path));
        ASSERT_EQ(logged.size(), linesBefore + 2);
        EXPECT_TRUE(isLogLine(logged.back(), "ERROR", "libqel", 8, "secret 2")) << logged.back();
        EXPECT_EQ(fileMode(path), existed ? static_cast<int>(before.st_mode & 07777) : 0600);
        continue;
      }
      ASSERT_EQ(lines.size(), 3u) << err;
      EXPECT_EQ(lines[0], "qel: log '" + path + "' refused: " + c.reason);
      EXPECT_TRUE(isLogLine(lines[1], "ERROR", "libqel", 7, "secret 1")) << lines[1];
      EXPECT_TRUE(isLogLine(lines[2], "ERROR", "libqel", 8, "secret 2")) << lines[2];

      struct stat after;
      ASSERT_TRUE(existed);
      ASSERT_EQ(lstat(path.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(after.st_size, before.st_size);
      if (!planted.victim.empty()) {
        EXPECT_EQ(readWholeFile(planted.victim), planted.content);
      }
      if (planted.reader >= 0) {
        // A writer that opened the fifo, even without writing, would leave
        // the reader a hang-up.
        struct pollfd p = {planted.reader, POLLIN, 0};
        EXPECT_EQ(poll(&p, 1, 0), 0) << "revents " << p.revents;
        close(planted.reader);
      }
    }
  }
}

TEST(LogTrust, CharacterDeviceIsWrittenAndNeverRotated) {
  // /dev/null's size stays 0, so the rule would never rotate it anyway; the
  // tiny logSize shows that nothing beside it is touched.
  LogSettingsScope settings("/dev/null", 1, 5, 3);
  FdCapture err;
  for (int i = 0; i < 3; ++i) printLogQel(1, "libqel", i, 0, "to the device %d\n", i);
  EXPECT_EQ(err.text(), "");
  EXPECT_FALSE(fileExists("/dev/null.1"));
  struct stat st;
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// A log that was written before and is replaced behind qel's back is checked
// on the descriptor it opens: no line reaches what took its place.
TEST(LogTrust, ReplacedLogIsCheckedOnItsDescriptor) {
  struct Case {
    const char *what;
    const char *reason;
    bool fifo;
  } cases[] = {
      {"fifo with a reader", "a fifo", true},
      {"file of another user", "owned by uid 1001", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string path = dir.file("qel.log");
    LogSettingsScope settings(path.c_str(), 1 << 20, 5, 3);
    printLogQel(1, "libqel", 1, 0, "first\n");
    ASSERT_EQ(splitLines(readWholeFile(path)).size(), 1u);
    ASSERT_EQ(rename(path.c_str(), dir.file("moved").c_str()), 0);
    int reader = -1;
    if (c.fifo) {
      ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
      reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
    } else {
      writeFile(path, "", 0600);
      ASSERT_EQ(chown(path.c_str(), kOtherUser, kOtherUser), 0);
    }
    FdCapture err;
    printLogQel(1, "libqel", 2, 0, "second\n");
    printLogQel(1, "libqel", 3, 0, "third\n");
    std::vector<std::string> lines = splitLines(err.text());
    ASSERT_EQ(lines.size(), 3u) << err.text();
    EXPECT_EQ(lines[0], "qel: log '" + path + "' refused: " + c.reason);
    EXPECT_TRUE(isLogLine(lines[2], "ERROR", "libqel", 3, "third")) << lines[2];
    if (c.fifo) {
      char buf[64];
      EXPECT_LE(read(reader, buf, sizeof buf), 0);
      close(reader);
    } else {
      EXPECT_EQ(readWholeFile(path), "");
    }
  }
}

// ---- A setuid program --------------------------------------------------------
// The test starts a setuid-root copy of this program as the other user. The
// copy does its part here, before main, and ends with its verdict.

constexpr char kSetuidDirVariable[] = "QEL_TEST_SETUID_LOG_DIR";

int setuidChildBody(const std::string &dir) {
  if (getauxval(AT_SECURE) == 0) return 20;
  const std::string refused = dir + "/theirs.log";
  const std::string unopenable = dir + "/missing/qel.log";
  for (const std::string &path : {refused, unopenable}) {
    LogSettingsScope settings(path.c_str(), 1 << 20, 5, 3);
    printLogQel(1, "libqel", 1, 0, "secret value\n");
  }
  LogSettingsScope none(nullptr, 1 << 20, 5, 3);
  printLogQel(1, "libqel", 2, 0, "no log file\n");
  return 0;
}

__attribute__((constructor)) void runAsSetuidChild() {
  const char *dir = getenv(kSetuidDirVariable);
  if (dir != nullptr) _exit(setuidChildBody(dir));
}

TEST(LogTrust, SetuidProgramDropsLinesThatFindNoLog) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer runtime does not run setuid";
#endif
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string program = dir.write("prog", readWholeFile("/proc/self/exe"), 0755);
  ASSERT_EQ(chown(program.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(program.c_str(), 04755), 0);
  std::string theirs = dir.write("theirs.log", "theirs\n", 0600);
  ASSERT_EQ(chown(theirs.c_str(), kOtherUser, kOtherUser), 0);

  FdCapture err;
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string variable = std::string(kSetuidDirVariable) + "=" + dir.path();
    char *const argv[] = {const_cast<char *>(program.c_str()), nullptr};
    char *const envp[] = {const_cast<char *>(variable.c_str()), nullptr};
    if (setgroups(0, nullptr) != 0 || setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
        setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
      _exit(21);
    execve(program.c_str(), argv, envp);
    _exit(22);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 20 || WEXITSTATUS(status) == 22)
    GTEST_SKIP() << "no setuid program could be started here (status " << WEXITSTATUS(status) << ")";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // Only the warning for a missing log path, which holds nothing of a value.
  EXPECT_EQ(err.text(), "QEL WARNONG: globalConfig.logFile == NULL\n");
  EXPECT_EQ(readWholeFile(theirs), "theirs\n");
}

}  // namespace
}  // namespace qel::test
