// The trust rule for the files that decide what runs: the file, the way to
// it, and the attacks it stops. Things are planted as a second user, uid
// 1001, by giving them away (chown, lchown) or from a child running as that
// user. The kernel's link protection is only read: a file in a sticky
// directory is expected trusted where it is on, refused where it is off
// (trust_kernel_test.cc turns it off and on).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "trust/trust.h"
#include "trust/trusted_text.h"
#include "qel.h"
#include "support.h"

namespace qel::test {
namespace {

constexpr uid_t kOther = 1001;

#define NEED_ROOT()          \
  if (geteuid() != 0) GTEST_SKIP() << "needs root to plant files as uid 1001"

constexpr char kUnprotected[] = "in a directory others can write, and hard links are not protected";

// Whether the kernel keeps users from linking files they do not own here.
bool linksProtected() { return readWholeFile("/proc/sys/fs/protected_hardlinks") == "1\n"; }

void makeDir(const std::string &path, mode_t mode, uid_t owner = 0) {
  ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
  ASSERT_EQ(chown(path.c_str(), owner, owner), 0) << path;
}

void makeLink(const std::string &target, const std::string &path, uid_t owner = 0) {
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
  ASSERT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
}

// What openTrustedFile made of path: the first bytes read, or the refusal.
struct Opened {
  bool trusted = false;
  Distrust why;
  std::string content;
  bool closeOnExec = false;
};

Opened openFile(const std::string &path) {
  Opened o;
  int fd = openTrustedFile(path.c_str(), &o.why);
  o.trusted = fd >= 0;
  if (fd >= 0) {
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) o.content.assign(buf, static_cast<size_t>(n));
    o.closeOnExec = (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
    close(fd);
  }
  return o;
}

TEST(Trust, FileRules) {
  NEED_ROOT();
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0644), 0);
  std::string theirs = dir.write("theirs", "a=1\n");
  ASSERT_EQ(chown(theirs.c_str(), kOther, kOther), 0);
  struct Case {
    std::string path;
    const char *reason;  // null: trusted
  };
  const Case cases[] = {
      {dir.write("ok", "a=1\n", 0644), nullptr},
      {dir.write("private", "a=1\n", 0600), nullptr},
      {dir.write("group", "a=1\n", 0664), "writable by group or others"},
      {dir.write("other", "a=1\n", 0602), "writable by group or others"},
      {theirs, "owned by uid 1001"},
      {dir.path(), "not a regular file"},
      {dir.file("fifo"), "not a regular file"},
      {"/proc/version", "on procfs, a pseudo file system"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    Opened o = openFile(c.path);
    EXPECT_EQ(o.trusted, c.reason == nullptr) << o.why.text;
    if (c.reason == nullptr) {
      EXPECT_EQ(o.content, "a=1\n");
      EXPECT_TRUE(o.closeOnExec);
    } else {
      EXPECT_EQ(o.why.refusal, Refusal::untrusted);
      EXPECT_STREQ(o.why.reason(), c.reason);
      EXPECT_EQ(std::string(o.why.text), c.path + ": " + c.reason);
    }
  }
}

TEST(Trust, MissingAndUnreadable) {
  TempDir dir;
  std::string file = dir.write("file", "a=1\n");
  struct Case {
    std::string path;
    Refusal refusal;
    const char *reason;
  };
  const Case cases[] = {
      {dir.file("missing"), Refusal::missing, "No such file or directory"},
      {dir.file("missing/below"), Refusal::missing, "No such file or directory"},
      {file + "/below", Refusal::missing, "Not a directory"},
      {"", Refusal::missing, "No such file or directory"},
      {std::string(5000, 'x'), Refusal::unreadable, "File name too long"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path.substr(0, 80));
    Opened o = openFile(c.path);
    EXPECT_FALSE(o.trusted);
    EXPECT_EQ(o.why.refusal, c.refusal);
    EXPECT_STREQ(o.why.reason(), c.reason);
    EXPECT_LT(strlen(o.why.text), sizeof o.why.text);
  }
  // A path too long for the line is shown by its end.
  Opened o = openFile(std::string(5000, 'x'));
  EXPECT_EQ(std::string(o.why.text).substr(0, 6), "...xxx");
  Distrust why;
  EXPECT_EQ(openTrustedFile(nullptr, &why), -1);
  EXPECT_NE(why.refusal, Refusal::none);
}

// Planted things on the way to a file, and what the rule makes of each.
TEST(Trust, PlantedOnTheWay) {
  NEED_ROOT();
  TempDir dir;
  const std::string d = dir.path();
  std::string trusted = dir.write("trusted", "a=1\n");
  makeDir(d + "/sticky", 01777);
  makeDir(d + "/theirs", 0755, kOther);
  makeDir(d + "/real", 0755);
  dir.write("real/f", "a=1\n");
  makeDir(d + "/gw", 0775);
  dir.write("gw/f", "a=1\n");
  makeDir(d + "/gw2", 0775);
  makeDir(d + "/gw2/sub", 0755);
  dir.write("gw2/sub/f", "a=1\n");
  makeDir(d + "/open", 0777);
  dir.write("open/f", "a=1\n");
  makeDir(d + "/sub", 0755);
  std::string theirFile = dir.write("theirfile", "a=1\n");
  ASSERT_EQ(chown(theirFile.c_str(), kOther, kOther), 0);

  struct Case {
    const char *name;
    std::function<void()> plant;
    std::string path;
    std::string reason;  // empty: trusted
    Refusal refusal = Refusal::untrusted;
  };
  const std::string sysFile = "/sys/kernel/uevent_seqnum";
  const std::vector<Case> cases = {
      {"a link owned by another user", [&] { makeLink(trusted, d + "/l", kOther); }, d + "/l",
       "a symlink owned by uid 1001"},
      {"the same link in a sticky directory", [&] { makeLink(trusted, d + "/sticky/l", kOther); },
       d + "/sticky/l", "a symlink owned by uid 1001"},
      {"a link owned by root to a trusted file", [&] { makeLink(trusted, d + "/rl"); }, d + "/rl", ""},
      {"a relative link owned by root", [&] { makeLink("../trusted", d + "/sub/rel"); }, d + "/sub/rel", ""},
      {"a directory link of another user's on the way", [&] { makeLink("real", d + "/dl", kOther); },
       d + "/dl/f", "symlink " + d + "/dl is owned by uid 1001"},
      {"a directory link of root's on the way", [&] { makeLink("real", d + "/rdl"); }, d + "/rdl/f", ""},
      {"a link of another user's behind one of root's",
       [&] {
         makeLink("chain2", d + "/chain1");
         makeLink("trusted", d + "/chain2", kOther);
       },
       d + "/chain1", "symlink " + d + "/chain2 is owned by uid 1001"},
      {"a root file in a directory another user owns", [&] { dir.write("theirs/f", "a=1\n"); },
       d + "/theirs/f", "directory " + d + "/theirs is owned by uid 1001"},
      {"a root link in a directory another user owns", [&] { makeLink(trusted, d + "/theirs/l"); },
       d + "/theirs/l", "directory " + d + "/theirs is owned by uid 1001"},
      {"a group-writable directory", [] {}, d + "/gw/f", "directory " + d + "/gw is writable by group or others"},
      {"a group-writable directory further up", [] {}, d + "/gw2/sub/f",
       "directory " + d + "/gw2 is writable by group or others"},
      {"an other-writable directory that is not sticky", [] {}, d + "/open/f",
       "directory " + d + "/open is writable by group or others"},
      {"a root file alone in a sticky directory", [&] { dir.write("sticky/own", "a=1\n"); }, d + "/sticky/own",
       linksProtected() ? "" : kUnprotected},
      {"a hard link in a sticky directory",
       [&] { ASSERT_EQ(link(trusted.c_str(), (d + "/sticky/hard").c_str()), 0); }, d + "/sticky/hard",
       "2 links to it in a directory others can write"},
      {"a hard link in a directory of root's alone",
       [&] { ASSERT_EQ(link(trusted.c_str(), (d + "/hard").c_str()), 0); }, d + "/hard", ""},
      {"a hard link of a link of root's in a sticky directory",
       [&] {
         makeLink(trusted, d + "/rootlink");
         ASSERT_EQ(linkat(AT_FDCWD, (d + "/rootlink").c_str(), AT_FDCWD, (d + "/sticky/hl").c_str(), 0), 0);
       },
       d + "/sticky/hl", "symlink " + d + "/sticky/hl has 2 links in a directory others can write"},
      {"a file of another user's", [] {}, theirFile, "owned by uid 1001"},
      {"a file of another user's behind a link of root's", [&] { makeLink("theirfile", d + "/totheirs"); },
       d + "/totheirs", "target " + theirFile + ": owned by uid 1001"},
      {"a link of root's to /proc/self/cmdline", [&] { makeLink("/proc/self/cmdline", d + "/cmdline"); },
       d + "/cmdline", "target /proc/" + std::to_string(getpid()) + "/cmdline: on procfs, a pseudo file system"},
      {"a link of root's to a file of sysfs", [&] { makeLink(sysFile, d + "/sysfile"); }, d + "/sysfile",
       "target " + sysFile + ": on sysfs, a pseudo file system"},
      // Paths that are not plain names go the long way, to the same answers.
      {"a trusted file by a path with \".\", \"..\" and \"//\"", [] {}, d + "//sub/./../trusted", ""},
      {"a group-writable directory by a path with \".\"", [] {}, d + "/gw/./f",
       "directory " + d + "/gw is writable by group or others"},
      {"a loop of links",
       [&] {
         makeLink("loop2", d + "/loop1");
         makeLink("loop1", d + "/loop2");
       },
       d + "/loop1", "too many levels of symbolic links", Refusal::unreadable},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.path == d + "/sysfile" && !fileExists(sysFile)) continue;
    c.plant();
    if (HasFatalFailure()) return;
    Opened o = openFile(c.path);
    if (c.reason.empty()) {
      EXPECT_TRUE(o.trusted) << o.why.text;
      EXPECT_EQ(o.content, "a=1\n");
      EXPECT_TRUE(o.closeOnExec);
    } else {
      EXPECT_FALSE(o.trusted);
      EXPECT_EQ(o.why.refusal, c.refusal);
      EXPECT_EQ(std::string(o.why.text), c.path + ": " + c.reason);
    }
  }
}

