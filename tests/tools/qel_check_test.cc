// qel check and the dry runs of -n, through the tool: what they find and
// print, and that they run and write nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"
#include "tool_support.h"

namespace {

using qel::test::entriesOf;
using qel::test::fileExists;
using qel::test::isFailureMessage;
using qel::test::Outcome;
using qel::test::quoted;
using qel::test::readWholeFile;
using qel::test::replaceAll;
using qel::test::runProgram;
using qel::test::TempDir;

// One line of a key=value file. A key that begins with "+" is added even
// when the file has it already; the key "*" replaces the whole file.
struct Line {
  std::string key;
  // Only a plain key may carry null: for a "+" key or "*" a std::string is built straight from
  // this pointer, which null would make undefined. The text is borrowed, so whatever it points to
  // has to outlive the call that uses the line.
  const char *value;  // null removes the key
};

using Lines = std::vector<std::pair<std::string, std::string>>;

// Takes the lines by value and edits that copy, so the caller's base list stays whole. Changes
// apply in the order given, and new keys go to the end of the file, which matters because the tool
// lets the first of two equal keys count.
std::string withChanges(Lines lines, const std::vector<Line> &changes) {
  for (const Line &c : changes) {
    // Returns at once, so changes listed before "*" are lost and those after it are not looked at.
    if (c.key == "*") return std::string(c.value) + "\n";
    // Appending without a search is what makes a duplicate: {"+log_level", "ERROR"} leaves the
    // base's log_level=INFO in place and adds log_level=ERROR after it.
    if (c.key[0] == '+') {
      lines.emplace_back(c.key.substr(1), c.value);
      continue;
    }
    bool found = false;
    for (auto it = lines.begin(); it != lines.end(); ++it) {
      if (it->first != c.key) continue;
      found = true;
      // erase invalidates the iterator, so the loop has to end right after it. The break below
      // does that, and it also limits a change to the first line with the key.
      if (c.value == nullptr)
        lines.erase(it);
      else
        it->second = c.value;
      break;
    }
    // A key the base lacks, such as log_size or lock_file, is added without needing the "+".
    // Removing a key that is not there does nothing.
    if (!found && c.value != nullptr) lines.emplace_back(c.key, c.value);
  }
  std::string text;
  // Nothing is escaped, so a value that held a line end would become two lines of the file.
  for (const auto &l : lines) text += l.first + "=" + l.second + "\n";
  return text;
}

// Fixture for tests that run the real tool on files in a directory of their own. A test calls
// write() to lay down qel.conf and the profile, then tool() to run with that qel.conf, and
// compares the outcome. GoogleTest builds a new fixture for every test, so files do not carry over
// between tests, though they do between the cases of a loop inside one.
class CheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These files exist before any snapshot of the directory is taken. Their modes are the point:
    // the cases expect the tool to refuse a lock file that group or others can write, or that
    // others can read.
    dir_.write("writable-lock", "", 0666);
    dir_.write("readable-lock", "", 0644);
    mkdir(dir_.file("sticky").c_str(), 01777);
    // mkdir's mode passes through the umask, which with 022 would take away the write permission
    // for group and others that the sticky cases depend on. chmod sets the mode exactly.
    chmod(dir_.file("sticky").c_str(), 01777);
    // The lock file itself is private at 0600, so the finding has to come from the directory
    // around it.
    dir_.write("sticky/lock", "", 0600);
    symlink(dir_.file("readable-lock").c_str(), dir_.file("lock-link").c_str());
    // A full copy of the example library, so that its mode is what sets it apart from the
    // original. It also serves as an untrusted profile in the dry-run failures.
    dir_.write("writable-lib.so", readWholeFile(QEL_METHOD_LIB), 0666);
  }

  // @D@ stands for the test's directory, @LIB@ for the example method library.
  std::string expand(const std::string &text) const {
    // Both the files written and the findings expected go through here, so a path in a case's text
    // matches the one the tool prints.
    return replaceAll(replaceAll(text, "@D@", dir_.path()), "@LIB@", QEL_METHOD_LIB);
  }

  std::string conf() const { return dir_.file("qel.conf"); }
  std::string profile() const { return dir_.file("check.profile"); }

  // A qel.conf and a profile that check clean, with the changes made.
  void write(const std::vector<Line> &confChanges, const std::vector<Line> &profileChanges,
             int profileMode = 0644) {
    // Both files are built again from these lists at every call, so one case's changes do not leak
    // into the next. A change to profile_file makes the tool read another profile; check.profile
    // is still written but then goes unused.
    Lines baseConf = {{"profile_file", profile()},
                      {"storage_file", dir_.file("values")},
                      {"log_file", dir_.file("qel.log")},
                      {"log_level", "INFO"}};
    // discard is left out, and the clean report expects it as "not defined". The unset command is
    // the shell's no-op, yet it names %KEY%, since an unset without it is reported as an error.
    Lines baseProfile = {{"get", "grep -F -- %KEY% %STORAGE_FILE%"},
                         {"set", "printf '%s=%s\\n' %KEY% %VALUE% >> %STORAGE_FILE%"},
                         {"unset", ": %KEY% %STORAGE_FILE%"},
                         {"show", "cat -- %STORAGE_FILE%"},
                         {"commit", "sync"}};
    // The changes are made before the expansion, so @D@ and @LIB@ work inside changed values too.
    dir_.write("qel.conf", expand(withChanges(baseConf, confChanges)));
    std::string p = expand(withChanges(baseProfile, profileChanges));
    dir_.write("check.profile", p, profileMode);
    // chmod is not subject to the umask, under which a requested 0666 could end up as 0644. It
    // also sets the mode anew when the file is left over from an earlier case.
    chmod(profile().c_str(), profileMode);
  }

  // args is a copy, so a caller can run the same list again, as the dry-run failures do with and
  // without -n. The -c option goes in front of the operation and its arguments.
  Outcome tool(std::vector<std::string> args, const std::string &input = "") {
    args.insert(args.begin(), {QEL_TOOL, "-c", conf()});
    return runProgram(dir_.path(), args, input);
  }

  TempDir dir_;
};

