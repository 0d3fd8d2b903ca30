// The qel tool run as a program against the example profiles, each test in a
// private directory with its own qel.conf given by -c.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"
#include "tool_support.h"

namespace {

using qel::test::entriesOf;
using qel::test::fileExists;
using qel::test::isFailureMessage;
using qel::test::Outcome;
using qel::test::readWholeFile;
using qel::test::replaceAll;
using qel::test::runProgram;
using qel::test::TempDir;

// Runs the qel tool as a separate program, and the storage script under several shells, and
// compares exit status, standard output, standard error and the files left in a temporary
// directory. A ToolTest test either calls use() to get a qel.conf and a copied example profile or
// writes its own files; qel() then builds the command line and returns an Outcome. State passes
// from one call to the next through the files in that directory, so the order of calls within a
// test matters. kEntries and kRefused feed both the tests through the tool and the test of the
// bare script, which holds the two to the same rules.
enum class Example { StorageFile, Methods };

// googletest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of
// Example. With it a failing parameterized test names its example instead of printing a raw enum
// value.
void PrintTo(Example e, std::ostream *os) { *os << (e == Example::StorageFile ? "storage-file" : "methods"); }

const char *profileOf(Example e) {
  return e == Example::StorageFile ? QEL_STORAGE_PROFILE : QEL_METHODS_PROFILE;
}

// googletest builds a new fixture object for each test, so dir_ is a fresh directory and no test
// sees the values or the log of another. There is no SetUp: a test that needs the usual
// configuration calls use() itself, and tests of missing configuration or of help leave it out.
class ToolTest : public ::testing::Test {
 protected:
  // A qel.conf whose profile and storage entries the options replace, and a
  // copy of the example profile.
  void use(Example example) {
    std::string profile = readWholeFile(profileOf(example));
    // An empty profile ends use() here, before profile_ and qel.conf are set. The assertion
    // returns from use() alone, not from the calling test, and it compiles only because use()
    // returns void.
    ASSERT_NE(profile, "");
    // qel() reads profile_ on each call, so a test can switch profiles midway by assigning another
    // path to it after use().
    profile_ = dir_.write("example.profile", profile);
    // Both /nonexistent paths show whether an option took effect: without -s a set could not reach
    // values(), and without -p the profile command prints the path given here. Other tests edit
    // this text by exact match ("log_level=INFO\n" and "storage_file=/nonexistent/values"), so a
    // change of wording here has to be made there too.
    dir_.write("qel.conf",
               "profile_file=/nonexistent/profile\nstorage_file=/nonexistent/values\n"
               "log_file=" + log() + "\nlog_level=INFO\n");
  }

  // Just a path: the file appears with the first set that succeeds, which lets a test check that a
  // refused set created nothing.
  std::string values() const { return dir_.file("values"); }
  std::string log() const { return dir_.file("qel.log"); }

  // The fixed options go in front of the test's words, so {"get", "k"} runs as QEL_TOOL -c
  // DIR/qel.conf -p PROFILE -s DIR/values get k. A -p inside args therefore comes after the one
  // added here, and the tests that pass one expect the later one to count. args is taken by value,
  // so the tables of cases stay unchanged.
  Outcome qel(std::vector<std::string> args, const std::string &input = "") {
    args.insert(args.begin(), {QEL_TOOL, "-c", dir_.file("qel.conf"), "-p", profile_, "-s", values()});
    return runProgram(dir_.path(), args, input);
  }

