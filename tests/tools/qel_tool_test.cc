// The qel tool run as a program against the example profiles, each test in a
// private directory with its own qel.conf given by -c.
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace {

using qel::test::fileExists;
using qel::test::readWholeFile;
using qel::test::runInChild;
using qel::test::TempDir;

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Replaces every occurrence of from in text by to.
std::string replaceAll(std::string text, const std::string &from, const std::string &to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::vector<std::string> entriesOf(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (struct dirent *e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A cross-built tool cannot be started by the build machine's kernel: its
// emulator (QEL_TOOL_EMULATOR, words at blanks; empty for a native build)
// runs it instead, with the same arguments.
std::vector<std::string> commandOf(std::vector<std::string> args) {
  if (args.empty() || args[0] != QEL_TOOL) return args;
  std::vector<std::string> emulator;
  std::string words = QEL_TOOL_EMULATOR;
  for (size_t at = 0; at < words.size();) {
    size_t end = std::min(words.find(' ', at), words.size());
    if (end > at) emulator.push_back(words.substr(at, end - at));
    at = end + 1;
  }
  args.insert(args.begin(), emulator.begin(), emulator.end());
  return args;
}

// Runs program with args in dir, input on standard input. With privateTmp
// the program gets an empty /tmp of its own (when the test may do that).
Outcome runProgram(const std::string &dir, const std::vector<std::string> &args,
               const std::string &input = "", bool privateTmp = false) {
  TempDir io;
  std::string in = io.write("in", input), out = io.file("out"), err = io.file("err");
  const std::vector<std::string> command = commandOf(args);
  std::vector<char *> argv;
  for (const std::string &a : command) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  int status = runInChild([&]() {
    if (privateTmp && !qel::test::enterPrivateTmp()) return 126;
    int i = open(in.c_str(), O_RDONLY), o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
        e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (i < 0 || o < 0 || e < 0 || dup2(i, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 ||
        chdir(dir.c_str()) != 0)
      return 125;
    execv(argv[0], argv.data());
    return 127;
  });
  return {status, readWholeFile(out), readWholeFile(err)};
}

enum class Example { StorageFile, Methods };

void PrintTo(Example e, std::ostream *os) { *os << (e == Example::StorageFile ? "storage-file" : "methods"); }

const char *profileOf(Example e) {
  return e == Example::StorageFile ? QEL_STORAGE_PROFILE : QEL_METHODS_PROFILE;
}

class ToolTest : public ::testing::Test {
 protected:
  // A qel.conf whose profile and storage entries the options replace, and a
  // copy of the example profile whose commit line names our storage file.
  void use(Example example) {
    std::string profile = replaceAll(readWholeFile(profileOf(example)), "/var/lib/qel/values", values());
    ASSERT_NE(profile, "");
    profile_ = dir_.write("example.profile", profile);
    dir_.write("qel.conf",
               "profile_file=/nonexistent/profile\nstorage_file=/nonexistent/values\n"
               "log_file=" + log() + "\nlog_level=INFO\n");
  }

  std::string values() const { return dir_.file("values"); }
  std::string log() const { return dir_.file("qel.log"); }

  Outcome qel(std::vector<std::string> args, const std::string &input = "") {
    args.insert(args.begin(), {QEL_TOOL, "-c", dir_.file("qel.conf"), "-p", profile_, "-s", values()});
    return runProgram(dir_.path(), args, input);
  }

  TempDir dir_;
  std::string profile_;
};

struct Entry {
  std::string key, value;
};

// Keys with regex and shell characters, values with everything a sed
// command or an unquoted shell word would trip over.
const std::vector<Entry> kEntries = {
    {"hostname", "my device"},
    {"a.b*", "x/y & \\z \"q\" 's"},
    {"re[gex]^$", "$(touch CANARY) `touch CANARY`"},
    {" lead", "  both ends  "},
    {"-n", "-e"},
    {"path", "/a/b\\/c//"},
    {"empty", ""},
    {"#hash", "%KEY% %VALUE% %STORAGE_FILE%"},
    {"k;touch CANARY", "; touch CANARY; '; touch CANARY; '"},
    {"star", "*"},
    {"dollar", "$HOME ${HOME} \\$HOME"},
    {"tab\tkey", "a\tb"},
    {"utf8 \xc3\xa4", "\xe2\x82\xac \xff\xfe"},
};

class RoundTrip : public ToolTest, public ::testing::WithParamInterface<Example> {};

TEST_P(RoundTrip, SetGetShowUnsetCommitKeepEveryByte) {
  use(GetParam());
  std::string expected;
  for (const Entry &e : kEntries) {
    Outcome r = qel({"set", e.key, e.value});
    ASSERT_EQ(r.status, 0) << e.key << "\n" << r.err;
    EXPECT_EQ(r.out, "");
    expected += e.key + "=" + e.value + "\n";
  }
  for (const Entry &e : kEntries) {
    Outcome r = qel({"get", e.key});
    EXPECT_EQ(r.status, 0) << e.key;
    EXPECT_EQ(r.out, e.value + "\n") << e.key;
    EXPECT_EQ(r.err, "");
  }
  Outcome show = qel({"show"});
  EXPECT_EQ(show.status, 0);
  EXPECT_EQ(show.out, expected);

  // A new value takes the place of the old one.
  ASSERT_EQ(qel({"set", "a.b*", "second"}).status, 0);
  EXPECT_EQ(qel({"get", "a.b*"}).out, "second\n");
  EXPECT_EQ(qel({"get", "a.bb"}).out, "");
  EXPECT_EQ(qel({"get", "a"}).out, "");

  ASSERT_EQ(qel({"unset", "re[gex]^$"}).status, 0);
  Outcome gone = qel({"get", "re[gex]^$"});
  EXPECT_EQ(gone.status, 0);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(qel({"show"}).out.find("re[gex]"), std::string::npos);
  EXPECT_EQ(qel({"get", "hostname"}).out, "my device\n");

  Outcome commit = qel({"commit"});
  EXPECT_EQ(commit.status, 0) << commit.err;
  EXPECT_EQ(readWholeFile(values() + ".saved"), readWholeFile(values()));
  EXPECT_NE(readWholeFile(values()), "");

  EXPECT_FALSE(fileExists(dir_.file("CANARY")));
  // Nothing but the files of the test is left behind.
  EXPECT_EQ(entriesOf(dir_.path()),
            (std::vector<std::string>{"example.profile", "qel.conf", "qel.log", "values", "values.saved"}));
}

INSTANTIATE_TEST_SUITE_P(Examples, RoundTrip, ::testing::Values(Example::StorageFile, Example::Methods),
                         [](const ::testing::TestParamInfo<Example> &info) {
                           return info.param == Example::StorageFile ? "StorageFile" : "Methods";
                         });

// What a key=value file cannot hold is refused, the file left as it was.
struct Refused {
  const char *name;
  std::string key, value;
};

const std::vector<Refused> kRefused = {
    {"key with =", "a=b", "v"},
    {"key with newline", "a\nb", "v"},
    {"key with carriage return", "a\rb", "v"},
    {"value with newline", "k", "one\ntwo"},
    {"value with carriage return", "k", "one\rtwo"},
};

TEST_F(ToolTest, StorageFileRefusesWhatItCannotStoreAndKeepsTheFile) {
  use(Example::StorageFile);
  ASSERT_EQ(qel({"set", "k", "old"}).status, 0);
  const std::string before = readWholeFile(values());
  for (const Refused &c : kRefused) {
    Outcome r = qel({"set", c.key, c.value});
    EXPECT_EQ(r.status, 8) << c.name;
    EXPECT_EQ(r.err, "qel: Empty return from SET was expected\n") << c.name;
    EXPECT_EQ(readWholeFile(values()), before) << c.name;
  }
  EXPECT_NE(readWholeFile(log()).find("cannot be stored"), std::string::npos);
  EXPECT_EQ(qel({"get", "a=b"}).out, "");
  EXPECT_EQ(qel({"unset", "a\nb"}).status, 0);
  EXPECT_EQ(readWholeFile(values()), before);
  EXPECT_EQ(entriesOf(dir_.path()),
            (std::vector<std::string>{"example.profile", "qel.conf", "qel.log", "values"}));
}

TEST_F(ToolTest, MethodLibraryRefusesWhatItCannotStoreAndLogsWhy) {
  use(Example::Methods);
  ASSERT_EQ(qel({"set", "k", "old"}).status, 0);
  const std::string before = readWholeFile(values());
  for (const Refused &c : kRefused) {
    // A method has no way to report a failure: the status stays 0.
    EXPECT_EQ(qel({"set", c.key, c.value}).status, 0) << c.name;
    EXPECT_EQ(readWholeFile(values()), before) << c.name;
  }
  EXPECT_NE(readWholeFile(log()).find("ERROR:file_methods"), std::string::npos);
  EXPECT_EQ(qel({"get", "k"}).out, "old\n");
}

TEST_F(ToolTest, WithoutConfigurationEveryCommandExitsFive) {
  for (const char *dir : {"/opt/etc", "/etc", "/opt/vandrel/etc", "/sysconfig"})
    if (fileExists(std::string(dir) + "/qel.conf")) GTEST_SKIP() << dir << "/qel.conf exists here";
  // Outcome with a /tmp of its own where possible, so /tmp/qel.conf cannot be found.
  bool privateTmp = getuid() == 0;
  if (!privateTmp && fileExists("/tmp/qel.conf")) GTEST_SKIP() << "/tmp/qel.conf exists here";
  std::string untrusted = dir_.write("writable.conf", "profile_file=/x\n", 0666);
  for (const std::string &conf : {dir_.file("missing.conf"), untrusted}) {
    for (std::vector<std::string> cmd : std::vector<std::vector<std::string>>{
             {"get", "k"}, {"set", "k", "v"}, {"unset", "k"}, {"show"}, {"commit"}}) {
      cmd.insert(cmd.begin(), {QEL_TOOL, "-c", conf});
      Outcome r = runProgram(dir_.path(), cmd, "", privateTmp);
      if (r.status == 126) GTEST_SKIP() << "no private /tmp here";
      EXPECT_EQ(r.status, 5) << conf << " " << cmd[3];
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "qel: Can not read config file\n");
    }
  }
}

TEST_F(ToolTest, MissingOrUntrustedEntryExitsThree) {
  use(Example::StorageFile);
  profile_ = dir_.write("show-only.profile", "show=cat %STORAGE_FILE%\n");
  Outcome r = qel({"get", "k"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "qel: Command not defined\n");
  EXPECT_EQ(qel({"commit"}).status, 3);

  // The example profile itself, but writable by others: not used.
  profile_ = dir_.write("writable.profile", readWholeFile(QEL_STORAGE_PROFILE), 0666);
  EXPECT_EQ(qel({"set", "k", "v"}).status, 3);
  EXPECT_FALSE(fileExists(values()));
}

TEST_F(ToolTest, OtherStatusesBecomeTheirExitStatus) {
  use(Example::StorageFile);
  profile_ = dir_.write("odd.profile",
                        "get=echo\nset=echo %KEY% %VALUE%\nunset=echo %KEY%\ncommit=echo done\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    const char *text;
  } cases[] = {
      {{"get", "k"}, 4, "qel: Profile corupted\n"},
      {{"set", "k", "v"}, 8, "qel: Empty return from SET was expected\n"},
      {{"unset", "k"}, 9, "qel: Empty return from UNSET was expected\n"},
      {{"commit"}, 10, "qel: Empty return from COMMIT was expected\n"},
  };
  for (const Case &c : cases) {
    Outcome r = qel(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_EQ(r.err, c.text) << c.args[0];
  }
  profile_ = dir_.write("lib.profile", "lib_path=" + dir_.file("nolib.so") + "\nget=fileGet\n");
  EXPECT_EQ(qel({"get", "k"}).status, 6);
  profile_ = dir_.write("method.profile", std::string("lib_path=") + QEL_METHOD_LIB + "\nget=noSuchMethod\n");
  EXPECT_EQ(qel({"get", "k"}).status, 7);
}

TEST_F(ToolTest, UsageErrorsExitSixtyFour) {
  use(Example::StorageFile);
  const std::vector<std::vector<std::string>> cases = {
      {QEL_TOOL},
      {QEL_TOOL, "frob"},
      {QEL_TOOL, "get"},
      {QEL_TOOL, "get", "a", "b"},
      {QEL_TOOL, "set", "k"},
      {QEL_TOOL, "unset"},
      {QEL_TOOL, "show", "x"},
      {QEL_TOOL, "-x", "show"},
      {QEL_TOOL, "-c"},
      {QEL_TOOL, "batch", "x"},
  };
  for (const std::vector<std::string> &args : cases) {
    Outcome r = runProgram(dir_.path(), args);
    EXPECT_EQ(r.status, 64) << args.size() << " " << args.back();
    EXPECT_NE(r.err.find("usage: qel"), std::string::npos) << args.back();
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fileExists(log()));
}

TEST_F(ToolTest, HelpAndVersion) {
  for (const char *opt : {"--help", "-h"}) {
    Outcome r = runProgram(dir_.path(), {QEL_TOOL, opt});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: qel", 0), 0u);
    EXPECT_EQ(r.err, "");
  }
  for (const char *opt : {"--version", "-V"}) {
    Outcome r = runProgram(dir_.path(), {QEL_TOOL, opt});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "qel " QEL_VERSION "\n");
  }
}

TEST_F(ToolTest, ProfileAndConfigShowWhatIsInUse) {
  use(Example::StorageFile);
  EXPECT_EQ(qel({"profile"}).out, profile_ + "\n");
  EXPECT_EQ(qel({"config"}).out, dir_.file("qel.conf") + "\n");
  // Without -p the profile comes from the configuration file.
  Outcome r = runProgram(dir_.path(), {QEL_TOOL, "-c", dir_.file("qel.conf"), "profile"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "/nonexistent/profile\n");
}

TEST_F(ToolTest, BatchRunsLinesUpToTheFirstFailure) {
  use(Example::StorageFile);
  Outcome r = qel({"batch"},
              "set a 1\n"
              "set b  two words \n"
              "\n"
              "# a comment\n"
              "get b\n"
              "set empty \n"
              "get empty\n"
              "unset a\n"
              "get a\n"
              "set -n -e\n"
              "get -n\n"
              "show\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, " two words \n\n-e\nb= two words \nempty=\n-n=-e\n");

  r = qel({"batch"}, "set x 1\nset a=b v\nset y 2\n");
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err, "qel: Empty return from SET was expected\n");
  EXPECT_EQ(qel({"get", "x"}).out, "1\n");
  EXPECT_EQ(qel({"get", "y"}).out, "");

  r = qel({"batch"}, "set z 1\nfrob\nset w 2\n");
  EXPECT_EQ(r.status, 64);
  EXPECT_NE(r.err.find("line 2"), std::string::npos);
  EXPECT_EQ(qel({"get", "z"}).out, "1\n");
  EXPECT_EQ(qel({"get", "w"}).out, "");

  // A key of get and unset is the rest of the line; set's key is one word.
  r = qel({"batch"}, "set key with blanks\nget key\nbatch\n");
  EXPECT_EQ(r.status, 64);
  EXPECT_EQ(r.out, "with blanks\n");
  ASSERT_EQ(qel({"set", "two words", "v"}).status, 0);
  EXPECT_EQ(qel({"batch"}, "get two words\n").out, "v\n");
}

// Runs of this program with another shell bound over /bin/sh name it in
// QEL_TOOL_SHELL; the round trips above then ran with it.
TEST(ToolShell, IsTheOneBoundOverBinSh) {
  const char *shell = getenv("QEL_TOOL_SHELL");
  if (shell == nullptr) GTEST_SKIP() << "run with the system's /bin/sh";
  struct stat bound, binSh;
  ASSERT_EQ(stat(shell, &bound), 0);
  ASSERT_EQ(stat("/bin/sh", &binSh), 0);
  EXPECT_EQ(bound.st_ino, binSh.st_ino);
  EXPECT_EQ(bound.st_dev, binSh.st_dev);
}

// The storage script on its own under each shell a device may have as
// /bin/sh, called as the profile calls it: the value of SET with "/"
// written "\/".
class StorageScript : public ::testing::TestWithParam<const char *> {};

TEST_P(StorageScript, RoundTripsUnderTheShell) {
  std::string shell = GetParam();
  std::vector<std::string> argv0;
  if (shell == "busybox")
    argv0 = {"/bin/busybox", "sh"};
  else
    argv0 = {"/usr/bin/" + shell};
  if (!fileExists(argv0[0])) GTEST_SKIP() << argv0[0] << " is not installed";
  TempDir dir;
  std::string file = dir.file("values");
  auto script = [&](std::vector<std::string> args) {
    args.insert(args.begin(), QEL_STORAGE_SCRIPT);
    args.insert(args.begin(), argv0.begin(), argv0.end());
    return runProgram(dir.path(), args);
  };
  std::string expected;
  for (const Entry &e : kEntries) {
    Outcome r = script({"set", "--", file, e.key, replaceAll(e.value, "/", "\\/")});
    ASSERT_EQ(r.status, 0) << e.key << r.out << r.err;
    expected += e.key + "=" + e.value + "\n";
  }
  EXPECT_EQ(readWholeFile(file), expected);
  for (const Entry &e : kEntries) EXPECT_EQ(script({"get", "--", file, e.key}).out, e.value + "\n") << e.key;
  EXPECT_EQ(script({"show", "--", file}).out, expected);
  for (const Refused &c : kRefused) {
    Outcome r = script({"set", "--", file, c.key, c.value});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.out, "") << c.name;
    EXPECT_EQ(readWholeFile(file), expected) << c.name;
  }
  EXPECT_EQ(script({"unset", "--", file, "a.b*"}).status, 0);
  EXPECT_EQ(script({"get", "--", file, "a.b*"}).out, "");
  EXPECT_EQ(script({"commit", "--", file, dir.file("copy")}).status, 0);
  EXPECT_EQ(readWholeFile(dir.file("copy")), readWholeFile(file));
  // Without a storage file the placeholder stays literal: refused.
  Outcome none = script({"set", "--", "%STORAGE_FILE%", "k", "v"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.out.find("no storage file"), std::string::npos);
  EXPECT_FALSE(fileExists(dir.file("CANARY")));
  EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"copy", "values"}));
}

INSTANTIATE_TEST_SUITE_P(Shells, StorageScript, ::testing::Values("dash", "bash", "busybox"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param);
                         });

}  // namespace
