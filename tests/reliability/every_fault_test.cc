// Every exported function and every public operation, run with the 1st,
// 2nd, 3rd ... allocation failing until a run completes without reaching
// the failing one. At every fault point: no crash, a status the operation
// may give for want of memory, no block left allocated once the caller has
// freed what it got, no descriptor left open, no child left behind, and the
// same call works normally right after.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "runner_support.h"
#include "config/config.h"
#include "changes/journal.h"
#include "changes/pending.h"
#include "trust/trusted_text.h"
#include "log/log.h"
#include "log_helpers.h"
#include "qel.h"
#include "support.h"

namespace qel::test {
namespace {

// What one run gave: a status (0 for calls without one) and a text, copied
// and released before the leak count.
struct Result {
  int status = 0;
  bool null = true;
  std::string text;
};

// A dry run's record as "COMMAND|METHOD|LIBRARY", "-" for a null field.
Result actionResult(qelAction *action, int status) {
  Result r;
  r.status = status;
  if (action != nullptr) {
    auto field = [](const char *text) { return std::string(text != nullptr ? text : "-"); };
    r.null = false;
    r.text = field(action->command) + "|" + field(action->method) + "|" + field(action->library);
    free(action);
  }
  return r;
}

Result textResult(char *text, int status = 0) {
  Result r;
  r.status = status;
  if (text != nullptr) {
    r.null = false;
    r.text = text;
    free(text);
  }
  return r;
}

Result constantResult(const char *text) {
  Result r;
  r.null = text == nullptr;
  if (text != nullptr) r.text = text;
  return r;
}

struct Operation {
  // Restores the files the run works on; runs unarmed before every run.
  std::function<void()> prepare;
  // The call itself, armed; releases everything it was handed.
  std::function<Result()> run;
  // Checks a run's result and files. failed: whether the armed failure
  // fired in that run (false for the normal run).
  std::function<void(const Result &, bool failed)> check;
};

bool mapped(const std::string &path) {
  void *h = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (h == nullptr) return false;
  dlclose(h);
  return true;
}

// The statuses that an exhausted allocator may bring: the configuration not
// copied, the profile not read, or out of memory; 0 when the failure hit a
// step that gives up quietly (a dropped log line, a command not run).
bool allowedUnderFailure(int status) {
  return status == 0 || status == QEL_ENOMEM || status == QEL_ENOCOMMAND || status == QEL_ECONFIG;
}

// Whole log lines only: a writer that runs out of memory drops a line, it
// never writes part of one.
void expectWholeLines(const std::string &log) {
  if (!log.empty()) {
    EXPECT_EQ(log.back(), '\n');
  }
}

class EveryAllocationFailure : public ::testing::TestWithParam<const char *> {
 protected:
  void SetUp() override {
    // Commands write relative files (a storage path left unfilled) here.
    savedCwd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(chdir(dir_.path().c_str()), 0);
    for (int i = 0; i < 6; ++i) {
      dirs_[i] = dir_.file("d" + std::to_string(i));
      mkdir(dirs_[i].c_str(), 0755);
      saved_[i] = confPath[i];
      confPath[i] = dirs_[i].c_str();
    }
    qelSetConfigFile("");
    qelSetProfile("");
    qelSetStorageFile("");
    store_ = dir_.file("store");
    commandProfile_ = dir_.write("commands.profile",
                                 "get=printf 'v:%s' %KEY%\n"
                                 "set=printf %s %VALUE% > %STORAGE_FILE%.%KEY%\n"
                                 "unset=: %KEY% %STORAGE_FILE%\n"
                                 "show=cat %STORAGE_FILE%.show\n"
                                 "commit=true\n"
                                 "discard=true\n"
                                 "notify=printf '%s\\n' %KEYS% >> " + dir_.file("notified") + "\n");
    methodProfile_ = dir_.write("methods.profile",
                                "lib_path=" + lib_ +
                                    "\n"
                                    "get=getEcho\n"
                                    "set=setRecord\n"
                                    "commit=commitTouch\n"
                                    "discard=commitTouch\n");
    dir_.write("store.show", "a=1\nb=2\n");
    // Commands that fail: a program not found, an output past its bound.
    // Logged at ERROR only, so the lines of every chunk are not fault points.
    failingProfile_ = dir_.write("failing.profile",
                                 "set=echo oops >&2; exit 127 # %KEY% %VALUE%\n"
                                 "show=head -c 5000000 /dev/zero\n");
    failingConfig_ =
        "profile_file=" + failingProfile_ + "\nlog_file=" + logPath() + "\nlog_level=ERROR\n";
    // The configuration sits in the second directory, so a failure to form
    // the first candidate's path is passed over as an unreadable candidate.
    conf_ = "profile_file=" + commandProfile_ + "\nstorage_file=" + store_ + "\nlog_file=" + logPath() +
            "\nlog_level=INFO\nlog_size=64M\nlog_count=2\n";
    dir_.write("d1/qel.conf", conf_);
    setenv("QEL_TEST_COMMIT_MARKER", dir_.file("committed").c_str(), 1);
    define();
  }

  void TearDown() override {
    dropPendingSet();
    setWaiterPathForTesting(nullptr);
    if (savedCwd_ >= 0) {
      EXPECT_EQ(fchdir(savedCwd_), 0);
      close(savedCwd_);
    }
    for (int i = 0; i < 6; ++i) confPath[i] = saved_[i];
    qelSetConfigFile("");
    qelSetProfile("");
    qelSetStorageFile("");
    unsetenv("QEL_TEST_COMMIT_MARKER");
    setRacyWindowForTesting(-1);
    forgetTrustedTexts();
    LogSettingsGuard guard;
    free(globalConfig.logFile);
    globalConfig.logFile = nullptr;
    globalConfig.logLevel = 0;
  }

  std::string logPath() const { return dir_.file("qel.log"); }
  std::string log() const { return readWholeFile(logPath()); }

