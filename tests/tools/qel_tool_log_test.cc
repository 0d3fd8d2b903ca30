// The tool as the only program writing a log: what one call rotates is
// compressed before the tool exits; at ERROR the log holds the failures, each
// once and in the words the caller was given.
#include <stdint.h>

#include <ctype.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"
#include "tool_support.h"

namespace {

using qel::test::entriesOf;
using qel::test::fileExists;
using qel::test::Outcome;
using qel::test::readWholeFile;
using qel::test::runProgram;
using qel::test::TempDir;

// n bytes that deflate cannot make much of, so their compression takes a
// while: a xorshift stream.
std::string noise(size_t n) {
  std::string text(n, '\0');
  uint64_t x = 88172645463325252ull;
  for (char &c : text) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return text;
}

TEST(ToolLog, AGenerationItsCallRotatedIsCompressedBeforeItExits) {
  TempDir dir;
  const std::string log = dir.file("qel.log"), earlier = noise(1 << 20);
  dir.write("qel.log", earlier, 0600);
  const std::string profile = dir.write("get.profile", "get=printf x%KEY%\n");
  const std::string conf = dir.write("qel.conf",
                                     "profile_file=" + profile + "\nlog_file=" + log +
                                         "\nlog_size=1M\nlog_count=5\nlog_level=INFO\n",
                                     0600);
  std::vector<std::string> args = qel::test::toolCommand();
  args.insert(args.end(), {"-c", conf, "get", "k"});
  Outcome r = runProgram(dir.path(), args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "xk\n");
  EXPECT_FALSE(fileExists(log + ".1")) << "the generation stayed plain";
  EXPECT_TRUE(qel::test::gunzipFile(log + ".1.gz") == earlier) << "the compressed generation is not the earlier log";
  EXPECT_NE(readWholeFile(log).find("Request for GET key: 'k'"), std::string::npos);
  std::vector<std::string> expected = {"get.profile", "qel.conf", "qel.log", "qel.log.1.gz"};
  EXPECT_EQ(entriesOf(dir.path()), expected);
}

// The texts of the ERROR lines of a log ("DATE PID ERROR:SOURCE:LINE TEXT").
std::vector<std::string> errorLines(const std::string &log) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    size_t level = line.find(" ERROR:");
    if (level != std::string::npos) {
      size_t text = line.find(' ', level + 1);
      lines.push_back(text == std::string::npos ? "" : line.substr(text + 1));
    }
    at = end + 1;
  }
  return lines;
}

class ToolErrorLog : public ::testing::Test {
 protected:
  void SetUp() override {
    storage_ = dir_.write("storage.profile", readWholeFile(QEL_STORAGE_PROFILE));
    methods_ = dir_.write("methods.profile", readWholeFile(QEL_METHODS_PROFILE));
    writeConf("");
  }
  // more may name a lock file of its own.
  void writeConf(const std::string &more) {
    const std::string lock = more.find("lock_file=") == std::string::npos ? "lock_file=" + dir_.file("qel.lock") + "\n" : "";
    dir_.write("qel.conf", "profile_file=" + storage_ + "\nstorage_file=" + dir_.file("values") + "\n" + lock +
                               "log_file=" + log() + "\nlog_level=ERROR\n" + more);
  }
  std::string log() const { return dir_.file("qel.log"); }
  Outcome qel(std::vector<std::string> args, const std::string &input = "") {
    std::vector<std::string> tool = qel::test::toolCommand();
    args.insert(args.begin(), {"-c", dir_.file("qel.conf")});
    args.insert(args.begin(), tool.begin(), tool.end());
    return runProgram(dir_.path(), args, input);
  }
  TempDir dir_;
  std::string storage_, methods_;
};

