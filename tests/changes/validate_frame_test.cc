// Values judged by the profile's rules and validator before anything runs
// for them: through qelSet, qelApply and their dry run, the checker and the
// tool's rules command.
#include <stdlib.h>
#include <string.h>

#include "change_set_fixture.h"
#include "changes/pending.h"

namespace {

using namespace qel::test;

// Runs the library's calls in the test's own process and the tool as a child against one temporary
// profile. Commands leave their traces in files, so a test can tell a value refused beforehand
// from one that reached a command.
class ValidateFrame : public ChangeSetTest {
 protected:
  // GTEST_SKIP in the base SetUp only returns from that function, so a skip has to be looked for
  // here before going on.
  void SetUp() override {
    ChangeSetTest::SetUp();
    if (IsSkipped()) return;
    qelSetConfigFile(dir_.file("qel.conf").c_str());
  }
  // The configuration path and the environment belong to the process and would outlast the test.
  // Clearing them here also covers a test that stopped at a failed ASSERT.
  void TearDown() override {
    qelSetConfigFile("");
    unsetenv("QEL_TEST_VALIDATE_MARKER");
  }

  // Every operation leaves a line in marks() and prints nothing.
  std::string marking() const {
    // Appending keeps the marks in the order the commands ran. As the echo goes to the file, a get
    // here also gives no value.
    const std::string m = " >> " + marks() + "\n";
    // The shell's no-op ":" takes %VALUE%, so the set uses the value while its mark names just the
    // key.
    return "get=echo get %KEY%" + m + "set=: %VALUE%; echo set %KEY%" + m + "unset=echo unset %KEY%" + m + "commit=echo commit" +
           m;
  }
  // Bounds are inclusive: 65535 passes and 0 does not. "len ..10" has no lower bound, and its star
  // covers whatever follows "net.".
  static std::string rules() {
    return "valid.port=int 1..65535\n"
           "valid.net.*=len ..10\n"
           "valid.mode=enum on|off\n";
  }
  std::string marks() const { return dir_.file("marks"); }
  // Tests compare this with "" before any command has run, so a marks file not yet there has to
  // read as empty.
  std::string marked() const { return readWholeFile(marks()); }
  // A validator that records each key and value and refuses those that
  // begin with "bad".
  std::string validator() {
    // The script is written as the entry is built, so it exists before the profile names it. It
    // refuses by printing, not by its exit status, which is 0 either way. The second line, "more",
    // must not turn up in the reason.
    return "validate=/bin/sh " +
           dir_.write("judge.sh", "printf '%s %s\\n' \"$1\" \"$2\" >> " + dir_.file("judged") +
                                      "\ncase \"$2\" in bad*) echo \"no bad values\"; echo more;; esac\n") +
           " %KEY% %VALUE%\n";
  }
  std::string judged() const { return readWholeFile(dir_.file("judged")); }
};

// A single QEL_ANY change goes through qelSet, whose reason starts at the key. Longer lists go
// through qelApply, whose reason counts changes from 1 while the failed index counts from 0: the
// value "elevenbytes", 11 bytes, is index 1 and "change 2".
TEST_F(ValidateFrame, ARefusedValueRunsNoCommandThroughSetOrApply) {
  configure(marking() + rules());
  struct Case {
    const char *what;
    std::vector<qelChange> changes;  // one QEL_ANY set alone: through qelSet
    size_t failed;
    std::vector<std::string> reason;
  } cases[] = {
      {"int below its range", {{"port", "0", QEL_ANY, nullptr}}, 0,
       {"key 'port': value '0' is not allowed by valid.port=int 1..65535"}},
      {"a sign", {{"port", "+1", QEL_ANY, nullptr}}, 0, {"value '+1'"}},
      {"too long under a prefix",
       {{"port", "80", QEL_ANY, nullptr}, {"net.name", "elevenbytes", QEL_ANY, nullptr}, {"mode", "on", QEL_ANY, nullptr}},
       1,
       {"change 2: key 'net.name': value 'elevenbytes' is not allowed by valid.net.*=len ..10"}},
      {"after an unset", {{"port", nullptr, QEL_ANY, nullptr}, {"mode", "of", QEL_EXPECT, "on"}}, 1,
       {"change 2: key 'mode'", "valid.mode=enum on|off"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // 99 is no index of these lists, so a call that leaves it unset is noticed.
    size_t failed = 99;
    int status = c.changes.size() == 1 ? qelSet(c.changes[0].key, c.changes[0].value)
                                       : qelApply(c.changes.data(), c.changes.size(), &failed);
    EXPECT_EQ(status, QEL_EVALUE);
    if (c.changes.size() > 1) {
      EXPECT_EQ(failed, c.failed);
    }
    for (const std::string &r : c.reason) EXPECT_NE(std::string(qelLastError()).find(r), std::string::npos) << qelLastError();
    // Empty even where an allowed change comes first, as port=80 before net.name: the whole list
    // is judged before its first command. The QEL_EXPECT row shows that the get for the comparison
    // does not run either.
    EXPECT_EQ(marked(), "");
    EXPECT_FALSE(fileExists(journal()));
  }
  // Nor is a key refused listed as changed, for a notice to name.
  char *keys = nullptr;
  size_t length = 99;
  ASSERT_EQ(qelChangedKeys(&keys, &length), QEL_OK) << qelLastError();
  EXPECT_EQ(length, 0u);
  free(keys);
  // The same values, allowed, run; an unset is never judged.
  EXPECT_EQ(qelSet("port", "65535"), QEL_OK) << qelLastError();
  EXPECT_EQ(marked(), "set port\n");
  // "tenbytes10" is exactly 10 bytes, the longest that "len ..10" allows.
  const qelChange allowed[] = {{"net.name", "tenbytes10", QEL_ANY, nullptr}, {"mode", nullptr, QEL_ANY, nullptr}};
  size_t failed = 99;
  EXPECT_EQ(qelApply(allowed, 2, &failed), QEL_OK) << qelLastError();
  // On success the index equals the number of changes.
  EXPECT_EQ(failed, 2u);
  // The plain set left a single mark, with no get or commit. The apply reads both old values
  // first, then sets, then commits. mode had no value, so its unset needs no command.
  EXPECT_EQ(marked(), "set port\nget net.name\nget mode\nset net.name\ncommit\n");
}

// Exit 20 is also a get without a value, which a batch passes over; a value
// refused ends it.
TEST_F(ValidateFrame, ABatchStopsAtARefusedValue) {
  configure(marking() + rules());
  ToolRun r = qel({"batch"}, "get port\nset port 0\nset other 1\n");
  EXPECT_EQ(r.status, -QEL_EVALUE) << r.err;
  EXPECT_NE(r.err.find("batch line 2: Value not allowed: key 'port'"), std::string::npos) << r.err;
  EXPECT_EQ(marked(), "get port\n");
}

// A confirmed set is judged as a plain one; its revert puts back what was
// there, also a value the rules refuse now.
TEST_F(ValidateFrame, AConfirmedSetIsJudgedAndItsRevertIsNot) {
  if (kUnderEmulator)
    GTEST_SKIP() << "the waiter, a program of the target, cannot be started under a user-mode emulator";
  qel::setWaiterPathForTesting(QEL_TEST_WAITER);
  configure(shipped(Example::StorageFile) + "\n" + rules());
  // Written straight into the storage, because the rule int 1..65535 would refuse this 0 as a set.
  dir_.write("values", "port=0\n", 0600);
  const qelChange refused = {"port", "70000", QEL_ANY, nullptr};
  char *token = nullptr;
  size_t failed = 99;
  EXPECT_EQ(qelApplyConfirmed(&refused, 1, 60, &token, &failed), QEL_EVALUE);
  EXPECT_EQ(failed, 0u);
  // A refused set hands out no token, so there is nothing to revert or free.
  EXPECT_EQ(token, nullptr);
  const qelChange allowed = {"port", "80", QEL_ANY, nullptr};
  ASSERT_EQ(qelApplyConfirmed(&allowed, 1, 60, &token, &failed), QEL_OK) << qelLastError();
  EXPECT_EQ(store(), "port=80\n");
  EXPECT_EQ(qelRevert(token), QEL_OK) << qelLastError();
  free(token);
  EXPECT_EQ(store(), "port=0\n");
}

// A range of 5..1 holds no number. The star also matches nothing at all, so the rule covers "port"
// as well as "ports". Keys it does not cover, such as "other", can still be set.
TEST_F(ValidateFrame, ARuleThatCannotBeReadRefusesAsAFaultOfTheProfile) {
  configure(marking() + "valid.port*=int 5..1\n");
  EXPECT_EQ(qelSet("ports", "3"), QEL_EPROFILE);
  EXPECT_NE(std::string(qelLastError()).find("rule valid.port*='int 5..1' cannot be read"), std::string::npos)
      << qelLastError();
  const qelChange change = {"port", "3", QEL_ANY, nullptr};
  size_t failed = 99;
  EXPECT_EQ(qelApply(&change, 1, &failed), QEL_EPROFILE);
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(qelSet("other", "3"), QEL_OK);
  EXPECT_EQ(marked(), "set other\n");
}

TEST_F(ValidateFrame, AValidatorCommandJudgesWhatTheRulesAllow) {
  configure(marking() + rules() + validator());
  EXPECT_EQ(qelSet("k", "bad1"), QEL_EVALUE);
  EXPECT_STREQ(qelLastError(), "key 'k': value 'bad1' is not allowed by the validate command: no bad values");
  EXPECT_EQ(qelSet("port", "0"), QEL_EVALUE);
  EXPECT_EQ(judged(), "k bad1\n") << "the validator ran for a value a rule refused";
  // The validator lets "a" pass and refuses "b", and still the set of "a" must not run.
  const qelChange changes[] = {{"a", "good", QEL_ANY, nullptr}, {"b", "bad2", QEL_ANY, nullptr}};
  size_t failed = 99;
  EXPECT_EQ(qelApply(changes, 2, &failed), QEL_EVALUE);
  EXPECT_EQ(failed, 1u);
  EXPECT_EQ(std::string(qelLastError()).rfind("change 2: key 'b': value 'bad2'", 0), 0u) << qelLastError();
  // Put unquoted or badly quoted into the shell command, the quote in this value would end the
  // argument and run touch. It does not begin with "bad", so the validator allows it.
  EXPECT_EQ(marked(), "");
  // A value is data to the validator too.
  const std::string planting = "x'; touch " + dir_.file("planted") + "; '";
  EXPECT_EQ(qelSet("k", planting.c_str()), QEL_OK) << qelLastError();
  EXPECT_FALSE(fileExists(dir_.file("planted")));
  EXPECT_EQ(marked(), "set k\n");
}

// Failing to judge is told apart from a refusal: QEL_ERUN instead of QEL_EVALUE, and the set does
// not run in either case.
TEST_F(ValidateFrame, AValidatorThatCannotJudgeRefusesEveryValue) {
  // 127 is the shell's status for a command it cannot find. The "#" keeps the placeholders in the
  // entry while the shell ignores them, and "kill -9 $$" ends the shell itself.
  const struct {
    const char *entry, *reason;
  } validators[] = {
      {"validate=/no/such/judge %VALUE%\n", "command ended with status 127: "},
      {"validate=exit 3 # %KEY% %VALUE%\n", "command ended with status 3 and gave no reason"},
      {"validate=kill -9 $$ # %VALUE%\n", "command ended by signal 9"},
  };
  for (const auto &v : validators) {
    SCOPED_TRACE(v.entry);
    configure(marking() + v.entry);
    EXPECT_EQ(qelSet("k", "v"), QEL_ERUN) << qelLastError();
    EXPECT_EQ(std::string(qelLastError()).rfind(v.reason, 0), 0u) << qelLastError();
    EXPECT_EQ(marked(), "");
  }
}

TEST_F(ValidateFrame, AValidatorMethodJudgesWithItsReason) {
  // setRecord writes the value into the file named by the key, so the keys here are paths, and a
  // missing file shows that no set ran.
  configure(std::string("lib_path=") + QEL_TEST_METHOD_LIB + "\nget=getNull\nset=setRecord\ncommit=commitTouch\n" +
            "validate=validateNoBad\nvalid." + dir_.file("short") + "=len ..3\n");
  // Names the file in which the validate method leaves the value it was given.
  setenv("QEL_TEST_VALIDATE_MARKER", dir_.file("judged").c_str(), 1);
  const std::string recorded = dir_.file("recorded");
  EXPECT_EQ(qelSet(recorded.c_str(), "bad"), QEL_EVALUE);
  EXPECT_EQ(std::string(qelLastError()),
            "key '" + recorded + "': value 'bad' is not allowed by the validate method validateNoBad: no bad values");
  EXPECT_FALSE(fileExists(recorded));
  EXPECT_EQ(judged(), "bad");
  EXPECT_EQ(qelSet(recorded.c_str(), "fine"), QEL_OK) << qelLastError();
  EXPECT_EQ(readWholeFile(recorded), "fine");
  // The rules come first: the method never sees what they refuse.
  unlink(dir_.file("judged").c_str());
  // "long" has 4 bytes, one more than "len ..3" allows. The marker was just removed, so a new one
  // could come only from this call.
  EXPECT_EQ(qelSet(dir_.file("short").c_str(), "long"), QEL_EVALUE);
  EXPECT_FALSE(fileExists(dir_.file("judged")));
  EXPECT_FALSE(fileExists(dir_.file("short")));
}

TEST_F(ValidateFrame, ADryRunOfSetGivesTheAnswerOfTheSet) {
  configure(marking() + rules() + validator());
  // "0" and "bad9" both fail the int rule, and "80" passes. The allowed value has to come last:
  // its set leaves a mark, and the check for no marks would fail in a later round.
  for (const char *value : {"0", "bad9", "80"}) {
    SCOPED_TRACE(value);
    ToolRun dry = qel({"-n", "set", "port", value});
    char *plan = nullptr;
    int planned = qelPlan("set", "port", value, &plan);
    free(plan);
    // Has to stand before the real set, to show that neither the dry run nor qelPlan ran a
    // command.
    EXPECT_EQ(marked(), "");
    ToolRun set = qel({"set", "port", value});
    EXPECT_EQ(dry.status, set.status) << dry.err;
    // The tool exits with the library's status negated.
    EXPECT_EQ(-planned, set.status);
    if (set.status != 0) {
      EXPECT_EQ(dry.err, set.err);
      EXPECT_EQ(dry.status, -QEL_EVALUE);
    }
  }
  EXPECT_EQ(marked(), "set port\n");
}

TEST_F(ValidateFrame, TheCheckerReportsRulesItCannotReadAndAValidatorThatCannotRun) {
  configure(marking() +
            "valid.a=int 5..1\nvalid.b=regex (\nvalid.c=number 1..2\nvalid.ok=ipv4\nvalid.ok=int\n"
            "validate=echo %KEY%\n");
  ToolRun r = qel({"check"});
  EXPECT_EQ(r.status, 21) << r.out;
  // The text after "regex '(': " is left open, as only the start of that message is compared. Of
  // the two valid.ok entries the first holds, and the second brings a warning.
  for (const char *finding :
       {"error: valid.a: the rule 'int 5..1' cannot be read: range '5..1' is empty", "error: valid.b: the rule 'regex (' cannot be read: regex '(': ",
        "error: valid.c: the rule 'number 1..2' cannot be read: unknown kind 'number'", "valid.ok: rule ipv4",
        "warning: profile: 'valid.ok' is given more than once", "error: validate: the command lacks %VALUE%"}) {
    EXPECT_NE(r.out.find(finding), std::string::npos) << finding << "\n" << r.out;
  }
  // Entries beginning with "valid." and the validate entry must not be taken for misspelt profile
  // keys.
  EXPECT_EQ(r.out.find("unknown key"), std::string::npos) << r.out;
  r = qel({"-j", "check"});
  EXPECT_NE(r.out.find("{\"kind\":\"error\",\"level\":\"error\",\"entry\":\"valid.a\",\"text\":\"valid.a: the rule"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"entry\":\"validate\""), std::string::npos) << r.out;
  configure(marking() + "valid.port=int 1..65535\nvalidate=/bin/judge %KEY% %VALUE%\n");
  r = qel({"check"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("validate: command /bin/judge %KEY% %VALUE%"), std::string::npos) << r.out;
  // With lib_path given, the bare name is looked up as a method in that library, and a missing one
  // is an error.
  configure(std::string("lib_path=") + QEL_TEST_METHOD_LIB + "\nget=getNull\nvalidate=noSuchMethod\n");
  r = qel({"check"});
  EXPECT_EQ(r.status, 21) << r.out;
  EXPECT_NE(r.out.find("error: validate: method noSuchMethod in " + std::string(QEL_TEST_METHOD_LIB)),
            std::string::npos)
      << r.out;
}

TEST_F(ValidateFrame, RulesPrintsTheRuleThatHoldsForAKeyOrEveryRule) {
  // Of two entries for the same key pattern the first holds, so "int 7..7" is not listed. Between
  // prefixes the longer one wins wherever it stands: net.ifname gets valid.net.if*, though
  // valid.net.* comes earlier.
  configure(marking() + rules() + "valid.port=int 7..7\nvalid.net.if*=enum eth0|eth1\n");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"rules"}, "valid.port=int 1..65535\nvalid.net.*=len ..10\nvalid.mode=enum on|off\nvalid.net.if*=enum eth0|eth1\n"},
      {{"rules", "port"}, "valid.port=int 1..65535\n"},
      {{"rules", "net.ifname"}, "valid.net.if*=enum eth0|eth1\n"},
      {{"rules", "net.mtu"}, "valid.net.*=len ..10\n"},
      {{"rules", "other"}, ""},
      {{"-j", "rules", "port"}, "{\"key\":\"port\",\"entry\":\"valid.port\",\"rule\":\"int 1..65535\"}\n"},
      {{"-j", "rules", "other"}, "{\"key\":\"other\",\"entry\":null,\"rule\":null}\n"},
      {{"-j", "rules"},
       "{\"rules\":[{\"entry\":\"valid.port\",\"rule\":\"int 1..65535\"},{\"entry\":\"valid.net.*\",\"rule\":\"len "
       "..10\"},{\"entry\":\"valid.mode\",\"rule\":\"enum on|off\"},{\"entry\":\"valid.net.if*\",\"rule\":\"enum "
       "eth0|eth1\"}]}\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args.back());
    ToolRun r = qel(c.args);
    // A key without a rule is an answer, not a failure.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  configure(marking());
  EXPECT_EQ(qel({"rules"}).out, "");
  EXPECT_EQ(marked(), "");
  char *text = nullptr;
  EXPECT_EQ(qelRules(nullptr, nullptr), QEL_EARGUMENT);
  ASSERT_EQ(qelRules("k", &text), QEL_OK);
  // No rule gives an empty string, not a null pointer, and the caller frees it all the same.
  EXPECT_STREQ(text, "");
  free(text);
}

}  // namespace