  TempDir dir_;
  std::string profile_;
};

// Key and value are raw bytes, with no quoting applied, and each travels as one command line
// argument. That rules out a NUL byte in either, since an argument ends at the first one.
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

// WithParamInterface adds the parameter without a second ::testing::Test base; ToolTest already
// brings one, so TestWithParam could not be used here.
class RoundTrip : public ToolTest, public ::testing::WithParamInterface<Example> {};

// One store goes through the whole test: filled, read back, changed, thinned by an unset,
// committed, changed again and restored by discard. Each part relies on what the parts before it
// left in the file.
TEST_P(RoundTrip, SetGetShowUnsetCommitDiscardKeepEveryByte) {
  use(GetParam());
  std::string expected;
  for (const Entry &e : kEntries) {
    Outcome r = qel({"set", e.key, e.value});
    // A failed set ends the test, because the text gathered in expected would no longer describe
    // the store.
    ASSERT_EQ(r.status, 0) << e.key << "\n" << r.err;
    EXPECT_EQ(r.out, "");
    // Built in table order, so the comparison with show also requires that the store keeps the
    // order in which keys were first set. An empty value still has its line, "empty=".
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
  // Neither key was ever stored. "a.bb" would find a value if the stored "a.b*" were treated as a
  // pattern, and "a" would if the beginning of a key were enough for a match.
  EXPECT_EQ(qel({"get", "a.bb"}).out, "");
  EXPECT_EQ(qel({"get", "a"}).out, "");

  ASSERT_EQ(qel({"unset", "re[gex]^$"}).status, 0);
  Outcome gone = qel({"get", "re[gex]^$"});
  EXPECT_EQ(gone.status, 20);
  EXPECT_EQ(gone.out, "");
  EXPECT_EQ(gone.err, "qel: get: no value for 're[gex]^$'\n");
  EXPECT_EQ(qel({"show"}).out.find("re[gex]"), std::string::npos);
  // A neighbouring entry still reads back, so the unset of a key full of regex characters did not
  // take this line with it.
  EXPECT_EQ(qel({"get", "hostname"}).out, "my device\n");

  Outcome commit = qel({"commit"});
  EXPECT_EQ(commit.status, 0) << commit.err;
  EXPECT_EQ(readWholeFile(values() + ".saved"), readWholeFile(values()));
  // Two empty files would pass the comparison above as well; this makes sure that the committed
  // copy has content.
  EXPECT_NE(readWholeFile(values()), "");

  // discard puts the committed values back; -n names what it would run.
  const std::string committed = readWholeFile(values());
  // One value is replaced and one key removed, so discard has to undo both kinds of change to
  // bring the committed bytes back.
  ASSERT_EQ(qel({"set", "hostname", "changed"}).status, 0);
  ASSERT_EQ(qel({"unset", "a.b*"}).status, 0);
  Outcome plan = qel({"-n", "discard"});
  EXPECT_EQ(plan.status, 0) << plan.err;
  // The plan differs by example: the method profile names the library method it would call, the
  // script profile shows the shell command with its discard argument.
  EXPECT_NE(plan.out.find(GetParam() == Example::Methods ? "method fileDiscard in " : " discard -- "),
            std::string::npos)
      << plan.out;
  Outcome discard = qel({"discard"});
  EXPECT_EQ(discard.status, 0) << discard.err;
  EXPECT_EQ(discard.out, "");
  EXPECT_EQ(readWholeFile(values()), committed);
  EXPECT_EQ(qel({"get", "hostname"}).out, "my device\n");

  // Several entries of kEntries hold "touch CANARY" inside $(), inside backquotes or after a
  // semicolon. If a shell on the way evaluated a key or value instead of passing it on as data,
  // the file would appear in the directory the program runs in.
  EXPECT_FALSE(fileExists(dir_.file("CANARY")));
  // Nothing but the files of the test is left behind.
  EXPECT_EQ(entriesOf(dir_.path()),
            (std::vector<std::string>{"example.profile", "qel.conf", "qel.log", "values", "values.saved"}));
}

INSTANTIATE_TEST_SUITE_P(Examples, RoundTrip, ::testing::Values(Example::StorageFile, Example::Methods),
                         [](const ::testing::TestParamInfo<Example> &info) {
                           // googletest allows only letters, digits and underscores in a test
                           // name, so the hyphenated "storage-file" that PrintTo writes cannot
                           // serve here.
                           return info.param == Example::StorageFile ? "StorageFile" : "Methods";
                         });

// export writes what apply reads back exactly: the whole store through
// lines and through -0 records, and a prefix's part of it.
class ExportApply : public ToolTest, public ::testing::WithParamInterface<Example> {};

TEST_P(ExportApply, RoundTripOfTheWholeStoreChangesNothing) {
  use(GetParam());
  // Appends to the qel.conf that use() has just written, so the order of these two lines matters.
  // The lock file is thereby kept in the test's own directory.
  dir_.write("qel.conf", readWholeFile(dir_.file("qel.conf")) + "lock_file=" + dir_.file("qel.lock") + "\n");
  std::vector<Entry> entries = kEntries;
  // These entries strain the line form of export: quotes and a backslash in keys, a trailing
  // blank, and "=" in a value. The last must split at the first "=", so that "eq=a=b=c" gives the
  // key eq and the value a=b=c.
  entries.push_back({"'quoted' key", "it's \"q\""});
  entries.push_back({"it's", "a'b"});
  entries.push_back({"back\\slash key", "\\\\ \\n"});
  entries.push_back({"eq", "a=b=c"});
  entries.push_back({"trailing ", "blank "});
  for (const Entry &e : entries) ASSERT_EQ(qel({"set", e.key, e.value}).status, 0) << e.key;
  // The raw bytes are for the apply that must change nothing; the output of show is for the store
  // rebuilt from empty.
  const std::string store = readWholeFile(values());
  const std::string shown = qel({"show"}).out;

  for (const std::vector<std::string> &form :
       std::vector<std::vector<std::string>>{{"export"}, {"export", "-0"}}) {
    SCOPED_TRACE(form.size() == 1 ? "lines" : "records");
    Outcome exported = qel(form);
    ASSERT_EQ(exported.status, 0) << exported.err;
    EXPECT_EQ(exported.err, "");
    std::vector<std::string> apply = {"apply"};
    // apply gets -0 exactly when export did, so it reads the form that was written.
    if (form.size() > 1) apply.push_back("-0");
    // Onto the same store: nothing changes.
    Outcome same = qel(apply, exported.out);
    EXPECT_EQ(same.status, 0) << same.err;
    // In the second pass the store is the one the first pass rebuilt, so this also holds that
    // rebuild to the original bytes, order included.
    EXPECT_EQ(readWholeFile(values()), store);
    // Onto an empty store: the same store again.
    for (const Entry &e : entries) ASSERT_EQ(qel({"unset", e.key}).status, 0);
    // The store must really be empty before the second apply; a key left over would make the
    // restored store look right without apply having written it.
    ASSERT_EQ(qel({"show"}).out, "");
    Outcome fresh = qel(apply, exported.out);
    EXPECT_EQ(fresh.status, 0) << fresh.err;
    EXPECT_EQ(qel({"show"}).out, shown);
    // The "--" marks what follows as a key, so the entry named "-n" cannot be taken for an option.
    for (const Entry &e : entries) EXPECT_EQ(qel({"get", "--", e.key}).out, e.value + "\n") << e.key;
  }
  // A prefix exports its keys alone, blanks and quotes kept.
  Outcome part = qel({"export", "'"});
  // The key is written in single quotes, and a quote inside it becomes '\'': close, an escaped
  // quote, open again. The key 'quoted' key thus starts with ''\''. The value follows as it is,
  // its quotes untouched, up to the end of the line. The key "it's" holds a quote too but does not
  // begin with one, so it is left out.
  EXPECT_EQ(part.out, "set ''\\''quoted'\\'' key' it's \"q\"\n");
  Outcome lead = qel({"export", " "});
  // Three blanks stand after the quoted key: one separates it from the value, two belong to the
  // value. Its two trailing blanks are kept before the line end as well.
  EXPECT_EQ(lead.out, "set ' lead'   both ends  \n");
  EXPECT_FALSE(fileExists(dir_.file("CANARY")));
}

INSTANTIATE_TEST_SUITE_P(Examples, ExportApply, ::testing::Values(Example::StorageFile, Example::Methods),
                         [](const ::testing::TestParamInfo<Example> &info) {
                           return info.param == Example::StorageFile ? "StorageFile" : "Methods";
                         });

// A dump that is not KEY=VALUE lines has no keys to pick: show PREFIX and
// export refuse it, show alone prints it as it is, and -j show says so.
TEST_F(ToolTest, ShowPrefixAndExportNeedKeyValueLines) {
  // use() comes first for the sake of qel.conf; the profile it sets is replaced on the next line
  // by one that has a show entry and nothing else.
  use(Example::StorageFile);
  profile_ = dir_.write("text.profile", "show=printf 'free text\\n'\n");
  const std::string why =
      ": the profile's show command gives no KEY=VALUE lines, so its keys cannot be told apart\n";
  Outcome r = qel({"show", "a"});
  EXPECT_EQ(r.status, 65);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "qel: show" + why);
  r = qel({"export"});
  EXPECT_EQ(r.status, 65);
  EXPECT_EQ(r.err, "qel: export" + why);
  EXPECT_EQ(qel({"show"}).out, "free text\n");
  // The whole text goes into content with its line end escaped, and values is null because no keys
  // could be read from it.
  EXPECT_EQ(qel({"-j", "show"}).out, "{\"content\":\"free text\\n\",\"values\":null}\n");
}

// What a key=value file cannot hold is refused, the file left as it was.
struct Refused {
  const char *name;
  std::string key, value;
};

// Each case would break the one-line KEY=VALUE form. The key "a=b" with the value "v" would be
// stored as "a=b=v" and read back as the key a with the value "b=v"; a line end would cut an entry
// in two. An "=" in a value does no harm and is therefore not listed.
const std::vector<Refused> kRefused = {
    {"key with =", "a=b", "v"},
    {"key with newline", "a\nb", "v"},
    {"key with carriage return", "a\rb", "v"},
    {"value with newline", "k", "one\ntwo"},
    {"value with carriage return", "k", "one\rtwo"},
};

TEST_F(ToolTest, StorageFileRefusesWhatItCannotStoreAndKeepsTheFile) {
  use(Example::StorageFile);
  // Puts an entry into the file first, so the comparisons below show that existing content
  // survives a refusal, not merely that an empty file stays empty.
  ASSERT_EQ(qel({"set", "k", "old"}).status, 0);
  const std::string before = readWholeFile(values());
  for (const Refused &c : kRefused) {
    Outcome r = qel({"set", c.key, c.value});
    EXPECT_EQ(r.status, 8) << c.name;
    EXPECT_TRUE(isFailureMessage(r.err, "Empty return from SET was expected")) << c.name << r.err;
    EXPECT_EQ(readWholeFile(values()), before) << c.name;
  }
  EXPECT_NE(readWholeFile(log()).find("cannot be stored"), std::string::npos);
  EXPECT_EQ(qel({"get", "a=b"}).out, "");
  // Unsetting a key that the file could not hold succeeds, as there is nothing to remove, and
  // leaves the bytes as they were.
  EXPECT_EQ(qel({"unset", "a\nb"}).status, 0);
  EXPECT_EQ(readWholeFile(values()), before);
  // No temporary file of a refused set stays beside the store, and without a commit there is no
  // values.saved either.
  EXPECT_EQ(entriesOf(dir_.path()),
            (std::vector<std::string>{"example.profile", "qel.conf", "qel.log", "values"}));
}

// Uses the same table as the script-based test above, but expects 15 instead of 8: here the method
// itself reports the failure, whereas the script is noticed because it printed something.
TEST_F(ToolTest, MethodLibraryRefusesWhatItCannotStoreAndLogsWhy) {
  use(Example::Methods);
  ASSERT_EQ(qel({"set", "k", "old"}).status, 0);
  const std::string before = readWholeFile(values());
  for (const Refused &c : kRefused) {
    // The method reports the failure with qelMethodFailed.
    EXPECT_EQ(qel({"set", c.key, c.value}).status, 15) << c.name;
    EXPECT_EQ(readWholeFile(values()), before) << c.name;
  }
  // Told once, by the library, in the method's words.
  EXPECT_EQ(readWholeFile(log()).find("ERROR:file_methods"), std::string::npos);
  EXPECT_NE(readWholeFile(log()).find("reported a failure: fileSet: "), std::string::npos);
  EXPECT_EQ(qel({"get", "k"}).out, "old\n");
}

// Whether a qel.conf outside the test's reach could be found.
bool foreignConfigExists() {
  // ./qel.conf and /tmp/qel.conf are not in this list because the tests deal with them: they write
  // the first themselves and run the tool with a private /tmp for the second.
  for (const char *dir : {"/opt/etc", "/etc", "/opt/vandrel/etc", "/sysconfig"})
    if (fileExists(std::string(dir) + "/qel.conf")) return true;
  return false;
}

// Each command has just enough arguments to pass the usage check. A usage error exits 64 before
// the configuration is looked at and would hide the status 5 that these lines are used to provoke.
// batch reads its lines from standard input, so callers have to supply some.
const std::vector<std::vector<std::string>> kEveryCommand = {
    {"get", "k"}, {"set", "k", "v"}, {"unset", "k"}, {"show"},  {"commit"},
    {"discard"},  {"profile"},       {"config"},     {"check"}, {"batch"},
};

TEST_F(ToolTest, WithoutConfigurationEveryCommandExitsFive) {
  if (foreignConfigExists()) GTEST_SKIP() << "a qel.conf exists on this machine";
  // A /tmp of its own, so /tmp/qel.conf cannot be found; ./qel.conf is there
  // but writable by others.
  dir_.write("qel.conf", "profile_file=/x\n", 0666);
  // cmd is a copy on purpose: the program name is put in front of it, and the shared table must
  // stay as it is for the other test that uses it.
  for (std::vector<std::string> cmd : kEveryCommand) {
    SCOPED_TRACE(cmd[0]);
    cmd.insert(cmd.begin(), QEL_TOOL);
    Outcome r = runProgram(dir_.path(), cmd, "get k\n", true);
    // The last argument above asks for a private /tmp. Status 126 is taken to mean that none could
    // be set up, which says nothing about the tool, so the test is skipped.
    if (r.status == 126) GTEST_SKIP() << "no private /tmp here";
    EXPECT_EQ(r.status, 5);
    // check differs from the other commands: its findings go to standard output and standard error
    // stays empty. The others print nothing on standard output and give the failure on standard
    // error.
    if (cmd[1] == "check") {
      EXPECT_NE(r.out.find("warning: passed over: ./qel.conf: writable by group or others\n"),
                std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find("passed over: /etc/qel.conf: No such file or directory\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\nerror: config: no trusted, readable qel.conf"), std::string::npos) << r.out;
      // Takes the last line of the report. The search starts two from the end to step over the
      // final line end: in "ab\ncd\n" it begins at index 4, finds the line end at 2, and substr(3)
      // gives "cd\n". With a single line rfind gives npos, and npos + 1 is 0, so the whole text is
      // taken.
      EXPECT_EQ(r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1), "1 error, 1 warning\n");
      EXPECT_EQ(r.err, "");
    } else {
      EXPECT_EQ(r.out, "");
      // A failing line of a batch is named.
      EXPECT_TRUE(isFailureMessage(cmd[1] == "batch" ? replaceAll(r.err, "batch line 1: ", "") : r.err,
                                   "Can not read config file"))
          << r.err;
    }
  }
}

