/*
 * Exercises isTrustedFile, which judges a path, and openTrustedFile, which also returns a
 * descriptor, on small files that differ in mode, kind, owner and presence. Each test builds its
 * files in its own TempDir and expects both functions to reach the same verdict. The reason
 * argument may be null, and where it is preset to "unset" the test can tell whether the call wrote
 * it.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "libqel/trust.h"
#include "support.h"

namespace qel::test {
namespace {

TEST(Trust, ModesAndKinds) {
  TempDir dir;
  mkdir(dir.file("adir").c_str(), 0755);
  mkfifo(dir.file("fifo").c_str(), 0644);
  struct Case {
    std::string path;
    bool trusted;
    const char *reason;
  };
  // The initialiser creates the regular files, which is why the checks after the loop can refer to
  // "ok" and "group" by name.
  const Case cases[] = {
      {dir.write("ok", "a=1\n", 0644), true, nullptr},
      {dir.write("private", "a=1\n", 0600), true, nullptr},
      {dir.write("group", "a=1\n", 0664), false, "writable by group or others"},
      {dir.write("other", "a=1\n", 0602), false, "writable by group or others"},
      {dir.file("adir"), false, "not a regular file"},
      {dir.file("fifo"), false, "not a regular file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    const char *reason = "unset";
    EXPECT_EQ(isTrustedFile(c.path.c_str(), &reason), c.trusted);
    if (!c.trusted) {
      EXPECT_STREQ(reason, c.reason);
    }
    reason = "unset";
    // The fifo has no writer, so a blocking open for reading would hang here instead of returning
    // a verdict.
    int fd = openTrustedFile(c.path.c_str(), &reason);
    EXPECT_EQ(fd >= 0, c.trusted);
    if (fd >= 0) {
      EXPECT_EQ(reason, nullptr);
      EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      // The caller must get a descriptor in blocking mode, whatever flags the open itself used.
      EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      char byte;
      EXPECT_EQ(read(fd, &byte, 1), 1);
      close(fd);
    } else {
      EXPECT_STREQ(reason, c.reason);
    }
  }
  EXPECT_TRUE(isTrustedFile(dir.file("ok").c_str(), nullptr));
  EXPECT_FALSE(isTrustedFile(dir.file("group").c_str(), nullptr));
  EXPECT_EQ(openTrustedFile(dir.file("group").c_str(), nullptr), -1);
}

TEST(Trust, MissingFile) {
  TempDir dir;
  const char *reason = "unset";
  EXPECT_FALSE(isTrustedFile(dir.file("missing").c_str(), &reason));
  EXPECT_NE(reason, nullptr);
  // Preset again so that the null below must come from openTrustedFile: for a missing file only
  // isTrustedFile gives a reason.
  reason = "unset";
  EXPECT_EQ(openTrustedFile(dir.file("missing").c_str(), &reason), -1);
  EXPECT_EQ(reason, nullptr) << "could not be opened at all";
  EXPECT_EQ(openTrustedFile(nullptr, &reason), -1);
  EXPECT_FALSE(isTrustedFile(nullptr, nullptr));
}

TEST(Trust, OwnedByAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  TempDir dir;
  std::string path = dir.write("theirs", "a=1\n", 0644);
  ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  const char *reason = nullptr;
  EXPECT_FALSE(isTrustedFile(path.c_str(), &reason));
  EXPECT_STREQ(reason, "owned by another user");
  EXPECT_EQ(openTrustedFile(path.c_str(), &reason), -1);
  EXPECT_STREQ(reason, "owned by another user");
  // Root's own files stay trusted.
  ASSERT_EQ(chown(path.c_str(), 0, 0), 0);
  EXPECT_TRUE(isTrustedFile(path.c_str(), nullptr));
}

TEST(Trust, SymlinkFollowsToTarget) {
  TempDir dir;
  std::string target = dir.write("target", "a=1\n", 0644);
  ASSERT_EQ(symlink(target.c_str(), dir.file("link").c_str()), 0);
  EXPECT_TRUE(isTrustedFile(dir.file("link").c_str(), nullptr));
  int fd = openTrustedFile(dir.file("link").c_str(), nullptr);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  // Only the target changes here, so the verdict on the link flips only if the target's mode is
  // what counts.
  chmod(target.c_str(), 0666);
  EXPECT_FALSE(isTrustedFile(dir.file("link").c_str(), nullptr));
  EXPECT_EQ(openTrustedFile(dir.file("link").c_str(), nullptr), -1);
}

}  // namespace
}  // namespace qel::test
