// The public frame: statuses, request/result lines, overrides and queries.
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include "qel.h"
#include "support.h"

namespace {

using qel::test::FdCapture;
using qel::test::TempDir;
using qel::test::fileExists;
using qel::test::readWholeFile;

// Each entry gives an output the tests can predict: get for key "k" prints "xk", set and unset run
// true and so print nothing, and show leaves its \n to the shell's printf, which turns them into
// real line ends. commit has no placeholder, so its command is logged exactly as 'true'. Changing
// an entry changes what the tests below expect.
const char kProfile[] =
    "get=printf x%KEY%\n"
    "set=true %KEY% %VALUE%\n"
    "unset=true %KEY%\n"
    "show=printf 'a=1\\nb=2\\n'\n"
    "commit=true\n";

// Points the six entries of the process-wide confPath at private directories, so that only a
// qel.conf written by the test can be found. confPath, the overrides and globalConfig outlive a
// test, so whatever a test changes there has to be put back in TearDown.
class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 6; ++i) {
      dirs_[i] = dir_.file("d" + std::to_string(i));
      mkdir(dirs_[i].c_str(), 0755);
      saved_[i] = confPath[i];
      // confPath borrows the characters of dirs_[i] and owns nothing, so dirs_ must not be changed
      // between here and TearDown.
      confPath[i] = dirs_[i].c_str();
    }
    clearOverrides();
  }

  // Runs before the fixture's members are destroyed, so confPath stops pointing into dirs_ while
  // those strings are still alive.
  void TearDown() override {
    for (int i = 0; i < 6; ++i) confPath[i] = saved_[i];
    clearOverrides();
    // The level stays in globalConfig after a call, unlike the file names, which are released;
    // without this reset the next test would start with the level of this one.
    globalConfig.logLevel = 0;
  }

  // Passes "" because the setters ignore null: a null here would leave the last test's override
  // standing.
  static void clearOverrides() {
    qelSetConfigFile("");
    qelSetProfile("");
    qelSetStorageFile("");
  }

  // qel.conf in search directory index, naming a profile with the given
  // entries and a private log.
  void configure(int index, const std::string &profile = kProfile,
                 const std::string &level = "DEBUG") {
    std::string conf = "log_file=" + logPath() + "\nlog_level=" + level + "\n";
    // An empty profile leaves the profile_file line out altogether. Otherwise the text always goes
    // to the same file "profile", so configuring a second directory with another profile also
    // changes what the first one names.
    if (!profile.empty()) conf += "profile_file=" + dir_.write("profile", profile) + "\n";
    dir_.write("d" + std::to_string(index) + "/qel.conf", conf);
  }

  // Lies beside the search directories, not in one of them, so every configured index writes to
  // the same log.
  std::string logPath() const { return dir_.file("qel.log"); }
  std::string log() const { return readWholeFile(logPath()); }

  TempDir dir_;
  std::string dirs_[6];
  // The original pointers of confPath, not copies of their texts.
  const char *saved_[6];
};

// Each text appears in the log after the one before it.
void expectInOrder(const std::string &log, const std::vector<std::string> &texts) {
  size_t at = 0;
  for (const std::string &t : texts) {
    size_t found = log.find(t, at);
    // A failed ASSERT returns from this helper only; the calling test goes on with its next line.
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << t << "\nlog:\n" << log;
    // Continues behind the match, so one line of the log cannot satisfy two entries: a list with
    // "Result status: 0\n" three times needs three such lines.
    at = found + t.size();
  }
}