// Splits at line ends without keeping them. Empty lines inside the text are kept, a final line end
// adds no empty line, and a last line without one still counts: "a\n\nb" gives "a", "" and "b".
// Empty text gives an empty list.
std::vector<std::string> linesOf(const std::string &text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    // When no line end was found this lands one past the size, which still ends the loop.
    at = end + 1;
  }
  return lines;
}

// compare cuts the range to the text's length, so a text shorter than head is unequal rather than
// an error.
bool startsWith(const std::string &text, const std::string &head) { return text.compare(0, head.size(), head) == 0; }

// The report's last line counts its error and warning lines.
void expectSummary(const std::string &out) {
  std::vector<std::string> lines = linesOf(out);
  // Guards the back() below. A fatal assertion leaves this function but not the test that called
  // it, so the loop over the cases goes on.
  ASSERT_FALSE(lines.empty());
  int errors = 0, warnings = 0;
  // The last line is the summary itself and is left out of the count.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    errors += startsWith(lines[i], "error: ");
    warnings += startsWith(lines[i], "warning: ");
  }
  // The singular is used for exactly one, so a report with one error ends in "1 error, 0
  // warnings".
  EXPECT_EQ(lines.back(), std::to_string(errors) + (errors == 1 ? " error, " : " errors, ") +
                              std::to_string(warnings) + (warnings == 1 ? " warning" : " warnings"));
}

// Whether the report holds a line of the kind ('E' error, 'W' warning, 'I'
// information) that contains fragment.
bool hasFinding(const std::string &out, char kind, const std::string &fragment) {
  for (const std::string &line : linesOf(out)) {
    bool error = startsWith(line, "error: "), warning = startsWith(line, "warning: ");
    // Information lines have no prefix of their own, so they are what is neither error nor
    // warning, the summary line included. A fragment asked for as 'I' therefore fails if the tool
    // raises it to a warning.
    bool right = kind == 'E' ? error : kind == 'W' ? warning : !error && !warning;
    if (right && line.find(fragment) != std::string::npos) return true;
  }
  return false;
}