  void useMethods() { qelSetProfile(methodProfile_.c_str()); }
  // In place of the configuration, so that a candidate passed over for
  // want of memory still leads to it.
  void useFailingCommands() { dir_.write("d1/qel.conf", failingConfig_); }

  // The configuration of d1 with a lock file. It stays in d1: an override
  // whose path cannot be copied would let the search go on to d1.
  void useLockFile(const std::string &lock) { dir_.write("d1/qel.conf", conf_ + "lock_file=" + lock + "\n"); }
  std::string lockPath() const { return dir_.file("qel.lock"); }
  // No pending set, and no waiter of one.
  void dropPendingSet() {
    const std::string path = lockPath() + ".pending", bytes = readWholeFile(path);
    qel::PendingRecord record;
    if (record.parse(qel::MallocString(qel::dupString(bytes.data(), bytes.size())), bytes.size()) &&
        record.waiter > 0)
      kill(static_cast<pid_t>(record.waiter), SIGKILL);
    unlink(path.c_str());
  }
  std::string pendingToken_;

  // Whether no one holds the lock: one try of our own, released again.
  static bool lockIsFree(const std::string &path) {
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return free;
  }

  // The operations by name.
  void define();

  TempDir dir_;
  std::string dirs_[6];
  const char *saved_[6] = {};
  std::string store_;
  std::string conf_;
  std::string commandProfile_;
  std::string methodProfile_;
  std::string failingProfile_;
  std::string failingConfig_;
  const std::string lib_ = QEL_TEST_METHOD_LIB;
  std::map<std::string, Operation> ops_;
  std::string checkBaseline_;
  int savedCwd_ = -1;
};

void EveryAllocationFailure::define() {
  auto nothing = [] {};
  auto checkStatus = [this](const Result &r, bool failed) {
    if (failed) {
      EXPECT_TRUE(allowedUnderFailure(r.status)) << r.status;
    } else {
      EXPECT_EQ(r.status, 0);
    }
    expectWholeLines(log());
    EXPECT_FALSE(mapped(lib_)) << "the method library stayed loaded";
  };
  // GET and SHOW: on success the whole value (a command that could not be
  // run, or whose output was lost, is out of memory, not "no value"); on
  // failure nothing.
  auto checkValue = [checkStatus](const char *expected) {
    return [checkStatus, expected](const Result &r, bool failed) {
      checkStatus(r, failed);
      if (r.status == 0) {
        EXPECT_FALSE(r.null);
      }
      if (!r.null) {
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.text, expected);
      }
    };
  };

  ops_["qelGet"] = {nothing,
                    [] {
                      char *value = nullptr;
                      int status = qelGet("k", &value);
                      return textResult(value, status);
                    },
                    checkValue("v:k")};
  // The same with qel.conf and the profile served from their slots: with
  // no racy window the first run keeps both.
  ops_["qelGet_kept"] = {[] { setRacyWindowForTesting(0); },
                         [] {
                           char *value = nullptr;
                           int status = qelGet("k", &value);
                           return textResult(value, status);
                         },
                         [checkValue](const Result &r, bool failed) {
                           checkValue("v:k")(r, failed);
                           if (!failed) {
                             EXPECT_TRUE(lastReadWasKeptForTesting(TextSlot::config));
                             EXPECT_TRUE(lastReadWasKeptForTesting(TextSlot::profile));
                           }
                         }};
  auto checkSet = [this, checkStatus](const Result &r, bool failed) {
    checkStatus(r, failed);
    std::string written = readWholeFile(store_ + ".k");
    // The value reaches the command escaped for the storage
    // file; when the escaped copy fails nothing runs.
    if (!failed || fileExists(store_ + ".k")) {
      EXPECT_EQ(written, "a\\/b");
    } else {
      // Success means the command ran.
      EXPECT_NE(r.status, 0);
    }
  };
  ops_["qelSet"] = {[this] { unlink((store_ + ".k").c_str()); },
                    [] { return Result{qelSet("k", "a/b"), true, ""}; }, checkSet};
  // A caller whose real group differs from its effective one (root can make
  // it so for the run): the command's clean environment is made before its
  // fork, and fails in turn.
  ops_["qelSet_secure"] = {[this] { unlink((store_ + ".k").c_str()); },
                           [] {
                             bool differ = setresgid(65534, 0, 0) == 0;
                             Result r{qelSet("k", "a/b"), true, ""};
                             if (differ) setresgid(0, 0, 0);
                             return r;
                           },
                           checkSet};
  // A setuid caller with a lock file hands its operation to a child: the
  // copy of the value the child hands back fails in turn, and the child's
  // own allocations fail in it.
  ops_["qelGet_setuidLocked"] = {[this] {
                                   // The real user must be able to read what the caller trusts.
                                   chmod(dir_.path().c_str(), 0755);
                                   useLockFile(lockPath());
                                 },
                                 [] {
                                   bool differ = setresuid(65534, 0, 0) == 0;
                                   char *value = nullptr;
                                   int status = qelGet("k", &value);
                                   if (differ) setresuid(0, 0, 0);
                                   return textResult(value, status);
                                 },
                                 [this, checkValue](const Result &r, bool failed) {
                                   checkValue("v:k")(r, failed);
                                   EXPECT_TRUE(lockIsFree(lockPath()));
                                 }};
  // With a lock file: the copy of its path and the lock's own messages fail
  // in turn; the descriptor is closed and the lock free after every run.
  ops_["qelSet_locked"] = {[this] {
                             unlink((store_ + ".k").c_str());
                             useLockFile(lockPath());
                           },
                           [] { return Result{qelSet("k", "a/b"), true, ""}; },
                           [this, checkSet](const Result &r, bool failed) {
                             checkSet(r, failed);
                             EXPECT_TRUE(lockIsFree(lockPath()));
                           }};
  // A lock file that must be refused (a link) refuses every run, and nothing
  // runs; a qel.conf that could not be read for want of memory names no
  // profile either.
  ops_["qelSet_lockRefused"] = {[this] {
                                  unlink((store_ + ".k").c_str());
                                  unlink(dir_.file("lock.link").c_str());
                                  symlink(lockPath().c_str(), dir_.file("lock.link").c_str());
                                  useLockFile(dir_.file("lock.link"));
                                },
                                [] { return Result{qelSet("k", "a/b"), true, ""}; },
                                [this](const Result &r, bool failed) {
                                  if (failed && r.status == QEL_ENOCOMMAND) {
                                    EXPECT_EQ(log().find("Request for"), std::string::npos);
                                  } else {
                                    EXPECT_EQ(r.status, QEL_ECONFIG);
                                  }
                                  EXPECT_FALSE(fileExists(store_ + ".k"));
                                  expectWholeLines(log());
                                }};
  // A value judged by a regex rule of the profile: allowed, the set runs;
  // refused, nothing runs whichever allocation fails, and no failure lets
  // it through.
  auto useRules = [this] {
    unlink((store_ + ".k").c_str());
    qelSetProfile(dir_.write("rules.profile", readWholeFile(commandProfile_) + "valid.k=regex [a-z]+/[a-z]+\n"
                                                                              "valid.*=len ..8\n")
                      .c_str());
  };
  ops_["qelSet_rule"] = {useRules, [] { return Result{qelSet("k", "a/b"), true, ""}; }, checkSet};
  ops_["qelSet_ruleRefused"] = {useRules,
                                [] {
                                  int status = qelSet("k", "A/b");
                                  return Result{status, false, qelLastError()};
                                },
                                [this](const Result &r, bool failed) {
                                  if (!failed) {
                                    EXPECT_EQ(r.status, QEL_EVALUE);
                                    EXPECT_EQ(r.text, "key 'k': value 'A/b' is not allowed by valid.k=regex "
                                                      "[a-z]+/[a-z]+");
                                  } else {
                                    EXPECT_TRUE(r.status == QEL_EVALUE || allowedUnderFailure(r.status)) << r.status;
                                    EXPECT_NE(r.status, 0);
                                  }
                                  EXPECT_FALSE(fileExists(store_ + ".k"));
                                  expectWholeLines(log());
                                }};
  ops_["qelUnset"] = {nothing, [] { return Result{qelUnset("k"), true, ""}; }, checkStatus};
  ops_["qelShow"] = {nothing,
                     [] {
                       char *content = nullptr;
                       int status = qelShow(&content);
                       return textResult(content, status);
                     },
                     checkValue("a=1\nb=2\n")};
  ops_["qelCommit"] = {nothing, [] { return Result{qelCommit(), true, ""}; }, checkStatus};
  ops_["qelDiscard"] = {nothing, [] { return Result{qelDiscard(), true, ""}; }, checkStatus};

