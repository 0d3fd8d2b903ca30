// qelCheck as libqel.so.1 serves it: through the checker module beside the
// library, and refused with the reason when no module is there.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qel.h"

namespace {

// mkdtemp replaces the X's in place, so the pattern is copied into a writable buffer with its own
// terminating NUL. A failure gives an empty string, which the tests assert against.
std::string tempDir() {
  const char *base = getenv("TEST_TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : ".") + "/check-module-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  return mkdtemp(name.data()) != nullptr ? std::string(name.data()) : std::string();
}

bool copyFile(const std::string &from, const std::string &to) {
  FILE *in = fopen(from.c_str(), "rb");
  if (in == nullptr) return false;
  FILE *out = fopen(to.c_str(), "wb");
  bool ok = out != nullptr;
  char buf[65536];
  for (size_t n; ok && (n = fread(buf, 1, sizeof buf, in)) > 0;) ok = fwrite(buf, 1, n, out) == n;
  fclose(in);
  // fclose comes first in the condition so that out is closed even after a failed write; its
  // result counts because buffered bytes may only reach the file then.
  if (out != nullptr) ok = fclose(out) == 0 && ok;
  return ok;
}

// context must be the vector passed to the check; a finding of kind 2 with text "abc" is stored as
// "2 abc".
void collect(void *context, int kind, const char *text) {
  static_cast<std::vector<std::string> *>(context)->push_back(std::to_string(kind) + " " + text);
}

TEST(CheckModule, TheLibraryChecksThroughItsModule) {
  std::string dir = tempDir();
  ASSERT_FALSE(dir.empty());
  std::string conf = dir + "/qel.conf";
  FILE *f = fopen(conf.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "log_level=ERROR\nlog_flie=x\n");
  fclose(f);
  qelSetConfigFile(conf.c_str());
  std::vector<std::string> findings;
  EXPECT_EQ(qelCheck(collect, &findings), QEL_OK) << qelLastError();
  qelSetConfigFile("");
  bool unknownKey = false;
  // The misspelled key is looked for in quotes anywhere in a finding, so neither the kind nor the
  // rest of the wording matters.
  for (const std::string &line : findings) unknownKey = unknownKey || line.find("'log_flie'") != std::string::npos;
  EXPECT_TRUE(unknownKey) << "the module's findings did not arrive";
}

// A copy of the library in a directory without the module.
TEST(CheckModule, WithoutItsModuleTheCheckIsRefused) {
  Dl_info self;
  // Finds the file that the running qelCheck was loaded from, which is the library to copy.
  ASSERT_NE(dladdr(reinterpret_cast<void *>(&qelCheck), &self), 0);
  std::string dir = tempDir();
  ASSERT_FALSE(dir.empty());
  std::string copy = dir + "/libqel.so.1";
  ASSERT_TRUE(copyFile(self.dli_fname, copy));
  void *lib = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // Looked up through the handle, since a direct call to qelCheck would reach the library already
  // loaded, not the copy.
  auto check = reinterpret_cast<int (*)(qelFindingCallback, void *)>(dlsym(lib, "qelCheck"));
  auto lastError = reinterpret_cast<const char *(*)(void)>(dlsym(lib, "qelLastError"));
  ASSERT_NE(check, nullptr);
  ASSERT_NE(lastError, nullptr);
  std::vector<std::string> findings;
  EXPECT_EQ(check(collect, &findings), QEL_ELIBOPEN);
  EXPECT_TRUE(findings.empty());
  // The text is copied into a string, so it outlives the dlclose below.
  std::string reason = lastError();
  EXPECT_NE(reason.find("checker module '" + dir + "/" + QEL_CHECK_MODULE + "'"), std::string::npos) << reason;
  dlclose(lib);
  unlink(copy.c_str());
  // rmdir removes only an empty directory, so the copy is unlinked first.
  rmdir(dir.c_str());
}

}  // namespace