// One run of check: the changes to the two files, the exit status, and one finding the report must
// hold. The report may hold others besides, since the test looks for this one and leaves the rest
// to the summary count. The table fills the fields by position, so their order matters.
struct CheckCase {
  const char *name;
  std::vector<Line> conf;
  std::vector<Line> profile;
  // 21 goes with each 'E' case, while warnings and information leave 0. The exception is "no
  // entries", whose finding is a warning but whose status is 21: a qel.conf without entries names
  // no profile either, and that is an error by the "no profile" case.
  int status;
  char kind;
  // A part of the line, with @D@ and @LIB@ still to be expanded. Byte positions in it count from
  // 0: in "echo `cat %KEY%`" the placeholder begins at byte 10.
  std::string finding;
  int profileMode;
};

// A GET entry whose line runs past the 4096 bytes of a value.
const std::string kCutGet = "printf x" + std::string(5000, ' ') + "y %KEY%";

// One entry borrows kCutGet's characters, so kCutGet must stay defined above: globals of one
// source file are initialized in order. On sizes, 512k is 512 * 1024 = 524288 bytes, and 4096M is
// 4096 * 1048576 = 4294967296, one more than 32 bits hold, for which the case expects 4294967295.
const std::vector<CheckCase> kCheckCases = {
    // qel.conf
    {"misspelt key", {{"+log_levl", "INFO"}}, {}, 0, 'W',
     "qel.conf: unknown key 'log_levl' is ignored (did you mean 'log_level'?)", 0644},
    {"key given twice", {{"+log_level", "ERROR"}}, {}, 0, 'W',
     "qel.conf: 'log_level' is given more than once: the first one counts", 0644},
    {"size with a wrong unit", {{"log_size", "10x"}}, {}, 0, 'W', "qel.conf: log_size '10x' is read as 1048576 bytes",
     0644},
    {"size without a unit", {{"log_size", "4096"}}, {}, 0, 'W',
     "log_size '4096' is read as 1048576 bytes (a size needs its unit: 512k, 1M)", 0644},
    {"size that wraps", {{"log_size", "4096M"}}, {}, 0, 'W', "log_size '4096M' is read as 4294967295 bytes", 0644},
    {"count that is no number", {{"log_count", "abc"}}, {}, 0, 'W', "qel.conf: log_count 'abc' is read as 0", 0644},
    {"level in lower case", {{"log_level", "info"}}, {}, 0, 'W',
     "qel.conf: log_level 'info' turns logging off (the levels are ERROR, DEBUG and INFO, in capitals)", 0644},
    {"log in use", {{"log_size", "512k"}, {"log_count", "3"}}, {}, 0, 'I',
     "log: @D@/qel.log at INFO, rotated past 524288 bytes, 3 generations kept", 0644},
    {"no entries", {{"*", "# nothing but a comment"}}, {}, 21, 'W',
     "qel.conf: @D@/qel.conf holds no entries: the operations run without a profile and a log", 0644},
    {"lock file in a missing directory", {{"lock_file", "@D@/nodir/lock"}}, {}, 21, 'E',
     "lock_file: @D@/nodir/lock: its directory does not exist (@D@/nodir is missing)", 0644},
    {"lock file writable by others", {{"lock_file", "@D@/writable-lock"}}, {}, 21, 'E',
     "lock_file: @D@/writable-lock: writable by group or others", 0644},
    {"lock file readable by others", {{"lock_file", "@D@/readable-lock"}}, {}, 21, 'E',
     "lock_file: @D@/readable-lock: readable by others", 0644},
    {"lock file in a sticky directory", {{"lock_file", "@D@/sticky/lock"}}, {}, 21, 'E',
     "lock_file: @D@/sticky/lock: in a directory others can write", 0644},
    {"lock file to be made in a sticky directory", {{"lock_file", "@D@/sticky/new"}}, {}, 21, 'E',
     "lock_file: @D@/sticky/new: in a directory others can write", 0644},
    {"lock file named by a symbolic link", {{"lock_file", "@D@/lock-link"}}, {}, 21, 'E',
     "lock_file: @D@/lock-link: a symbolic link", 0644},
    {"lock file yet to be made", {{"lock_file", "@D@/lock"}}, {}, 0, 'I',
     "lock_file: @D@/lock (missing; the first operation creates it)", 0644},
    // the profile itself
    {"no profile", {{"profile_file", nullptr}}, {}, 21, 'E',
     "profile: none configured (profile_file): every operation fails with status -3", 0644},
    {"profile missing", {{"profile_file", "@D@/missing.profile"}}, {}, 21, 'E',
     "profile: @D@/missing.profile: No such file or directory: every operation fails with status -3", 0644},
    {"profile writable by others", {}, {}, 21, 'E',
     "@D@/check.profile: writable by group or others: every operation fails with status -3", 0666},
    {"profile without entries", {}, {{"*", "# get=cat"}}, 21, 'E', "holds no entries", 0644},
    {"profile without operations", {}, {{"*", "lib_path=@LIB@"}}, 21, 'E',
     "profile: defines none of get, set, unset, show, commit and discard", 0644},
    {"misspelt operation", {}, {{"+comit", "sync"}}, 0, 'W',
     "profile: unknown key 'comit' is ignored (did you mean 'commit'?)", 0644},
    {"operation not defined", {}, {{"show", nullptr}}, 0, 'I', "show: not defined (fails with status -3)", 0644},
    // commands
    {"get without its key", {}, {{"get", "cat %STORAGE_FILE%"}}, 21, 'E',
     "get: the command lacks %KEY% (fails with status -4)", 0644},
    {"set without its value", {}, {{"set", "echo %KEY% >> %STORAGE_FILE%"}}, 21, 'E',
     "set: the command lacks %VALUE% (fails with status -4)", 0644},
    {"unset without its key", {}, {{"unset", "rm -f -- %STORAGE_FILE%"}}, 21, 'E', "unset: the command lacks %KEY%",
     0644},
    {"placeholder in backquotes", {}, {{"get", "echo `cat %KEY%`"}}, 21, 'E',
     "get: the command cannot be filled safely: a placeholder inside backquotes, at byte 10 (fails with status -4)",
     0644},
    {"quoting that does not close", {}, {{"set", "echo '%KEY% %VALUE%"}}, 21, 'E',
     "set: the command cannot be filled safely: its quoting does not close (fails with status -4)", 0644},
    {"placeholder in ${...}", {}, {{"unset", "echo ${x:-%KEY%}"}}, 21, 'E',
     "unset: the command cannot be filled safely: a placeholder inside ${...}, at byte 10", 0644},
    {"placeholder in a second shell's code", {}, {{"set", "flock L -c 'printf \"%s=%s\\n\" %KEY% %VALUE% >> S'"}},
     21, 'E',
     "set: the command cannot be filled safely: a placeholder in an argument that a second shell runs as code "
     "(-c, eval, trap), at byte 29 (fails with status -4)",
     0644},
    {"key only in a comment", {}, {{"get", "head -n 1 %STORAGE_FILE% # %KEY%"}}, 0, 'W',
     "get: %KEY% stands only in a comment: it never reaches the command", 0644},
    {"key also in a comment", {}, {{"get", "grep -F -- %KEY% %STORAGE_FILE% # %KEY%"}}, 0, 'W',
     "get: %KEY% in a comment stays as written", 0644},
    {"value where get does not fill it", {}, {{"get", "grep -F -- %KEY%%VALUE% %STORAGE_FILE%"}}, 0, 'W',
     "get: %VALUE% stays as written: GET does not fill it", 0644},
    {"placeholders in commit", {}, {{"commit", "cp -- %KEY% /backup"}}, 0, 'W',
     "commit: %KEY% stays as written: COMMIT does not fill it", 0644},
    {"notice in quotes", {}, {{"+notify", "reload \"%KEYS%\""}}, 21, 'E',
     "notify: the command cannot be filled safely: a placeholder of several words where it is not a whole word "
     "outside quotes, at byte 8 (it never runs)", 0644},
    {"notice without a lock file", {}, {{"+notify", "reload -- %KEYS%"}}, 0, 'W',
     "notify: without lock_file the changed keys are not kept: it runs after every COMMIT with %KEYS% empty", 0644},
    {"storage file not configured", {{"storage_file", nullptr}}, {}, 0, 'W',
     "show: %STORAGE_FILE% stays as written: no storage file is configured", 0644},
    {"entry cut at the value field", {}, {{"get", kCutGet.c_str()}}, 21, 'E',
     "get: its line is longer than a value can be (4096 bytes): nothing runs (fails with status -4)", 0644},
    {"misspelt placeholder", {}, {{"show", "cat -- %STORAGEFILE%"}}, 0, 'W',
     "show: %STORAGEFILE% is no placeholder and stays as written", 0644},
    {"placeholder in sed's script", {}, {{"get", "sed -n 's/^%KEY%=//p' %STORAGE_FILE%"}}, 0, 'W',
     "get: a placeholder stands in sed's script: qel escapes the text for sed, or refuses it, but a helper that "
     "takes the texts as arguments after -- keeps them data in every form", 0644},
    {"sed that runs commands", {}, {{"set", "sed -i 's/^%KEY%=.*/%KEY%=%VALUE%/e' %STORAGE_FILE%"}}, 21, 'E',
     "set: the command cannot be filled safely: a placeholder in a sed script that runs commands (e, or the e "
     "flag of s), at byte 36 (fails with status -4)", 0644},
    {"pipe into a subshell", {}, {{"set", "printf '%s=%s\\n' %KEY% %VALUE% | (sh)"}}, 21, 'E',
     "set: the command cannot be filled safely: a placeholder before a | into a subshell, a compound command or a "
     "command named by an expansion, which may be a shell that reads its commands from it", 0644},
    {"value that reaches eval", {}, {{"set", "x=%VALUE%; eval \"$x\"; : %KEY%"}}, 21, 'E',
     "set: the command cannot be filled safely: a placeholder in a template where an expansion stands as code", 0644},
    {"notice without --", {}, {{"+notify", "reload %KEYS%"}}, 0, 'W',
     "notify: %KEYS% does not follow --: a key that begins with - reaches the command as an option", 0644},
    {"keys file in backquotes", {}, {{"+notify", "reload `cat %KEYS_FILE%`"}}, 21, 'E',
     "notify: the command cannot be filled safely: a placeholder inside backquotes, at byte 12 (it never runs)",
     0644},
    // methods
    {"method in use", {}, {{"+lib_path", "@LIB@"}, {"get", "fileGet"}, {"set", "fileSet"}, {"commit", "fileCommit"}},
     0, 'I', "get: method fileGet in @LIB@", 0644},
    {"library missing", {}, {{"+lib_path", "@D@/nolib.so"}, {"set", "fileSet"}}, 21, 'E',
     "set: method fileSet in @D@/nolib.so: lib_path '@D@/nolib.so': No such file or directory", 0644},
    {"library writable by others", {}, {{"+lib_path", "@D@/writable-lib.so"}, {"commit", "fileCommit"}}, 21, 'E',
     "commit: method fileCommit in @D@/writable-lib.so: lib_path '@D@/writable-lib.so': writable by group or "
     "others (fails with status -6)",
     0644},
    {"method missing", {}, {{"+lib_path", "@LIB@"}, {"get", "noSuchMethod"}}, 21, 'E',
     "get: method noSuchMethod in @LIB@: lib_path '@LIB@': method 'noSuchMethod': ", 0644},
    {"library for commands only", {}, {{"+lib_path", "@LIB@"}, {"get", nullptr}, {"set", nullptr}, {"commit", nullptr}},
     0, 'W', "profile: lib_path is given, but none of get, set, commit and discard: it is never used", 0644},
};