  ops_["qelGet_method"] = {[this] { useMethods(); },
                           [] {
                             char *value = nullptr;
                             int status = qelGet("k/%KEY%", &value);
                             return textResult(value, status);
                           },
                           checkValue("k/%KEY%")};
  ops_["qelSet_method"] = {[this] {
                             useMethods();
                             unlink(dir_.file("recorded").c_str());
                           },
                           [this] {
                             return Result{qelSet(dir_.file("recorded").c_str(), "a/b"), true, ""};
                           },
                           [this, checkStatus](const Result &r, bool failed) {
                             checkStatus(r, failed);
                             if (r.status == 0 && !failed) {
                               EXPECT_EQ(readWholeFile(dir_.file("recorded")), "a/b");
                             }
                           }};
  ops_["qelCommit_method"] = {[this] {
                                useMethods();
                                unlink(dir_.file("committed").c_str());
                              },
                              [] { return Result{qelCommit(), true, ""}; },
                              [this, checkStatus](const Result &r, bool failed) {
                                checkStatus(r, failed);
                                if (!failed) {
                                  EXPECT_EQ(readWholeFile(dir_.file("committed")), "committed");
                                }
                              }};

  ops_["qelDiscard_method"] = {[this] {
                                 useMethods();
                                 unlink(dir_.file("committed").c_str());
                               },
                               [] { return Result{qelDiscard(), true, ""}; },
                               [this, checkStatus](const Result &r, bool failed) {
                                 checkStatus(r, failed);
                                 if (!failed) {
                                   EXPECT_EQ(readWholeFile(dir_.file("committed")), "committed");
                                 }
                               }};

