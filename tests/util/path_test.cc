// A path taken apart at its last '/': the directory the callers open, and
// the name they look up in it.
#include <string>

#include <gtest/gtest.h>

#include "util/path.h"

namespace qel {
namespace {

TEST(SplitPath, DirectoryAndName) {
  struct Case {
    const char *path, *dir, *name;
  } cases[] = {
      {"qel.log", ".", "qel.log"},       {"/qel.log", "/", "qel.log"}, {"/var/log/qel.log", "/var/log", "qel.log"},
      {"log/qel.log", "log", "qel.log"}, {"/var/log/", "/var/log", ""}, {"//x", "/", "x"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    char dir[32];
    const char *name = splitPath(c.path, dir, sizeof dir);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(dir, c.dir);
    EXPECT_STREQ(name, c.name);
  }
}

TEST(SplitPath, DirectoryThatDoesNotFitIsRefusedUntouched) {
  char dir[8] = "unset";
  EXPECT_EQ(splitPath("/1234567/x", dir, sizeof dir), nullptr);
  EXPECT_STREQ(dir, "unset");
  // One byte less fits, with its end.
  ASSERT_NE(splitPath("/123456/x", dir, sizeof dir), nullptr);
  EXPECT_STREQ(dir, "/123456");
}

}  // namespace
}  // namespace qel