TEST_F(ApiTest, WithoutConfigEveryOperationFailsSilentlyAndLeavesOutParameter) {
  FdCapture err;
  // A recognisable non-null start value: comparing the pointer afterwards shows that a failed call
  // did not store anything, not even null.
  char sentinel[] = "untouched";
  char *value = sentinel;
  EXPECT_EQ(qelGet("k", &value), QEL_ECONFIG);
  EXPECT_EQ(qelSet("k", "v"), QEL_ECONFIG);
  EXPECT_EQ(qelUnset("k"), QEL_ECONFIG);
  EXPECT_EQ(qelShow(&value), QEL_ECONFIG);
  EXPECT_EQ(qelCommit(), QEL_ECONFIG);
  EXPECT_EQ(value, sentinel);
  EXPECT_EQ(err.text(), "");
  EXPECT_FALSE(fileExists(logPath()));
  // The directories have the indexes 0 to 5, so 6 means the search went past the last one without
  // finding a file.
  EXPECT_EQ(confPathIndex, 6);
}

TEST_F(ApiTest, RequestAndResultLinesFrameEachOperation) {
  configure(1, kProfile, "INFO");
  char *value = nullptr;
  ASSERT_EQ(qelGet("k", &value), 0);
  EXPECT_STREQ(value, "xk");
  free(value);
  EXPECT_EQ(qelSet("k", "v"), 0);
  EXPECT_EQ(qelUnset("k"), 0);
  char *content = nullptr;
  ASSERT_EQ(qelShow(&content), 0);
  EXPECT_STREQ(content, "a=1\nb=2\n");
  free(content);
  EXPECT_EQ(qelCommit(), 0);

  // The "- End config -" entries tie each request to a configuration read of its own, since the
  // search only moves forward. In the result of SHOW the line ends of the content are written as
  // backslash and n, and only the last \n is a real one.
  expectInOrder(log(), {
      "- Begin config -\n", "Config path: '" + dirs_[1] + "'\n", "- End config -\n",
      "DEBUG:libqel:", "Request for GET key: 'k'\n", "GET command: '", "rval: 'xk'\n",
      "DEBUG:libqel:", "Result value: 'xk' status: 0\n",
      "- End config -\n", "Request for SET key: 'k' value: 'v'\n", "SET command: '",
      "Result status: 0\n",
      "- End config -\n", "Request for UNSET key: 'k'\n", "UNSET command: '",
      "Result status: 0\n",
      "- End config -\n", "Request for SHOW\n", "SHOW command: '",
      "Result content:\\na=1\\nb=2\\n\n",
      "- End config -\n", "Request for COMMIT\n", "COMMIT command: 'true'\n",
      "Result status: 0\n",
  });
  // The two literals join into one search text, so this looks for "status" directly behind the
  // line end that closes the content.
  EXPECT_EQ(log().find("Result content:\\na=1\\nb=2\\n\n" "status"), std::string::npos);
}

TEST_F(ApiTest, FailedGetLeavesVariableAndLogsNull) {
  // The profile can be read but has no get entry, which makes this a missing command (-3) and not
  // a missing configuration.
  configure(0, "set=true %KEY% %VALUE%\n");
  char *value = nullptr;
  EXPECT_EQ(qelGet("k", &value), QEL_ENOCOMMAND);
  EXPECT_EQ(value, nullptr);
  expectInOrder(log(), {"Request for GET key: 'k'\n", "Value 'get' not defined in Profile\n",
                        "Result value: '(null)' status: -3\n"});
}