TEST(Trust, RelativePathsStartAtTheWorkingDirectory) {
  NEED_ROOT();
  TempDir dir;
  makeDir(dir.file("theirs"), 0755, kOther);
  makeDir(dir.file("theirs/mine"), 0755);
  dir.write("theirs/f", "a=1\n");
  dir.write("theirs/mine/f", "a=1\n");
  std::string theirs = dir.file("theirs");
  int rc = runInChild([&] {
    Opened o;
    // A working directory of another user's decides what its names are.
    if (chdir(theirs.c_str()) != 0) return 10;
    for (const char *p : {"f", "./f"}) {
      o = openFile(p);
      if (o.trusted || strcmp(o.why.reason(), "directory . is owned by uid 1001") != 0) return 11;
    }
    // One of root's decides alone: how it was reached does not matter.
    if (chdir("mine") != 0) return 12;
    if (!openFile("f").trusted) return 13;
    // The absolute path goes through theirs.
    o = openFile(theirs + "/mine/f");
    if (o.trusted || strcmp(o.why.reason(), ("directory " + theirs + " is owned by uid 1001").c_str()) != 0)
      return 14;
    return 0;
  });
  EXPECT_EQ(rc, 0);
}

TEST(Trust, SetuidCallerReadsOnlyWhatItsUserMay) {
  NEED_ROOT();
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  std::string secret = dir.write("secret", "a=1\n", 0600);
  std::string open = dir.write("open", "a=1\n", 0644);
  // Known from an open by root itself.
  Distrust why;
  TrustedFile known;
  int fd = openTrustedFile(secret.c_str(), &why, &known, nullptr);
  ASSERT_GE(fd, 0) << why.text;
  close(fd);
  int rc = runInChild([&] {
    // Real user 1001, effective root: a setuid program started by that user.
    if (setresuid(kOther, 0, 0) != 0) return 77;
    Opened o = openFile(secret);
    if (o.trusted || o.why.refusal != Refusal::unreadable || strcmp(o.why.reason(), "Permission denied") != 0)
      return 1;
    if (!openFile(open).trusted) return 2;
    // A file known unchanged is still one the real user must be able to read.
    for (WhenKnown when : {WhenKnown::answer, WhenKnown::open}) {
      Distrust refused;
      if (openTrustedFile(secret.c_str(), &refused, nullptr, &known, when) != -1) return 3;
      if (strcmp(refused.reason(), "Permission denied") != 0) return 4;
    }
    return 0;
  });
  if (rc == 77) GTEST_SKIP() << "cannot change the real user id";
  EXPECT_EQ(rc, 0);
}