// -c FILE is that file or nothing: the library would go on with the other
// directories, the tool runs nothing.
TEST_F(ToolTest, ConfigFileThatCannotBeUsedExitsFiveAndRunsNothing) {
  if (foreignConfigExists()) GTEST_SKIP() << "a qel.conf exists on this machine";
  std::string mark = dir_.file("MARK");
  // Whichever entry ran would create MARK, so one file tells whether any of them was run. get, set
  // and unset carry their placeholders because a profile entry without them is rejected before its
  // command runs.
  std::string profile = dir_.write("touch.profile", "get=touch " + mark + " %KEY%\nset=touch " + mark +
                                                        " %KEY% %VALUE%\nunset=touch " + mark + " %KEY%\nshow=touch " +
                                                        mark + "\ncommit=touch " + mark + "\n");
  // The fallback every command would find: /tmp/qel.conf in a /tmp of the
  // program's own, written by a shell that then starts the tool.
  const std::string script =
      "printf 'profile_file=%s\\n' \"$1\" > /tmp/qel.conf && chmod 644 /tmp/qel.conf && shift && exec \"$@\"";
  // The words are put together from the back: first the tool before args, then the shell before
  // the tool. In the script "sh" is $0 and profile is $1; after the shift "$@" is the tool with
  // its arguments. exec replaces the shell, so the status in the Outcome is the tool's own. The
  // file is set to mode 644 because one writable by others would be passed over.
  auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> tool = qel::test::toolCommand();
    args.insert(args.begin(), tool.begin(), tool.end());
    args.insert(args.begin(), {"/bin/sh", "-c", script, "sh", profile});
    return runProgram(dir_.path(), args, "commit\n", true);
  };
  // Without -c the fallback is found and the command runs.
  Outcome found = run({"commit"});
  if (found.status == 126) GTEST_SKIP() << "no private /tmp here";
  // This run is the control: it shows that the fallback file works and that a command leaves MARK.
  // Without it, the absence of MARK below would prove nothing.
  ASSERT_EQ(found.status, 0) << found.err;
  ASSERT_TRUE(fileExists(mark));
  // The mark of the control run has to go, or the first check in the loop would find it.
  unlink(mark.c_str());

  std::string writable = dir_.write("writable.conf", "profile_file=" + profile + "\n", 0666);
  struct Case {
    std::string file;
    std::string reason;
  } cases[] = {
      {dir_.file("missing.conf"), dir_.file("missing.conf") + ": No such file or directory"},
      {writable, writable + ": writable by group or others"},
      {dir_.path(), dir_.path() + ": not a regular file"},
      {"", "no configuration file named"},
  };
  // Each unusable file is tried with each command, and every run has a working /tmp/qel.conf
  // within reach, so a tool that fell back to it would either leave MARK or exit with something
  // other than 5.
  for (const Case &c : cases) {
    for (std::vector<std::string> cmd : kEveryCommand) {
      SCOPED_TRACE(c.file + " " + cmd[0]);
      cmd.insert(cmd.begin(), {"-c", c.file});
      Outcome r = run(cmd);
      EXPECT_EQ(r.status, 5);
      // This holds for check too: with a file named by -c it gives the plain failure on standard
      // error, not the report it prints when the search for a qel.conf finds none.
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "qel: Can not read config file: " + c.reason + "\n");
      EXPECT_FALSE(fileExists(mark));
    }
  }
}

