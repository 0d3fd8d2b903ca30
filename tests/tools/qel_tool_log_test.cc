// The tool as the only program writing a log: what one call rotates is
// compressed before the tool exits.
#include <stdint.h>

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

}  // namespace