TEST(Trust, LockFile) {
  NEED_ROOT();
  TempDir dir;
  makeDir(dir.file("theirs"), 0755, kOther);
  Distrust why;
  std::string lock = dir.file("lock");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "created" : "there already");
    EXPECT_EQ(judgeTrustedLock(lock.c_str(), &why), round == 0 ? LockJudgement::creatable : LockJudgement::usable);
    EXPECT_EQ(fileExists(lock), round != 0) << "the judgement made it";
    int fd = openTrustedLock(lock.c_str(), &why);
    ASSERT_GE(fd, 0) << why.text;
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    close(fd);
  }
  makeLink(dir.file("elsewhere"), dir.file("theirlink"), kOther);
  makeDir(dir.file("sticky"), 01777);
  makeDir(dir.file("group"), 0775);
  struct Case {
    std::string path;
    int mode;  // the file's, made by root; -1: none made
    std::string reason;  // empty: used
    gid_t group = 0;     // the file's
  };
  const Case cases[] = {
      {dir.file("theirs/lock"), -1, "directory " + dir.file("theirs") + " is owned by uid 1001"},
      // The lock file's own name is never a link, whoever owns it.
      {dir.file("theirlink"), -1, "a symbolic link"},
      {dir.file("m0600"), 0600, ""},
      {dir.file("m0640"), 0640, ""},
      // Every member of a group that may read it can hold it too, unless
      // the group is root's.
      {dir.file("g0640"), 0640, "readable by group 1001", 1001},
      {dir.file("g0440"), 0440, "readable by group 1001", 1001},
      {dir.file("g0600"), 0600, "", 1001},
      {dir.file("m0400"), 0400, ""},
      {dir.file("m0604"), 0604, "readable by others"},
      {dir.file("m0644"), 0644, "readable by others"},
      {dir.file("m0620"), 0620, "writable by group or others"},
      {dir.file("m0666"), 0666, "writable by group or others"},
      {dir.file("sticky/m0600"), 0600, "in a directory others can write"},
      {dir.file("sticky/missing"), -1, "in a directory others can write"},
      {dir.file("group/missing"), -1, "directory " + dir.file("group") + " is writable by group or others"},
      {dir.file("nodir/lock"), -1, "its directory does not exist (" + dir.file("nodir") + " is missing)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    if (c.mode >= 0) {
      dir.write(c.path.substr(dir.path().size() + 1), "", c.mode);
      ASSERT_EQ(chown(c.path.c_str(), 0, c.group), 0);
    }
    // The judgement without the open says what the open then does.
    Distrust judged;
    LockJudgement judgement = judgeTrustedLock(c.path.c_str(), &judged);
    int fd = openTrustedLock(c.path.c_str(), &why);
    if (c.reason.empty()) {
      EXPECT_EQ(judgement, c.mode >= 0 ? LockJudgement::usable : LockJudgement::creatable) << judged.text;
      EXPECT_GE(fd, 0) << why.text;
      close(fd);
      continue;
    }
    EXPECT_EQ(judgement, LockJudgement::refused);
    EXPECT_EQ(std::string(judged.text), std::string(why.text));
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(std::string(why.text), c.path + ": " + c.reason);
    if (c.mode < 0 && c.path != dir.file("theirlink")) {
      EXPECT_FALSE(fileExists(c.path)) << "made";
    }
  }
  EXPECT_FALSE(fileExists(dir.file("elsewhere")));
}