TEST_F(ToolTest, MissingOrUntrustedEntryExitsThree) {
  use(Example::StorageFile);
  profile_ = dir_.write("show-only.profile", "show=cat %STORAGE_FILE%\n");
  Outcome r = qel({"get", "k"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(isFailureMessage(r.err, "Command not defined")) << r.err;
  // An entry missing from the profile is reported in the same way for an operation that takes no
  // key.
  EXPECT_EQ(qel({"commit"}).status, 3);

  // The example profile itself, but writable by others: not used.
  profile_ = dir_.write("writable.profile", readWholeFile(QEL_STORAGE_PROFILE), 0666);
  EXPECT_EQ(qel({"set", "k", "v"}).status, 3);
  // Checks the store as well as the status: had the writable profile been used, the set would have
  // created this file.
  EXPECT_FALSE(fileExists(values()));
}

// What each failure of the library looks like through the tool: its exit
// status, the status text and, where the library gives one, the reason,
// which names what a person can mend; with -j the same as one JSON object.
TEST_F(ToolTest, FailuresExitWithTheirStatusAndSayWhy) {
  use(Example::StorageFile);
  // Every case starts again from this text plus its own lines, so a lock_file line of one case
  // does not carry over to the next.
  const std::string conf = readWholeFile(dir_.file("qel.conf"));
  // The contents are those of the working method library, so the mode is the one thing that can
  // cause the refusal. writableProfile and writableLock are refused for their mode in the same
  // way.
  std::string writableLib = dir_.write("writable-lib.so", readWholeFile(QEL_METHOD_LIB), 0666);
  std::string writableProfile = dir_.write("writable.profile", "get=cat -- %STORAGE_FILE% %KEY%\n", 0666);
  std::string writableLock = dir_.write("writable.lock", "", 0666);
  std::string notExecutable = dir_.write("not-executable", "#!/bin/sh\n", 0644);
  // profile is the text written to case.profile. Cases that pass their own -p in args leave it
  // empty, since that option comes after the one qel() adds.
  struct Case {
    const char *name;
    std::string profile;
    std::vector<std::string> args;
    int status;
    const char *text;
    std::string reason;  // a part of the reason; "" when none is promised
    std::string also = "";  // another part of it
    std::string conf = "";  // lines added to qel.conf
  } cases[] = {
      {"no placeholder", "get=echo\n", {"get", "k"}, 4, "Profile corupted",
       "Template '%KEY%' can not be found in the 'get' entry of profile"},
      {"no value placeholder", "set=echo %KEY%\n", {"set", "k", "v"}, 4, "Profile corupted",
       "Template '%VALUE%' can not be found in the 'set' entry of profile", dir_.file("case.profile")},
      {"profile missing", "", {"-p", dir_.file("no-such.profile"), "get", "k"}, 3, "Command not defined",
       "profile '" + dir_.file("no-such.profile") + "' can not be read: No such file or directory"},
      {"profile a directory", "", {"-p", dir_.path(), "get", "k"}, 3, "Command not defined",
       "profile '" + dir_.path() + "' is not trusted: not a regular file"},
      {"entry missing", "set=true\n", {"get", "k"}, 3, "Command not defined",
       "profile '" + dir_.file("case.profile") + "' gives no 'get' entry"},
      {"unsafe placeholder", "get=echo `%KEY%`\n", {"get", "k"}, 4, "Profile corupted", "inside backquotes"},
      {"profile untrusted", "", {"-p", writableProfile, "get", "k"}, 3, "Command not defined", writableProfile,
       "writable by group or others"},
      {"program not found", "set=" + dir_.file("no-such-program") + " %KEY% %VALUE%\n", {"set", "k", "v"}, 11,
       "Can not run command", dir_.file("no-such-program")},
      {"program not executable", "set=" + notExecutable + " %KEY% %VALUE%\n", {"set", "k", "v"}, 11,
       "Can not run command", notExecutable, "Permission denied"},
      {"lock file untrusted", "get=cat -- %STORAGE_FILE% %KEY%\n", {"get", "k"}, 16, "Can not use lock file",
       writableLock, "writable by group or others", "lock_file=" + writableLock + "\n"},
      {"lock directory missing", "get=cat -- %STORAGE_FILE% %KEY%\n", {"get", "k"}, 16, "Can not use lock file",
       dir_.file("no-dir/qel.lock"), "its directory does not exist", "lock_file=" + dir_.file("no-dir/qel.lock") + "\n"},
      // The five operations of old keep their statuses: 5 for the lock file.
      {"lock file untrusted, set", "set=true %KEY% %VALUE%\n", {"set", "k", "v"}, 5, "Can not read config file",
       writableLock, "writable by group or others", "lock_file=" + writableLock + "\n"},
      {"empty key", "set=true %KEY% %VALUE%\n", {"set", "", "v"}, 17, "Invalid argument", "an empty key is no key"},
      {"value the storage cannot hold", readWholeFile(QEL_STORAGE_PROFILE), {"set", "k", "two\nlines"}, 8,
       "Empty return from SET was expected", "a value holding a line end cannot be stored"},
      {"library missing", "lib_path=" + dir_.file("nolib.so") + "\nget=fileGet\n", {"get", "k"}, 6,
       "Can not open ext. library path", "lib_path '" + dir_.file("nolib.so") + "': No such file or directory"},
      {"library untrusted", "lib_path=" + writableLib + "\nset=fileSet\n", {"set", "k", "v"}, 6,
       "Can not open ext. library path", writableLib + "': writable by group or others"},
      {"method missing", std::string("lib_path=") + QEL_METHOD_LIB + "\ncommit=noSuchMethod\n", {"commit"}, 7,
       "Can not find method in ext. library", "method 'noSuchMethod': "},
      {"set prints", "set=echo %KEY% %VALUE%\n", {"set", "k", "v"}, 8, "Empty return from SET was expected", "k v"},
      {"unset prints", "unset=echo %KEY%\n", {"unset", "k"}, 9, "Empty return from UNSET was expected", ""},
      {"commit prints", "commit=echo done\n", {"commit"}, 10, "Empty return from COMMIT was expected", "done"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    profile_ = dir_.write("case.profile", c.profile);
    dir_.write("qel.conf", conf + c.conf);
    Outcome r = qel(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(isFailureMessage(r.err, c.text)) << r.err;
    const std::string head = std::string("qel: ") + c.text + ": ";
    if (!c.reason.empty()) {
      EXPECT_EQ(r.err.find(head), 0u) << r.err;
      // Both parts are searched for anywhere in the message, so the wording around them may
      // change. A case without a second part passes that search by itself, because an empty string
      // is found at position 0.
      for (const std::string &part : {c.reason, c.also}) EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
    }
    // The JSON half needs Python for parsing; without it the plain-text checks above still run for
    // every case.
    if (!qel::test::havePython()) continue;
    // As JSON: the same exit status, status, text and reason.
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "-j");
    Outcome j = qel(args);
    EXPECT_EQ(j.status, c.status);
    EXPECT_EQ(j.out, "");
    // Cuts the reason out of "qel: TEXT: REASON\n": the head goes, and the extra 1 drops the line
    // end. With "qel: Command not defined: X\n" the head is 26 long and the whole 28, which leaves
    // one character, "X". A message without a reason gives an empty string.
    const std::string reason =
        r.err.compare(0, head.size(), head) == 0 ? r.err.substr(head.size(), r.err.size() - head.size() - 1) : "";
    // The expected object is built from the same case. "by" is "storage" for 8 to 10 and for 15,
    // where the command or method itself objected, and "qel" for the rest; "status" is the exit
    // status negated. Exit 8 thus gives "by":"storage" and "status":-8, while 11, a command that
    // could not be run, gives "qel".
    EXPECT_EQ(qel::test::parseJsonLines(j.err).canonical,
              qel::test::parseJsonLines("{\"by\":\"" + std::string((c.status >= 8 && c.status <= 10) || c.status == 15 ? "storage" : "qel") +
                                        "\",\"exit\":" + std::to_string(c.status) + ",\"reason\":" +
                                        qel::test::jsonText(reason) + ",\"status\":-" + std::to_string(c.status) +
                                        ",\"text\":\"" + c.text + "\"}\n")
                  .canonical)
        << j.err;
  }
}

// The tool's own exit statuses beside those of the library (3 to 10 are in
// the tests above).
TEST_F(ToolTest, ExitStatusTable) {
  use(Example::StorageFile);
  ASSERT_EQ(qel({"set", "k", "v"}).status, 0);
  ASSERT_EQ(qel({"set", "empty", ""}).status, 0);
  // The quiet cases differ from the plain one in the message alone: -q drops the text, but status
  // 20 stays, so a script can still tell a missing value from an empty one.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"get", "k"}, 0, "v\n", ""},
      // An empty value is a value; no value is a status of its own.
      {{"get", "empty"}, 0, "\n", ""},
      {{"get", "none"}, 20, "", "qel: get: no value for 'none'\n"},
      {{"-q", "get", "none"}, 20, "", ""},
      {{"--quiet", "get", "none"}, 20, "", ""},
      {{"frob"}, 64, "", "qel: unknown command 'frob'\nTry 'qel --help' for more information.\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[c.args.size() - 1]);
    Outcome r = qel(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Every status the library has, with and without a reason, including those
// it gives only when a command cannot run or times out: the operations are
// replaced by ones that give the status asked for.
TEST(ToolStatus, EveryStatusBecomesItsExitStatusWithTextAndReason) {
  // Indexed by -status - 1, so the order has to follow the library's numbers: -1 takes the first
  // text, and -12 takes texts[11], "Command timed out", with exit status 12. A new status needs
  // its text at the end here and a lower bound in the loop below.
  const char *const texts[] = {"Out of memory",
                               "Can not get profile path",
                               "Command not defined",
                               "Profile corupted",
                               "Can not read config file",
                               "Can not open ext. library path",
                               "Can not find method in ext. library",
                               "Empty return from SET was expected",
                               "Empty return from UNSET was expected",
                               "Empty return from COMMIT was expected",
                               "Can not run command",
                               "Command timed out",
                               "Value changed since it was read",
                               "Changes could not be undone",
                               "Method reported a failure",
                               "Can not use lock file",
                               "Invalid argument"};
  TempDir dir;
  for (int status = -1; status >= -17; --status) {
    for (const std::string &reason : {std::string("the reason"), std::string()}) {
      for (const std::vector<std::string> &cmd : std::vector<std::vector<std::string>>{
               {"get", "k"}, {"set", "k", "v"}, {"unset", "k"}, {"show"}, {"commit"}, {"discard"}}) {
        SCOPED_TRACE(std::to_string(status) + " " + cmd[0] + " '" + reason + "'");
        std::vector<std::string> args = cmd;
        args.insert(args.begin(), QEL_TOOL);
        // LD_PRELOAD makes the dynamic linker resolve the operations to the replacements in this
        // library first. They learn the status and the reason from the two environment variables,
        // so no configuration or profile is needed in the directory.
        Outcome r = runProgram(dir.path(), args, "", false,
                               {std::string("LD_PRELOAD=") + QEL_FAKE_STATUS_LIB,
                                "QEL_FAKE_STATUS=" + std::to_string(status), "QEL_FAKE_REASON=" + reason});
        EXPECT_EQ(r.status, -status);
        EXPECT_EQ(r.out, "");
        // With an empty reason the text ends directly in the line end; no dangling ": " may
        // remain.
        EXPECT_EQ(r.err, std::string("qel: ") + texts[-status - 1] + (reason.empty() ? "" : ": " + reason) + "\n");
      }
    }
  }
}

TEST_F(ToolTest, UsageErrorsSayWhatIsWrongAndExitSixtyFour) {
  use(Example::StorageFile);
  // Each args follows the program name directly, without the options qel() would add, so "-c" can
  // really be the last word and an empty list means no command. Letters after one dash are read
  // one by one: in "-nx" the n is an option and the message names just "-x".
  struct Case {
    std::vector<std::string> args;
    const char *problem;
  } cases[] = {
      {{}, "no command given"},
      {{"frob"}, "unknown command 'frob'"},
      {{"get"}, "get needs KEY"},
      {{"set", "k"}, "set needs KEY and VALUE"},
      {{"set", "k", "v", "w"}, "set takes only KEY and VALUE"},
      {{"unset"}, "unset needs KEY"},
      {{"show", "x", "y"}, "show takes only [PREFIX]"},
      {{"check", "x"}, "check takes no arguments"},
      {{"batch", "x"}, "batch takes no arguments"},
      {{"-x", "show"}, "unknown option '-x'"},
      {{"-nx", "show"}, "unknown option '-x'"},
      {{"--frob", "show"}, "unknown option '--frob'"},
      {{"-c"}, "option '-c' needs FILE"},
      {{"--profile"}, "option '--profile' needs FILE"},
      // A usage error comes before the configuration file is looked at.
      {{"-c", dir_.file("missing.conf"), "frob"}, "unknown command 'frob'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.problem);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), QEL_TOOL);
    Outcome r = runProgram(dir_.path(), args);
    EXPECT_EQ(r.status, 64);
    EXPECT_EQ(r.err, std::string("qel: ") + c.problem + "\nTry 'qel --help' for more information.\n");
    EXPECT_EQ(r.out, "");
  }
  // use() wrote a qel.conf with a log file into the directory the tool runs in. That no log exists
  // shows that the mistakes were caught before any logged work began.
  EXPECT_FALSE(fileExists(log()));
}

// use() is not called, so these options have to work in a directory that has no qel.conf.
TEST_F(ToolTest, HelpAndVersion) {
  for (const char *opt : {"--help", "-h"}) {
    Outcome r = runProgram(dir_.path(), {QEL_TOOL, opt});
    EXPECT_EQ(r.status, 0);
    // rfind with position 0 can match at the very start and nowhere else, which makes it a test
    // for a prefix.
    EXPECT_EQ(r.out.rfind("usage: qel", 0), 0u);
    EXPECT_EQ(r.err, "");
  }
  for (const char *opt : {"--version", "-V"}) {
    Outcome r = runProgram(dir_.path(), {QEL_TOOL, opt});
    EXPECT_EQ(r.status, 0);
    // Neighbouring string literals are joined when the program is compiled, so QEL_VERSION has to
    // be a quoted string.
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
  // One blank ends the key and the rest of the line is the value, so "set b  two words " stores "
  // two words " and "set empty " stores an empty value. Blank lines and lines beginning with "#"
  // are passed over.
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
  // A get without a value does not fail a batch: "get a" after the unset prints nothing and the
  // status stays 0, unlike the 20 of a single call. The output is therefore b's value, an empty
  // line for empty, "-e", and the three lines of show.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, " two words \n\n-e\nb= two words \nempty=\n-n=-e\n");

  r = qel({"batch"}, "set x 1\nset a=b v\nset y 2\n");
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(r.err.rfind("qel: batch line 2: Empty return from SET was expected: ", 0), 0u) << r.err;
  // What ran before the failing line stays in force and nothing after it runs: x is set, y is not.
  // A batch is not undone as a whole.
  EXPECT_EQ(qel({"get", "x"}).out, "1\n");
  EXPECT_EQ(qel({"get", "y"}).out, "");

  r = qel({"batch"}, "set z 1\nfrob\nset w 2\n");
  EXPECT_EQ(r.status, 64);
  EXPECT_NE(r.err.find("line 2"), std::string::npos);
  EXPECT_EQ(qel({"get", "z"}).out, "1\n");
  EXPECT_EQ(qel({"get", "w"}).out, "");

  // A key of get and unset is the rest of the line; set's key is one word.
  r = qel({"batch"}, "set key with blanks\nget key\nbatch\n");
  // The status comes from the third line, as batch is not accepted within a batch. The first two
  // lines had already run: the key was "key" and the value "with blanks".
  EXPECT_EQ(r.status, 64);
  EXPECT_EQ(r.out, "with blanks\n");
  ASSERT_EQ(qel({"set", "two words", "v"}).status, 0);
  EXPECT_EQ(qel({"batch"}, "get two words\n").out, "v\n");
}

// The conventions of the command line, each as a command line with its
// standard input and what it gives: standard output, standard error and the
// exit status. The cases run in order on one store.
TEST_F(ToolTest, CommandLinesGiveTheirOutputErrorAndStatus) {
  use(Example::StorageFile);
  dir_.write("qel.conf", readWholeFile(dir_.file("qel.conf")) + "lock_file=" + dir_.file("qel.lock") + "\n");
  const std::string missing = dir_.file("missing");
  // A file really named "-" lies in the directory, so the cases can tell "apply -", which has to
  // read standard input, from "apply ./-", which has to read this file.
  dir_.write("-", "set from-file 1\n");
  // The cases build on each other. show with an empty prefix expects a, b, key with space,
  // from-file, -dash, c and d in the order in which the earlier cases set them, so a case that is
  // added, removed or moved can change what later ones have to expect.
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string out, err;
  } cases[] = {
      {"set", {"set", "a", "1"}, "", 0, "", ""},
      {"apply - is standard input", {"apply", "-"}, "set b 2\nset 'key with space' v\n", 0, "", ""},
      {"apply ./- is the file", {"apply", "./-"}, "", 0, "", ""},
      {"apply of a file that is not there", {"apply", missing}, "", 66, "",
       "qel: apply: cannot open: " + missing + ": No such file or directory\n"},
      {"-- ends the options", {"set", "--", "-dash", "v"}, "", 0, "", ""},
      {"-- before a key", {"get", "--", "-dash"}, "", 0, "v\n", ""},
      {"a key that looks like an option", {"get", "--", "--help"}, "", 20, "", "qel: get: no value for '--help'\n"},
      {"several keys, one line each", {"get", "a", "b", "a"}, "", 0, "1\n2\n1\n", ""},
      {"a key without a value is an empty line", {"get", "a", "none", "b"}, "", 20, "1\n\n2\n",
       "qel: get: no value for 'none'\n"},
      {"one key without a value prints nothing", {"get", "none"}, "", 20, "", "qel: get: no value for 'none'\n"},
      {"an empty key", {"set", "", "v"}, "", 17, "", "qel: Invalid argument: an empty key is no key\n"},
      {"an empty key in a change set", {"apply"}, "set c 3\nunset \n", 17, "",
       "qel: apply line 2: Invalid argument: change 2: an empty key\n"},
      {"a failing line of a batch is named", {"batch"}, "get a\nset  v\nget b\n", 17, "1\n",
       "qel: batch line 2: Invalid argument: an empty key is no key\n"},
      {"a CRLF line of a batch is its text", {"batch"}, "set c 3\r\nget c\r\n", 0, "3\n", ""},
      {"a CRLF line of apply is its text", {"apply"}, "set d 4\r\nexpect c 3\r\n", 0, "", ""},
      {"the CR is gone", {"get", "c", "d"}, "", 0, "3\n4\n", ""},
      {"show PREFIX", {"show", "key"}, "", 0, "key with space=v\n", ""},
      {"show PREFIX without a match", {"show", "zz"}, "", 0, "", ""},
      {"show PREFIX that is every key", {"show", ""}, "", 0,
       "a=1\nb=2\nkey with space=v\nfrom-file=1\n-dash=v\nc=3\nd=4\n", ""},
      {"config names the file", {"config"}, "", 0, dir_.file("qel.conf") + "\n", ""},
      {"a dry run of several keys", {"-n", "get", "a", "b"}, "", 0,
       "/bin/sh '" QEL_STORAGE_SCRIPT "' get -- " + qel::test::quoted(values()) + " 'a'\n/bin/sh '" QEL_STORAGE_SCRIPT
       "' get -- " + qel::test::quoted(values()) + " 'b'\n",
       ""},
      {"help of an unknown command", {"help", "frob"}, "", 64, "",
       "qel: unknown command 'frob'\nTry 'qel --help' for more information.\n"},
      {"the storage refuses", {"set", "k", "two\nlines"}, "", 8, "",
       "qel: Empty return from SET was expected: command printed: storage-file: a value holding a line end cannot "
       "be stored\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Outcome r = qel(c.args, c.input);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // from-file has its value from the file "-" and the other key from standard input, so both ways
  // of naming the source of apply took effect.
  EXPECT_EQ(qel({"get", "from-file", "key with space"}).out, "1\nv\n");
  // The cases with CRLF lines wrote to this file; no carriage return may have been stored as part
  // of a value.
  EXPECT_EQ(readWholeFile(values()).find("\r"), std::string::npos);
}

// help COMMAND and COMMAND --help: the usage of that command alone.
TEST_F(ToolTest, HelpOfOneCommand) {
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{"help", "set"}, {"set", "--help"}, {"-j", "set", "--help"}}) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    std::vector<std::string> cmd = args;
    cmd.insert(cmd.begin(), QEL_TOOL);
    Outcome r = runProgram(dir_.path(), cmd);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: qel", 0), 0u) << r.out;
    // The line end and two blanks tie the match to the start of a usage line, so "set KEY" inside
    // "unset KEY" could not satisfy it.
    EXPECT_NE(r.out.find("\n  set KEY VALUE "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("unset KEY"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
  Outcome all = runProgram(dir_.path(), {QEL_TOOL, "help"});
  EXPECT_EQ(all.status, 0);
  for (const char *command : {"get KEY", "apply [-0] [--confirm SECONDS] [FILE]", "confirm TOKEN", "pending", "recover", "changes", "export [-0] [PREFIX]", "show [PREFIX]"})
    EXPECT_NE(all.out.find(std::string("\n  ") + command), std::string::npos) << command;
}

// A configuration found in a directory is named by its file.
TEST_F(ToolTest, ConfigNamesTheFileFoundInADirectory) {
  use(Example::StorageFile);
  // Without -c the tool finds the qel.conf that use() wrote in its working directory, which is why
  // the name printed is relative.
  Outcome r = runProgram(dir_.path(), {QEL_TOOL, "config"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "./qel.conf\n");
  r = runProgram(dir_.path(), {QEL_TOOL, "-j", "config"});
  EXPECT_EQ(r.out, "{\"config\":\"./qel.conf\",\"directory\":\".\"}\n");
}

// Output that cannot be written is a failure that says so.
TEST_F(ToolTest, AWriteErrorIsToldAndExitsSeventyFour) {
  use(Example::StorageFile);
  ASSERT_EQ(qel({"set", "k", "v"}).status, 0);
  // On Linux every write to /dev/full fails with "No space left on device", so the error comes
  // without filling a disk.
  if (!fileExists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  for (const std::vector<std::string> &command :
       std::vector<std::vector<std::string>>{{"get", "k"}, {"show"}, {"export"}, {"--help"}}) {
    SCOPED_TRACE(command[0]);
    // The shell redirects standard output and then becomes the tool through exec, so the status is
    // the tool's and standard error is still captured. --help runs without the other options, so
    // its own output is tested too.
    std::vector<std::string> args = {"/bin/sh", "-c", "exec \"$@\" >/dev/full", "sh"};
    for (const std::string &word : qel::test::toolCommand()) args.push_back(word);
    if (command[0] != "--help") args.insert(args.end(), {"-c", dir_.file("qel.conf"), "-p", profile_, "-s", values()});
    args.insert(args.end(), command.begin(), command.end());
    Outcome r = runProgram(dir_.path(), args);
    EXPECT_EQ(r.status, 74);
    EXPECT_EQ(r.err, "qel: write error: No space left on device\n");
  }
}

// An ignored key of qel.conf, or a level that is none, is told on standard
// error also when the call succeeds: it may be why the call does not do
// what was meant.
TEST_F(ToolTest, IgnoredConfigurationIsToldOnSuccess) {
  use(Example::StorageFile);
  const std::string conf = readWholeFile(dir_.file("qel.conf"));
  struct Case {
    std::string lines, err;
  } cases[] = {
      {"lock_flie=" + dir_.file("qel.lock") + "\n",
       "qel: qel.conf: unknown key 'lock_flie' is ignored (did you mean 'lock_file'?)\n"},
      {"log_level=info\n",
       "qel: qel.conf: log_level 'info' is no level: logging is off (the levels are ERROR, DEBUG and INFO)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.lines);
    // The INFO line is taken out first, so "log_level=info" is the sole level in the second case
    // and the first case has none. The levels are case-sensitive, which is why the lower-case word
    // is no level.
    dir_.write("qel.conf", replaceAll(conf, "log_level=INFO\n", "") + c.lines);
    Outcome set = qel({"set", "k", "v"});
    EXPECT_EQ(set.status, 0);
    EXPECT_EQ(set.err, c.err);
    Outcome get = qel({"get", "k"});
    EXPECT_EQ(get.status, 0);
    EXPECT_EQ(get.out, "v\n");
    EXPECT_EQ(get.err, c.err);
    // A batch tells it once.
    EXPECT_EQ(qel({"batch"}, "get k\nget k\n").err, c.err);
    EXPECT_EQ(qel({"-q", "get", "k"}).err, "");
  }
}

// The bash completion loads in bash and completes commands, options and,
// from qel show, keys, with the -c and -p of the line being completed.
TEST_F(ToolTest, BashCompletionCompletesCommandsOptionsAndKeys) {
  if (!fileExists("/bin/bash")) GTEST_SKIP() << "bash is not installed";
  if (qel::test::toolCommand().size() > 1) GTEST_SKIP() << "the completion runs qel itself, not under an emulator";
  use(Example::StorageFile);
  // The words to complete carry -c and -p but no -s, so the store has to be reachable through
  // qel.conf itself for the keys to be found.
  dir_.write("qel.conf", replaceAll(readWholeFile(dir_.file("qel.conf")), "storage_file=/nonexistent/values",
                                    "storage_file=" + values()));
  ASSERT_EQ(qel({"set", "hostname", "h"}).status, 0);
  ASSERT_EQ(qel({"set", "host id", "1"}).status, 0);
  ASSERT_EQ(qel({"set", "other", "2"}).status, 0);
  const std::string bin = dir_.file("bin");
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  // The completion calls the tool as "qel", so a link of that name is placed in a directory that
  // goes first in PATH.
  ASSERT_EQ(symlink(QEL_TOOL, (bin + "/qel").c_str()), 0);
  // Completes the words given (the last one being completed) and prints
  // the candidates one a line.
  const std::string script = std::string(". '") + QEL_COMPLETION +
                             "' && COMP_WORDS=(\"$@\") && COMP_CWORD=$(($# - 1)) && _qel && "
                             "printf '%s\\n' \"${COMPREPLY[@]}\"";
  struct Case {
    std::vector<std::string> words;
    std::string out;
  } cases[] = {
      {{"qel", "s"}, "set\nshow\n"},
      {{"qel", "-j", "ch"}, "check\nchanges\n"},
      {{"qel", "--q"}, "--quiet\n"},
      {{"qel", "help", "ex"}, "export\n"},
      {{"qel", "-c", dir_.file("qel.conf"), "-p", profile_, "get", "host"}, "hostname\nhost id\n"},
      {{"qel", "-c", dir_.file("qel.conf"), "-p", profile_, "set", "o"}, "other\n"},
      {{"qel", "-c", dir_.file("qel.conf"), "-p", profile_, "set", "other", "o"}, "\n"},
  };
  // The words become the shell's arguments and the last is the one completed: for qel -j ch there
  // are three, COMP_CWORD is 2 and "ch" is completed. In the last case the word stands where set
  // has its VALUE, so there are no candidates, and printf without arguments still writes one empty
  // line.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.words.back());
    // "--norc" keeps a user's start-up file from having a say, and the word after the script
    // becomes $0, so the words of the case begin at $1.
    std::vector<std::string> args = {"/bin/bash", "--norc", "-c", script, "bash"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    Outcome r = runProgram(dir_.path(), args, "", false, {"PATH=" + bin + ":/usr/bin:/bin"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

// Runs of this program with another shell bound over /bin/sh name it in
// QEL_TOOL_SHELL; the round trips above then ran with it.
TEST(ToolShell, IsTheOneBoundOverBinSh) {
  const char *shell = getenv("QEL_TOOL_SHELL");
  if (shell == nullptr) GTEST_SKIP() << "run with the system's /bin/sh";
  struct stat bound, binSh;
  ASSERT_EQ(stat(shell, &bound), 0);
  ASSERT_EQ(stat("/bin/sh", &binSh), 0);
  // An inode number is unique within one file system only, so the device is compared as well. stat
  // follows symbolic links, so a /bin/sh that is a link is judged by its target.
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
  // busybox is one program holding many commands and needs "sh" as its first argument; the other
  // shells are started by their own path.
  if (shell == "busybox")
    argv0 = {"/bin/busybox", "sh"};
  else
    argv0 = {"/usr/bin/" + shell};
  if (!fileExists(argv0[0])) GTEST_SKIP() << argv0[0] << " is not installed";
  TempDir dir;
  std::string file = dir.file("values");
  // Puts the shell and the script before the arguments, giving for example /bin/busybox sh SCRIPT
  // get -- FILE KEY. Since the shell is named outright, it is this one that runs the script,
  // whatever its first line says.
  auto script = [&](std::vector<std::string> args) {
    args.insert(args.begin(), QEL_STORAGE_SCRIPT);
    args.insert(args.begin(), argv0.begin(), argv0.end());
    return runProgram(dir.path(), args);
  };
  std::string expected;
  for (const Entry &e : kEntries) {
    // Does by hand what is described above for SET: "x/y" is passed as "x\/y". The script has to
    // turn it back, as the file is compared with the plain values below.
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
    // The script explains a refusal on standard output, not on standard error. Through the tool
    // that text is what makes a set fail with status 8 and what appears as its reason.
    EXPECT_NE(r.out, "") << c.name;
    EXPECT_EQ(readWholeFile(file), expected) << c.name;
  }
  EXPECT_EQ(script({"unset", "--", file, "a.b*"}).status, 0);
  EXPECT_EQ(script({"get", "--", file, "a.b*"}).out, "");
  EXPECT_EQ(script({"commit", "--", file, dir.file("copy")}).status, 0);
  EXPECT_EQ(readWholeFile(dir.file("copy")), readWholeFile(file));
  // discard puts the copy back; a new file a killed writer left goes.
  const std::string committed = readWholeFile(file);
  // The name is a dot, the store's name and a suffix, the form of a new file left behind by an
  // interrupted writer. The set on the next line has to clear it away while doing its own work.
  dir.write(".values.Kill3d", "left", 0600);
  EXPECT_EQ(script({"set", "--", file, "hostname", "changed"}).status, 0);
  EXPECT_FALSE(fileExists(dir.file(".values.Kill3d")));
  Outcome discard = script({"discard", "--", file, dir.file("copy")});
  EXPECT_EQ(discard.status, 0) << discard.out;
  EXPECT_EQ(discard.out, "");
  // The "changed" hostname set a few lines above is gone again, so discard restored the bytes
  // rather than merely reporting success.
  EXPECT_EQ(readWholeFile(file), committed);
  Outcome noCopy = script({"discard", "--", file, dir.file("no copy")});
  EXPECT_EQ(noCopy.status, 1);
  EXPECT_NE(noCopy.out.find("no committed copy"), std::string::npos) << noCopy.out;
  // A discard without a copy to restore must fail before it touches the store.
  EXPECT_EQ(readWholeFile(file), committed);
  // Without a storage file the placeholder stays literal: refused.
  Outcome none = script({"set", "--", "%STORAGE_FILE%", "k", "v"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.out.find("no storage file"), std::string::npos);
  EXPECT_FALSE(fileExists(dir.file("CANARY")));
  // Just the store and its copy remain: no temporary file, and no file literally named after the
  // placeholder.
  EXPECT_EQ(entriesOf(dir.path()), (std::vector<std::string>{"copy", "values"}));
}

INSTANTIATE_TEST_SUITE_P(Shells, StorageScript, ::testing::Values("dash", "bash", "busybox"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           // The shell names consist of letters alone, so they can serve as test
                           // name suffixes unchanged.
                           return std::string(info.param);
                         });

}  // namespace
