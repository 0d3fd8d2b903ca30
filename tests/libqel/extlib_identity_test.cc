// The object the loader hands back is the library that was checked, its
// texts name the library's path, and a RUNPATH with $ORIGIN is told.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "libqel/elf_runpath.h"
#include "libqel/profile.h"
#include "operation_calls.h"
#include "profile_fixture.h"
#include "qel.h"
#include "support.h"

namespace qel {
namespace {

bool contains(const std::string &haystack, const std::string &needle) {
  return haystack.find(needle) != std::string::npos;
}

class LibraryIdentityTest : public test::ProfileTest {
 protected:
  std::string getWhich(const std::string &lib) {
    writeProfile("lib_path=" + lib + "\nget=getWhich\n");
    char *value = nullptr;
    int status = doGet("k", &value);
    std::string got = status == QEL_OK && value != nullptr ? value : "status " + std::to_string(status);
    free(value);
    return got;
  }
};

TEST_F(LibraryIdentityTest, TheProgramsOwnCopyOfALibraryDoesNotAnswerForTheNextOne) {
  // The program holds the first library itself; loading it through a
  // descriptor gives it that descriptor's name too.
  void *own = dlopen(QEL_TEST_METHOD_LIB, RTLD_LAZY);
  ASSERT_NE(own, nullptr) << dlerror();
  EXPECT_EQ(getWhich(QEL_TEST_METHOD_LIB), "QEL_TEST_LOAD_MARKER");
  // The next library comes in through a descriptor of the same number.
  EXPECT_EQ(getWhich(QEL_TEST_EVIL_LIB), "QEL_TEST_EVIL_MARKER") << log();
  EXPECT_EQ(getWhich(QEL_TEST_METHOD_LIB), "QEL_TEST_LOAD_MARKER");
  EXPECT_NE(dlsym(own, "getWhich"), nullptr);
  dlclose(own);
}

TEST_F(LibraryIdentityTest, AMissingMethodIsToldWithTheLibrarysPath) {
  const std::string lib = QEL_TEST_METHOD_LIB;
  writeProfile("lib_path=" + lib + "\nget=fileGett\n");
  char *value = nullptr;
  EXPECT_EQ(doGet("k", &value), QEL_ELIBMETHOD);
  EXPECT_EQ(value, nullptr);
  std::string told = "method 'fileGett': " + lib + ": undefined symbol: fileGett";
  EXPECT_TRUE(contains(lastFailure.reason(), told)) << lastFailure.reason();
  EXPECT_TRUE(contains(log(), "'fileGett': '" + lib + ": undefined symbol: fileGett'")) << log();
  EXPECT_FALSE(contains(lastFailure.reason(), "/proc/self/fd"));
  EXPECT_FALSE(contains(log(), "/proc/self/fd")) << log();
}

TEST(ElfRunpath, OriginInTheRunpathIsToldWhenANeededLibraryIsNotLoaded) {
  test::TempDir dir;
  const struct {
    std::string path;
    const char *missing;
  } cases[] = {
      {QEL_TEST_ORIGIN_LIB, "libqel_test_neighbour.so"},
      {QEL_TEST_METHOD_LIB, nullptr},
      {dir.write("text.so", "not an ELF file\n"), nullptr},
      {dir.write("short.so", "\x7f" "ELF\x02\x01"), nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    char missing[4097] = "";
    EXPECT_EQ(originFailsFor(c.path.c_str(), missing), c.missing != nullptr);
    if (c.missing == nullptr) continue;
    EXPECT_STREQ(missing, c.missing);
  }
}

}  // namespace
}  // namespace qel