// What statfs's f_type tells: FUSE (fuse, fuseblk and virtiofs share one
// number) and the pseudo file systems are refused; what a user namespace
// may mount besides (tmpfs, ramfs, overlayfs) shows its files with the
// mounter's own ids, so it is judged by its owners like any other.
TEST(Trust, FileSystemsRefusedByType) {
  struct Case {
    unsigned long magic;
    const char *reason;  // null: the owners decide
  };
  const Case cases[] = {
      {0x65735546, "on FUSE, whose files may claim any owner"},
      {0x9fa0, "on procfs, a pseudo file system"},
      {0x62656572, "on sysfs, a pseudo file system"},
      {0xef53, nullptr},       // ext4
      {0x01021994, nullptr},   // tmpfs
      {0x794c7630, nullptr},   // overlayfs
      {0x6969, nullptr},       // nfs
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.magic);
    char reason[128] = "";
    EXPECT_EQ(untrustedFileSystemForTesting(c.magic, reason, sizeof reason), c.reason != nullptr);
    EXPECT_STREQ(reason, c.reason != nullptr ? c.reason : "");
  }
}

// The kernel's link protection is asked only for a file in a directory
// others can write, once per scope however many such files it opens, and
// not at all for a file known from before.
TEST(Trust, LinkProtectionIsReadOncePerScope) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("sticky").c_str(), 01777), 0);
  ASSERT_EQ(chmod(dir.file("sticky").c_str(), 01777), 0);
  const std::string inSticky[] = {dir.write("sticky/a", "a=1\n"), dir.write("sticky/b", "a=1\n")};
  const std::string plain = dir.write("c", "a=1\n");
  const bool isProtected = linksProtected();
  unsigned long before = hardLinkReadsForTesting();
  TrustedFile known;
  {
    CallerIdsScope scope;
    Distrust why;
    int fd = openTrustedFile(plain.c_str(), &why);
    EXPECT_GE(fd, 0) << why.text;
    close(fd);
    EXPECT_EQ(hardLinkReadsForTesting(), before);
    for (const std::string &path : inSticky) {
      SCOPED_TRACE(path);
      fd = openTrustedFile(path.c_str(), &why, &known, nullptr);
      EXPECT_EQ(fd >= 0, isProtected) << why.text;
      if (!isProtected) {
        EXPECT_STREQ(why.reason(), kUnprotected);
      }
      if (fd >= 0) close(fd);
    }
  }
  EXPECT_EQ(hardLinkReadsForTesting(), before + 1);
  if (!isProtected) return;
  CallerIdsScope scope;
  Distrust why;
  EXPECT_EQ(openTrustedFile(inSticky[1].c_str(), &why, nullptr, &known), kTrustedUnchanged);
  EXPECT_EQ(hardLinkReadsForTesting(), before + 1);
}

