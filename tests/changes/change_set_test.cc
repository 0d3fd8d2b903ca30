// Change sets across processes: all or nothing when a change or the commit
// fails, when the writer is killed at each step, for many processes
// incrementing one key with a condition, and the notice of what changed;
// through the qel tool and the shipped profiles.
#include <signal.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "change_set_fixture.h"
#include "first_format_journal.h"
#include "util/raii.h"

namespace {

using namespace qel::test;
using qel::UniqueFd;

// Five changes, as NUL-ended fields: three keys that have values, two that
// have none.
const char kBefore[] = "k1=one\nk2=two\nk3=three\nother=x\n";
// The expected store is compared byte for byte, so order counts: k1 to k3 are replaced where they
// stand, while k4 and k5, which had no value, are added after other=x.
const char kAfter[] = "k1=new1\nk2=new2\nk3=new3\nother=x\nk4=new4\nk5=new5\n";

// Builds standard input for apply -0. A bad of 1 to 5 gives that record a value holding a line
// end; 0 matches no k, so all five are good. With bad 2 the second record is set, k2 and
// "bad\nvalue", each ended by a NUL, a form in which a line end can travel inside a value.
std::string fiveChanges(int bad) {
  std::string in;
  for (int k = 1; k <= 5; ++k) {
    std::string value = k == bad ? "bad\nvalue" : "new" + std::to_string(k);
    in += std::string("set") + '\0' + "k" + std::to_string(k) + '\0' + value + '\0';
  }
  return in;
}

// Joins the fixture with a parameter, so the body runs once for the shell script profile and once
// for the methods profile.
class AllOrNothing : public ChangeSetTest, public ::testing::WithParamInterface<Example> {};

TEST_P(AllOrNothing, AFailingChangeOrCommitLeavesTheStoreAsItWas) {
  const std::string profile = shipped(GetParam());
  // Neither example stores a line end: SET prints (storage-file.sh) or the
  // method reports it (file_methods.c).
  const int setFails = GetParam() == Example::StorageFile ? 8 : 15;
  configure(profile);
  dir_.write("values", kBefore, 0600);
  // The commit before the first apply gives the saved copy its contents, so the comparisons below
  // have a committed state to hold on to.
  ASSERT_EQ(qel({"commit"}).status, 0);
  const std::string before = store(), savedBefore = saved();
  // The position of the failure decides how much there is to undo. With bad 1 nothing was stored
  // before it; with bad 5 four changes were, and undoing them means putting back the old values of
  // k1 to k3 and removing k4, which had none.
  for (int bad = 1; bad <= 5; ++bad) {
    SCOPED_TRACE("change " + std::to_string(bad) + " fails");
    ToolRun r = qel({"apply", "-0"}, fiveChanges(bad));
    EXPECT_EQ(r.status, setFails) << r.err;
    // Records are counted from 1, so the number in the message is bad itself.
    EXPECT_NE(r.err.find("apply record " + std::to_string(bad) + ":"), std::string::npos) << r.err;
    EXPECT_EQ(store(), before);
    EXPECT_EQ(saved(), savedBefore);
    EXPECT_FALSE(fileExists(journal()));
  }
  {
    SCOPED_TRACE("the commit fails");
    const std::string commit = lineOf(profile, "commit");
    // lineOf gives "" for a missing entry; without this check the replacement below might leave
    // the profile's commit in place and the case would test nothing.
    ASSERT_NE(commit, "");
    const bool method = GetParam() == Example::Methods;
    // Each profile needs its own way to fail: the method profile names a method that does not
    // exist, and the shell one prints text, which counts as a failed COMMIT even though echo exits
    // with 0.
    configure(replaceAll(profile, commit, method ? "commit=noSuchMethod" : "commit=echo commit refused"));
    ToolRun r = qel({"apply", "-0"}, fiveChanges(0));
    // The tool exits with the library's status negated, hence the minus sign before the QEL_E
    // constants here and in the tests below.
    EXPECT_EQ(r.status, method ? -QEL_ELIBMETHOD : -QEL_ECOMMITOUTPUT) << r.err;
    // All five changes had been made when the commit failed, so this is the longest undo: three
    // values put back and two keys removed.
    EXPECT_EQ(store(), before);
    EXPECT_FALSE(fileExists(journal()));
  }
  // With the working profile back, the same five changes must go through, which shows that the
  // failures above left nothing behind that blocks a later set.
  configure(profile);
  ToolRun r = qel({"apply", "-0"}, fiveChanges(0));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(store(), kAfter);
  EXPECT_EQ(saved(), kAfter);
}

INSTANTIATE_TEST_SUITE_P(Examples, AllOrNothing, ::testing::Values(Example::StorageFile, Example::Methods));

// Its reads, writes, undo and commit all use the one read of the profile:
// a profile just written is not kept between reads, so each read opens it.
TEST_F(ChangeSetTest, ASetOfChangesReadsTheProfileOnce) {
  configure(shipped(Example::StorageFile));
  dir_.write("values", kBefore, 0600);
  // 0 takes the path through the commit; 4 takes the undo path, with three changes made before the
  // fourth fails.
  for (int bad : {0, 4}) {
    SCOPED_TRACE(bad == 0 ? "applied" : "undone");
    // Non-blocking, so that the loop below ends once the queue is empty instead of waiting for
    // another event. The tool has ended by then, so its events are already queued.
    UniqueFd watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_TRUE(watch);
    // The close events are watched though only opens are counted: inotify merges identical events
    // that follow each other unread, so two opens with nothing between them could be counted as
    // one.
    ASSERT_GE(inotify_add_watch(watch.get(), dir_.file("test.profile").c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
    ToolRun r = qel({"apply", "-0"}, fiveChanges(bad));
    EXPECT_EQ(r.status, bad == 0 ? 0 : 8) << r.err;
    int opens = 0;
    alignas(struct inotify_event) char buf[4096];
    // One read can return several events. Each is a header followed by len bytes of name, so the
    // step to the next one adds both; the buffer is aligned for the header because it is read in
    // place.
    for (ssize_t n; (n = read(watch.get(), buf, sizeof buf)) > 0;)
      for (char *p = buf; p < buf + n; p += sizeof(struct inotify_event) + reinterpret_cast<inotify_event *>(p)->len)
        if ((reinterpret_cast<inotify_event *>(p)->mask & IN_OPEN) != 0) ++opens;
    EXPECT_EQ(opens, 1);
  }
}

// qelGetMany reads every key under one hold of the lock file: while
// another process applies sets of all its keys, each read gives the values
// of one set.
TEST_F(ChangeSetTest, GetManySeesAllOldOrAllNewValuesOfEverySet) {
  configure(shipped(Example::StorageFile));
  const char *const keys[] = {"k1", "k2", "k3", "k4", "k5"};
  constexpr size_t kKeys = sizeof keys / sizeof keys[0];
  std::string before;
  for (const char *k : keys) before += std::string(k) + "=0\n";
  dir_.write("values", before, 0600);
  // Set before the writer starts, because its body calls qelApply without naming a configuration
  // of its own.
  qelSetConfigFile(conf_.c_str());
  pid_t writer = startInChild([&] {
    for (int set = 1; set <= 25; ++set) {
      const std::string value = std::to_string(set);
      qelChange changes[kKeys];
      // QEL_ANY sets no condition on the old value, so the concurrent reads and the writer's own
      // earlier sets cannot make a change conflict.
      for (size_t i = 0; i < kKeys; ++i) changes[i] = {keys[i], value.c_str(), QEL_ANY, nullptr};
      if (qelApply(changes, kKeys, nullptr) != QEL_OK) return 1;
    }
    return 0;
  });
  ASSERT_GT(writer, 0);
  int mixed = 0, reads = 0;
  // The number of reads is fixed and not tied to the writer. Reads before its first set see five
  // times 0 and reads after its last see five times 25; both count as whole sets.
  for (; reads < 60; ++reads) {
    char *values[kKeys] = {};
    ASSERT_EQ(qelGetMany(keys, kKeys, values), QEL_OK) << qelLastError();
    // Compares each value with the first one. The null tests come first so that strcmp is not
    // given a null pointer. It counts keys, not reads: values 7, 7, 6, 6, 6 would add 3.
    for (size_t i = 1; i < kKeys; ++i) mixed += values[i] == nullptr || values[0] == nullptr || strcmp(values[i], values[0]) != 0;
    for (char *v : values) free(v);
  }
  // Waiting here also checks the writer: its body returns 1 as soon as one qelApply fails, and
  // then the reads would have had fewer sets to race with.
  EXPECT_EQ(waitForChild(writer), 0);
  EXPECT_EQ(mixed, 0) << "of " << reads << " reads";
  qelSetConfigFile("");
}

// What qelGetMany hands out: every value or nothing.
TEST_F(ChangeSetTest, GetManyHandsOutEveryValueOrNothing) {
  configure(shipped(Example::StorageFile));
  dir_.write("values", "a=1\nb=\n", 0600);
  qelSetConfigFile(conf_.c_str());
  // Covers a key without a value, a key whose value is empty and a key asked for twice. The first
  // gives a null pointer and the second "", so a caller can tell them apart.
  const char *const keys[] = {"a", "none", "b", "a"};
  char *values[4] = {};
  ASSERT_EQ(qelGetMany(keys, 4, values), QEL_OK) << qelLastError();
  EXPECT_STREQ(values[0], "1");
  EXPECT_EQ(values[1], nullptr);
  EXPECT_STREQ(values[2], "");
  EXPECT_STREQ(values[3], "1");
  // The caller owns each value. The two results for "a" must be separate allocations, or this loop
  // would free one of them twice; the null for "none" is harmless to free.
  for (char *v : values) free(v);
  // A null result array is refused even for no keys, while the next call shows that no keys with a
  // real array is a success.
  EXPECT_EQ(qelGetMany(keys, 0, nullptr), QEL_EARGUMENT);
  EXPECT_EQ(qelGetMany(keys, 0, values), QEL_OK);
  // Made-up pointers that are only compared, never read or freed. If a failing call wrote to the
  // array, even a null, the comparison would show it.
  char *untouched[3] = {reinterpret_cast<char *>(1), reinterpret_cast<char *>(2), reinterpret_cast<char *>(3)};
  struct Case {
    const char *name;
    std::vector<const char *> keys;
    int status;
  } cases[] = {
      {"a null key", {"a", nullptr, "b"}, QEL_EARGUMENT},
      {"an empty key", {"a", "", "b"}, QEL_EARGUMENT},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qelGetMany(c.keys.data(), c.keys.size(), untouched), c.status);
    EXPECT_EQ(untouched[0], reinterpret_cast<char *>(1));
    EXPECT_EQ(untouched[2], reinterpret_cast<char *>(3));
  }
  EXPECT_EQ(qelGetMany(nullptr, 2, untouched), QEL_EARGUMENT);
  // A lock file that cannot be used has a status of its own here.
  dir_.write("writable.lock", "", 0666);
  configure(shipped(Example::StorageFile), false);
  // configure was told to leave the lock file out so that this one, writable by others, can be
  // appended. The path stays the same qel.conf, so the library sees the new contents without
  // another qelSetConfigFile.
  conf_ = dir_.write("qel.conf", readWholeFile(conf_) + "lock_file=" + dir_.file("writable.lock") + "\n");
  EXPECT_EQ(qelGetMany(keys, 1, untouched), QEL_ELOCK);
  // The same unusable lock file is reported by qelGet as a configuration error, without the
  // separate status that qelGetMany has for it.
  EXPECT_EQ(qelGet("a", &untouched[0]), QEL_ECONFIG);
  EXPECT_EQ(untouched[0], reinterpret_cast<char *>(1));
  qelSetConfigFile("");
}

// A single set outside apply: the method's own message has to reach standard error behind the
// library's text, and the refused value must not reach the store.
TEST_F(ChangeSetTest, AMethodReportingAFailureFailsAPlainSet) {
  configure(shipped(Example::Methods));
  dir_.write("values", kBefore, 0600);
  ToolRun r = qel({"set", "k1", "a\nb"});
  EXPECT_EQ(r.status, -QEL_EMETHOD);
  EXPECT_NE(r.err.find("Method reported a failure: fileSet: a value holding a line end cannot be stored"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(store(), kBefore);
}

// The storage-file profile with a writer that kills itself (its qel, the
// parent of the command's shell) where QEL_TEST_KILL says: before or after
// the SET of a key, or at the start of COMMIT.
std::string killingProfile() {
  const std::string script = std::string("/bin/sh '") + QEL_STORAGE_SCRIPT + "' ";
  // Closes the test that each line opens with "[". While QEL_TEST_KILL differs from the point
  // named there, the test holds and the command goes on; when they are equal, the shell kills its
  // parent and leaves without printing. Only set and commit have kill points.
  const std::string kill = " ] || { kill -9 $PPID; exit 0; }; ";
  return "get=" + script + "get -- %STORAGE_FILE% %KEY%\n" +
         "set=[ \"$QEL_TEST_KILL\" != before-%KEY%" + kill + script + "set -- %STORAGE_FILE% %KEY% %VALUE% && " +
         "{ [ \"$QEL_TEST_KILL\" != after-%KEY%" + kill + "}\n" + "unset=" + script +
         "unset -- %STORAGE_FILE% %KEY%\n" + "commit=[ \"$QEL_TEST_KILL\" != commit" + kill + script +
         "commit -- %STORAGE_FILE%\n";
}

// Each point is a fresh run: the store is written anew, a writer dies there, and a plain get then
// has to finish the journal before it answers.
TEST_F(ChangeSetTest, AWriterKilledAtAnyStepLeavesAllOldOrAllNewValuesToTheNextReader) {
  configure(killingProfile());
  const char *const points[] = {"before-k1", "after-k1", "after-k2", "after-k3", "after-k4", "after-k5", "commit"};
  for (const char *point : points) {
    SCOPED_TRACE(point);
    dir_.write("values", kBefore, 0600);
    // The variable is set for this one process, so the reader below runs the same profile without
    // being killed.
    ToolRun writer = qel({"apply", "-0"}, fiveChanges(0), {{"QEL_TEST_KILL", point}});
    EXPECT_EQ(writer.status, 128 + SIGKILL) << writer.err;
    EXPECT_TRUE(fileExists(journal()));
    ToolRun reader = qel({"get", "k1"});
    EXPECT_EQ(reader.status, 0) << reader.err;
    // What counts is whether the commit had begun, not how many values were stored. At after-k5
    // all five new values are in the store and are still undone; at commit the journal is carried
    // forward and the new values stay.
    const bool committed = strcmp(point, "commit") == 0;
    EXPECT_EQ(reader.out, committed ? "new1\n" : "one\n");
    EXPECT_EQ(store(), committed ? kAfter : kBefore);
    EXPECT_FALSE(fileExists(journal()));
    EXPECT_NE(readWholeFile(dir_.file("qel.log")).find(committed ? "was committed" : "was undone and committed"),
              std::string::npos);
  }
}

TEST_F(ChangeSetTest, AJournalCutShortIsDiscardedAndAPlantedOneRefused) {
  configure(killingProfile());
  dir_.write("values", kBefore, 0600);
  // Killed before the first SET ran, and yet there is a journal: it is written ahead of the
  // changes. The store therefore still holds kBefore throughout this test.
  ASSERT_EQ(qel({"apply", "-0"}, fiveChanges(0), {{"QEL_TEST_KILL", "before-k1"}}).status, 128 + SIGKILL);
  // A dry run finishes no journal: that would run commands.
  EXPECT_EQ(qel({"-n", "set", "k1", "x"}).status, 0);
  EXPECT_TRUE(fileExists(journal()));
  const std::string whole = readWholeFile(journal());
  ASSERT_GT(whole.size(), 20u);
  ASSERT_EQ(unlink(journal().c_str()), 0);

  // Half of a real journal stands in for a write that was interrupted.
  dir_.write("qel.lock.journal", whole.substr(0, whole.size() / 2), 0600);
  ToolRun r = qel({"get", "k1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "one\n");
  EXPECT_FALSE(fileExists(journal()));
  EXPECT_NE(readWholeFile(dir_.file("qel.log")).find("cut short"), std::string::npos);

  struct Planted {
    const char *name;
    bool link;
    int mode;
  } planted[] = {{"a symbolic link", true, 0600}, {"group-writable", false, 0620}};
  for (const Planted &p : planted) {
    SCOPED_TRACE(p.name);
    // Removes what the round before left. Otherwise the second journal would be written through
    // the symbolic link of the first; in the first round there is nothing to remove.
    unlink(journal().c_str());
    if (p.link) {
      std::string target = dir_.write("elsewhere", whole, 0600);
      ASSERT_EQ(symlink(target.c_str(), journal().c_str()), 0);
    } else {
      dir_.write("qel.lock.journal", whole, 0600);
      // chmod is not subject to the umask, so the group's write bit is certain to be set.
      ASSERT_EQ(chmod(journal().c_str(), p.mode), 0);
    }
    ToolRun refused = qel({"set", "k1", "changed"});
    EXPECT_EQ(refused.status, -QEL_ECONFIG) << refused.err;
    EXPECT_NE(refused.err.find("journal"), std::string::npos) << refused.err;
    EXPECT_EQ(store(), kBefore);
    struct stat st;
    // lstat looks at the name itself, so a symbolic link counts as present without following it to
    // its target.
    EXPECT_EQ(lstat(journal().c_str(), &st), 0) << "left alone";
  }
}

// The notice's recorder: each word it is given, NUL-ended, then END.
std::string recorder(const TempDir &dir) {
  // Appends each argument and then END, so the file shows both the words and the number of runs: a
  // notice for x leaves x, NUL, END, NUL, and one without keys just END, NUL. NUL separates
  // because a key may hold a line end. The script itself prints nothing, since output makes a
  // notice fail.
  std::string script = dir.write("record.sh", "for k; do printf '%s\\0' \"$k\"; done >> '" + dir.file("notified") +
                                                  "'\nprintf 'END\\0' >> '" + dir.file("notified") + "'\n");
  return "notify=/bin/sh '" + script + "' %KEYS%\n";
}

// The store of the other profile or storage file, which a set killed
// half way in the first must never touch.
const char kOther[] = "k1=b-one\nk2=b-two\n";

TEST_F(ChangeSetTest, AJournalIsFinishedThroughTheProfileAndStorageFileThatWroteIt) {
  const std::string other = dir_.file("other");
  const struct {
    const char *name;
    bool sameConf;  // else two configurations share the lock file
  } cases[] = {{"two configurations share the lock file", false}, {"one configuration, the writer with -s", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    dir_.write("values", kBefore, 0600);
    dir_.write("other", kOther, 0600);
    // The writer's store is values, the reader's other.
    std::vector<std::string> writer = {"apply", "-0"};
    if (c.sameConf) {
      // This configuration names other as its storage file, and only the writer's -s points at
      // values. The journal must therefore remember the storage file that was really used, not
      // just the configuration.
      configureAs("one", killingProfile(), other);
      writer.insert(writer.begin(), {"-s", values()});
    } else {
      configureAs("a", killingProfile(), values());
    }
    ToolRun killed = qel(writer, fiveChanges(0), {{"QEL_TEST_KILL", "after-k2"}});
    ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
    ASSERT_TRUE(fileExists(journal()));
    ASSERT_NE(store(), kBefore) << "two changes made";
    // configureAs also switches conf_, so the reader below runs under b, whose profile and storage
    // file both differ from the writer's.
    if (!c.sameConf) configureAs("b", shipped(Example::StorageFile), other);

    ToolRun reader = qel({"get", "k1"});
    EXPECT_EQ(reader.status, 0) << reader.err;
    // The answer comes from the reader's own store, even though finishing the journal worked on
    // the other one first.
    EXPECT_EQ(reader.out, "b-one\n");
    EXPECT_EQ(readWholeFile(other), kOther) << "the reader's store is untouched";
    EXPECT_EQ(store(), kBefore) << "the writer's set is undone in its own store";
    EXPECT_FALSE(fileExists(journal()));
    EXPECT_NE(readWholeFile(dir_.file("qel.log")).find("finished through the profile"), std::string::npos);
  }
}

TEST_F(ChangeSetTest, AJournalWhoseConfigurationOrProfileIsNoLongerTrustedIsLeftWithTheReason) {
  const std::string other = dir_.file("other");
  dir_.write("values", kBefore, 0600);
  dir_.write("other", kOther, 0600);
  const std::string a = configureAs("a", killingProfile(), values());
  const std::string aProfile = dir_.file("a.profile");
  ASSERT_EQ(qel({"apply", "-0"}, fiveChanges(0), {{"QEL_TEST_KILL", "after-k2"}}).status, 128 + SIGKILL);
  // k1 and k2 are new here and k3 is still old. Each refusal below must leave exactly this state,
  // neither more undone nor more applied.
  const std::string halfDone = store();
  configureAs("b", shipped(Example::StorageFile), other);
  const struct {
    const char *name;
    const std::string &file;
    int mode;  // -1: moved away
    // A problem with the qel.conf is found before any undo starts and is a configuration error; a
    // problem with the profile appears when the undo needs it, and so has the undo's status.
    int status;
    std::string err;
  } untrusted[] = {
      {"its qel.conf writable by others", a, 0666, -QEL_ECONFIG, "journal '" + journal() + "' left: the qel.conf"},
      {"its qel.conf gone", a, -1, -QEL_ECONFIG, "journal '" + journal() + "' left: the qel.conf"},
      {"its profile writable by others", aProfile, 0666, -QEL_EUNDO, "could not be undone and committed"},
  };
  for (const auto &u : untrusted) {
    SCOPED_TRACE(u.name);
    const std::string moved = u.file + ".away";
    if (u.mode < 0) {
      ASSERT_EQ(rename(u.file.c_str(), moved.c_str()), 0);
    } else {
      ASSERT_EQ(chmod(u.file.c_str(), u.mode), 0);
    }
    ToolRun refused = qel({"get", "k1"});
    EXPECT_EQ(refused.status, u.status) << refused.err;
    EXPECT_NE(refused.err.find(u.err), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find(u.file), std::string::npos) << refused.err;
    // The journal has to outlive each refusal, as it is the only record of the old values that the
    // last reader needs.
    EXPECT_TRUE(fileExists(journal()));
    EXPECT_EQ(store(), halfDone);
    EXPECT_EQ(readWholeFile(other), kOther);
    // Puts the file back as it was, so that the next case fails for its own reason alone and the
    // reader after the loop can finish the journal.
    if (u.mode < 0) {
      ASSERT_EQ(rename(moved.c_str(), u.file.c_str()), 0);
    } else {
      ASSERT_EQ(chmod(u.file.c_str(), 0644), 0);
    }
  }
  ToolRun reader = qel({"get", "k1"});
  EXPECT_EQ(reader.status, 0) << reader.err;
  EXPECT_EQ(store(), kBefore);
  EXPECT_EQ(readWholeFile(other), kOther);
}

TEST_F(ChangeSetTest, AJournalOfTheFirstFormatIsFinishedThroughTheCallThatFindsIt) {
  configure(shipped(Example::StorageFile));
  // A half-done set as a killed writer would leave it: k1 was "one" and k9 had no value, which the
  // journal below gives as a null. Undoing it sets k1 back and removes k9.
  dir_.write("values", "k1=new1\nk9=new9\nother=x\n", 0600);
  dir_.write("qel.lock.journal", firstFormatJournal({{"k1", "one"}, {"k9", nullptr}}, '-'), 0600);
  ToolRun reader = qel({"get", "k1"});
  EXPECT_EQ(reader.status, 0) << reader.err;
  EXPECT_EQ(reader.out, "one\n");
  EXPECT_EQ(store(), "k1=one\nother=x\n");
  // The saved copy matches too, so the undo was followed by a commit.
  EXPECT_EQ(saved(), "k1=one\nother=x\n");
  EXPECT_FALSE(fileExists(journal()));
}

TEST_F(ChangeSetTest, EachProfileAndStorageFileKeepsItsOwnChangedKeys) {
  const std::string other = dir_.file("other");
  const std::string a = configureAs("a", shipped(Example::StorageFile), values());
  // The one list of the first format: taken as the next reader's own.
  dir_.write("qel.lock.changed", std::string("old\0", 4), 0600);
  // This set is made under a, so a's list takes over the old key and adds x to it; the file of the
  // first format is gone afterwards.
  ASSERT_EQ(qel({"set", "x", "1"}).status, 0);
  EXPECT_FALSE(fileExists(lock() + ".changed"));
  const std::string b = configureAs("b", shipped(Example::StorageFile) + recorder(dir_), other);
  ASSERT_EQ(qel({"set", "y", "2"}).status, 0);
  // Same profile as the set before it but a's storage file, which makes a third list: z belongs
  // neither with y nor with a's keys.
  ASSERT_EQ(qel({"-s", values(), "set", "z", "3"}).status, 0);
  EXPECT_EQ(qel({"changes"}).out, "y\n");
  EXPECT_EQ(qel({"-s", values(), "changes"}).out, "z\n") << "the profile with another storage file";
  ASSERT_EQ(qel({"commit"}).status, 0);
  // Six bytes: y, NUL, END, NUL. The commit under b tells of y only and leaves the other two lists
  // waiting.
  EXPECT_EQ(readWholeFile(dir_.file("notified")), std::string("y\0END\0", 6));
  conf_ = a;
  // Neither b's commit nor z, set in the same storage file through another profile, has touched
  // this list.
  EXPECT_EQ(qel({"changes"}).out, "old\nx\n");
  conf_ = b;
  EXPECT_EQ(qel({"changes"}).out, "");
}

TEST_F(ChangeSetTest, OneNoticeNamesEachChangedKeyAsOneWord) {
  configure(shipped(Example::StorageFile) + recorder(dir_));
  const std::string pwned = dir_.file("pwned");
  // A space, both kinds of quote, a command substitution and a line end: each would be split or
  // run by a shell if the key were put into the notify command unquoted. The third would create
  // the file pwned, which is checked for below.
  const std::vector<std::string> keys = {"a b", "it's \"q\"", "$(touch " + pwned + ")", "new\nline"};
  ASSERT_EQ(qel({"set", keys[0], "1"}).status, 0);
  ASSERT_EQ(qel({"set", keys[1], "2"}).status, 0);
  ASSERT_EQ(qel({"set", keys[2], "3"}).status, 0);
  // A second change of the same key must not list it twice or move it from first place.
  ASSERT_EQ(qel({"set", keys[0], "again"}).status, 0);
  // This key never had a value, yet its unset is listed as a change.
  ASSERT_EQ(qel({"unset", keys[3]}).status, 0);
  ToolRun changes = qel({"changes"});
  EXPECT_EQ(changes.out, keys[0] + "\n" + keys[1] + "\n" + keys[2] + "\n" + keys[3] + "\n");
  std::string expected;
  for (const std::string &k : keys) expected += k + '\0';
  expected += std::string("END") + '\0';

  ToolRun commit = qel({"commit"});
  EXPECT_EQ(commit.status, 0) << commit.err;
  EXPECT_EQ(readWholeFile(dir_.file("notified")), expected);
  EXPECT_FALSE(fileExists(pwned));
  EXPECT_EQ(qel({"changes"}).out, "");
  EXPECT_EQ(qel({"commit"}).status, 0);
  EXPECT_EQ(readWholeFile(dir_.file("notified")), expected) << "no second run without changes";

  // A set's commit sends its notice too; a set that changes nothing none.
  EXPECT_EQ(qel({"apply"}, "set x 1\nabsent y\n").status, 0);
  // Only x is named: the absent line is a condition on y, not a change of it.
  expected += std::string("x") + '\0' + "END" + '\0';
  EXPECT_EQ(readWholeFile(dir_.file("notified")), expected);
  // x already holds 1, so this apply changes nothing and the record must stay as it was.
  EXPECT_EQ(qel({"apply"}, "set x 1\n").status, 0);
  EXPECT_EQ(readWholeFile(dir_.file("notified")), expected);
}

TEST_F(ChangeSetTest, AnApplyThatFinishesAJournalNotifiesItsKeysWithItsOwn) {
  // Killed at the start of its COMMIT: every change ran and the journal
  // says so, so the next writer commits them and must tell of them.
  configure(killingProfile() + recorder(dir_));
  dir_.write("values", kBefore, 0600);
  ASSERT_EQ(qel({"apply", "-0"}, fiveChanges(0), {{"QEL_TEST_KILL", "commit"}}).status, 128 + SIGKILL);
  ASSERT_TRUE(fileExists(journal()));
  ASSERT_FALSE(fileExists(dir_.file("notified")));

  // This one call first commits the five changes from the journal and then its own; the keys of
  // both go into a single notice, the journal's first.
  ToolRun r = qel({"apply"}, "set x 1\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fileExists(journal()));
  std::string expected;
  for (const char *k : {"k1", "k2", "k3", "k4", "k5", "x"}) expected += std::string(k) + '\0';
  expected += std::string("END") + '\0';
  EXPECT_EQ(readWholeFile(dir_.file("notified")), expected) << "one notice, every key once";
  EXPECT_EQ(qel({"changes"}).out, "");
}

TEST_F(ChangeSetTest, TheNoticeRunsAfterTheLockFileIsReleasedAndItsFailureLeavesTheCommit) {
  const std::string profile = shipped(Example::StorageFile);
#ifdef QEL_TOOL
  // The notice may run qel itself: the lock file is no longer held. A
  // cross-built tool runs under its emulator there too.
  const std::string emulator = QEL_TOOL_EMULATOR;
  // For the key a the notice runs "get a", with its output sent to a file both to be checked below
  // and because printed output would make the notice fail.
  configure(profile + "notify=" + (emulator.empty() ? "" : emulator + " ") + QEL_TOOL + " -c '" + dir_.file("qel.conf") + "' get %KEYS% > '" +
            dir_.file("got") + "'\n");
#endif
  ASSERT_EQ(qel({"set", "a", "fresh"}).status, 0);
  ToolRun commit = qel({"commit"});
  EXPECT_EQ(commit.status, 0) << commit.err;
  EXPECT_EQ(readWholeFile(dir_.file("got")), "fresh\n");

  // echo exits with 0, so it is the printed word alone that makes this notice fail. The commit
  // before it stands: exit status 0 and the new value in the saved copy.
  configure(profile + "notify=echo oops\n");
  ASSERT_EQ(qel({"set", "a", "other"}).status, 0);
  commit = qel({"commit"});
  EXPECT_EQ(commit.status, 0);
  EXPECT_NE(commit.err.find("the COMMIT succeeded, but its notice failed: command printed: oops"), std::string::npos)
      << commit.err;
  EXPECT_EQ(saved(), "a=other\n");
  EXPECT_NE(readWholeFile(dir_.file("qel.log")).find("ERROR"), std::string::npos);
}

TEST_F(ChangeSetTest, WithoutALockFileTheNoticeRunsAfterEveryCommitWithoutKeys) {
  configure(shipped(Example::StorageFile) + recorder(dir_), false);
  // Nothing was set before, but without a lock file no list of changed keys is kept. The notice
  // cannot tell whether there was a change, so it runs for both commits and gets no words.
  EXPECT_EQ(qel({"commit"}).status, 0);
  EXPECT_EQ(qel({"commit"}).status, 0);
  EXPECT_EQ(readWholeFile(dir_.file("notified")), std::string("END") + '\0' + "END" + '\0');
  ToolRun check = qel({"check"});
  EXPECT_NE(check.out.find("warning: notify: without lock_file"), std::string::npos) << check.out;
  EXPECT_EQ(qel({"changes"}).status, -QEL_ECONFIG);
  ToolRun apply = qel({"apply"}, "set a 1\n");
  EXPECT_EQ(apply.status, -QEL_ECONFIG);
  EXPECT_NE(apply.err.find("lock_file"), std::string::npos) << apply.err;
  // The test wrote no values file, so an empty store shows that the refused apply made no change.
  EXPECT_EQ(store(), "");
}

TEST_F(ChangeSetTest, ApplyExitsWithTheStatusAndNamesTheFailingLine) {
  configure(shipped(Example::StorageFile));
  // Holds a NUL in the middle, so the string built from it below takes its length from sizeof,
  // less the closing NUL; the plain constructor would stop after "set k3 x".
  const char withNul[] = "set k1 x\nset k3 x\0y\n";
  const struct {
    std::string input;
    int status;
    // Looked for as a part of standard error, so "" matches whatever was printed and the
    // successful cases are checked by status and store.
    const char *err;
    const char *after;
  } cases[] = {
      {"expect k1 one\nset k1 two\n", 0, "", "k1=two\nk2=two\nk3=three\nother=x\n"},
      {"# a comment\n\nunset k2\nabsent k9\n", 0, "", "k1=one\nk3=three\nother=x\n"},
      // The reason counts the changes from 1, as the tool counts the lines.
      {"set k9 v\nexpect k1 wrong\nset k1 x\n", 13,
       "qel: apply line 2: Value changed since it was read: change 2: key 'k1' holds another value\n", kBefore},
      {"set k9 v\nabsent k1\n", 13, "qel: apply line 2: Value changed since it was read: change 2: key 'k1' has a value\n",
       kBefore},
      {"absent k1\n", 13, "qel: apply line 1: Value changed since it was read: change 1: key 'k1' has a value\n",
       kBefore},
      {"set k1 x\nset k9\n", 64, "qel: apply line 2: set needs KEY and VALUE", kBefore},
      {"set k1 x\nrename k1 k2\n", 64, "qel: apply line 2: unknown line 'rename'", kBefore},
      {std::string(withNul, sizeof withNul - 1), 64, "qel: apply line 2: holds a NUL byte", kBefore},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.input);
    dir_.write("values", kBefore, 0600);
    ToolRun r = qel({"apply"}, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // For the malformed inputs this shows that the lines are checked before anything is applied:
    // "set k1 x" comes first and is valid, yet k1 keeps its value.
    EXPECT_EQ(store(), c.after);
  }
  dir_.write("values", kBefore, 0600);
  // The value "a b " keeps its inner and trailing spaces because a field ends only at a NUL. Take
  // care when adding fields: a digit from 0 to 7 right after \0 would become part of the escape.
  const char fieldsInput[] = "set\0k1\0a b \0absent\0zz\0expect\0k2\0two\0";
  ToolRun fields = qel({"apply", "-0"}, std::string(fieldsInput, sizeof fieldsInput - 1));
  EXPECT_EQ(fields.status, 0) << fields.err;
  EXPECT_EQ(store(), "k1=a b \nk2=two\nk3=three\nother=x\n");
  // Seven bytes, "set" and "k1" each with its NUL, so the input ends where the value should begin.
  ToolRun cut = qel({"apply", "-0"}, std::string("set\0k1\0", 7));
  EXPECT_EQ(cut.status, 64);
  EXPECT_NE(cut.err.find("apply record 1: set needs KEY and VALUE"), std::string::npos) << cut.err;
}

}  // namespace