TEST_F(ApiTest, NullArgumentsRunNothingAndAreLoggedAsNull) {
  configure(0);
  char *value = nullptr;
  size_t length = 0;
  // Each is refused with its status and a reason that says what is missing.
  const struct {
    const char *call;
    int status;
    const char *reason;
    // Lambdas without captures convert to this plain function pointer, so the test's variables
    // have to come in as arguments.
    int (*run)(char **value, size_t *length);
  } cases[] = {
      {"get, no key", QEL_ENOMEM, "no key to fill", [](char **v, size_t *) { return qelGet(nullptr, v); }},
      {"get, no value", QEL_ENOMEM, "no place given", [](char **, size_t *) { return qelGet("k", nullptr); }},
      {"set, no value", QEL_ENOMEM, "no value to fill", [](char **, size_t *) { return qelSet("k", nullptr); }},
      {"set, no key", QEL_ENOMEM, "no key to fill", [](char **, size_t *) { return qelSet(nullptr, "v"); }},
      {"unset, no key", QEL_ENOMEM, "no key to fill", [](char **, size_t *) { return qelUnset(nullptr); }},
      {"show, no content", QEL_ENOMEM, "no place given", [](char **, size_t *) { return qelShow(nullptr); }},
      {"plan, no plan", QEL_ENOMEM, "no place given for the plan",
       [](char **, size_t *) { return qelPlan("get", "k", nullptr, nullptr); }},
      {"plan, no operation", QEL_ENOCOMMAND, "no operation named",
       [](char **v, size_t *) { return qelPlan(nullptr, "k", nullptr, v); }},
      {"plan, unknown operation", QEL_ENOCOMMAND, "unknown operation 'notify'",
       [](char **v, size_t *) { return qelPlan("notify", "k", nullptr, v); }},
      {"changed keys, no keys", QEL_ENOMEM, "no place given for the keys",
       [](char **, size_t *n) { return qelChangedKeys(nullptr, n); }},
      {"changed keys, no length", QEL_ENOMEM, "no place given for the keys",
       [](char **v, size_t *) { return qelChangedKeys(v, nullptr); }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(c.run(&value, &length), c.status);
    // The reason must be read before the next call into the library, which may replace it.
    EXPECT_NE(std::string(qelLastError()).find(c.reason), std::string::npos) << qelLastError();
    // All rows share value, so once a row stores something, the rows after it fail here as well.
    EXPECT_EQ(value, nullptr);
  }
  // The entries follow the order of the table, so a row for get, set, unset or show that is moved
  // there must be moved here too.
  std::string text = log();
  expectInOrder(text, {"Request for GET key: '(null)'\n", "Result value: '(null)'",
                       "Request for GET key: 'k'\n", "Result value: '(null)'",
                       "Request for SET key: 'k' value: '(null)'\n",
                       "Request for SET key: '(null)' value: 'v'\n",
                       "Request for UNSET key: '(null)'\n", "Result content:\\n(null)\n"});
  // A command is logged with this text before its result, as the frame test shows; its absence
  // shows that none of the refused calls got as far as a command.
  EXPECT_EQ(text.find("command: '"), std::string::npos);
}

TEST_F(ApiTest, ConfigurationStringsAreReleasedBetweenCalls) {
  configure(2, kProfile, "ERROR");
  char *value = nullptr;
  ASSERT_EQ(qelGet("k", &value), 0);
  free(value);
  // The names belong to one call and are null after it, while the level, the log limits and the
  // directory index stay readable. configure writes neither a log size nor a count, so 1048576 and
  // 5 are the defaults.
  EXPECT_EQ(globalConfig.profileFile, nullptr);
  EXPECT_EQ(globalConfig.storageFile, nullptr);
  EXPECT_EQ(globalConfig.logFile, nullptr);
  EXPECT_EQ(globalConfig.logLevel, 1u);
  EXPECT_EQ(globalConfig.logSize, 1048576u);
  EXPECT_EQ(globalConfig.logCount, 5);
  EXPECT_EQ(confPathIndex, 2);
}

// A misspelt key of qel.conf is ignored, and the reason of an operation that
// then fails names it with the key it was likely meant to be.
// An ignored key of qel.conf is logged at ERROR once for each content of
// the file, not once a call.
TEST_F(ApiTest, AnIgnoredKeyIsLoggedOnceForEachContentOfTheFile) {
  configure(0, kProfile, "ERROR");
  const std::string conf = dir_.file("d0/qel.conf");
  // Begins at the colon behind the file's path, so the same text serves to count lines and, with
  // conf put before it, to check the whole message.
  const std::string line = ": unknown key 'lock_flie' is ignored (did you mean 'lock_file'?)";
  // Reads the log afresh at each call, so the counts taken at different points of the test can be
  // compared.
  auto count = [&] {
    size_t n = 0;
    const std::string text = log();
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  // The old text is read in full before write is called, so the file can be extended under its own
  // name.
  dir_.write("d0/qel.conf", readWholeFile(conf) + "lock_flie=/run/qel.lock\n");
  // A check, which writes no log, leaves it to the operations.
  EXPECT_EQ(qelCheck(nullptr, nullptr), QEL_OK);
  EXPECT_EQ(count(), 0u) << log();
  for (int i = 0; i < 3; ++i) {
    char *value = nullptr;
    EXPECT_EQ(qelGet("k", &value), QEL_OK);
    free(value);
    // Only the log line is held back after the first time; the reason carries the warning on every
    // call, even a successful one.
    EXPECT_NE(std::string(qelLastError()).find(line), std::string::npos) << qelLastError();
  }
  EXPECT_EQ(count(), 1u) << log();
  EXPECT_NE(log().find(conf + line), std::string::npos) << log();
  // Changed, the file is told of again.
  dir_.write("d0/qel.conf", readWholeFile(conf) + "other=1\n");
  char *value = nullptr;
  EXPECT_EQ(qelGet("k", &value), QEL_OK);
  free(value);
  // One line for each of the two contents: the change makes the old key be told again, together
  // with the new one.
  EXPECT_EQ(count(), 2u) << log();
  EXPECT_NE(log().find(conf + ": unknown key 'other' is ignored\n"), std::string::npos) << log();
}

TEST_F(ApiTest, ReasonOfAFailureNamesAMisspeltKey) {
  std::string profile = dir_.write("profile", kProfile);
  // The files are written directly and not by configure, so each holds just the lines of its row.
  // With the profile key misspelt no profile is known, and the get ends in QEL_ENOCOMMAND. Several
  // hints are joined by "; " in the order of the file.
  struct Case {
    const char *name;
    std::string conf;
    int status;        // of qelGet
    std::string hint;  // "" when the reason names no key
  } cases[] = {
      {"profile_file misspelt", "profle_file=" + profile + "\n", QEL_ENOCOMMAND,
       "qel.conf: unknown key 'profle_file' is ignored (did you mean 'profile_file'?)"},
      {"two of them", "profile_fil=" + profile + "\nlog_levl=INFO\n", QEL_ENOCOMMAND,
       "qel.conf: unknown key 'profile_fil' is ignored (did you mean 'profile_file'?); "
       "qel.conf: unknown key 'log_levl' is ignored (did you mean 'log_level'?)"},
      {"near nothing known", "frobnicate=1\n", QEL_ENOCOMMAND, "qel.conf: unknown key 'frobnicate' is ignored"},
      {"a level that is none", "log_level=info\n", QEL_ENOCOMMAND,
       "qel.conf: log_level 'info' is no level: logging is off (the levels are ERROR, DEBUG and INFO)"},
      // Spelt right, the same file works, and the success still warns.
      {"the operation succeeds", "profile_file=" + profile + "\nlog_levl=INFO\n", QEL_OK,
       "qel.conf: unknown key 'log_levl' is ignored (did you mean 'log_level'?)"},
      {"nothing to warn of", "profile_file=" + profile + "\n", QEL_OK, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("d0/qel.conf", c.conf);
    char *value = nullptr;
    EXPECT_EQ(qelGet("k", &value), c.status);
    free(value);
    std::string reason = qelLastError();
    if (c.status == QEL_OK) {
      // After a success there is no cause to report, so the reason must be exactly the hint, or
      // empty when the file has nothing to warn of.
      EXPECT_EQ(reason, c.hint);
      continue;
    }
    // The cause the operation found comes first.
    EXPECT_EQ(reason.rfind("no profile configured (\"profile_file\" in qel.conf)", 0), 0u) << reason;
    if (c.hint.empty())
      EXPECT_EQ(reason.find("qel.conf:"), std::string::npos) << reason;
    else
      EXPECT_EQ(reason.substr(reason.size() - c.hint.size()), c.hint) << reason;
  }
  // A dry run that fails says so too.
  dir_.write("d0/qel.conf", "profle_file=" + profile + "\n");
  char *plan = nullptr;
  EXPECT_EQ(qelPlan("get", "k", nullptr, &plan), QEL_ENOCOMMAND);
  EXPECT_EQ(plan, nullptr);
  EXPECT_NE(std::string(qelLastError()).find("did you mean 'profile_file'"), std::string::npos) << qelLastError();
}

TEST(LastError, IsEmptyBeforeTheThreadsFirstOperation) {
  // EXPECT_STREQ tells null from "", so this also requires a real empty string that callers can
  // print unchecked.
  EXPECT_STREQ(qelLastError(), "");
}

// Pins the exact wording of the statuses -1 to -20 and the fallback on both sides of that range.
// INT_MIN is among them because it has no positive counterpart in an int, so a lookup that simply
// negated the status would overflow.
TEST(Strerror, GivesTheTextOfEveryStatus) {
  const struct {
    int status;
    const char *text;
  } cases[] = {
      {-1, "Out of memory"},
      {-2, "Can not get profile path"},
      {-3, "Command not defined"},
      {-4, "Profile corupted"},
      {-5, "Can not read config file"},
      {-6, "Can not open ext. library path"},
      {-7, "Can not find method in ext. library"},
      {-8, "Empty return from SET was expected"},
      {-9, "Empty return from UNSET was expected"},
      {-10, "Empty return from COMMIT was expected"},
      {0, "Undefined error"},
      {1, "Undefined error"},
      {10, "Undefined error"},
      {-11, "Can not run command"},
      {-12, "Command timed out"},
      {-13, "Value changed since it was read"},
      {-14, "Changes could not be undone"},
      {-15, "Method reported a failure"},
      {-16, "Can not use lock file"},
      {-17, "Invalid argument"},
      {-18, "No change set awaits confirmation with this token"},
      {-19, "A change set awaits confirmation"},
      {-20, "Value not allowed"},
      {-21, "Undefined error"},
      {INT_MIN, "Undefined error"},
      {INT_MAX, "Undefined error"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_STREQ(qelStrerror(c.status), c.text);
  }
  // Compares addresses, not letters: errorList[0] must be the very string given for -1, and
  // errorList[9] the one for -10.
  for (int k = 0; k < 10; ++k) EXPECT_EQ(errorList[k], qelStrerror(-(k + 1)));
  // The list's last status has its text, the value past it none.
#define QEL_COUNT_STATUS_(name, value, text) +1
  // Each entry of QEL_STATUSES expands to +1, so the sum is the number of statuses. A status added
  // to the list moves the two checks below along with it, but the table above still needs a row of
  // its own.
  constexpr int listed = 0 QEL_STATUSES(QEL_COUNT_STATUS_);
#undef QEL_COUNT_STATUS_
  EXPECT_STRNE(qelStrerror(-listed), "Undefined error");
  EXPECT_STREQ(qelStrerror(-listed - 1), "Undefined error");
}

TEST_F(ApiTest, ConcurrentSetsGiveWholeSequences) {
  configure(0);
  constexpr int kPerThread = 15;
  auto worker = [](const char *key) {
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(qelSet(key, "v"), 0);
  };
  std::thread a(worker, "a");
  std::thread b(worker, "b");
  // Both threads have ended before the log is read, so it is complete, and a failed ASSERT below
  // can leave the test without a thread still running.
  a.join();
  b.join();

  std::string text = log();
  int requests = 0;
  // True between a request line and its result line. A request while it is true, or a command or
  // result while it is false, means the lines of two operations were mixed.
  bool open = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a line end runs to the end of the text; pos then passes the size and the
    // loop stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.find("Request for SET key:") != std::string::npos) {
      ASSERT_FALSE(open) << "a request began inside another:\n" << text;
      open = true;
      ++requests;
    } else if (line.find("Result status: 0") != std::string::npos) {
      ASSERT_TRUE(open);
      open = false;
    } else if (line.find("SET command:") != std::string::npos) {
      ASSERT_TRUE(open);
    }
  }
  EXPECT_FALSE(open);
  // Two threads with 15 sets each must give 30 requests; without this count, an empty log would
  // pass the checks above.
  EXPECT_EQ(requests, 2 * kPerThread);
}

TEST_F(ApiTest, SettersCopyAtMost4096BytesAndIgnoreNull) {
  struct Override {
    void (*set)(const char *);
    char *buffer;
  } overrides[] = {{qelSetConfigFile, extConfigFile},
                   {qelSetProfile, extProfile},
                   {qelSetStorageFile, extStorageFile}};
  // Longer than the 4096 bytes an override keeps, so 904 bytes are cut off; the buffer needs one
  // byte more for the terminator.
  std::string longPath(5000, 'p');
  for (const Override &o : overrides) {
    o.set(longPath.c_str());
    EXPECT_EQ(strlen(o.buffer), 4096u);
    EXPECT_EQ(std::string(o.buffer), longPath.substr(0, 4096));
    o.set("/short");
    EXPECT_STREQ(o.buffer, "/short");
    // This byte held a 'p' from the long path, so it is zero only if the setter clears the rest of
    // the buffer and does not merely end the short text.
    EXPECT_EQ(o.buffer[4095], '\0');
    o.set(nullptr);
    EXPECT_STREQ(o.buffer, "/short");
    o.set("");
    EXPECT_STREQ(o.buffer, "");
  }
}

TEST_F(ApiTest, QueriesWithoutConfiguration) {
  EXPECT_STREQ(qelGetCurrentConfig(), "can not open config");
  const char *profile = qelGetCurrentProfile();
  // Pointer comparison: the message is handed out in the public currentProfile buffer itself.
  EXPECT_EQ(profile, currentProfile);
  EXPECT_STREQ(profile, "can not open config");

  qelSetProfile("/my/profile");
  qelSetConfigFile(dir_.file("missing.conf").c_str());
  // With an override set, each query returns the override's own buffer, and it does not matter
  // that missing.conf was never created.
  EXPECT_EQ(qelGetCurrentProfile(), extProfile);
  EXPECT_EQ(qelGetCurrentConfig(), extConfigFile);
  EXPECT_FALSE(fileExists(logPath()));
}

TEST_F(ApiTest, QueriesLoadTheConfigurationWhenNotOverridden) {
  configure(3, kProfile, "INFO");
  // The query gives the search directory, not the path of the qel.conf in it, and gives the very
  // pointer stored in confPath.
  EXPECT_EQ(qelGetCurrentConfig(), confPath[3]);
  EXPECT_EQ(std::string(qelGetCurrentProfile()), dir_.file("profile"));
  EXPECT_NE(log().find("- Begin config -\n"), std::string::npos);

  configure(0, "");
  // Directory 3 still has its file, but 0 is searched first and wins; as its qel.conf names no
  // profile, the profile is now empty.
  EXPECT_EQ(qelGetCurrentConfig(), confPath[0]);
  EXPECT_STREQ(qelGetCurrentProfile(), "");

  // An unreadable override file is still what the query reports; the
  // operations go on to the next directory.
  qelSetConfigFile(dir_.file("missing.conf").c_str());
  EXPECT_EQ(qelGetCurrentConfig(), extConfigFile);
  // The name cannot come from directory 0, whose qel.conf has no profile_file line. It comes from
  // directory 3, so an override that cannot be read takes the place of the first directory instead
  // of being tried before it.
  EXPECT_EQ(std::string(qelGetCurrentProfile()), dir_.file("profile"));
}

}  // namespace