// A file known from an earlier open is opened again without a look at its
// directories while it is unchanged, and judged anew at any change of its
// own. What the descriptor reads is read through its /proc name, since the
// known file of a library comes back as an O_PATH descriptor.
TEST(Trust, KnownFileIsTheFileAsItIsNow) {
  TempDir dir;
  struct Change {
    const char *name;
    std::function<void(const std::string &sub, const std::string &file)> apply;
    const char *content;  // what the open then reads, or null when refused
    const char *reason;
  };
  auto renameOver = [](const std::string &sub, const std::string &file, const char *text, const char *target) {
    std::string fresh = sub + "/fresh";
    int fd = open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text, strlen(text)), static_cast<ssize_t>(strlen(text)));
    close(fd);
    if (target != nullptr) {
      ASSERT_EQ(unlink(file.c_str()), 0);
      ASSERT_EQ(symlink(target, file.c_str()), 0);
    } else {
      ASSERT_EQ(rename(fresh.c_str(), file.c_str()), 0);
    }
  };
  const std::vector<Change> changes = {
      {"nothing", [](const std::string &, const std::string &) {}, "one", nullptr},
      // Only root or the caller can have opened the way; the file as it was
      // is what the path names.
      {"its directory made group-writable",
       [](const std::string &sub, const std::string &) { ASSERT_EQ(chmod(sub.c_str(), 0775), 0); }, "one", nullptr},
      {"chmod g+w", [](const std::string &, const std::string &file) { ASSERT_EQ(chmod(file.c_str(), 0660), 0); },
       nullptr, "writable by group or others"},
      {"a file renamed over it",
       [&](const std::string &sub, const std::string &file) { renameOver(sub, file, "two", nullptr); }, "two",
       nullptr},
      {"its directory made group-writable, then a file renamed over it",
       [&](const std::string &sub, const std::string &file) {
         ASSERT_EQ(chmod(sub.c_str(), 0775), 0);
         renameOver(sub, file, "two", nullptr);
       },
       nullptr, "is writable by group or others"},
      {"a link put in its place",
       [&](const std::string &sub, const std::string &file) { renameOver(sub, file, "two", "fresh"); }, "two",
       nullptr},
  };
  for (bool lock : {false, true}) {
    for (const Change &c : changes) {
      SCOPED_TRACE(std::string(lock ? "lock file: " : "library: ") + c.name);
      std::string sub = dir.file(std::string(lock ? "lock-" : "lib-") + std::to_string(&c - changes.data()));
      makeDir(sub, 0755, geteuid());
      std::string file = sub + "/file";
      dir.write(file.substr(dir.path().size() + 1), "one", 0600);
      Distrust why;
      TrustedFile known;
      int first = lock ? openTrustedLock(file.c_str(), &why, &known)
                       : openTrustedFile(file.c_str(), &why, &known, nullptr);
      ASSERT_GE(first, 0) << why.text;
      close(first);
      ASSERT_TRUE(known.plain);
      c.apply(sub, file);
      TrustedFile seen;
      int fd = lock ? openTrustedLock(file.c_str(), &why, &seen, &known)
                    : openTrustedFile(file.c_str(), &why, &seen, &known, WhenKnown::open);
      bool linked = strcmp(c.name, "a link put in its place") == 0;
      if (lock && linked) {
        // The lock file's own name is never a link.
        EXPECT_EQ(fd, -1);
        EXPECT_TRUE(contains(why.text, file + ": a symbolic link")) << why.text;
        continue;
      }
      if (c.content == nullptr) {
        EXPECT_EQ(fd, -1);
        EXPECT_TRUE(contains(why.text, c.reason)) << why.text;
        continue;
      }
      ASSERT_GE(fd, 0) << why.text;
      EXPECT_EQ(readWholeFile("/proc/self/fd/" + std::to_string(fd)), c.content);
      EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      close(fd);
    }
  }
}

