// Hostile keys and values through real commands: whatever the text, the
// command receives exactly its bytes and runs nothing of the caller's. The
// program is also run with /bin/sh bound to dash, bash and busybox ash.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "ops/profile.h"
#include "operation_calls.h"
#include "profile_fixture.h"
#include "qel.h"
#include "support.h"

namespace qel {
namespace {

const char *const kValues[] = {
    "a b",
    "it's",
    "$(touch CANARY)",
    "`touch CANARY`",
    "\"; touch CANARY; \"",
    "'; touch CANARY; '",
    "'\"; touch CANARY; \"'",
    "back\\slash",
    "back\\\\double",
    "trailing\\",
    "line one\nline two",
    "a\n touch CANARY",
    "$HOME",
    "${HOME}",
    "*",
    "~",
    "%KEY%",
    "%VALUE%",
    "%STORAGE_FILE%",
    "",
    "-n",
    "a;touch CANARY",
    "a|touch CANARY",
    "a&&touch CANARY",
    "#comment",
    "\t tabs \t",
};

struct Template {
  const char *entry;   // the profile line without its key
  const char *before;  // what the command writes around the text
  const char *after;
};

// %KEY% in every context a profile quotes it in; each writes its text to out.
const Template kGetTemplates[] = {
    {"printf '%s' %KEY% > out", "", ""},
    {"printf '%s' '%KEY%' > out", "", ""},
    {"printf '%s' \"%KEY%\" > out", "", ""},
    {"printf '%s' \"<$(printf '%s' '%KEY%')>\" > out", "<", ">"},
    {"printf '%s' \"<$(printf '%s' \"%KEY%\")>\" > out", "<", ">"},
    {"printf '%s' \"<$(printf '%s' %KEY%)>\" > out", "<", ">"},
    {"printf '%s' \"/^%KEY%=/d\" > out", "/^", "=/d"},
    {"printf '%s' 's/^%KEY%=//p' > out", "s/^", "=//p"},
    {"printf '%s' x%KEY%y > out", "x", "y"},
    {"printf '%s' \"it's \"%KEY%' done' > out", "it's ", " done"},
};

std::string slashEscaped(const std::string &v) {
  std::string out;
  for (char c : v) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

class ShellMatrix : public test::ProfileTest {
 protected:
  void SetUp() override {
    ProfileTest::SetUp();
    // A storage path that needs quoting itself.
    storage_ = file("store 'it' $x");
    setStorageFile(storage_.c_str());
    globalConfig.logLevel = 1;
  }

  void expectNoCanary() {
    EXPECT_FALSE(exists("CANARY"));
    unlink("CANARY");
  }

  std::string storage_;
};

TEST_F(ShellMatrix, KeysReachGetCommandsByteForByte) {
  for (const Template &t : kGetTemplates) {
    writeProfile(std::string("get=") + t.entry + "\n");
    for (const char *v : kValues) {
      SCOPED_TRACE(std::string(t.entry) + " <- [" + v + "]");
      unlink("out");
      char *value = nullptr;
      // An empty key is refused before anything runs; values may be empty.
      if (v[0] == '\0') {
        EXPECT_EQ(doGet(v, &value), QEL_EARGUMENT);
        EXPECT_FALSE(exists("out"));
        continue;
      }
      EXPECT_EQ(doGet(v, &value), QEL_OK) << log();
      free(value);
      EXPECT_EQ(read("out"), std::string(t.before) + v + t.after);
      expectNoCanary();
    }
  }
}

TEST_F(ShellMatrix, ValuesReachSetCommandsByteForByte) {
  const Template templates[] = {
      {"printf '%s' %VALUE% > out; : %KEY%", "", ""},
      {"printf '%s' '%VALUE%' > out; : %KEY%", "", ""},
      {"printf '%s' \"%VALUE%\" > out; : %KEY%", "", ""},
      {"printf '%s' \"<$(printf '%s' '%VALUE%')>\" > out; : %KEY%", "<", ">"},
      // A second shell gets the texts as its positional parameters.
      {"sh -c 'printf \"%s=%s\" \"$1\" \"$2\" > out' sh %KEY% %VALUE%", "k=", ""},
      {"flock lock sh -c 'printf \"%s=%s\" \"$1\" \"$2\" > out' sh %KEY% %VALUE%", "k=", ""},
  };
  for (const Template &t : templates) {
    writeProfile(std::string("set=") + t.entry + "\n");
    for (const char *v : kValues) {
      SCOPED_TRACE(std::string(t.entry) + " <- [" + v + "]");
      unlink("out");
      EXPECT_EQ(doSet("k", v), QEL_OK) << log();
      EXPECT_EQ(read("out"), std::string(t.before) + v + t.after);
      expectNoCanary();
    }
  }
}

TEST_F(ShellMatrix, StorageFileSetGetsTheSlashEscapedValue) {
  writeProfile(
      "set=printf '%s' \"s/^%KEY%=.*/%KEY%=%VALUE%/\" > out; printf '%s' %STORAGE_FILE% > path\n");
  for (const char *v : kValues) {
    SCOPED_TRACE(v);
    for (const char *k : {"k", "it's"}) {
      unlink("out");
      EXPECT_EQ(doSet(k, v), QEL_OK) << log();
      std::string key = k;
      EXPECT_EQ(read("out"), "s/^" + key + "=.*/" + key + "=" + slashEscaped(v) + "/");
      EXPECT_EQ(read("path"), storage_);
      expectNoCanary();
    }
  }
  // Slashes themselves, and a value that is all shell syntax.
  EXPECT_EQ(doSet("k", "/a/b'/$(touch CANARY)"), QEL_OK);
  EXPECT_EQ(read("out"), "s/^k=.*/k=\\/a\\/b'\\/$(touch CANARY)/");
  expectNoCanary();
}

TEST_F(ShellMatrix, KeysAndPathReachUnsetAndShow) {
  writeProfile(
      "unset=printf '%s|%s' \"/^%KEY%=/d\" %STORAGE_FILE% > out\n"
      "show=printf '%s' \"%STORAGE_FILE%\"\n");
  for (const char *v : kValues) {
    SCOPED_TRACE(v);
    unlink("out");
    if (v[0] == '\0') {
      EXPECT_EQ(doUnset(v), QEL_EARGUMENT);
      EXPECT_FALSE(exists("out"));
      continue;
    }
    EXPECT_EQ(doUnset(v), QEL_OK) << log();
    EXPECT_EQ(read("out"), std::string("/^") + v + "=/d|" + storage_);
    expectNoCanary();
  }
  char *content = nullptr;
  EXPECT_EQ(doShow(&content), QEL_OK);
  EXPECT_STREQ(content, storage_.c_str());
  free(content);
}

TEST_F(ShellMatrix, RefusedContextsRunNothing) {
  const char *const refused[] = {
      "printf '%s' `printf '%s' %KEY%` > out; touch ran",
      "printf '%s' \"`printf '%s' '%KEY%'`\" > out; touch ran",
      "printf '%s' $'%KEY%' > out; touch ran",
      "printf '%s' \"${x:-%KEY%}\" > out; touch ran",
      "printf '%s' ${x:-'%KEY%'} > out; touch ran",
      "printf '%s' $((%KEY%)) > out; touch ran",
      "printf '%s' \"$((%KEY%))\" > out; touch ran",
      "printf '%s' \"%KEY% > out; touch ran",
      "printf '%s' '%KEY% > out; touch ran",
      "printf '%s' \"$%KEY%\" > out; touch ran",
      "printf '%s' \\%KEY% > out; touch ran",
      // A second shell would read the text as code.
      "sh -c 'printf %s %KEY% > out'; touch ran",
      "flock lock -c 'printf %s %KEY% > out'; touch ran",
      "eval \"printf %s %KEY% > out\"; touch ran",
  };
  for (const char *entry : refused) {
    writeProfile(std::string("get=") + entry + "\n");
    for (const char *v : kValues) {
      SCOPED_TRACE(std::string(entry) + " <- [" + v + "]");
      char *value = nullptr;
      EXPECT_EQ(doGet(v, &value), v[0] == '\0' ? QEL_EARGUMENT : QEL_EPROFILE);
      EXPECT_EQ(value, nullptr);
      EXPECT_FALSE(exists("out"));
      EXPECT_FALSE(exists("ran"));
      expectNoCanary();
    }
  }
}

// Under the ctest entries that bind another shell over /bin/sh, proves that
// the shell named is the one that ran.
TEST(ShellUnderTest, IsTheOneBoundOverBinSh) {
  const char *expected = getenv("QEL_EXPECT_SHELL");
  if (expected == nullptr) GTEST_SKIP() << "running with the system's /bin/sh";
  char *out = readFromSystem(
      "if [ -n \"${BASH_VERSION:-}\" ]; then echo bash; "
      "elif (eval 'x=ab; [ \"${x:1:1}\" = b ]') 2>/dev/null; then echo busybox; "
      "else echo dash; fi");
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(out), std::string(expected) + "\n");
  free(out);
}

}  // namespace
}  // namespace qel
