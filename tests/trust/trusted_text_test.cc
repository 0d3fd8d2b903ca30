// The text of qel.conf and of the profile kept between operations: served
// again only while the file and the way to it are what they were, and read
// anew after any change a call could notice.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/config.h"
#include "trust/trusted_text.h"
#include "qel.h"
#include "support.h"

namespace qel::test {
namespace {

// Short enough for a test to wait out, and on a file system that stamps
// nanoseconds still far above its granularity.
constexpr long kWindowMillis = 100;

void sleepMillis(long millis) {
  struct timespec t = {millis / 1000, (millis % 1000) * 1000000};
  nanosleep(&t, nullptr);
}

// What one read through the profile's slot gave.
struct Read {
  bool ok = false;
  std::string text;
  std::string why;
  bool kept = false;  // served from the slot, the file not opened
};

Read readProfileSlot(const std::string &path) {
  Read r;
  Distrust why;
  TrustedText t;
  r.ok = readTrustedText(TextSlot::profile, path.c_str(), &why, &t);
  r.kept = lastReadWasKeptForTesting(TextSlot::profile);
  if (!r.ok) {
    r.why = why.text;
  } else if (t.fd) {
    char buf[4096];
    ssize_t n;
    while ((n = read(t.fd.get(), buf, sizeof buf)) > 0) r.text.append(buf, static_cast<size_t>(n));
  } else {
    r.text.assign(t.text, t.size);
  }
  return r;
}

class TrustedTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    forgetTrustedTexts();
    setRacyWindowForTesting(kWindowMillis);
  }
  void TearDown() override {
    setRacyWindowForTesting(-1);
    forgetTrustedTexts();
  }

  // Whether the file system of the test directory stamps finer than a
  // second (checked on a file just written); the short window needs it.
  bool fineTimeStamps(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && st.st_ctim.tv_nsec != 0;
  }

  TempDir dir_;
};

TEST_F(TrustedTextTest, KeptWhileUnchanged) {
  std::string path = dir_.write("profile", "get=one\n");
  if (!fineTimeStamps(path)) GTEST_SKIP() << "the test directory's file system stamps whole seconds";
  sleepMillis(kWindowMillis + 50);
  Read first = readProfileSlot(path);
  ASSERT_TRUE(first.ok) << first.why;
  EXPECT_EQ(first.text, "get=one\n");
  EXPECT_FALSE(first.kept);
  for (int i = 0; i < 3; ++i) {
    Read again = readProfileSlot(path);
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.text, "get=one\n");
    EXPECT_TRUE(again.kept);
  }
  // Another path is another file, even when the slot keeps one.
  std::string other = dir_.write("other", "get=two\n");
  Read second = readProfileSlot(other);
  EXPECT_EQ(second.text, "get=two\n");
  EXPECT_FALSE(second.kept);
}

// Each change to a file that was kept, or to its directory, and what the
// next call then sees.
TEST_F(TrustedTextTest, EveryChangeIsSeenOnTheNextCall) {
  const bool root = geteuid() == 0;
  struct Change {
    const char *name;
    std::function<void(const std::string &dir, const std::string &file)> apply;
    const char *text;    // what the next read gives, or null when it is refused
    const char *reason;  // the refusal's reason
    bool needsRoot;      // gives a file away to uid 1001
    bool stillKept = false;
  };
  const std::vector<Change> changes = {
      {"an edit of the same size",
       [](const std::string &, const std::string &file) {
         int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_EQ(pwrite(fd, "two", 3, 4), 3);
         close(fd);
       },
       "get=two\n", nullptr, false},
      {"a file renamed over it",
       [](const std::string &dir, const std::string &file) {
         std::string fresh = dir + "/fresh";
         FILE *f = fopen(fresh.c_str(), "we");
         fputs("get=new\n", f);
         fclose(f);
         ASSERT_EQ(rename(fresh.c_str(), file.c_str()), 0);
       },
       "get=new\n", nullptr, false},
      {"chmod g+w",
       [](const std::string &, const std::string &file) { ASSERT_EQ(chmod(file.c_str(), 0664), 0); }, nullptr,
       "writable by group or others", false},
      {"chown to another user",
       [](const std::string &, const std::string &file) { ASSERT_EQ(chown(file.c_str(), 1001, 1001), 0); },
       nullptr, "owned by uid 1001", true},
      // A directory made open to others is looked at again as soon as the
      // file the path names is another one or changed; the file as it was
      // stays what it was, so it is still served.
      {"its directory made group-writable",
       [](const std::string &dir, const std::string &) { ASSERT_EQ(chmod(dir.c_str(), 0775), 0); }, "get=one\n",
       nullptr, false, true},
      {"its directory made group-writable, then a file renamed over it",
       [](const std::string &dir, const std::string &file) {
         ASSERT_EQ(chmod(dir.c_str(), 0775), 0);
         std::string fresh = dir + "/fresh";
         FILE *f = fopen(fresh.c_str(), "we");
         fputs("get=new\n", f);
         fclose(f);
         ASSERT_EQ(rename(fresh.c_str(), file.c_str()), 0);
       },
       nullptr, "is writable by group or others", false},
      {"its directory given to another user, then the file renamed away and back",
       [](const std::string &dir, const std::string &file) {
         ASSERT_EQ(chown(dir.c_str(), 1001, 1001), 0);
         std::string away = dir + "/away";
         ASSERT_EQ(rename(file.c_str(), away.c_str()), 0);
         ASSERT_EQ(rename(away.c_str(), file.c_str()), 0);
       },
       nullptr, "is owned by uid 1001", true},
  };
  for (const Change &c : changes) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    std::string dir = dir_.file(std::to_string(&c - changes.data()));
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    std::string file = dir + "/profile";
    FILE *f = fopen(file.c_str(), "we");
    ASSERT_NE(f, nullptr);
    fputs("get=one\n", f);
    fclose(f);
    ASSERT_EQ(chmod(file.c_str(), 0644), 0);
    if (!fineTimeStamps(file)) GTEST_SKIP() << "the test directory's file system stamps whole seconds";
    sleepMillis(kWindowMillis + 50);
    ASSERT_EQ(readProfileSlot(file).text, "get=one\n");
    Read kept = readProfileSlot(file);
    ASSERT_TRUE(kept.kept) << "the text should be kept before the change";
    c.apply(dir, file);
    Read next = readProfileSlot(file);
    EXPECT_EQ(next.kept, c.stillKept);
    if (c.text != nullptr) {
      EXPECT_TRUE(next.ok) << next.why;
      EXPECT_EQ(next.text, c.text);
    } else {
      EXPECT_FALSE(next.ok);
      EXPECT_NE(next.why.find(c.reason), std::string::npos) << next.why;
    }
    chmod(dir.c_str(), 0755);
  }
}