// Through qelGet, with every file kept as soon as it is read: the library
// that answers is the one the path names at each call.
TEST(Trust, KnownLibraryIsNeverStale) {
  TempDir dir;
  setRacyWindowForTesting(0);
  std::string lib = dir.write("lib.so", readWholeFile(QEL_TEST_METHOD_LIB), 0755);
  std::string profile = dir.write("profile", "lib_path=" + lib + "\nget=getWhich\n");
  qelSetConfigFile(dir.write("qel.conf", "profile_file=" + profile + "\n").c_str());
  auto which = [] {
    char *value = nullptr;
    int status = qelGet("k", &value);
    std::string got = status == QEL_OK && value != nullptr ? value : "status " + std::to_string(status);
    free(value);
    return got;
  };
  EXPECT_EQ(which(), "QEL_TEST_LOAD_MARKER");
  EXPECT_EQ(which(), "QEL_TEST_LOAD_MARKER");
  dir.write("other.so", readWholeFile(QEL_TEST_EVIL_LIB), 0755);
  ASSERT_EQ(rename(dir.file("other.so").c_str(), lib.c_str()), 0);
  EXPECT_EQ(which(), "QEL_TEST_EVIL_MARKER");
  ASSERT_EQ(chmod(lib.c_str(), 0775), 0);
  EXPECT_EQ(which(), "status " + std::to_string(QEL_ELIBOPEN));
  EXPECT_TRUE(contains(qelLastError(), "writable by group or others")) << qelLastError();
  qelSetConfigFile("");
  setRacyWindowForTesting(-1);
}

// ---------------------------------------------------------------------------
// The attacks, each through the public operations.

// Points the search at dirs (the rest at a directory that does not exist)
// and puts it back at the end of the scope.
class SearchList {
 public:
  explicit SearchList(const std::vector<std::string> &dirs) : dirs_(dirs) {
    for (int i = 0; i < 6; ++i) {
      saved_[i] = confPath[i];
      if (static_cast<size_t>(i) >= dirs_.size()) dirs_.push_back("/nonexistent/qel-test");
    }
    for (int i = 0; i < 6; ++i) confPath[i] = dirs_[static_cast<size_t>(i)].c_str();
  }
  ~SearchList() {
    for (int i = 0; i < 6; ++i) confPath[i] = saved_[i];
    qelSetConfigFile("");
    qelSetProfile("");
  }
  SearchList(const SearchList &) = delete;
  SearchList &operator=(const SearchList &) = delete;

 private:
  std::vector<std::string> dirs_;
  const char *saved_[6];
};

// A trusted configuration in dir/etc that logs to dir/qel.log at ERROR and
// names a profile whose GET echoes the key.
std::string trustedEtc(const TempDir &dir, const std::string &profile = "get=echo %KEY%\n") {
  mkdir(dir.file("etc").c_str(), 0755);
  std::string p = dir.write("etc/profile", profile);
  dir.write("etc/qel.conf", "profile_file=" + p + "\nlog_file=" + dir.file("qel.log") + "\nlog_level=ERROR\n");
  return dir.file("etc");
}

TEST(Attack, LogLinkedAsConfigurationRunsNothing) {
  NEED_ROOT();
  TempDir dir;
  std::string etc = trustedEtc(dir);
  makeDir(dir.file("theirs"), 0755, kOther);
  makeDir(dir.file("empty"), 0755);
  std::string marker = dir.file("marker");
  std::string theirs = dir.file("theirs");
  std::string empty = dir.file("empty");
  int rc = runInChild([&] {
    if (!enterPrivateTmp()) return 77;
    // Root's log after a caller passed on the user's text with its newlines.
    std::string planted = "note\nprofile_file=/tmp/qel.log\nget=touch " + marker + " # %KEY%\n";
    int fd = open("/tmp/qel.log", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, planted.data(), planted.size()) != static_cast<ssize_t>(planted.size())) return 10;
    close(fd);
    // As the other user: a link in the sticky /tmp, and a link of root's
    // moved into a directory of the user's own.
    if (symlink("/tmp/qel.log", "/tmp/qel.conf") != 0 || lchown("/tmp/qel.conf", kOther, kOther) != 0) return 11;
    if (symlink("/tmp/qel.log", (theirs + "/qel.conf").c_str()) != 0) return 12;
    SearchList search({theirs, "/tmp", empty, etc});
    char *value = nullptr;
    if (qelGet("k", &value) != QEL_OK || value == nullptr || strcmp(value, "k") != 0) return 13;
    free(value);
    value = nullptr;
    // The same log as the profile: not trusted, not run.
    if (symlink("/tmp/qel.log", "/tmp/dev.profile") != 0 || lchown("/tmp/dev.profile", kOther, kOther) != 0)
      return 14;
    qelSetProfile("/tmp/dev.profile");
    if (qelGet("k", &value) != QEL_ENOCOMMAND || value != nullptr) return 15;
    if (!contains(qelLastError(), "profile '/tmp/dev.profile' is not trusted: a symlink owned by uid 1001")) return 16;
    return fileExists(marker) ? 17 : 0;
  });
  if (rc == 77) GTEST_SKIP() << "no private /tmp here";
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(fileExists(marker));
  std::string log = readWholeFile(dir.file("qel.log"));
  EXPECT_TRUE(contains(log, "ERROR:libqel:")) << log;
  EXPECT_TRUE(contains(log, "Config file passed over: " + theirs + "/qel.conf: directory " + theirs +
                                " is owned by uid 1001\n"))
      << log;
  EXPECT_TRUE(contains(log, "Config file passed over: /tmp/qel.conf: a symlink owned by uid 1001\n")) << log;
  EXPECT_TRUE(contains(log, "Profile '/tmp/dev.profile' is not trusted: a symlink owned by uid 1001\n")) << log;
}