  // A change set: the journal is gone after every run but one whose undo
  // failed too (QEL_EUNDO), and the next run recovers that; the lock is free.
  auto checkApply = [this](const Result &r, bool failed) {
    if (failed) {
      EXPECT_TRUE(allowedUnderFailure(r.status) || r.status == QEL_EUNDO) << r.status;
    } else {
      EXPECT_EQ(r.status, 0);
      EXPECT_FALSE(fileExists(lockPath() + ".journal"));
      EXPECT_EQ(readWholeFile(store_ + ".a"), "x");
    }
    if (r.status == 0) {
      EXPECT_FALSE(fileExists(lockPath() + ".journal"));
    }
    EXPECT_TRUE(lockIsFree(lockPath()));
    expectWholeLines(log());
  };
  ops_["qelApply"] = {[this] {
                        unlink((store_ + ".a").c_str());
                        useLockFile(lockPath());
                      },
                      [] {
                        const qelChange changes[] = {{"a", "x", QEL_EXPECT, "v:a"},
                                                     {"b c", "y", QEL_ANY, nullptr},
                                                     {"d", nullptr, QEL_ANY, nullptr}};
                        size_t failed = 0;
                        return Result{qelApply(changes, 3, &failed), true, ""};
                      },
                      checkApply};
  // A confirmed set: armed whole (its record there, its waiter started) or,
  // on failure, not applied at all, or left as a set whose undo failed.
  ops_["qelApplyConfirmed"] = {[this] {
                                 useLockFile(lockPath());
                                 dropPendingSet();
                                 unlink((store_ + ".a").c_str());
                                 setWaiterPathForTesting(QEL_TEST_WAITER);
                               },
                               [] {
                                 const qelChange changes[] = {{"a", "x", QEL_EXPECT, "v:a"}};
                                 char *token = nullptr;
                                 Result r{qelApplyConfirmed(changes, 1, 60, &token, nullptr), token == nullptr, ""};
                                 free(token);
                                 return r;
                               },
                               [this](const Result &r, bool failed) {
                                 if (failed) {
                                   EXPECT_TRUE(allowedUnderFailure(r.status) || r.status == QEL_EUNDO ||
                                               r.status == QEL_ERUN)
                                       << r.status;
                                 } else {
                                   EXPECT_EQ(r.status, 0);
                                 }
                                 EXPECT_EQ(r.null, r.status != 0);
                                 EXPECT_EQ(fileExists(lockPath() + ".pending"), r.status == 0);
                                 if (r.status == 0) {
                                   EXPECT_EQ(readWholeFile(store_ + ".a"), "x");
                                 }
                                 EXPECT_TRUE(lockIsFree(lockPath()));
                                 expectWholeLines(log());
                               }};
  // The revert of a pending set: done whole, record removed, or not done
  // and still pending.
  ops_["qelRevert"] = {[this] {
                         useLockFile(lockPath());
                         dropPendingSet();
                         setWaiterPathForTesting(QEL_TEST_WAITER);
                         const qelChange changes[] = {{"a", "x", QEL_ANY, nullptr}};
                         char *token = nullptr;
                         ASSERT_EQ(qelApplyConfirmed(changes, 1, 60, &token, nullptr), QEL_OK) << qelLastError();
                         pendingToken_ = token;
                         free(token);
                       },
                       [this] { return Result{qelRevert(pendingToken_.c_str()), false, ""}; },
                       [this](const Result &r, bool failed) {
                         if (failed) {
                           EXPECT_TRUE(allowedUnderFailure(r.status) || r.status == QEL_EUNDO) << r.status;
                         } else {
                           EXPECT_EQ(r.status, 0);
                         }
                         EXPECT_EQ(fileExists(lockPath() + ".pending"), r.status != 0);
                         EXPECT_TRUE(lockIsFree(lockPath()));
                         expectWholeLines(log());
                       }};
  // Several keys under one hold of the lock file: on success every value,
  // on failure none handed out.
  ops_["qelGetMany"] = {[this] { useLockFile(lockPath()); },
                        [] {
                          const char *const keys[] = {"k", "j"};
                          char *values[2] = {nullptr, nullptr};
                          Result r;
                          r.status = qelGetMany(keys, 2, values);
                          r.null = values[0] == nullptr && values[1] == nullptr;
                          for (char *v : values) {
                            r.text += v != nullptr ? v : "(null)";
                            r.text += "|";
                            free(v);
                          }
                          return r;
                        },
                        [this, checkStatus](const Result &r, bool failed) {
                          checkStatus(r, failed);
                          if (r.status == 0) {
                            EXPECT_EQ(r.text, "v:k|v:j|");
                          } else {
                            EXPECT_TRUE(r.null) << r.text;
                          }
                          EXPECT_TRUE(lockIsFree(lockPath()));
                        }};
  // A journal left by a writer that stopped half way, with another storage
  // file: the next operation undoes it there and commits before its own
  // work.
  ops_["qelGet_recovery"] = {[this] {
                               useLockFile(lockPath());
                               unlink((lockPath() + ".journal").c_str());
                               unlink((store_ + ".a").c_str());
                               unlink((store_ + "2.a").c_str());
                               const JournalEntry entries[] = {{"a", "old"}, {"b", nullptr}};
                               const std::string conf = dir_.file("d1/qel.conf"), other = store_ + "2";
                               JournalWriter journal;
                               EXPECT_EQ(journal
                                             .write((lockPath() + ".journal").c_str(),
                                                    {conf.c_str(), commandProfile_.c_str(), other.c_str()}, entries, 2)
                                             .status(),
                                         QEL_OK);
                             },
                             [] {
                               char *value = nullptr;
                               int status = qelGet("k", &value);
                               return textResult(value, status);
                             },
                             [this](const Result &r, bool failed) {
                               if (failed) {
                                 EXPECT_TRUE(allowedUnderFailure(r.status) || r.status == QEL_EUNDO) << r.status;
                               } else {
                                 EXPECT_EQ(r.status, 0);
                                 EXPECT_EQ(r.text, "v:k");
                                 EXPECT_EQ(readWholeFile(store_ + "2.a"), "old");
                               }
                               EXPECT_FALSE(fileExists(store_ + ".a")) << "this call's storage is never touched";
                               // The journal names a and b: k may be read
                               // beside it when it could not be finished.
                               if (r.status == 0 && fileExists(lockPath() + ".journal")) {
                                 EXPECT_TRUE(failed);
                                 EXPECT_EQ(r.text, "v:k");
                               }
                               expectWholeLines(log());
                             }};
  // The same journal finished by qelRecover, which describes it: on
  // success (or a recovery that failed) the whole report, else none.
  ops_["qelRecover"] = {ops_["qelGet_recovery"].prepare,
                        [] {
                          char *report = nullptr;
                          Result r;
                          r.status = qelRecover(&report);
                          r.null = report == nullptr;
                          for (const char *at = report; at != nullptr && *at != '\0'; at += strlen(at) + 1)
                            r.text += std::string(at) + "|";
                          free(report);
                          return r;
                        },
                        [this](const Result &r, bool failed) {
                          if (failed) {
                            EXPECT_TRUE(allowedUnderFailure(r.status) || r.status == QEL_EUNDO) << r.status;
                          } else {
                            EXPECT_EQ(r.status, 0);
                            EXPECT_EQ(readWholeFile(store_ + "2.a"), "old");
                          }
                          if (r.status == 0) {
                            EXPECT_NE(r.text.find("|state=finished|"), std::string::npos) << r.text;
                            EXPECT_FALSE(fileExists(lockPath() + ".journal"));
                          }
                          // A journal that could not be read for want of
                          // memory is described as refused, without keys.
                          if (!r.text.empty()) {
                            EXPECT_EQ(r.text.rfind("journal|path=" + lockPath() + ".journal|state=", 0), 0u) << r.text;
                            if (r.text.find("|state=refused|") == std::string::npos) {
                              EXPECT_NE(r.text.find("|key=a|old=old|key=b|"), std::string::npos) << r.text;
                            }
                          }
                          EXPECT_FALSE(fileExists(store_ + ".a")) << "this call's storage is never touched";
                          expectWholeLines(log());
                        }};
  // The notice of a commit with the changed keys listed.
  ops_["qelCommit_notice"] = {[this] {
                                useLockFile(lockPath());
                                dir_.write("qel.lock.changed", std::string("a\0b c\0", 6), 0600);
                                unlink(dir_.file("notified").c_str());
                              },
                              [] { return Result{qelCommit(), true, ""}; },
                              [this](const Result &r, bool failed) {
                                if (failed) {
                                  EXPECT_TRUE(allowedUnderFailure(r.status)) << r.status;
                                } else {
                                  EXPECT_EQ(r.status, 0);
                                  EXPECT_EQ(readWholeFile(dir_.file("notified")), "a\nb c\n");
                                }
                                expectWholeLines(log());
                              }};

