// A private search list for loading tests: the six directories of confPath
// point into one temporary directory, and everything a load touches is put
// back afterwards.
#ifndef QEL_TESTS_LIBQEL_CONFIG_FIXTURE_H
#define QEL_TESTS_LIBQEL_CONFIG_FIXTURE_H

#include <string>

#include <gtest/gtest.h>

#include "failure/failure.h"
#include "qel.h"
#include "support.h"

namespace qel::test {

class ConfigSearch : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Directory of candidate i ("d0" ... "d5" inside root).
  const std::string &dir(int i) const { return dirs_[i]; }
  // Writes qel.conf into candidate directory i and returns its path.
  std::string writeConf(int i, const std::string &content, int mode = 0644) const;
  // A log file path of this test's own.
  std::string logPath() const { return root_.file("qel.log"); }
  std::string log() const { return readWholeFile(logPath()); }

  TempDir root_;

 private:
  std::string dirs_[6];
  const char *savedPath_[6] = {};
};

void setOverride(char *buffer, const std::string &text);

// Loads the configuration as a call does, into a value kept (and published
// in globalConfig) until unload() or the next load.
Failure load();
void unload();

}  // namespace qel::test

#endif  // QEL_TESTS_LIBQEL_CONFIG_FIXTURE_H