// The planted command line of CommandLineIsNeverConfiguration: a program
// run with it reads its own arguments as qel.conf and as profile when a
// link to /proc/self/cmdline is taken for a file.
const char kVictim[] = "QEL_TRUST_TEST_VICTIM";

// Runs, instead of the tests, in the program started with that command line.
__attribute__((constructor)) void victim() {
  const char *root = getenv(kVictim);
  if (root == nullptr) return;
  std::string d = root;
  // Started from a directory of the other user's, as a setuid program may be.
  if (chdir((d + "/theirs").c_str()) != 0) _exit(20);
  static std::string dirs[3] = {".", d + "/d0", d + "/etc"};
  for (int i = 0; i < 6; ++i) confPath[i] = i < 3 ? dirs[i].c_str() : "/nonexistent/qel-test";
  char *value = nullptr;
  int status = qelGet("k", &value);
  _exit(status == QEL_OK && value != nullptr && strcmp(value, "k") == 0 ? 0 : 21);
}

TEST(Attack, CommandLineIsNeverConfiguration) {
  NEED_ROOT();
  if (kUnderEmulator) GTEST_SKIP() << "the emulator cannot start its own guest program again through /proc/self/exe";
  TempDir dir;
  trustedEtc(dir);
  makeDir(dir.file("theirs"), 0755, kOther);
  makeDir(dir.file("d0"), 0755);
  makeLink("/proc/self/cmdline", dir.file("theirs/qel.conf"), kOther);
  // A link of root's: only the file system tells.
  makeLink("/proc/self/cmdline", dir.file("d0/qel.conf"));
  std::string marker = dir.file("marker");
  std::string argv0 = "victim\nprofile_file=" + dir.file("d0/qel.conf") + "\nget=touch " + marker +
                      " # %KEY%\nlog_level=ERROR\nlog_file=" + dir.file("victim.log") + "\n";
  std::string root = dir.path();
  int rc = runInChild([&] {
    setenv(kVictim, root.c_str(), 1);
    char *argv[] = {argv0.data(), nullptr};
    execv("/proc/self/exe", argv);
    return 127;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_FALSE(fileExists(marker));
  EXPECT_FALSE(fileExists(dir.file("victim.log")));
  std::string log = readWholeFile(dir.file("qel.log"));
  EXPECT_TRUE(contains(log, "Config file passed over: ./qel.conf: directory . is owned by uid 1001\n")) << log;
  EXPECT_TRUE(contains(log, "Config file passed over: " + dir.file("d0/qel.conf") + ": target /proc/")) << log;
  EXPECT_TRUE(contains(log, "/cmdline: on procfs, a pseudo file system\n")) << log;
}

TEST(Attack, ForeignFileAtTheFirstCandidateNoLongerHidesTheRest) {
  NEED_ROOT();
  TempDir dir;
  std::string etc = trustedEtc(dir);
  makeDir(dir.file("d0"), 0755);
  // A file of key=value lines that is no configuration: read, it would end
  // the search with every call failing.
  makeLink("/etc/os-release", dir.file("d0/qel.conf"), kOther);
  SearchList search({dir.file("d0"), etc});
  char *value = nullptr;
  EXPECT_EQ(qelGet("k", &value), QEL_OK);
  EXPECT_STREQ(value, "k");
  free(value);
  EXPECT_TRUE(contains(readWholeFile(dir.file("qel.log")),
                       "Config file passed over: " + dir.file("d0/qel.conf") + ": a symlink owned by uid 1001\n"));
}

// A child that renames links to `good` and `bad` over `at` in turns until
// it is killed, as `owner`.
pid_t startSwapper(const std::string &at, const std::string &good, const std::string &bad, uid_t owner) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (owner != 0 && setresuid(owner, owner, owner) != 0) _exit(1);
  std::string next = at + ".next";
  for (unsigned i = 0;; ++i) {
    unlink(next.c_str());
    if (symlink((i % 2 == 0 ? good : bad).c_str(), next.c_str()) != 0) _exit(2);
    if (rename(next.c_str(), at.c_str()) != 0) _exit(3);
  }
}

// qelGet with lib_path at a link that a child keeps turning between the
// trusted library and another user's copy, whose constructor leaves a marker.
struct RaceOutcome {
  int loaded = 0;
  int refused = 0;
  int other = 0;
};

RaceOutcome raceLibrary(const TempDir &dir, const std::string &libDir, uid_t swapperOwner) {
  RaceOutcome out;
  std::string theirLib = dir.file("their-lib.so");
  dir.write("their-lib.so", readWholeFile(QEL_TEST_EVIL_LIB), 0755);
  EXPECT_EQ(chown(theirLib.c_str(), kOther, kOther), 0);
  std::string at = libDir + "/lib.so";
  std::string profile = dir.write("profile", "lib_path=" + at + "\nget=getEcho\n");
  std::string conf = dir.write("qel.conf", "profile_file=" + profile + "\n");
  qelSetConfigFile(conf.c_str());
  pid_t swapper = startSwapper(at, QEL_TEST_METHOD_LIB, theirLib, swapperOwner);
  struct timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (int i = 0;; ++i) {
    char *value = nullptr;
    int status = qelGet("k", &value);
    free(value);
    if (status == QEL_OK)
      ++out.loaded;
    else if (status == QEL_ELIBOPEN)
      ++out.refused;
    else
      ++out.other;
    clock_gettime(CLOCK_MONOTONIC, &now);
    double seconds = static_cast<double>(now.tv_sec - start.tv_sec) + (now.tv_nsec - start.tv_nsec) / 1e9;
    if (seconds > 0.5 && (i > 200 || seconds > 2)) break;
  }
  int status = 0;
  kill(swapper, SIGKILL);
  waitpid(swapper, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the swapper gave up with " << WEXITSTATUS(status);
  qelSetConfigFile("");
  return out;
}

class LibrarySwap : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to plant files as uid 1001";
    // The other user reaches the directory planted for it.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    setenv("QEL_TEST_EVIL_MARKER", marker().c_str(), 1);
  }
  void TearDown() override { unsetenv("QEL_TEST_EVIL_MARKER"); }
  std::string marker() const { return dir_.file("their-constructor-ran"); }
  TempDir dir_;
};