  // A discard names the keys it dropped, and empties their list.
  ops_["qelDiscard_notice"] = {[this] {
                                 useLockFile(lockPath());
                                 dir_.write("qel.lock.changed", std::string("a\0b c\0", 6), 0600);
                                 unlink(dir_.file("notified").c_str());
                               },
                               [] { return Result{qelDiscard(), true, ""}; },
                               [this](const Result &r, bool failed) {
                                 if (failed) {
                                   EXPECT_TRUE(allowedUnderFailure(r.status)) << r.status;
                                 } else {
                                   EXPECT_EQ(r.status, 0);
                                   EXPECT_EQ(readWholeFile(dir_.file("notified")), "a\nb c\n");
                                   char *keys = nullptr;
                                   size_t length = 1;
                                   EXPECT_EQ(qelChangedKeys(&keys, &length), QEL_OK);
                                   EXPECT_EQ(keys, nullptr);
                                   EXPECT_EQ(length, 0u);
                                   free(keys);
                                 }
                                 expectWholeLines(log());
                               }};

  // The check: under a failure either out of memory or the very findings
  // of a normal run; never a log line, never a library left loaded.
  auto checkFindings = [this](const Result &r, bool failed) {
    if (failed) {
      EXPECT_TRUE(r.status == 0 || r.status == QEL_ENOMEM) << r.status;
    } else {
      EXPECT_EQ(r.status, 0);
    }
    if (r.status == 0) {
      EXPECT_EQ(r.text, checkBaseline_);
    }
    EXPECT_EQ(log(), "");
    EXPECT_FALSE(mapped(lib_)) << "the method library stayed loaded";
  };
  auto runCheck = [] {
    std::string findings;
    int status = qelCheck(
        [](void *context, int kind, const char *text) {
          *static_cast<std::string *>(context) += std::to_string(kind) + " " + text + "\n";
        },
        &findings);
    Result r;
    r.status = status;
    r.null = false;
    r.text = findings;
    return r;
  };
  // The baseline comes from an unarmed run before the first armed one.
  auto baseline = [this, runCheck] {
    if (checkBaseline_.empty()) {
      Result normal = runCheck();
      ASSERT_EQ(normal.status, 0);
      checkBaseline_ = normal.text;
      ASSERT_NE(checkBaseline_.find("0 config: " + dirs_[1] + "/qel.conf\n"), std::string::npos) << checkBaseline_;
    }
  };
  ops_["qelCheck"] = {baseline, runCheck, checkFindings};
  ops_["qelCheck_method"] = {[this, baseline] {
                               useMethods();
                               baseline();
                               ASSERT_NE(checkBaseline_.find("0 get: method getEcho in " + lib_), std::string::npos);
                             },
                             runCheck, checkFindings};
  // A dry run: the command or the method as the operation would have it,
  // nothing run.
  auto planSet = [] {
    char *plan = nullptr;
    int status = qelPlan("set", "k", "a/b", &plan);
    return textResult(plan, status);
  };
  auto checkPlan = [this, checkStatus](const Result &r, bool failed) {
    checkStatus(r, failed);
    if (r.status == 0) {
      EXPECT_FALSE(r.null);
    }
    // Always the escaped value: when its copy fails, there is no plan.
    if (!r.null) {
      EXPECT_EQ(r.text, "printf %s 'a\\/b' > '" + store_ + "'.'k'");
    }
    EXPECT_FALSE(fileExists(store_ + ".k"));
    EXPECT_EQ(log(), "");
  };
  ops_["qelPlan"] = {[this] { unlink((store_ + ".k").c_str()); }, planSet, checkPlan};
  // A dry run takes the lock file as the operation does, and frees it.
  ops_["qelPlan_locked"] = {[this] {
                              unlink((store_ + ".k").c_str());
                              useLockFile(lockPath());
                            },
                            planSet,
                            [this, checkPlan](const Result &r, bool failed) {
                              checkPlan(r, failed);
                              EXPECT_TRUE(lockIsFree(lockPath()));
                            }};
  ops_["qelPlan_method"] = {[this] { useMethods(); },
                            [] {
                              char *plan = nullptr;
                              int status = qelPlan("commit", nullptr, nullptr, &plan);
                              return textResult(plan, status);
                            },
                            [this, checkStatus](const Result &r, bool failed) {
                              checkStatus(r, failed);
                              if (r.status == 0) {
                                EXPECT_FALSE(r.null);
                                EXPECT_EQ(r.text, "method commitTouch in " + lib_);
                              }
                              EXPECT_FALSE(fileExists(dir_.file("committed")));
                              EXPECT_FALSE(mapped(lib_));
                              EXPECT_EQ(log(), "");
                            }};
  // The same dry runs answered as one record: whole, or not at all.
  ops_["qelPlanAction"] = {[this] { unlink((store_ + ".k").c_str()); },
                           [] {
                             qelAction *action = nullptr;
                             int status = qelPlanAction("set", "k", "a/b", &action);
                             return actionResult(action, status);
                           },
                           [this, checkStatus](const Result &r, bool failed) {
                             checkStatus(r, failed);
                             EXPECT_EQ(r.null, r.status != 0);
                             if (!r.null) {
                               EXPECT_EQ(r.text, "printf %s 'a\\/b' > '" + store_ + "'.'k'|-|-");
                             }
                             EXPECT_FALSE(fileExists(store_ + ".k"));
                             EXPECT_EQ(log(), "");
                           }};
  // A setuid caller's dry run: the record is flattened in the child and
  // made again in the caller.
  ops_["qelPlanAction_setuidLocked"] = {[this] {
                                          chmod(dir_.path().c_str(), 0755);
                                          unlink((store_ + ".k").c_str());
                                          useLockFile(lockPath());
                                        },
                                        [] {
                                          bool differ = setresuid(65534, 0, 0) == 0;
                                          qelAction *action = nullptr;
                                          int status = qelPlanAction("set", "k", "a/b", &action);
                                          if (differ) setresuid(0, 0, 0);
                                          return actionResult(action, status);
                                        },
                                        [this, checkStatus](const Result &r, bool failed) {
                                          checkStatus(r, failed);
                                          EXPECT_EQ(r.null, r.status != 0);
                                          if (!r.null) {
                                            EXPECT_EQ(r.text, "printf %s 'a\\/b' > '" + store_ + "'.'k'|-|-");
                                          }
                                          EXPECT_FALSE(fileExists(store_ + ".k"));
                                          EXPECT_TRUE(lockIsFree(lockPath()));
                                        }};
  ops_["qelPlanAction_method"] = {[this] { useMethods(); },
                                  [] {
                                    qelAction *action = nullptr;
                                    int status = qelPlanAction("commit", nullptr, nullptr, &action);
                                    return actionResult(action, status);
                                  },
                                  [this, checkStatus](const Result &r, bool failed) {
                                    checkStatus(r, failed);
                                    EXPECT_EQ(r.null, r.status != 0);
                                    if (!r.null) {
                                      EXPECT_EQ(r.text, "-|commitTouch|" + lib_);
                                    }
                                    EXPECT_FALSE(fileExists(dir_.file("committed")));
                                    EXPECT_FALSE(mapped(lib_));
                                    EXPECT_EQ(log(), "");
                                  }};
  // A candidate passed over on the way, its reason logged in the log used.
  ops_["qelGet_passedOver"] = {[this] { dir_.write("d0/qel.conf", "profile_file=/untrusted\n", 0666); },
                               [] {
                                 char *value = nullptr;
                                 int status = qelGet("k", &value);
                                 return textResult(value, status);
                               },
                               [this, checkValue](const Result &r, bool failed) {
                                 checkValue("v:k")(r, failed);
                                 if (!failed) {
                                   EXPECT_NE(log().find("Config file passed over: " + dirs_[0] +
                                                        "/qel.conf: writable by group or others\n"),
                                             std::string::npos);
                                 }
                               }};
  // The configuration and the profile reached through links of root's.
  ops_["qelGet_linkedPaths"] = {[this] {
                                  unlink(dir_.file("d0/qel.conf").c_str());
                                  symlink("../d1/qel.conf", dir_.file("d0/qel.conf").c_str());
                                  unlink(dir_.file("here").c_str());
                                  symlink(".", dir_.file("here").c_str());
                                  qelSetProfile(dir_.file("here/commands.profile").c_str());
                                },
                                [] {
                                  char *value = nullptr;
                                  int status = qelGet("k", &value);
                                  return textResult(value, status);
                                },
                                checkValue("v:k")};
  // No configuration that may be used: the reason says why.
  ops_["qelGet_noConfig"] = {[this] { chmod(dir_.file("d1/qel.conf").c_str(), 0666); },
                             [] {
                               char *value = nullptr;
                               int status = qelGet("k", &value);
                               Result r = textResult(value, status);
                               r.text += qelLastError();
                               return r;
                             },
                             [this](const Result &r, bool failed) {
                               EXPECT_EQ(r.status, QEL_ECONFIG);
                               if (!failed) {
                                 std::string why = "no usable qel.conf";
                                 for (int i = 0; i < 6; ++i)
                                   why += (i == 0 ? ": " : "; ") + dirs_[i] +
                                          (i == 1 ? "/qel.conf: writable by group or others"
                                                  : "/qel.conf: No such file or directory");
                                 EXPECT_EQ(r.text, why);
                               } else {
                                 // Or a candidate's path could not be formed or read.
                                 EXPECT_TRUE(r.text.rfind("no ", 0) == 0 || r.text.find("out of memory") != std::string::npos)
                                     << r.text;
                               }
                             }};
  // A GET entry whose line runs past its value field: never a command.
  ops_["qelGet_cutLine"] = {[this] {
                              qelSetProfile(dir_.write("cut.profile", "get=printf x" + std::string(5000, ' ') +
                                                                          "y # %KEY%\n")
                                                .c_str());
                            },
                            [] {
                              char *value = nullptr;
                              int status = qelGet("k", &value);
                              return textResult(value, status);
                            },
                            [this](const Result &r, bool failed) {
                              if (failed) {
                                EXPECT_TRUE(r.status == QEL_EPROFILE || allowedUnderFailure(r.status)) << r.status;
                                EXPECT_NE(r.status, 0);
                              } else {
                                EXPECT_EQ(r.status, QEL_EPROFILE);
                              }
                              EXPECT_TRUE(r.null);
                              EXPECT_EQ(log().find("GET command"), std::string::npos);
                              expectWholeLines(log());
                            }};
  // A command that could not run, and one whose output was too long: never
  // success, never a value, whichever allocation fails.
  auto checkRunFailure = [this](const char *reason) {
    return [this, reason](const Result &r, bool failed) {
      if (failed) {
        EXPECT_TRUE(r.status == QEL_ERUN || allowedUnderFailure(r.status)) << r.status;
        EXPECT_NE(r.status, 0);
      } else {
        EXPECT_EQ(r.status, QEL_ERUN);
        EXPECT_EQ(r.text, reason);
      }
      expectWholeLines(log());
    };
  };
  ops_["qelSet_notFound"] = {[this] { useFailingCommands(); },
                             [] {
                               int status = qelSet("k", "v");
                               return Result{status, false, qelLastError()};
                             },
                             checkRunFailure("command ended with status 127: oops")};
  ops_["qelShow_tooLong"] = {[this] { useFailingCommands(); },
                             [] {
                               char *content = nullptr;
                               int status = qelShow(&content);
                               Result r = textResult(content, status);
                               EXPECT_TRUE(r.null) << "a value was handed out";
                               r.text = qelLastError();
                               return r;
                             },
                             checkRunFailure("output longer than 4194304 bytes")};

