// A caller whose real ids differ from its effective ones, as in a setuid or
// setgid program: its SET runs with the effective ids, which the shell keeps,
// and with a clean environment. Run with each shell bound over /bin/sh.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>

#include "qel.h"
#include "support.h"

namespace {

using qel::test::fileExists;
using qel::test::readWholeFile;
using qel::test::runInChild;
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

}  // namespace