TEST_F(LibrarySwap, InADirectoryOfTheUsersNothingLoads) {
  makeDir(dir_.file("theirs"), 0755, kOther);
  RaceOutcome r = raceLibrary(dir_, dir_.file("theirs"), kOther);
  EXPECT_FALSE(fileExists(marker()));
  EXPECT_EQ(r.loaded, 0);
  EXPECT_EQ(r.other, 0);
  EXPECT_GT(r.refused, 0);
  EXPECT_TRUE(contains(qelLastError(), "lib_path '" + dir_.file("theirs/lib.so") + "': ")) << qelLastError();
}

TEST_F(LibrarySwap, TheFileCheckedIsTheFileLoaded) {
  // Links of root's in a directory of root's: the path passes, the file
  // behind it changes all the time.
  makeDir(dir_.file("ours"), 0755);
  RaceOutcome r = raceLibrary(dir_, dir_.file("ours"), 0);
  EXPECT_FALSE(fileExists(marker()));
  EXPECT_EQ(r.other, 0);
  EXPECT_GT(r.loaded, 0) << "the trusted library loads whenever the link names it";
  EXPECT_GT(r.refused, 0) << "and the other is refused whenever it is named";
  printf("loaded %d, refused %d\n", r.loaded, r.refused);
}

// ---------------------------------------------------------------------------

TEST(Descriptors, ACommandSeesTheCallersOwnButNoneOfQels) {
  TempDir dir;
  std::string log = dir.file("qel.log");
  std::string profile =
      dir.write("profile", "get=for f in /proc/self/fd/*; do readlink \"$f\"; done | tr '\\n' ' ' # %KEY%\n");
  std::string conf = dir.write("qel.conf", "profile_file=" + profile + "\nlog_file=" + log + "\nlog_level=INFO\n");
  std::string mine = dir.write("mine", "x");
  // The caller's own descriptor, left open for its commands on purpose.
  int inherited = open(mine.c_str(), O_RDONLY);
  ASSERT_GE(inherited, 0);
  qelSetConfigFile(conf.c_str());
  char *value = nullptr;
  int status = qelGet("k", &value);
  qelSetConfigFile("");
  close(inherited);
  ASSERT_EQ(status, QEL_OK);
  ASSERT_NE(value, nullptr);
  std::string seen = value;
  free(value);
  EXPECT_TRUE(contains(seen, mine)) << seen;
  for (const std::string &own : {conf, profile, log}) EXPECT_FALSE(contains(seen, own)) << own << " in " << seen;
  EXPECT_TRUE(contains(readWholeFile(log), "GET command"));
}

}  // namespace
}  // namespace qel::test