// A file changed within the racy window is read anew on every call, so an
// edit in the same second, of the same size, is seen even where the file
// system stamps whole seconds.
TEST_F(TrustedTextTest, RacyFileIsNeverKept) {
  setRacyWindowForTesting(-1);
  std::string path = dir_.write("profile", "get=one\n");
  for (const char *text : {"get=one\n", "get=two\n", "get=six\n"}) {
    SCOPED_TRACE(text);
    if (strcmp(text, "get=one\n") != 0) {
      int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_EQ(pwrite(fd, text, strlen(text), 0), static_cast<ssize_t>(strlen(text)));
      close(fd);
    }
    for (int i = 0; i < 2; ++i) {
      Read r = readProfileSlot(path);
      EXPECT_EQ(r.text, text);
      EXPECT_FALSE(r.kept);
    }
  }
}

TEST_F(TrustedTextTest, NotKept) {
  struct Case {
    const char *name;
    std::string path;
    std::string text;
  };
  std::string plain = dir_.write("plain", "get=one\n");
  ASSERT_EQ(symlink(plain.c_str(), dir_.file("link").c_str()), 0);
  const std::vector<Case> cases = {
      // Longer than the slot: read from its descriptor, whole.
      {"a long file", dir_.write("long", std::string(kSlotTextBytes, '#') + "\nget=one\n"),
       std::string(kSlotTextBytes, '#') + "\nget=one\n"},
      // Not a plain path: its directories are not looked at by name.
      {"through a link", dir_.file("link"), "get=one\n"},
      {"with a dot", dir_.path() + "/./plain", "get=one\n"},
  };
  if (!fineTimeStamps(plain)) GTEST_SKIP() << "the test directory's file system stamps whole seconds";
  sleepMillis(kWindowMillis + 50);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 2; ++i) {
      Read r = readProfileSlot(c.path);
      ASSERT_TRUE(r.ok) << r.why;
      EXPECT_EQ(r.text, c.text);
      EXPECT_FALSE(r.kept);
    }
  }
}

// qel.conf through loadConfig: kept while unchanged, each edit seen; named
// by the override, or found by the search after a candidate that is not
// there.
TEST_F(TrustedTextTest, ConfigurationKeptWhileUnchanged) {
  ASSERT_EQ(mkdir(dir_.file("empty").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dir_.file("conf").c_str(), 0755), 0);
  const std::string emptyDir = dir_.file("empty"), confDir = dir_.file("conf");
  const char *saved[6];
  for (int i = 0; i < 6; ++i) saved[i] = confPath[i];
  auto restore = [&] {
    for (int i = 0; i < 6; ++i) confPath[i] = saved[i];
    qelSetConfigFile("");
  };
  auto profileLoaded = [] {
    Config config;
    EXPECT_TRUE(loadConfig(&config).ok());
    std::string profile = globalConfig.profileFile != nullptr ? globalConfig.profileFile : "";
    return profile;
  };
  for (bool override : {true, false}) {
    SCOPED_TRACE(override ? "named by qelSetConfigFile" : "the second candidate");
    forgetTrustedTexts();
    std::string conf = dir_.write("conf/qel.conf", "profile_file=/p/one\n");
    if (!fineTimeStamps(conf)) GTEST_SKIP() << "the test directory's file system stamps whole seconds";
    if (override) {
      qelSetConfigFile(conf.c_str());
    } else {
      confPath[0] = emptyDir.c_str();
      confPath[1] = confDir.c_str();
    }
    sleepMillis(kWindowMillis + 50);
    EXPECT_EQ(profileLoaded(), "/p/one");
    EXPECT_FALSE(lastReadWasKeptForTesting(TextSlot::config));
    EXPECT_EQ(profileLoaded(), "/p/one");
    EXPECT_TRUE(lastReadWasKeptForTesting(TextSlot::config));
    dir_.write("conf/qel.conf", "profile_file=/p/two\n");
    EXPECT_EQ(profileLoaded(), "/p/two");
    EXPECT_FALSE(lastReadWasKeptForTesting(TextSlot::config));
    restore();
  }
}

}  // namespace
}  // namespace qel::test
