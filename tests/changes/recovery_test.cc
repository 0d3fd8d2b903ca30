// A journal that cannot be finished: what it holds back and what still
// answers beside it, and qelRecover (qel recover), which tells what it holds
// and finishes it once the storage is fixed.
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "change_set_fixture.h"

namespace {

using namespace qel::test;

const char kBefore[] = "k1=one\nk2=two\nother=x\n";

// The bytes of a literal that holds NULs.
template <size_t N>
std::string bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

// Three changes; k3's value cannot be stored, so k2 and k1 are undone.
std::string threeChanges() { return bytes("set\0k1\0new1\0set\0k2\0new2\0set\0k3\0bad\nvalue\0"); }

// The fields of a report up to its final empty field, that one included.
std::string fieldsOf(const char *report) {
  size_t at = 0;
  while (report[at] != '\0') at += strlen(report + at) + 1;
  return std::string(report, at + 1);
}

class RecoveryTest : public ChangeSetTest {
 protected:
  // The storage-file profile, but while the file "broken" exists its set
  // refuses the value "two": the undo of a set that changed k2 then fails,
  // and the journal is left.
  void leaveJournal() {
    const std::string script = std::string("/bin/sh '") + QEL_STORAGE_SCRIPT + "' ";
    configure("get=" + script + "get -- %STORAGE_FILE% %KEY%\nset=[ -e '" + dir_.file("broken") +
              "' ] && [ %VALUE% = two ] && echo refused || " + script + "set -- %STORAGE_FILE% %KEY% %VALUE%\n" +
              "unset=" + script + "unset -- %STORAGE_FILE% %KEY%\nshow=" + script + "show -- %STORAGE_FILE%\n" +
              "commit=" + script + "commit -- %STORAGE_FILE%\n");
    dir_.write("values", kBefore, 0600);
    ASSERT_EQ(qel({"commit"}).status, 0);
    dir_.write("broken", "");
    ToolRun r = qel({"apply", "-0"}, threeChanges());
    ASSERT_EQ(r.status, -QEL_EUNDO) << r.err;
    ASSERT_TRUE(fileExists(journal()));
  }