  ops_["qelGetCurrentProfile"] = {nothing, [] { return constantResult(qelGetCurrentProfile()); },
                                  [this](const Result &r, bool failed) {
                                    EXPECT_FALSE(r.null);
                                    if (!failed) {
                                      EXPECT_EQ(r.text, commandProfile_);
                                    } else {
                                      // The configuration unread, or read
                                      // without its entries.
                                      EXPECT_TRUE(r.text == commandProfile_ || r.text == "" ||
                                                  r.text == "can not open config")
                                          << r.text;
                                    }
                                  }};
  ops_["qelGetCurrentConfig"] = {nothing, [] { return constantResult(qelGetCurrentConfig()); },
                                 [this](const Result &r, bool failed) {
                                   EXPECT_FALSE(r.null);
                                   if (!failed) {
                                     EXPECT_EQ(r.text, dirs_[1]);
                                   } else {
                                     EXPECT_TRUE(r.text == dirs_[1] || r.text == "can not open config")
                                         << r.text;
                                   }
                                 }};

  ops_["getConfig"] = {nothing,
                       [this] {
                         std::string path = dir_.file("d1/qel.conf");
                         ConfigList list = getConfig(path.c_str());
                         Result r;
                         r.null = list == nullptr;
                         for (size_t i = 0; list != nullptr && list[i] != nullptr; ++i)
                           r.text += std::string(list[i]) + "|";
                         freeConfig(list);
                         return r;
                       },
                       [this](const Result &r, bool failed) {
                         std::string whole = "profile_file|" + commandProfile_ + "|storage_file|" +
                                             store_ + "|log_file|" + logPath() +
                                             "|log_level|INFO|log_size|64M|log_count|2|";
                         // Never a partial list.
                         if (!failed || !r.null) {
                           EXPECT_FALSE(r.null);
                           EXPECT_EQ(r.text, whole);
                         }
                       }};
  ops_["strReplace"] = {nothing,
                        [] {
                          errno = 0;
                          char *out = strReplace("a%K%b%K%", "%K%", "xyz");
                          Result r = textResult(out, out == nullptr ? errno : 0);
                          return r;
                        },
                        [](const Result &r, bool failed) {
                          if (r.null) {
                            EXPECT_TRUE(failed);
                            EXPECT_EQ(r.status, ENOMEM);
                          } else {
                            EXPECT_EQ(r.text, "axyzbxyz");
                          }
                        }};
  ops_["String"] = {nothing,
                    [] {
                      errno = 0;
                      char *out = String("%s/%s", "/dir", "qel.conf");
                      return textResult(out, out == nullptr ? errno : 0);
                    },
                    [](const Result &r, bool failed) {
                      if (r.null) {
                        EXPECT_TRUE(failed);
                        EXPECT_EQ(r.status, ENOMEM);
                      } else {
                        EXPECT_EQ(r.text, "/dir/qel.conf");
                      }
                    }};
  ops_["readFromSystem"] = {[this] {
                              LogSettingsGuard guard;
                              free(globalConfig.logFile);
                              globalConfig.logFile = strdup(logPath().c_str());
                              globalConfig.logLevel = 3;
                              globalConfig.logSize = 1u << 30;
                            },
                            [] { return textResult(readFromSystem("printf abc; printf e >&2")); },
                            [this](const Result &r, bool failed) {
                              if (!failed) {
                                EXPECT_FALSE(r.null);
                              }
                              if (!r.null) {
                                EXPECT_EQ(r.text, "abc");
                              }
                              expectWholeLines(log());
                            }};
  ops_["printLogQel"] = {[this] {
                           LogSettingsGuard guard;
                           free(globalConfig.logFile);
                           globalConfig.logFile = strdup(logPath().c_str());
                           globalConfig.logLevel = 3;
                           globalConfig.logSize = 1u << 30;
                           unlink(logPath().c_str());
                         },
                         [] {
                           printLogQel(1, "libqel", 7, 0, "value %s\n", "v");
                           return Result{};
                         },
                         [this](const Result &, bool failed) {
                           std::vector<std::string> lines = splitLines(log());
                           if (failed && lines.empty()) return;
                           ASSERT_EQ(lines.size(), 1u);
                           EXPECT_TRUE(isLogLine(lines[0], "ERROR", "libqel", 7, "value v")) << lines[0];
                         }};
  // A message that takes the log past its size: the generations move up and
  // the compression thread, started in the run, fails in the same sequence.
  ops_["printLogQel_rotation"] = {
      [this] {
        LogSettingsGuard guard;
        free(globalConfig.logFile);
        globalConfig.logFile = strdup(logPath().c_str());
        globalConfig.logLevel = 3;
        globalConfig.logSize = 1024;
        globalConfig.logCount = 2;
        unlink((logPath() + ".1").c_str());
        unlink((logPath() + ".1.gz").c_str());
        dir_.write("qel.log", std::string(1500, 'z') + "\n");
      },
      [] {
        printLogQel(1, "libqel", 9, 0, "over\n");
        return Result{};
      },
      [this](const Result &, bool failed) {
        std::string old = std::string(1500, 'z') + "\n";
        std::string plain = readWholeFile(logPath() + ".1");
        bool compressed = fileExists(logPath() + ".1.gz");
        // A message that could not be formatted is dropped before the
        // rotation test: nothing moves.
        if (failed && log() == old) {
          EXPECT_FALSE(fileExists(logPath() + ".1"));
          EXPECT_FALSE(compressed);
          return;
        }
        // No memory for the generations' names: nothing moves, and the line
        // goes to the live log.
        if (failed && !fileExists(logPath() + ".1") && !compressed) {
          std::vector<std::string> lines = splitLines(log().substr(std::min(old.size(), log().size())));
          EXPECT_EQ(log().substr(0, old.size()), old);
          ASSERT_EQ(lines.size(), 1u);
          EXPECT_TRUE(isLogLine(lines[0], "ERROR", "libqel", 9, "over")) << lines[0];
          return;
        }
        // Otherwise the old log is generation 1, compressed or (after a
        // failure in the compression thread) still plain; never lost.
        if (!failed) {
          EXPECT_FALSE(fileExists(logPath() + ".1"));
          EXPECT_EQ(gunzipFile(logPath() + ".1.gz"), old);
        } else if (compressed) {
          EXPECT_FALSE(fileExists(logPath() + ".1"));
          EXPECT_EQ(gunzipFile(logPath() + ".1.gz"), old);
        } else {
          EXPECT_EQ(plain, old);
        }
        std::vector<std::string> lines = splitLines(log());
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(isLogLine(lines[0], "ERROR", "libqel", 9, "over")) << lines[0];
      }};
  // The calls that allocate nothing: no fault point at all.
  ops_["nonAllocating"] = {nothing,
                           [this] {
                             char text[] = "k=v";
                             char *pair[] = {text, text + 2, nullptr};
                             text[1] = '\0';
                             Result r;
                             r.null = false;
                             r.text = std::string(qelStrerror(-4)) + "|" + qelStrerror(7) + "|" +
                                      getConfigValue(pair, "k", "none") + "|" +
                                      std::to_string(qelCheckConfigFile((dirs_[1] + "/qel.conf").c_str())) + "/" +
                                      std::to_string(qelCheckConfigFile((dirs_[0] + "/qel.conf").c_str()));
                             freeConfig(nullptr);
                             qelSetStorageFile(store_.c_str());
                             qelSetStorageFile("");
                             return r;
                           },
                           [](const Result &r, bool) {
                             EXPECT_EQ(r.text, "Profile corupted|Undefined error|v|0/-5");
                           }};
}

TEST_P(EveryAllocationFailure, IsSurvived) {
  const std::string name = GetParam();
  if (kUnderEmulator && (name == "qelApplyConfirmed" || name == "qelRevert"))
    GTEST_SKIP() << "the waiter, a program of the target, cannot be started under a user-mode emulator";
  ASSERT_TRUE(ops_.count(name)) << name;
  Operation &op = ops_[name];
  // A first, unarmed run settles what is loaded once per process (the
  // time zone, the loader's caches) before descriptors are counted.
  op.prepare();
  op.run();
  ASSERT_TRUE(waitForRotationIdle());
  ASSERT_TRUE(waitForNoChildren(10));

  long points = 0;
  for (long n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
    op.prepare();
    int fds = openDescriptorCount();
    failAllocationAt(n);
    Result r = op.run();
    // The compression thread belongs to the run: wait for it before counting.
    bool idle = waitForRotationIdle();
    bool failed = allocationFailureFired();
    disarmAllocationFailure();
    ASSERT_TRUE(idle);
    EXPECT_EQ(liveTrackedBlocks(), 0) << "blocks left allocated";
    EXPECT_EQ(openDescriptorCount(), fds) << "descriptors left open";
    op.check(r, failed);
    if (!failed) break;
    points = n;

    // The library works normally right after, and collects what the failed
    // run may have left to collect.
    op.prepare();
    Result normal = op.run();
    ASSERT_TRUE(waitForRotationIdle());
    {
      SCOPED_TRACE("the normal run after it");
      op.check(normal, false);
    }
    EXPECT_TRUE(waitForNoChildren(10)) << "children left behind";
    if (HasFatalFailure() || n > 2000) break;
  }
  EXPECT_TRUE(waitForNoChildren(10)) << "children left behind";
  RecordProperty("fault_points", static_cast<int>(points));
  printf("fault points: %s %ld\n", name.c_str(), points);
  if (name != "nonAllocating") {
    EXPECT_GT(points, 0);
  } else {
    EXPECT_EQ(points, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Operations, EveryAllocationFailure,
                         ::testing::Values("qelGet", "qelGet_kept", "qelSet", "qelSet_rule", "qelSet_ruleRefused", "qelSet_secure", "qelGet_setuidLocked", "qelSet_locked", "qelSet_lockRefused",
                                           "qelUnset", "qelShow", "qelCommit", "qelDiscard",
                                           "qelApply", "qelApplyConfirmed", "qelRevert", "qelGetMany", "qelGet_recovery",
                                           "qelRecover", "qelCommit_notice", "qelDiscard_notice",
                                           "qelSet_notFound", "qelShow_tooLong",
                                           "qelGet_method", "qelSet_method", "qelCommit_method", "qelDiscard_method",
                                           "qelCheck", "qelCheck_method", "qelPlan", "qelPlan_locked", "qelPlan_method",
                                           "qelPlanAction", "qelPlanAction_method", "qelPlanAction_setuidLocked",
                                           "qelGet_passedOver", "qelGet_linkedPaths", "qelGet_noConfig",
                                           "qelGet_cutLine",
                                           "qelGetCurrentProfile", "qelGetCurrentConfig",
                                           "getConfig", "strReplace", "String", "readFromSystem",
                                           "printLogQel", "printLogQel_rotation", "nonAllocating"),
                         [](const ::testing::TestParamInfo<const char *> &info) {
                           return std::string(info.param);
                         });

}  // namespace
}  // namespace qel::test
