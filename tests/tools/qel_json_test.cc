// The tool's -j / --json through a real parser (python3's json): what get,
// check, the dry runs, show, profile, config, apply and changes print, and
// the failures on standard error; and -q, which leaves standard error empty
// whatever happens.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"
#include "tool_support.h"

namespace {

using qel::test::havePython;
using qel::test::Outcome;
using qel::test::parseJsonLines;
using qel::test::quoted;
using qel::test::readWholeFile;
using qel::test::replaceAll;
using qel::test::runProgram;
using qel::test::TempDir;

class JsonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!havePython()) GTEST_SKIP() << "python3 is not installed (.ci/packages installs it)";
    conf("");
  }

  // A qel.conf of the storage-file example with the lines added.
  void conf(const std::string &more) {
    dir_.write("qel.conf", "profile_file=" QEL_STORAGE_PROFILE "\nstorage_file=" + dir_.file("values") +
                               "\nlog_file=" + dir_.file("qel.log") + "\nlog_level=ERROR\n" + more);
  }

  Outcome qel(std::vector<std::string> args, const std::string &input = "") {
    args.insert(args.begin(), {QEL_TOOL, "-c", dir_.file("qel.conf")});
    return runProgram(dir_.path(), args, input);
  }

  // The canonical form of out, which must be JSON lines.
  static std::string parsed(const std::string &out) {
    qel::test::Parsed p = parseJsonLines(out);
    EXPECT_TRUE(p.ok) << p.canonical << "\n" << out;
    return p.canonical;
  }

  TempDir dir_;
};

