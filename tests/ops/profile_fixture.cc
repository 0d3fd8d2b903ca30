#include "profile_fixture.h"

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "trust/trusted_text.h"
#include "log/log.h"

namespace qel::test {

namespace {

void replace(char *&field, const char *text) {
  free(field);
  field = text != nullptr ? strdup(text) : nullptr;
}

}  // namespace

void ProfileTest::SetUp() {
  // Every operation opens the profile, so its reads can be counted; the
  // tests of the kept text choose a window of their own.
  forgetTrustedTexts();
  setRacyWindowForTesting(kKeepNothing);
  logPath_ = dir_.file("qel.log");
  {
    LogSettingsGuard guard;
    replace(globalConfig.logFile, logPath_.c_str());
    globalConfig.logLevel = 3;
    globalConfig.logSize = 1u << 30;
    globalConfig.logCount = 1;
  }
  savedCwd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
}

void ProfileTest::TearDown() {
  setRacyWindowForTesting(-1);
  forgetTrustedTexts();
  if (savedCwd_ >= 0) {
    EXPECT_EQ(fchdir(savedCwd_), 0);
    close(savedCwd_);
  }
  replace(globalConfig.profileFile, nullptr);
  replace(globalConfig.storageFile, nullptr);
  LogSettingsGuard guard;
  replace(globalConfig.logFile, nullptr);
  globalConfig.logLevel = 0;
}

std::string ProfileTest::writeProfile(const std::string &content, int mode) {
  std::string path = dir_.write("profile", content, mode);
  setProfileFile(path.c_str());
  return path;
}

void ProfileTest::setStorageFile(const char *path) { replace(globalConfig.storageFile, path); }
void ProfileTest::setProfileFile(const char *path) { replace(globalConfig.profileFile, path); }

void ProfileTest::clearLog() const { truncate(logPath_.c_str(), 0); }

OpenCounter::OpenCounter(const std::string &path) {
  fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // Closes are watched too: inotify merges identical events in a row.
  if (fd_ >= 0) inotify_add_watch(fd_, path.c_str(), IN_OPEN | IN_CLOSE_NOWRITE);
}

OpenCounter::~OpenCounter() {
  if (fd_ >= 0) close(fd_);
}

int OpenCounter::count() {
  alignas(struct inotify_event) char buf[4096];
  ssize_t r;
  while ((r = read(fd_, buf, sizeof buf)) > 0) {
    for (char *p = buf; p < buf + r;) {
      auto *e = reinterpret_cast<struct inotify_event *>(p);
      if ((e->mask & IN_OPEN) != 0) ++total_;
      p += sizeof(struct inotify_event) + e->len;
    }
  }
  return total_;
}

}  // namespace qel::test
