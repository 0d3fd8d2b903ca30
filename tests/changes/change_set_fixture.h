// The fixture of the change-set tests: a private qel.conf with a lock file,
// a profile, and the qel tool run as a process of its own.
#ifndef QEL_TESTS_LIBQEL_CHANGE_SET_FIXTURE_H
#define QEL_TESTS_LIBQEL_CHANGE_SET_FIXTURE_H

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "qel.h"
#include "support.h"

namespace qel::test {


struct ToolRun {
  int status;  // exit status, or 128 + the signal that ended it
  std::string out, err;
};

enum class Example { StorageFile, Methods };

inline void PrintTo(Example e, std::ostream *os) { *os << (e == Example::StorageFile ? "storage-file" : "methods"); }

// The shipped profile's line of entry, or "".
inline std::string lineOf(const std::string &profile, const std::string &entry) {
  size_t at = profile.find("\n" + entry + "=");
  if (at == std::string::npos) return "";
  size_t end = profile.find('\n', at + 1);
  return profile.substr(at + 1, end - at - 1);
}

class ChangeSetTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef QEL_TOOL
    GTEST_SKIP() << "built without the tool and the examples";
#endif
  }

  // qel.conf naming profileText (written as the profile) and, unless
  // withoutLock, the lock file.
  void configure(const std::string &profileText, bool withLock = true) {
    std::string profile = dir_.write("test.profile", profileText);
    std::string conf = "profile_file=" + profile + "\nstorage_file=" + values() + "\nlog_file=" + dir_.file("qel.log") +
                       "\nlog_level=ERROR\n";
    if (withLock) conf += "lock_file=" + lock() + "\n";
    conf_ = dir_.write("qel.conf", conf);
  }

  // A configuration of its own, name.conf, with name.profile holding
  // profileText, storage as its storage file and the one lock file; it is
  // then the one the tool uses.
  std::string configureAs(const std::string &name, const std::string &profileText, const std::string &storage) {
    std::string profile = dir_.write(name + ".profile", profileText);
    conf_ = dir_.write(name + ".conf", "profile_file=" + profile + "\nstorage_file=" + storage + "\nlog_file=" +
                                           dir_.file("qel.log") + "\nlog_level=ERROR\nlock_file=" + lock() + "\n");
    return conf_;
  }

  static std::string shipped(Example e) {
#ifdef QEL_TOOL
    return "\n" + readWholeFile(e == Example::StorageFile ? QEL_STORAGE_PROFILE : QEL_METHODS_PROFILE);
#else
    (void)e;
    return "";
#endif
  }


 public:
  // The tool with args, standard input from input, the variables of env set
  // for it alone.
  ToolRun qel(std::vector<std::string> args, const std::string &input = "",
          const std::map<std::string, std::string> &env = {}) {
#ifdef QEL_TOOL
    args.insert(args.begin(), {QEL_TOOL, "-c", conf_});
    std::vector<std::string> emulator = wordsOf(QEL_TOOL_EMULATOR);
    args.insert(args.begin(), emulator.begin(), emulator.end());
#endif
    std::string in = dir_.write("stdin", input), out = dir_.file("stdout"), err = dir_.file("stderr");
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    int status = runInChild([&] {
      for (const auto &v : env) setenv(v.first.c_str(), v.second.c_str(), 1);
      int i = open(in.c_str(), O_RDONLY), o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
          e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (i < 0 || o < 0 || e < 0 || dup2(i, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) return 125;
      execv(argv[0], argv.data());
      return 127;
    });
    return {status, readWholeFile(out), readWholeFile(err)};
  }

 protected:
  std::string values() const { return dir_.file("values"); }
  std::string lock() const { return dir_.file("qel.lock"); }
  std::string journal() const { return lock() + ".journal"; }
  std::string store() const { return readWholeFile(values()); }
  std::string saved() const { return readWholeFile(values() + ".saved"); }

  TempDir dir_;
  std::string conf_;
};

}  // namespace qel::test

#endif  // QEL_TESTS_LIBQEL_CHANGE_SET_FIXTURE_H