TEST_F(JsonTest, GetGivesOneObjectOfItsKeysWithNullForNoValue) {
  ASSERT_EQ(qel({"set", "a", "1"}).status, 0);
  ASSERT_EQ(qel({"set", "odd \"key\"", "x\x01\xff\\ \xc3\xa4"}).status, 0);
  ASSERT_EQ(qel({"set", "empty", ""}).status, 0);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string json;
  } cases[] = {
      {{"-j", "get", "a"}, 0, "{\"a\":\"1\"}\n"},
      {{"--json", "get", "a", "odd \"key\"", "empty"},
       0,
       "{\"a\":\"1\",\"empty\":\"\",\"odd \\\"key\\\"\":\"x\\u0001\\udcff\\\\ \\u00e4\"}\n"},
      // A key without a value is null, and the exit status says so.
      {{"-j", "get", "a", "none"}, 20, "{\"a\":\"1\",\"none\":null}\n"},
      // Each key once.
      {{"-j", "get", "a", "a"}, 0, "{\"a\":\"1\"}\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.back());
    Outcome r = qel(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(parsed(r.out), c.json);
    EXPECT_EQ(r.err, "");
  }
  // Without -j, a line for each key, empty for one without a value.
  Outcome plain = qel({"get", "a", "none", "empty"});
  EXPECT_EQ(plain.status, 20);
  EXPECT_EQ(plain.out, "1\n\n\n");
  EXPECT_EQ(plain.err, "qel: get: no value for 'none'\n");
  // A batch prints one document a line.
  Outcome batch = qel({"-j", "batch"}, "get a\nget none\nset b 2\nget b\n");
  EXPECT_EQ(batch.status, 0);
  EXPECT_EQ(parsed(batch.out), "{\"a\":\"1\"}\n{\"none\":null}\n{\"b\":\"2\"}\n");
}

TEST_F(JsonTest, ShowProfileAndConfig) {
  ASSERT_EQ(qel({"set", "a", "1"}).status, 0);
  EXPECT_EQ(parsed(qel({"-j", "show"}).out), "{\"content\":\"a=1\\n\",\"values\":{\"a\":\"1\"}}\n");
  EXPECT_EQ(parsed(qel({"-j", "profile"}).out), "{\"profile\":\"" QEL_STORAGE_PROFILE "\"}\n");
  EXPECT_EQ(parsed(qel({"-j", "config"}).out),
            "{\"config\":\"" + dir_.file("qel.conf") + "\",\"directory\":null}\n");
}

// A failure is one object on standard error: the exit status, the
// library's status and its text, and the reason; standard output is empty.
TEST_F(JsonTest, FailuresAreOneObjectOnStandardError) {
  dir_.write("no-get.profile", "show=cat -- %STORAGE_FILE%\n");
  struct Case {
    const char *name;
    std::vector<std::string> args;
    int status;
    std::string json;
  } cases[] = {
      {"no entry",
       {"-j", "-p", dir_.file("no-get.profile"), "get", "a", "b"},
       3,
       "{\"by\":\"qel\",\"exit\":3,\"reason\":\"profile '" + dir_.file("no-get.profile") +
           "' gives no 'get' entry\",\"status\":-3,\"text\":\"Command not defined\"}\n"},
      {"dry run",
       {"-j", "-n", "-p", dir_.file("no-get.profile"), "get", "a"},
       3,
       "{\"by\":\"qel\",\"exit\":3,\"reason\":\"profile '" + dir_.file("no-get.profile") +
           "' gives no 'get' entry\",\"status\":-3,\"text\":\"Command not defined\"}\n"},
      {"usage",
       {"-j", "get"},
       64,
       "{\"exit\":64,\"reason\":\"get needs KEY\",\"status\":null,\"text\":\"usage error\"}\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = qel(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(parsed(r.err), c.json);
  }
  // No configuration: the reason names the file.
  Outcome r = runProgram(dir_.path(), {QEL_TOOL, "--json", "-c", dir_.file("missing.conf"), "get", "a"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(parsed(r.err), "{\"by\":\"qel\",\"exit\":5,\"reason\":\"" + dir_.file("missing.conf") +
                               ": No such file or directory\",\"status\":-5,\"text\":\"Can not read config file\"}\n");
}

// A success with a warning exits 0, prints its output, and the warning on
// standard error in a shape of its own: no "exit", no "status".
TEST_F(JsonTest, AWarningOfASuccessHasAShapeOfItsOwn) {
  conf("lock_flie=x\n");
  ASSERT_EQ(qel({"set", "a", "1"}).status, 0);
  Outcome get = qel({"-j", "get", "a"});
  EXPECT_EQ(get.status, 0);
  EXPECT_EQ(parsed(get.out), "{\"a\":\"1\"}\n");
  EXPECT_EQ(parsed(get.err),
            "{\"warning\":\"qel.conf: unknown key 'lock_flie' is ignored (did you mean 'lock_file'?)\"}\n");
  // A notice that failed after its commit; in a batch, with the line.
  dir_.write("notify.profile", readWholeFile(QEL_STORAGE_PROFILE) + "\nnotify=echo oops %KEYS%\n");
  conf("lock_file=" + dir_.file("qel.lock") + "\n");
  Outcome batch = qel({"-j", "-p", dir_.file("notify.profile"), "batch"}, "set b 2\ncommit\n");
  EXPECT_EQ(batch.status, 0);
  EXPECT_EQ(batch.out, "");
  EXPECT_EQ(parsed(batch.err),
            "{\"line\":2,\"warning\":\"the COMMIT succeeded, but its notice failed: command printed: oops "
            "b\"}\n");
}

TEST_F(JsonTest, CheckGivesItsFindingsWithTheirLevelsAndCounts) {
  conf("log_levl=INFO\nlock_file=" + dir_.file("nodir/lock") + "\n");
  Outcome r = qel({"-j", "check"});
  EXPECT_EQ(r.status, 21);
  EXPECT_EQ(r.err, "");
  const std::string json = parsed(r.out);
  for (const std::string &part :
       {std::string("{\"errors\":1,\"findings\":[{\"kind\":\"info\",\"level\":\"info\",\"subject\":\"config\","
                    "\"text\":\"config: ") +
            dir_.file("qel.conf") + " (override)\"},",
        std::string("{\"key\":\"log_levl\",\"kind\":\"warning\",\"level\":\"warning\",\"text\":\"qel.conf: unknown "
                    "key 'log_levl' is ignored (did you mean 'log_level'?)\"}"),
        std::string("{\"key\":\"lock_file\",\"kind\":\"error\",\"level\":\"error\",\"text\":\"lock_file: ") +
            dir_.file("nodir/lock"),
        std::string("{\"kind\":\"info\",\"level\":\"info\",\"subject\":\"profile\",\"text\":\"profile: ") +
            QEL_STORAGE_PROFILE + "\"}",
        std::string("{\"entry\":\"get\",\"kind\":\"info\",\"level\":\"info\",\"text\":\"get: command "),
        std::string("],\"warnings\":1}\n")}) {
    EXPECT_NE(json.find(part), std::string::npos) << part << "\n" << json;
  }
  // The same findings as the lines of plain check.
  Outcome plain = qel({"check"});
  const size_t lines = std::count(plain.out.begin(), plain.out.end(), '\n');
  size_t findings = 0;
  for (size_t at = json.find("\"kind\""); at != std::string::npos; at = json.find("\"kind\"", at + 1)) findings++;
  EXPECT_EQ(findings + 1, lines) << plain.out;

  // A -c FILE that cannot be used is a failure before the check.
  r = runProgram(dir_.path(), {QEL_TOOL, "-j", "-c", dir_.file("missing.conf"), "check"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(parsed(r.err).find("\"status\":-5"), std::string::npos) << r.err;
}

TEST_F(JsonTest, DryRunGivesTheCommandOrTheMethod) {
  const std::string script = std::string("/bin/sh '") + QEL_STORAGE_SCRIPT + "' ";
  const std::string values = quoted(dir_.file("values"));
  dir_.write("reads-like-a-method.profile", "commit=method x in y\n");
  struct Case {
    std::string profile;
    std::vector<std::string> args;
    std::string json;
  } cases[] = {
      {QEL_STORAGE_PROFILE,
       {"set", "k", "a/b c"},
       "{\"command\":\"" + script + "set -- " + values + " 'k' 'a\\\\/b c'" +
           "\",\"key\":\"k\",\"operation\":\"set\",\"value\":\"a/b c\"}\n"},
      {QEL_STORAGE_PROFILE,
       {"show"},
       "{\"command\":\"" + script + "show -- " + values + "\",\"operation\":\"show\"}\n"},
      {QEL_METHODS_PROFILE,
       {"get", "k"},
       "{\"key\":\"k\",\"library\":\"" QEL_METHOD_LIB "\",\"method\":\"fileGet\",\"operation\":\"get\"}\n"},
      {QEL_METHODS_PROFILE,
       {"commit"},
       "{\"library\":\"" QEL_METHOD_LIB "\",\"method\":\"fileCommit\",\"operation\":\"commit\"}\n"},
      // Without lib_path every entry is a command, whatever it reads like.
      {dir_.file("reads-like-a-method.profile"),
       {"commit"},
       "{\"command\":\"method x in y\",\"operation\":\"commit\"}\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.profile);
    std::vector<std::string> args = {"-j", "-n", "-p", c.profile};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = qel(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(parsed(r.out), c.json);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(readWholeFile(dir_.file("values")), "");
}

// apply: the counts of a set applied; a failure about one change names its
// line (or record) and key besides the status, and the store is as it was.
// -q leaves standard error empty and the exit status as it is.
TEST_F(JsonTest, ApplyGivesItsCountsOrTheFailingLineAndKey) {
  conf("lock_file=" + dir_.file("qel.lock") + "\n");
  ASSERT_EQ(qel({"set", "z", "9"}).status, 0);
  Outcome ok = qel({"-j", "apply"}, "expect z 9\nset a 1\nset b 2\nunset b\nabsent c\n");
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(parsed(ok.out), "{\"applied\":3,\"conditions\":2}\n");
  EXPECT_EQ(ok.err, "");
  // A set that changes nothing is applied all the same.
  EXPECT_EQ(parsed(qel({"-j", "apply"}, "set a 1\n").out), "{\"applied\":1,\"conditions\":0}\n");
  EXPECT_EQ(parsed(qel({"-j", "apply"}, "").out), "{\"applied\":0,\"conditions\":0}\n");
  const std::string store = readWholeFile(dir_.file("values"));
  ASSERT_EQ(store, "z=9\na=1\n");

  const std::string missing = dir_.file("missing");
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string input;
    int status;
    // The canonical failure object begins and ends so; the reason between
    // is the library's.
    std::string head, tail;
  } cases[] = {
      {"a condition",
       {"apply"},
       "set a 2\nexpect a 9\n",
       13,
       "{\"by\":\"qel\",\"exit\":13,\"key\":\"a\",\"line\":2,\"reason\":\"",
       "\",\"status\":-13,\"text\":\"Value changed since it was read\"}\n"},
      {"a record whose set fails",
       {"apply", "-0"},
       std::string("set\0a\0" "2\0set\0k\nx\0v\0", 18),
       8,
       "{\"by\":\"storage\",\"exit\":8,\"key\":\"k\\nx\",\"reason\":\"",
       "\",\"record\":2,\"status\":-8,\"text\":\"Empty return from SET was expected\"}\n"},
      {"a line that is none",
       {"apply"},
       "set a 2\nfrob a\n",
       64,
       "{\"exit\":64,\"reason\":\"apply line 2: unknown line 'frob'",
       "\",\"status\":null,\"text\":\"usage error\"}\n"},
      {"a file that is not there",
       {"apply", missing},
       "",
       66,
       "{\"exit\":66,\"reason\":\"" + missing + ": No such file or directory",
       "\",\"status\":null,\"text\":\"apply: cannot open\"}\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "-j");
    Outcome r = qel(args, c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    const std::string err = parsed(r.err);
    EXPECT_EQ(err.compare(0, c.head.size(), c.head), 0) << err;
    EXPECT_GE(err.size(), c.head.size() + c.tail.size()) << err;
    EXPECT_EQ(err.compare(err.size() - std::min(err.size(), c.tail.size()), std::string::npos, c.tail), 0) << err;
    EXPECT_EQ(readWholeFile(dir_.file("values")), store);
    for (const char *json : {"", "-j"}) {
      SCOPED_TRACE(std::string("-q ") + json);
      std::vector<std::string> quietArgs = c.args;
      quietArgs.insert(quietArgs.begin(), "-q");
      if (json[0] != '\0') quietArgs.insert(quietArgs.begin(), json);
      Outcome quiet = qel(quietArgs, c.input);
      EXPECT_EQ(quiet.status, c.status);
      EXPECT_EQ(quiet.err, "");
      EXPECT_EQ(quiet.out, "");
    }
  }
  // The plain message names the line as well.
  Outcome plain = qel({"apply"}, "set a 2\nexpect a 9\n");
  EXPECT_EQ(plain.err.rfind("qel: apply line 2: Value changed since it was read", 0), 0u) << plain.err;
}

// changes: one array of strings, so a key holding a line end stays one key
// (the plain output cannot tell it from two).
TEST_F(JsonTest, ChangesGivesEachKeyAsOneString) {
  // A profile that stores any key (the examples refuse line ends).
  const std::string profile = dir_.write("any-key.profile", "get=true\nset=true %KEY% %VALUE%\nunset=true %KEY%\n"
                                                            "commit=true\n");
  conf("lock_file=" + dir_.file("qel.lock") + "\n");
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-p", profile});
    return qel(args);
  };
  EXPECT_EQ(parsed(run({"-j", "changes"}).out), "{\"changes\":[]}\n");
  ASSERT_EQ(run({"set", "k\nx", "1"}).status, 0);
  ASSERT_EQ(run({"set", "plain \xc3\xa4", "1"}).status, 0);
  ASSERT_EQ(run({"unset", "k\nx"}).status, 0);
  Outcome r = run({"--json", "changes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(parsed(r.out), "{\"changes\":[\"k\\nx\",\"plain \\u00e4\"]}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(run({"changes"}).out, "k\nx\nplain \xc3\xa4\n");
  ASSERT_EQ(run({"commit"}).status, 0);
  EXPECT_EQ(parsed(run({"-j", "changes"}).out), "{\"changes\":[]}\n");

  // Without lock_file there is no list: a failure, on standard error only.
  conf("");
  r = qel({"-j", "changes"});
  EXPECT_EQ(r.status, 5);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(parsed(r.err).find("\"status\":-5"), std::string::npos) << r.err;
  Outcome quiet = qel({"-q", "changes"});
  EXPECT_EQ(quiet.status, 5);
  EXPECT_EQ(quiet.err, "");
}

// -q: nothing on standard error, from the tool or from the library, and the
// exit status as without it.
TEST_F(JsonTest, QuietWritesNothingOnStandardError) {
  // A log that is a directory: the library says so on standard error and
  // writes its lines there.
  conf("");
  dir_.write("qel.conf", replaceAll(readWholeFile(dir_.file("qel.conf")), "log_file=" + dir_.file("qel.log"),
                                    "log_file=" + dir_.path()));
  struct Case {
    std::vector<std::string> args;
    int status;
    size_t quietAt;  // where -q goes
  } cases[] = {
      {{"get", "none"}, 20, 0},
      {{"-p", dir_.file("missing.profile"), "get", "a"}, 3, 0},
      {{"frob"}, 64, 0},
      // The wrong option comes before -q.
      {{"-x", "show"}, 64, 1},
      {{"-j", "-p", dir_.file("missing.profile"), "get", "a"}, 3, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.back());
    Outcome loud = qel(c.args);
    EXPECT_EQ(loud.status, c.status);
    EXPECT_NE(loud.err, "");
    std::vector<std::string> args = c.args;
    args.insert(args.begin() + c.quietAt, "-q");
    Outcome quiet = qel(args);
    EXPECT_EQ(quiet.status, c.status);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, loud.out);
  }
}

}  // namespace
