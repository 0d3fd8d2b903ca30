// A private profile, storage path and log for the profile operations, with
// the working directory moved into the test's own directory so commands can
// write relative files there.
#ifndef QEL_TESTS_LIBQEL_PROFILE_FIXTURE_H
#define QEL_TESTS_LIBQEL_PROFILE_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "qel.h"
#include "support.h"

namespace qel::test {

// A racy window that keeps no text in the slots.
constexpr long kKeepNothing = 1000L * 86400 * 365;

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes the profile and points globalConfig.profileFile at it.
  std::string writeProfile(const std::string &content, int mode = 0644);
  // Sets globalConfig.storageFile to a malloc'd copy of path (null clears).
  void setStorageFile(const char *path);
  void setProfileFile(const char *path);
  std::string log() const { return readWholeFile(logPath_); }
  void clearLog() const;
  std::string file(const std::string &name) const { return dir_.file(name); }
  std::string read(const std::string &name) const { return readWholeFile(dir_.file(name)); }
  bool exists(const std::string &name) const { return fileExists(dir_.file(name)); }

  TempDir dir_;

 private:
  std::string logPath_;
  int savedCwd_ = -1;
};

// Counts the openings of one file between construction and count().
class OpenCounter {
 public:
  explicit OpenCounter(const std::string &path);
  ~OpenCounter();
  OpenCounter(const OpenCounter &) = delete;
  OpenCounter &operator=(const OpenCounter &) = delete;
  int count();

 private:
  int fd_;
  int total_ = 0;
};

}  // namespace qel::test

#endif  // QEL_TESTS_LIBQEL_PROFILE_FIXTURE_H