  std::string reasonLeft() const {
    return "journal '" + journal() +
           "': the unfinished set of 3 changes could not be undone and committed: changes could not be undone, "
           "left changed: 'k2'";
  }
  // What the journal holds after its path, state and reason, as the report
  // gives it: NUL-ended fields.
  std::string heldFields() const {
    return bytes("mark=not applied\0config=") + conf_ + '\0' + "profile=" + dir_.file("test.profile") + '\0' +
           "storage=" + values() + '\0' + bytes("key=k1\0old=one\0key=k2\0old=two\0key=k3\0");
  }
};

TEST_F(RecoveryTest, AJournalThatCannotBeUndoneHoldsBackWritersAndReadsOfTheKeysItNames) {
  leaveJournal();
  const std::string halfUndone = store();
  ASSERT_EQ(halfUndone, "k1=one\nk2=new2\nother=x\n");
  const std::string beside = "read beside the unfinished set of journal '" + journal() + "'";
  struct Case {
    std::vector<std::string> args;
    const char *input;
    int status;
    const char *out;
  } cases[] = {
      {{"get", "other"}, "", 0, "x\n"},
      {{"-j", "get", "other"}, "", 0, "{\"other\":\"x\"}\n"},
      {{"get", "k2"}, "", -QEL_EUNDO, ""},
      {{"get", "k3"}, "", -QEL_EUNDO, ""},  // named, though it had no value
      {{"get", "other", "k1"}, "", -QEL_EUNDO, ""},
      {{"show"}, "", -QEL_EUNDO, ""},
      {{"changes"}, "", -QEL_EUNDO, ""},
      {{"set", "other", "y"}, "", -QEL_EUNDO, ""},
      {{"unset", "other"}, "", -QEL_EUNDO, ""},
      {{"commit"}, "", -QEL_EUNDO, ""},
      {{"discard"}, "", -QEL_EUNDO, ""},
      {{"apply"}, "set other y\n", -QEL_EUNDO, ""},
  };
  for (const Case &c : cases) {
    std::string name;
    for (const std::string &a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    ToolRun r = qel(c.args, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find(c.status == 0 ? beside : reasonLeft()), std::string::npos) << r.err;
    EXPECT_EQ(store(), halfUndone);
    EXPECT_TRUE(fileExists(journal()));
  }

  // The library's calls: qelGetMany as the tool's get, qelRecover's fields.
  qelSetConfigFile(conf_.c_str());
  const char *const keys[] = {"other", "k2"};
  char *values[2] = {nullptr, nullptr};
  EXPECT_EQ(qelGetMany(keys, 1, values), QEL_OK);
  EXPECT_STREQ(values[0], "x");
  EXPECT_NE(std::string(qelLastError()).find(beside), std::string::npos) << qelLastError();
  free(values[0]);
  values[0] = nullptr;
  EXPECT_EQ(qelGetMany(keys, 2, values), QEL_EUNDO);
  EXPECT_EQ(values[0], nullptr);
  EXPECT_STREQ(qelLastError(), reasonLeft().c_str());
  char *report = reinterpret_cast<char *>(1);
  EXPECT_EQ(qelRecover(&report), QEL_EUNDO);
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(fieldsOf(report), "journal" + std::string(1, '\0') + "path=" + journal() + '\0' + "state=left" + '\0' +
                                  "reason=" + reasonLeft() + '\0' + heldFields() + '\0');
  free(report);
  EXPECT_EQ(qelRecover(nullptr), QEL_EARGUMENT);
  ASSERT_EQ(unlink(dir_.file("broken").c_str()), 0);
  ASSERT_EQ(qelRecover(&report), QEL_OK) << qelLastError();
  EXPECT_EQ(fieldsOf(report), "journal" + std::string(1, '\0') + "path=" + journal() + '\0' + "state=finished" +
                                  '\0' + heldFields() + '\0');
  free(report);
  ASSERT_EQ(qelRecover(&report), QEL_OK);
  EXPECT_EQ(fieldsOf(report), std::string(1, '\0'));
  free(report);
  qelSetConfigFile("");
  EXPECT_EQ(store(), kBefore);
  EXPECT_EQ(saved(), kBefore);
  EXPECT_FALSE(fileExists(journal()));
}

TEST_F(RecoveryTest, RecoverShowsTheJournalAndFinishesItOnceTheStorageIsFixed) {
  leaveJournal();
  const std::string whole = readWholeFile(journal());
  const std::string held = "  mark: not applied\n  config: " + conf_ + "\n  profile: " + dir_.file("test.profile") +
                           "\n  storage: " + values() + "\n  key: k1\n  old: one\n  key: k2\n  old: two\n  key: k3\n";
  ToolRun left = qel({"recover"});
  EXPECT_EQ(left.status, -QEL_EUNDO);
  EXPECT_EQ(left.out, "journal\n  path: " + journal() + "\n  state: left\n  reason: " + reasonLeft() + "\n" + held);
  EXPECT_EQ(left.err, "qel: Changes could not be undone: " + reasonLeft() + "\n");
  EXPECT_TRUE(fileExists(journal()));

  // Each state as JSON, the journal's changes in the order they ran.
  const std::string heldJson = "\"mark\":\"not applied\",\"config\":\"" + conf_ + "\",\"profile\":\"" +
                               dir_.file("test.profile") + "\",\"storage\":\"" + values() +
                               "\",\"changes\":[{\"key\":\"k1\",\"old\":\"one\"},{\"key\":\"k2\",\"old\":\"two\"},"
                               "{\"key\":\"k3\",\"old\":null}]";
  const std::string path = "{\"journal\":{\"path\":\"" + journal() + "\",";
  // No pending set, nothing put back.
  const std::string noPending = ",\"recovered\":null,\"pending\":null}\n";
  ToolRun leftJson = qel({"-j", "recover"});
  EXPECT_EQ(leftJson.status, -QEL_EUNDO);
  EXPECT_EQ(leftJson.out, path + "\"state\":\"left\",\"reason\":\"" + reasonLeft() + "\"," + heldJson + "}" + noPending);
  EXPECT_EQ(leftJson.err, "{\"exit\":14,\"status\":-14,\"text\":\"Changes could not be undone\",\"reason\":\"" +
                              reasonLeft() + "\",\"by\":\"qel\"}\n");

  ASSERT_EQ(unlink(dir_.file("broken").c_str()), 0);
  ToolRun finished = qel({"-j", "recover"});
  EXPECT_EQ(finished.status, 0) << finished.err;
  EXPECT_EQ(finished.out, path + "\"state\":\"finished\"," + heldJson + "}" + noPending);
  EXPECT_EQ(finished.err, "");
  EXPECT_EQ(store(), kBefore);
  EXPECT_EQ(saved(), kBefore);
  EXPECT_FALSE(fileExists(journal()));
  ToolRun none = qel({"recover"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(qel({"-j", "recover"}).out, "{\"journal\":null" + noPending);

  // A journal cut short is removed; one damaged after its check refused,
  // and what it holds not told.
  dir_.write("qel.lock.journal", whole.substr(0, whole.size() / 2), 0600);
  ToolRun removed = qel({"-j", "recover"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, path + "\"state\":\"removed\"}" + noPending);
  EXPECT_FALSE(fileExists(journal()));
  dir_.write("qel.lock.journal", whole + "x", 0600);
  ToolRun refused = qel({"-j", "recover"});
  EXPECT_EQ(refused.status, -QEL_ELOCK);
  EXPECT_EQ(refused.out.rfind(path + "\"state\":\"refused\",\"reason\":\"journal '" + journal() + "' refused: ", 0), 0u)
      << refused.out;
  EXPECT_EQ(refused.out.find("changes"), std::string::npos) << refused.out;
  EXPECT_TRUE(fileExists(journal()));
  EXPECT_EQ(store(), kBefore);
}

// Without a lock file no set writes a journal: a file of that name in the
// working directory is nobody's journal, and left alone.
TEST_F(RecoveryTest, WithoutALockFileNoJournalIsLookedFor) {
  configure(shipped(Example::StorageFile), false);
  dir_.write("values", kBefore, 0600);
  const std::string planted = dir_.write(".journal", "not a journal", 0600);
  EXPECT_EQ(runInChild([&] {
              if (chdir(dir_.path().c_str()) != 0) return 100;
              qelSetConfigFile(conf_.c_str());
              char *value = nullptr;
              if (qelGet("k1", &value) != QEL_OK || value == nullptr || strcmp(value, "one") != 0) return 101;
              free(value);
              char *report = nullptr;
              if (qelRecover(&report) != QEL_OK || report == nullptr || report[0] != '\0') return 102;
              free(report);
              return 0;
            }),
            0);
  EXPECT_EQ(readWholeFile(planted), "not a journal");
}

}  // namespace