TEST_F(ToolErrorLog, SuccessfulCallsLeaveItEmpty) {
  const std::vector<std::vector<std::string>> calls = {
      {"set", "a", "1"}, {"set", "b", "two words"}, {"get", "a", "b"}, {"get", "none"},     {"show"},
      {"show", "a"},     {"export"},                {"unset", "b"},    {"apply"},           {"changes"},
      {"commit"},        {"check"},                 {"-n", "set", "k", "v"}, {"-p", methods_, "set", "m", "1"},
      {"-p", methods_, "get", "m"},                 {"batch"},
  };
  for (const std::vector<std::string> &call : calls) {
    SCOPED_TRACE(call[0] + (call.size() > 1 ? " " + call[1] : ""));
    Outcome r = qel(call, call[0] == "apply" ? "set c 3\nexpect a 1\n" : "get a\nset d 4\n");
    EXPECT_EQ(r.status, call[0] == "get" && call[1] == "none" ? 20 : 0) << r.err;
  }
  EXPECT_EQ(fileExists(log()) ? readWholeFile(log()) : "", "");
}

// Each failing call leaves one ERROR line in the words of its reason (as
// qelLastError gives it, its first letter a capital); the fixed lines the
// operations have always written may stand beside it.
TEST_F(ToolErrorLog, EachFailureIsOneLineInTheWordsOfItsReason) {
  const std::string noGet = dir_.write("no-get.profile", "show=true\n");
  const std::string notFound = dir_.write("not-found.profile", "set=" + dir_.file("no-such") + " %KEY% %VALUE%\n");
  const std::string writableLock = dir_.write("writable.lock", "", 0666);
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string conf;  // lines added to qel.conf
    int status;
    std::string text;  // of the status
  } cases[] = {
      {"the storage refuses a set", {"set", "a=b", "v"}, "", 8, "Empty return from SET was expected"},
      {"the storage directory is missing", {"-s", dir_.file("nodir/values"), "set", "k", "v"}, "", 8,
       "Empty return from SET was expected"},
      {"a method refuses", {"-p", methods_, "set", "a=b", "v"}, "", 15, "Method reported a failure"},
      {"a change set the storage refuses", {"apply"}, "", 8, "Empty return from SET was expected"},
      {"no entry", {"-p", noGet, "get", "k"}, "", 3, "Command not defined"},
      {"a program that is not there", {"-p", notFound, "set", "k", "v"}, "", 11, "Can not run command"},
      {"an empty key", {"set", "", "v"}, "", 17, "Invalid argument"},
      {"a lock file others may write", {"unset", "k"}, "lock_file=" + writableLock + "\n", 5,
       "Can not read config file"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    writeConf(c.conf);
    unlink(log().c_str());
    Outcome r = qel(c.args, "set x 1\nset y=z 2\n");
    EXPECT_EQ(r.status, c.status) << r.err;
    // "qel: TEXT: REASON", or "qel: apply line N: TEXT: REASON".
    const std::string head = (c.args[0] == "apply" ? "qel: apply line 2: " : "qel: ") + c.text + ": ";
    ASSERT_EQ(r.err.rfind(head, 0), 0u) << r.err;
    std::string reason = r.err.substr(head.size(), r.err.size() - head.size() - 1);
    ASSERT_FALSE(reason.empty());
    const std::string capital =
        static_cast<char>(toupper(static_cast<unsigned char>(reason[0]))) + reason.substr(1);
    const std::vector<std::string> lines = errorLines(fileExists(log()) ? readWholeFile(log()) : "");
    size_t same = 0;
    std::string all;
    for (const std::string &line : lines) {
      // Alone, or after the name of the part that failed.
      same += line == capital ||
              (line.size() > reason.size() + 2 && line.compare(line.size() - reason.size() - 2, std::string::npos,
                                                               ": " + reason) == 0);
      all += line + "\n";
    }
    EXPECT_EQ(same, 1u) << "reason: " << reason << "\nERROR lines:\n" << all;
    // Beside it only the fixed line of a missing entry.
    EXPECT_EQ(lines.size(), c.status == 3 ? 2u : 1u) << all;
  }
}

}  // namespace