TEST_F(CheckTest, FindsWhatIsWrongAndExitsWithItsStatus) {
  // The checks in the loop are non-fatal, so one failing case does not hide the others, and the
  // trace puts the case's name into each failure.
  for (const CheckCase &c : kCheckCases) {
    SCOPED_TRACE(c.name);
    write(c.conf, c.profile, c.profileMode);
    Outcome r = tool({"check"});
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_TRUE(hasFinding(r.out, c.kind, expand(c.finding))) << r.out;
    expectSummary(r.out);
    // Findings belong to the report on standard output, even when the status is 21.
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CheckTest, CleanConfigurationHasNoFindingButInformation) {
  write({}, {});
  Outcome r = tool({"check"});
  EXPECT_EQ(r.status, 0);
  // The whole report is compared, which fixes the order of its lines as well as their words. The
  // base qel.conf sets neither log_size nor log_count, so 1048576 bytes and 5 generations are the
  // tool's defaults.
  EXPECT_EQ(r.out, expand("config: @D@/qel.conf (override)\n"
                          "log: @D@/qel.log at INFO, rotated past 1048576 bytes, 5 generations kept\n"
                          "storage: @D@/values\n"
                          "profile: @D@/check.profile\n"
                          "get: command grep -F -- %KEY% %STORAGE_FILE%\n"
                          "set: command printf '%s=%s\\n' %KEY% %VALUE% >> %STORAGE_FILE%\n"
                          "unset: command : %KEY% %STORAGE_FILE%\n"
                          "show: command cat -- %STORAGE_FILE%\n"
                          "commit: command sync\n"
                          "discard: not defined (fails with status -3)\n"
                          "0 errors, 0 warnings\n"));
  EXPECT_EQ(r.err, "");
}

// The profiles and the qel.conf the project ships.
TEST_F(CheckTest, ShippedExamplesCheckClean) {
  // The lock file the shipped qel.conf names lives in a device's /var/lib,
  // which a build machine need not have: it moves into the test's directory.
  std::string shipped = readWholeFile(QEL_EXAMPLE_CONF);
  const std::string lockLine = "lock_file=/var/lib/qel/qel.lock\n";
  size_t at = shipped.find(lockLine);
  // Has to be fatal: replace() would throw if the line were not found. A changed lock_file line in
  // the shipped file shows up here.
  ASSERT_NE(at, std::string::npos) << shipped;
  shipped.replace(at, lockLine.size(), "lock_file=" + dir_.file("qel.lock") + "\n");
  dir_.write("shipped.conf", shipped);
  // Each profile is checked twice: named by the test's own qel.conf, then given with -p on top of
  // the shipped one.
  for (const char *profile : {QEL_STORAGE_PROFILE, QEL_METHODS_PROFILE}) {
    SCOPED_TRACE(profile);
    write({{"profile_file", profile}}, {});
    Outcome r = tool({"check"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(hasFinding(r.out, 'I', std::string("profile: ") + profile)) << r.out;
    // Status 0 would still allow warnings, so the summary is what shows that there are none.
    EXPECT_EQ(linesOf(r.out).back(), "0 errors, 0 warnings") << r.out;
    // The shipped qel.conf names the installed profile; the options put the
    // build tree's in its place.
    r = runProgram(dir_.path(), {QEL_TOOL, "-c", dir_.file("shipped.conf"), "-p", profile, "-s", dir_.file("values"),
                                 "check"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(hasFinding(r.out, 'I', std::string("profile: ") + profile + " (override)")) << r.out;
    // These values come from the shipped file and differ from the base's INFO and 1048576 bytes,
    // which shows that this qel.conf was the one read.
    EXPECT_TRUE(hasFinding(r.out, 'I', "log: /var/log/qel.log at ERROR, rotated past 524288 bytes")) << r.out;
    EXPECT_EQ(linesOf(r.out).back(), "0 errors, 0 warnings") << r.out;
  }
}

// Check looks at everything an operation would use and runs none of it:
// no command, no log line, no lock file, no storage file.
TEST_F(CheckTest, RunsAndWritesNothing) {
  std::string mark = dir_.file("MARK");
  // Each command would leave MARK behind if it ran. They carry the placeholders their operations
  // require, because a missing one would be an error and spoil the expected status 0.
  const std::string get = "touch " + mark + " %KEY%", set = "touch " + mark + " %KEY% %VALUE% %STORAGE_FILE%",
                    show = "touch " + mark + " %STORAGE_FILE%", commit = "touch " + mark;
  write({{"lock_file", "@D@/lock"}}, {{"get", get.c_str()},
                                      {"set", set.c_str()},
                                      {"unset", get.c_str()},
                                      {"show", show.c_str()},
                                      {"commit", commit.c_str()}});
  // Taken after write(), so the test's own files are in it and a log, lock or storage file made by
  // the tool would show as a difference.
  const std::vector<std::string> before = entriesOf(dir_.path());
  Outcome r = tool({"check"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(entriesOf(dir_.path()), before);
  EXPECT_FALSE(fileExists(mark));
  // The methods are looked up, never called (fileSet would write the
  // storage file, fileCommit its copy).
  write({}, {{"+lib_path", "@LIB@"}, {"get", "fileGet"}, {"set", "fileSet"}, {"commit", "fileCommit"}});
  r = tool({"check"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(hasFinding(r.out, 'I', expand("set: method fileSet in @LIB@"))) << r.out;
  // The earlier snapshot still holds, since the second write() rewrote the same two files and
  // added none.
  EXPECT_EQ(entriesOf(dir_.path()), before);
}

// A dry run prints the command exactly as the shell would get it, with the
// texts quoted, and runs nothing.
TEST_F(CheckTest, DryRunOfSetPrintsTheQuotedCommandAndRunsNothing) {
  write({{"profile_file", QEL_STORAGE_PROFILE}}, {});
  const std::vector<std::string> before = entriesOf(dir_.path());
  // The fixed start of the expected command: the storage script, its operation, and the values
  // file as a quoted word. Key and value follow per case.
  const std::string prefix = std::string("/bin/sh '") + QEL_STORAGE_SCRIPT + "' set -- " + quoted(dir_.file("values"));
  // Several texts would create MARK if a shell read them as code: through $(...), through
  // backquotes, or by closing the quote early. The key "-n" is spelled like the dry-run option but
  // must be taken as a key once the operation has been named.
  struct Case {
    std::string key, value;
  } cases[] = {
      {"k", "$(touch MARK)"},
      {"k", "'; touch MARK #"},
      {"`touch MARK`", "\"$(touch MARK)\""},
      {"-n", "a/b;c"},
      {"k", "line one\nline two"},
      {"k", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.key + " " + c.value);
    Outcome r = tool({"-n", "set", c.key, c.value});
    EXPECT_EQ(r.status, 0) << r.err;
    // A storage-file entry gets the value with each "/" written "\/".
    EXPECT_EQ(r.out, prefix + " " + quoted(c.key) + " " + quoted(replaceAll(c.value, "/", "\\/")) + "\n");
    EXPECT_EQ(r.err, "");
  }
  // The texts name MARK without a directory, so this relies on the tool being run in the test's
  // own directory.
  EXPECT_FALSE(fileExists(dir_.file("MARK")));
  EXPECT_EQ(entriesOf(dir_.path()), before);
}

TEST_F(CheckTest, DryRunOfEveryOperation) {
  const std::string values = quoted(dir_.file("values"));
  const std::string script = std::string("/bin/sh '") + QEL_STORAGE_SCRIPT + "' ";
  const std::string lib = QEL_METHOD_LIB;
  struct Case {
    const char *profile;
    std::vector<std::string> args;
    // The exact line expected, without its line end. The methods profile gives methods for get,
    // set and commit, while its unset and show are still planned as commands of the storage
    // script.
    std::string plan;
  } cases[] = {
      {QEL_STORAGE_PROFILE, {"get", "a b"}, script + "get -- " + values + " 'a b'"},
      {QEL_STORAGE_PROFILE, {"unset", "k"}, script + "unset -- " + values + " 'k'"},
      {QEL_STORAGE_PROFILE, {"show"}, script + "show -- " + values},
      {QEL_STORAGE_PROFILE, {"commit"}, script + "commit -- " + values},
      {QEL_METHODS_PROFILE, {"get", "k"}, "method fileGet in " + lib},
      {QEL_METHODS_PROFILE, {"set", "k", "v"}, "method fileSet in " + lib},
      {QEL_METHODS_PROFILE, {"commit"}, "method fileCommit in " + lib},
      {QEL_METHODS_PROFILE, {"unset", "k"}, script + "unset -- " + values + " 'k'"},
      {QEL_METHODS_PROFILE, {"show"}, script + "show -- " + values},
  };
  // Creates qel.conf and the profile before the snapshot; otherwise the first write() in the loop
  // would itself change the directory's entries.
  write({}, {});
  const std::vector<std::string> before = entriesOf(dir_.path());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0]);
    write({{"profile_file", c.profile}}, {});
    std::vector<std::string> args = c.args;
    // The long form of -n, which the batch below uses.
    args.insert(args.begin(), "--dry-run");
    Outcome r = tool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.plan + "\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(entriesOf(dir_.path()), before);

  // A batch plans each of its lines.
  write({{"profile_file", QEL_STORAGE_PROFILE}}, {});
  Outcome r = tool({"-n", "batch"}, "set a 1\nget a\nshow\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // The plans come out in the order of the input lines. The get is planned although the set before
  // it stored nothing.
  EXPECT_EQ(r.out, script + "set -- " + values + " 'a' '1'\n" + script + "get -- " + values + " 'a'\n" + script +
                       "show -- " + values + "\n");
  EXPECT_EQ(entriesOf(dir_.path()), before);
}

// A dry run fails where the operation would fail before running anything,
// with the same status and reason; it writes no log, the operation does.
TEST_F(CheckTest, DryRunFailsAsTheOperationWould) {
  // Each case runs twice, with -n and for real, and both runs must end alike. The exit status is
  // the library's status without its sign: check announces -3 for an operation that is not
  // defined, and the tool exits with 3.
  struct Case {
    const char *name;
    std::vector<Line> conf, profile;
    std::vector<std::string> args;
    int status;
    const char *text;
    const char *cause = "";  // words of the reason
  } cases[] = {
      {"no entry", {}, {{"show", nullptr}}, {"show"}, 3, "Command not defined"},
      {"placeholder missing", {}, {{"get", "cat %STORAGE_FILE%"}}, {"get", "k"}, 4, "Profile corupted"},
      {"refused template", {}, {{"set", "echo `%KEY%` %VALUE%"}}, {"set", "k", "v"}, 4, "Profile corupted"},
      {"profile untrusted", {{"profile_file", "@D@/writable-lib.so"}}, {}, {"commit"}, 3, "Command not defined"},
      {"lock directory missing", {{"lock_file", "@D@/missing/qel.lock"}}, {}, {"set", "a", "1"}, 5,
       "Can not read config file"},
      {"lock file untrusted", {{"lock_file", "@D@/writable-lock"}}, {}, {"unset", "k"}, 5, "Can not read config file"},
      {"library untrusted", {}, {{"lib_path", "@D@/writable-lib.so"}, {"get", "fileGet"}}, {"get", "a"}, 6,
       "Can not open ext. library path", "writable-lib.so': writable by group or others"},
      {"library missing", {}, {{"lib_path", "@D@/nosuch.so"}, {"commit", "fileCommit"}}, {"commit"}, 6,
       "Can not open ext. library path", "nosuch.so': No such file or directory"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    write(c.conf, c.profile);
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "-n");
    Outcome dry = tool(args);
    EXPECT_EQ(dry.status, c.status);
    // A dry run that fails prints no plan, so its output cannot be taken for a command that would
    // run.
    EXPECT_EQ(dry.out, "");
    EXPECT_TRUE(isFailureMessage(dry.err, c.text)) << dry.err;
    EXPECT_NE(dry.err.find(c.cause), std::string::npos) << dry.err;
    // Must come before the real run, which may write this log.
    EXPECT_FALSE(fileExists(dir_.file("qel.log")));
    Outcome real = tool(c.args);
    EXPECT_EQ(real.status, dry.status);
    EXPECT_EQ(real.err, dry.err);
    // Neither run may create the missing directory of the lock file in order to go on.
    EXPECT_FALSE(fileExists(dir_.file("missing")));
    // Removes what the real run logged, or the next case would find the log and blame its dry run.
    // If there is no log the call fails, which does no harm.
    unlink(dir_.file("qel.log").c_str());
  }
}

}  // namespace
