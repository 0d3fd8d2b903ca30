// The rotation threshold, the generation shift, the compression thread and
// its token, and the whole-file read behind it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>

#include "log/log.h"
#include "util/clock.h"
#include "util/raii.h"
#include "log_helpers.h"
#include "support.h"

namespace qel::test {
namespace {

using Files = std::map<std::string, std::string>;

// Regular files of a directory by name, with their content; symlinks show
// as "-> target".
Files listFiles(const TempDir &dir) {
  Files files;
  DIR *d = opendir(dir.path().c_str());
  // An unreadable directory gives an empty map, which the callers' checks then report.
  if (d == nullptr) return files;
  while (struct dirent *e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir.file(name);
    char target[4096];
    // readlink fails on anything but a symbolic link, so it also serves as the type test, and a
    // link is never followed. It writes no NUL, so the length has to come from n.
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    files[name] = n >= 0 ? "-> " + std::string(target, static_cast<size_t>(n)) : readWholeFile(path);
  }
  closedir(d);
  return files;
}

void place(const TempDir &dir, const Files &files) {
  for (const auto &f : files) dir.write(f.first, f.second);
}

std::string repeated(size_t n, char c) { return std::string(n, c); }

// n bytes of earlier log text, ending in a line end.
std::string filler(size_t n, char c = 'o') { return n == 0 ? "" : std::string(n - 1, c) + "\n"; }

// Only the live log and its generations: no temporary is ever left behind.
void expectOnlyGenerations(const Files &files) {
  // The base name is fixed, so callers have to name their live log "log" and keep other files out
  // of the directory.
  for (const auto &f : files) EXPECT_TRUE(isGenerationName(f.first, "log")) << f.first;
}

// A non-empty log is rotated when the message would take it past logSize,
// also when the message alone is longer (it is then cut to logSize): the
// log exceeds logSize by one line at most.
TEST(Rotation, ThresholdCountsOnlyTheMessage) {
  struct Case {
    const char *what;
    size_t fileSize;
    // Counts the line end but not the prefix. With 1000 bytes in the file and a logSize of 1024,
    // 24 bytes make exactly 1024 and stay, while 25 make 1025 and rotate.
    size_t messageSize;
    bool rotates;
  } cases[] = {
      {"fits exactly", 1000, 24, false},
      {"one byte over", 1000, 25, true},
      {"longer than logSize", 5000, 1025, true},
      {"far longer than logSize, small log", 10, 100000, true},
      {"empty file", 0, 1024, false},
      {"longer than logSize, empty file", 0, 5000, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string log = dir.write("log", filler(c.fileSize));
    // Size 0 is run with no file at all, which the threshold treats like an empty one.
    if (c.fileSize == 0) unlink(log.c_str());
    LogSettingsScope settings(log.c_str(), 1024, 5, 3);
    std::string message = repeated(c.messageSize - 1, 'm');
    printLogQel(1, "libqel", 1, 0, "%s\n", message.c_str());
    // The rename to log.1 is done by the time printLogQel returns, but log.1.gz appears only when
    // the compression thread is through.
    ASSERT_TRUE(waitForRotationIdle());
    Files files = listFiles(dir);
    std::vector<std::string> lines = splitLines(files["log"]);
    ASSERT_FALSE(lines.empty());
    // A message above 1024 bytes is cut to 1015 characters, the 8 of the marker and the line end.
    std::string shown = c.messageSize <= 1024 ? message : repeated(1024 - 9, 'm') + "...[cut]";
    EXPECT_TRUE(isLogLine(lines.back(), "ERROR", "libqel", 1, shown));
    if (c.rotates) {
      EXPECT_EQ(files.size(), 2u);
      // The new log starts with the message that caused the rotation; the old text has left
      // completely.
      EXPECT_EQ(lines.size(), 1u);
      ASSERT_TRUE(files.count("log.1.gz"));
      EXPECT_EQ(gunzipFile(dir.file("log.1.gz")), filler(c.fileSize));
      EXPECT_EQ(fileMode(dir.file("log.1.gz")), 0600);
    } else {
      EXPECT_EQ(files.size(), 1u);
      // Without a rotation the old text must still stand at the start, with the line appended to
      // it.
      EXPECT_EQ(files["log"].substr(0, c.fileSize), filler(c.fileSize));
    }
  }
}

TEST(Rotation, ShiftMovesEachFormUpOne) {
  // A generation k below the count moves to k+1 and replaces what is there, plain and .gz forms
  // separately. With 5, log.4.gz takes the place of log.5.gz; where log.2.gz is missing, log.3.gz
  // has no successor and stays. Counts above 99 act as 99, so 150 leaves log.100.gz alone.
  struct Case {
    const char *what;
    int32_t count;
    Files before;
    // A live log that moved leaves an empty one in its place; where there was none, none is
    // created. A count of 0 or below moves nothing.
    Files after;
  } cases[] = {
      {"five generations",
       5,
       {{"log", "L"}, {"log.1.gz", "1"}, {"log.2.gz", "2"}, {"log.3.gz", "3"}, {"log.4.gz", "4"}, {"log.5.gz", "5"}},
       {{"log", ""}, {"log.1", "L"}, {"log.2.gz", "1"}, {"log.3.gz", "2"}, {"log.4.gz", "3"}, {"log.5.gz", "4"}}},
      {"one generation",
       1,
       {{"log", "L"}, {"log.1.gz", "1"}, {"log.2.gz", "2"}, {"log.1", "old"}},
       {{"log", ""}, {"log.1", "L"}, {"log.1.gz", "1"}, {"log.2.gz", "2"}}},
      {"no generations", 0, {{"log", "L"}, {"log.1", "1"}}, {{"log", "L"}, {"log.1", "1"}}},
      {"negative count", -3, {{"log", "L"}, {"log.1.gz", "1"}}, {{"log", "L"}, {"log.1.gz", "1"}}},
      {"a gap moves up",
       3,
       {{"log", "L"}, {"log.2.gz", "2"}},
       {{"log", ""}, {"log.1", "L"}, {"log.3.gz", "2"}}},
      {"oldest survives a missing predecessor",
       3,
       {{"log", "L"}, {"log.3.gz", "3"}},
       {{"log", ""}, {"log.1", "L"}, {"log.3.gz", "3"}}},
      {"plain and compressed forms move apart",
       3,
       {{"log", "L"}, {"log.1", "p1"}, {"log.1.gz", "c1"}, {"log.2", "p2"}},
       {{"log", ""}, {"log.1", "L"}, {"log.2", "p1"}, {"log.2.gz", "c1"}, {"log.3", "p2"}}},
      {"files above the count stay",
       2,
       {{"log", "L"}, {"log.2.gz", "2"}, {"log.3.gz", "3"}, {"log.3", "p3"}},
       {{"log", ""}, {"log.1", "L"}, {"log.2.gz", "2"}, {"log.3.gz", "3"}, {"log.3", "p3"}}},
      {"a count above the most counts as the most",
       150,
       {{"log", "L"}, {"log.98.gz", "98"}, {"log.99.gz", "99"}, {"log.100.gz", "100"}},
       {{"log", ""}, {"log.1", "L"}, {"log.99.gz", "98"}, {"log.100.gz", "100"}}},
      {"no live log", 2, {{"log.1.gz", "1"}}, {{"log.2.gz", "1"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    place(dir, c.before);
    // Called directly, without token or compression, so log.1 is still plain in the result. It
    // returns true also when there was nothing to move.
    EXPECT_TRUE(shiftGenerations(dir.file("log").c_str(), c.count));
    EXPECT_EQ(listFiles(dir), c.after);
  }
}

TEST(Rotation, FiveGenerationsEndCompressed) {
  TempDir dir;
  place(dir, {{"log", "live\n"}, {"log.1.gz", "1"}, {"log.2.gz", "2"}, {"log.3.gz", "3"}, {"log.4.gz", "4"},
              {"log.5.gz", "5"}});
  // 0 comes back once the files are shifted; the compression may still be running then, hence the
  // wait.
  EXPECT_EQ(rotateLogs(dir.file("log").c_str(), 5), 0);
  ASSERT_TRUE(waitForRotationIdle());
  Files files = listFiles(dir);
  expectOnlyGenerations(files);
  // The live log and five generations; the former log.5.gz has been replaced.
  EXPECT_EQ(files.size(), 6u);
  EXPECT_EQ(gunzipFile(dir.file("log.1.gz")), "live\n");
  // Contents like "1" are not gzip data: files already compressed are only renamed, never opened
  // again.
  EXPECT_EQ(files["log.2.gz"], "1");
  EXPECT_EQ(files["log.5.gz"], "4");
  EXPECT_FALSE(files.count("log.1"));
  // The name was never free: a fresh live log took it.
  EXPECT_EQ(files["log"], "");
  EXPECT_EQ(fileMode(dir.file("log")), 0600);
}

TEST(Rotation, OneGenerationReplacesItsCompressedCopy) {
  TempDir dir;
  // With a count of 1 the shift has no place for log.1.gz and leaves it; the compression of the
  // new log.1 then replaces it. log.2.gz lies above the count and is not touched.
  place(dir, {{"log", "new content\n"}, {"log.1.gz", "stale"}, {"log.2.gz", "untouched"}});
  EXPECT_EQ(rotateLogs(dir.file("log").c_str(), 1), 0);
  ASSERT_TRUE(waitForRotationIdle());
  Files files = listFiles(dir);
  EXPECT_EQ(files.size(), 3u);
  EXPECT_EQ(files["log"], "");
  EXPECT_EQ(gunzipFile(dir.file("log.1.gz")), "new content\n");
  EXPECT_EQ(files["log.2.gz"], "untouched");
}

TEST(Rotation, NoGenerationsKeepsTheLiveLogGrowing) {
  for (int32_t count : {0, -1}) {
    SCOPED_TRACE(count);
    TempDir dir;
    std::string log = dir.write("log", filler(2000));
    LogSettingsScope settings(log.c_str(), 1024, count, 3);
    for (int i = 0; i < 3; ++i) {
      // The log holds 2000 bytes against a logSize of 1024, so every one of these lines passes the
      // threshold.
      printLogQel(1, "libqel", i, 0, "over\n");
      ASSERT_TRUE(waitForRotationIdle());
    }
    Files files = listFiles(dir);
    EXPECT_EQ(files.size(), 1u);
    // One line of filler and the three messages.
    EXPECT_EQ(splitLines(files["log"]).size(), 4u);
    // Keeping no generations is not an error: the call returns 0 and leaves the files as they are.
    EXPECT_EQ(rotateLogs(log.c_str(), count), 0);
    ASSERT_TRUE(waitForRotationIdle());
    EXPECT_EQ(listFiles(dir), files);
  }
}

TEST(Rotation, WhatWouldNotBeWrittenDoesNotMove) {
  struct Case {
    const char *what;
    int mode;
    uid_t owner;
  } cases[] = {
      {"file of another user", 0600, 1001},
      {"group-writable file", 0660, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::string log = dir.write("log", "theirs\n", c.mode);
    // Giving a file to another user needs root, so this test has to run as root.
    ASSERT_EQ(chown(log.c_str(), c.owner, c.owner), 0);
    dir.write("log.1.gz", "1");
    Files before = listFiles(dir);
    // The result is 0, not the -1 of a busy token, although nothing moves.
    EXPECT_EQ(rotateLogs(log.c_str(), 3), 0);
    ASSERT_TRUE(waitForRotationIdle());
    // The generations stay put along with the log: had they been shifted, log.1.gz would now be
    // log.2.gz.
    EXPECT_EQ(listFiles(dir), before);
  }
}

TEST(Rotation, EmptyGenerationIsNeverCompressed) {
  TempDir dir;
  std::string log = dir.write("log", "");
  EXPECT_EQ(rotateLogs(log.c_str(), 3), 0);
  ASSERT_TRUE(waitForRotationIdle());
  // The empty log.1 stays plain, with no log.1.gz beside it.
  EXPECT_EQ(listFiles(dir), (Files{{"log", ""}, {"log.1", ""}}));

  dir.write("log", "second\n");
  EXPECT_EQ(rotateLogs(log.c_str(), 3), 0);
  ASSERT_TRUE(waitForRotationIdle());
  Files files = listFiles(dir);
  EXPECT_EQ(files.size(), 3u);
  // The empty generation moves up in its plain form and is skipped again by the later compression.
  EXPECT_EQ(files["log.2"], "");
  EXPECT_EQ(gunzipFile(dir.file("log.1.gz")), "second\n");

  // At the last number it stays until a plain predecessor replaces it.
  dir.write("log", "third\n");
  EXPECT_EQ(rotateLogs(log.c_str(), 2), 0);
  ASSERT_TRUE(waitForRotationIdle());
  files = listFiles(dir);
  // log, log.1.gz, log.2.gz and the empty log.2. With a count of 2, log.1.gz moved up, but there
  // was no plain log.1 to replace log.2.
  EXPECT_EQ(files.size(), 4u);
  EXPECT_EQ(files["log.2"], "");
  EXPECT_EQ(gunzipFile(dir.file("log.2.gz")), "second\n");
  EXPECT_EQ(gunzipFile(dir.file("log.1.gz")), "third\n");
}

TEST(Rotation, BusyTokenRefusesRotation) {
  TempDir dir;
  std::string log = dir.write("log", filler(2000));
  LogSettingsScope settings(log.c_str(), 1024, 5, 3);
  // Otherwise a compression from an earlier test could still hold the token and the acquire below
  // would fail.
  ASSERT_TRUE(waitForRotationIdle());
  ASSERT_TRUE(acquireRotationToken());
  // -1 tells that someone else holds the token.
  EXPECT_EQ(rotateLogs(log.c_str(), 5), -1);
  // A busy token must not cost the message: it is appended to the log, which grows past logSize.
  printLogQel(1, "libqel", 1, 0, "past the limit\n");
  Files files = listFiles(dir);
  EXPECT_EQ(files.size(), 1u);
  EXPECT_TRUE(isLogLine(splitLines(files["log"]).back(), "ERROR", "libqel", 1, "past the limit"));
  // Without this the next message could not rotate, and the waits of later tests would time out.
  releaseRotationToken();

  printLogQel(1, "libqel", 2, 0, "rotates now\n");
  ASSERT_TRUE(waitForRotationIdle());
  files = listFiles(dir);
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(splitLines(files["log"]).size(), 1u);
  // The filler and the line appended while the token was held moved together.
  EXPECT_EQ(splitLines(gunzipFile(dir.file("log.1.gz"))).size(), 2u);
  expectOnlyGenerations(files);
}

TEST(Rotation, TokenHeldWhileCompressionRuns) {
  TempDir dir;
  // Large enough that the thread is still compressing when we look.
  std::string big;
  // The unsigned product wraps at 2^32, so the digits vary from line to line and give the
  // compression real work.
  for (int i = 0; big.size() < (16u << 20); ++i) big += std::to_string(i * 2654435761u) + "\n";
  std::string log = dir.write("log", big);
  ASSERT_TRUE(waitForRotationIdle());
  EXPECT_EQ(rotateLogs(log.c_str(), 3), 0);
  dir.write("log", "next\n");
  // Called right after the first one, while its thread should still hold the token.
  int second = rotateLogs(log.c_str(), 3);
  ASSERT_TRUE(waitForRotationIdle());
  Files files = listFiles(dir);
  if (second == -1) {
    EXPECT_EQ(files.size(), 2u);
    // A refused rotation shifts nothing: "next" is still the live log and log.1.gz comes from the
    // first rotation.
    EXPECT_EQ(files["log"], "next\n");
    EXPECT_EQ(gunzipFile(dir.file("log.1.gz")), big);
  } else {
    // Reached when the thread was faster than this test. That counts as a failure, since the
    // refusal was not seen.
    ADD_FAILURE() << "compression ended before the second attempt";
  }
}

TEST(Rotation, FailedCopyReleasesTokenAndLaterRotationCatchesUp) {
  TempDir dir;
  std::string log = dir.write("log", repeated(2000, 'a'));
  LogSettingsScope settings(log.c_str(), 1024, 5, 3);
  ASSERT_TRUE(waitForRotationIdle());
  // The log path's copy, the line's two blocks and the generations' names
  // come before the compression's job.
  failAllocationAt(5);
  printLogQel(1, "libqel", 1, 0, "first\n");
  // Guards the position chosen above: it depends on the number and order of allocations in the
  // writer and the rotation, and has to follow when these change.
  EXPECT_TRUE(allocationFailureFired());
  disarmAllocationFailure();
  // Succeeds only if the failed start gave the token back. It is released at once, as the second
  // message below needs it.
  EXPECT_TRUE(acquireRotationToken());
  releaseRotationToken();
  Files files = listFiles(dir);
  EXPECT_EQ(files.size(), 2u);
  // The shift was already done when the job could not be allocated, so the old text stays as a
  // plain log.1.
  EXPECT_EQ(files["log.1"], repeated(2000, 'a'));

  dir.write("log", repeated(2000, 'b'));
  printLogQel(1, "libqel", 2, 0, "second\n");
  ASSERT_TRUE(waitForRotationIdle());
  files = listFiles(dir);
  EXPECT_EQ(files.size(), 3u);
  EXPECT_EQ(gunzipFile(dir.file("log.1.gz")), repeated(2000, 'b'));
  // The plain log.1 moved to log.2 and was compressed there: a rotation also takes on generations
  // an earlier one left plain.
  EXPECT_EQ(gunzipFile(dir.file("log.2.gz")), repeated(2000, 'a'));
}

TEST(Rotation, SurvivesEveryAllocationFailure) {
  TempDir dir;
  std::string log = dir.file("log");
  LogSettingsScope settings(log.c_str(), 1024, 3, 3);
  long failures = forEachAllocationFailure([&] {
    // Written anew for each run; 1500 bytes are above logSize, so each run tries to rotate.
    dir.write("log", repeated(1500, 'z'));
    printLogQel(1, "libqel", 1, 0, "over\n");
    ASSERT_TRUE(waitForRotationIdle());
    // Reading the result back allocates in zlib too: not part of the run.
    bool failed = allocationFailureFired();
    disarmAllocationFailure();
    Files files = listFiles(dir);
    // Wherever the failure hits, in the writer, the shift or the compression, no temporary may
    // remain.
    expectOnlyGenerations(files);
    if (!failed) {
      EXPECT_EQ(gunzipFile(dir.file("log.1.gz")), repeated(1500, 'z'));
    }
    // The next run must not find generations of this one.
    for (const auto &f : files) unlink(dir.file(f.first).c_str());
  });
  EXPECT_GE(failures, 2);
}

// A process that ends while its compression runs leaves the temporary and
// the plain generation; the next rotation, in another process, removes the
// one and compresses the other.
TEST(Compression, TemporaryOfAnEndedProcessIsSwept) {
  TempDir dir;
  std::string log = dir.write("log", filler(2000, 'a'));
  // A token held at the fork would be held in the child as well, without a thread to release it,
  // and the child's rotation would be refused.
  ASSERT_TRUE(waitForRotationIdle());
  int rc = runInChild([&log] {
    // The hook runs on the compression thread while the temporary exists and the plain file is not
    // yet removed, so ending the process there leaves both behind.
    compressionHook = [](const char *) { _exit(0); };
    rotateLogs(log.c_str(), 5);
    // The main thread only waits to be ended by the hook; returning would end the child before the
    // compression got there.
    for (;;) pause();
    return 1;
  }, 20);
  ASSERT_EQ(rc, 0);
  Files files = listFiles(dir);
  size_t temporaries = 0;
  // "log.1.gz." has 9 characters and the random suffix 6, which makes 15.
  for (const auto &f : files) temporaries += f.first.compare(0, 9, "log.1.gz.") == 0 && f.first.size() == 15;
  ASSERT_EQ(temporaries, 1u) << "the child left no temporary";
  EXPECT_EQ(files["log.1"], filler(2000, 'a'));

  dir.write("log", filler(2000, 'b'));
  LogSettingsScope settings(log.c_str(), 1024, 5, 3);
  // 2000 bytes are in the log already, so this line triggers the rotation that sweeps the
  // temporary and compresses the plain file left behind.
  printLogQel(1, "libqel", 1, 0, "rotates\n");
  ASSERT_TRUE(waitForRotationIdle());
  files = listFiles(dir);
  expectOnlyGenerations(files);
  EXPECT_EQ(files.size(), 3u);
  EXPECT_EQ(gunzipFile(dir.file("log.1.gz")), filler(2000, 'b'));
  EXPECT_EQ(gunzipFile(dir.file("log.2.gz")), filler(2000, 'a'));
}

// A compression held midway: the wait for it ends at its bound, and once
// the compression goes on, at its end; without one, and in a child forked
// while it ran (which has the token but not the thread), at once.
TEST(Compression, WaitForItEndsAtTheBoundOrAtItsEnd) {
  TempDir dir;
  std::string log = dir.write("log", filler(2000, 'a'));
  ASSERT_TRUE(waitForRotationIdle());
  // With no compression running, even a bound of 0 gives QEL_OK and not a timeout.
  EXPECT_EQ(qelWaitForLogCompression(0), QEL_OK);
  // The hook is a plain function pointer, so its lambda can capture nothing; static variables are
  // what it can reach. They are atomic because two threads use them.
  static std::atomic<bool> held{false}, goOn{false};
  // Statics keep their values when the test is repeated in one process.
  held = goOn = false;
  compressionHook = [](const char *) {
    held = true;
    while (!goOn) usleep(1000);
  };
  // Also runs when an assertion leaves the test early; without it the thread would loop in the
  // hook forever. The thread is let go first and waited for, and only then is the hook cleared.
  auto unhook = onScopeExit([] {
    goOn = true;
    waitForRotationIdle();
    compressionHook = nullptr;
  });
  ASSERT_EQ(rotateLogs(log.c_str(), 5), 0);
  while (!held) usleep(1000);

  int64_t start = monotonicMillis();
  EXPECT_EQ(qelWaitForLogCompression(100), QEL_ETIMEOUT);
  int64_t waited = monotonicMillis() - start;
  // At least the whole bound must have passed. The upper limit is wide, to allow for a slow
  // machine.
  EXPECT_GE(waited, 100);
  EXPECT_LT(waited, 2000);
  // A child that trusted the inherited token would wait the full 60000 ms for a thread it does not
  // have.
  EXPECT_EQ(runInChild([] { return qelWaitForLogCompression(60000) == QEL_OK ? 0 : 1; }, 10), 0);

  goOn = true;
  EXPECT_EQ(qelWaitForLogCompression(20000), QEL_OK);
  Files files = listFiles(dir);
  // The plain form is gone once the wait reports the end, so callers can rely on the compressed
  // one.
  EXPECT_EQ(files.count("log.1"), 0u);
  EXPECT_EQ(gunzipFile(dir.file("log.1.gz")), filler(2000, 'a'));
}

TEST(Compression, SweepTakesOnlyStaleTemporariesOfTheLog) {
  // A temporary is named after the log, with a number, ".gz." and exactly six more characters:
  // Ab3xY is one short, Ab3xYzz one too long.
  struct Case {
    const char *name;
    bool removed;
  } cases[] = {
      {"log.1.gz.Ab3xYz", true},
      {"log.17.gz.000000", true},
      {"log.1.gz.Ab3xY", false},
      {"log.1.gz.Ab3xYzz", false},
      {"log.x.gz.Ab3xYz", false},
      {"log.1.Ab3xYz", false},
      {"other.1.gz.Ab3xYz", false},
      {"log.1.gz", false},
  };
  TempDir dir;
  for (const Case &c : cases) dir.write(c.name, "x", 0600);
  // Held by a compression that runs, owned by another user, a link.
  std::string held = dir.write("log.2.gz.HELD00", "x", 0600);
  int lock = open(held.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  // A flock lock belongs to the open file, not to the process. The sweep, which opens the file for
  // itself, therefore meets the lock even though it runs in the same process.
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  std::string theirs = dir.write("log.3.gz.THEIRS", "x", 0600);
  ASSERT_EQ(chown(theirs.c_str(), 1001, 1001), 0);
  ASSERT_EQ(symlink(held.c_str(), dir.file("log.4.gz.LINK00").c_str()), 0);

  sweepStaleTemporaries(dir.file("log").c_str());
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fileExists(dir.file(c.name)), !c.removed);
  }
  EXPECT_TRUE(fileExists(held));
  EXPECT_TRUE(fileExists(theirs));
  EXPECT_TRUE(fileExists(dir.file("log.4.gz.LINK00")));
  // Closing the only descriptor drops the lock, and the same file now counts as stale.
  close(lock);
  sweepStaleTemporaries(dir.file("log").c_str());
  EXPECT_FALSE(fileExists(held));
}

TEST(Compression, RoundTripsThroughZlib) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "Jan  1 2024 00:00:00 1 INFO:libqel:" + std::to_string(i) + " line\n";
  std::string plain = dir.write("log.1", text, 0644);
  // Called directly, the compression runs in this thread, so there is nothing to wait for.
  compressFile(plain.c_str());
  // Only log.1.gz is left: the plain file and the temporary are both gone.
  EXPECT_EQ(listFiles(dir).size(), 1u);
  EXPECT_EQ(gunzipFile(plain + ".gz"), text);
  // The compressed file is private although the plain one was readable by all; the mode is not
  // carried over.
  EXPECT_EQ(fileMode(plain + ".gz"), 0600);
}

TEST(Compression, ReplacesSymlinkAtTargetWithoutWritingThroughIt) {
  TempDir dir;
  std::string victim = dir.write("victim", "precious");
  std::string plain = dir.write("log.1", "content\n");
  ASSERT_EQ(symlink(victim.c_str(), (plain + ".gz").c_str()), 0);
  compressFile(plain.c_str());
  // rename replaces the link itself, so the file it points to keeps its content.
  EXPECT_EQ(readWholeFile(victim), "precious");
  EXPECT_EQ(gunzipFile(plain + ".gz"), "content\n");
  EXPECT_FALSE(fileExists(plain));
}

TEST(Compression, PlainSymlinkIsNotRead) {
  TempDir dir;
  std::string secret = dir.write("secret", "password");
  std::string plain = dir.file("log.2");
  ASSERT_EQ(symlink(secret.c_str(), plain.c_str()), 0);
  compressFile(plain.c_str());
  // Compressing through the link would have put a copy of the secret beside the log.
  EXPECT_FALSE(fileExists(plain + ".gz"));
  EXPECT_TRUE(fileExists(plain));
}

TEST(Compression, FailureLeavesPlainFileAndNoTemporary) {
  TempDir dir;
  std::string plain = dir.write("log.1", "content\n");
  // A directory under the compressed name: the final rename fails.
  ASSERT_EQ(mkdir((plain + ".gz").c_str(), 0700), 0);
  compressFile(plain.c_str());
  Files files = listFiles(dir);
  // The plain file and the directory. A leftover temporary would be a third entry.
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(files["log.1"], "content\n");
}

TEST(Compression, GenerationSymlinkIsNeverFollowed) {
  TempDir dir;
  std::string secret = dir.write("secret", "password");
  std::string log = dir.write("log", "live\n");
  ASSERT_EQ(symlink(secret.c_str(), dir.file("log.1").c_str()), 0);
  EXPECT_EQ(rotateLogs(log.c_str(), 2), 0);
  ASSERT_TRUE(waitForRotationIdle());
  Files files = listFiles(dir);
  // The shift renames the link as it is, without touching its target.
  EXPECT_EQ(files["log.2"], "-> " + secret);
  // At its new number the link is passed over by the compression, while the regular log.1 is
  // compressed as usual.
  EXPECT_FALSE(files.count("log.2.gz"));
  EXPECT_EQ(gunzipFile(dir.file("log.1.gz")), "live\n");
  EXPECT_EQ(files["secret"], "password");
}

TEST(ReadFile, WholeFileOrNothing) {
  TempDir dir;
  // The length is given because the literal holds a NUL, at which the string would otherwise end.
  std::string data("a\0b\nc", 5);
  std::string path = dir.write("data", data);
  char *buf = nullptr;
  ASSERT_EQ(readFile(path.c_str(), &buf), 5);
  EXPECT_EQ(std::string(buf, 5), data);
  // The buffer belongs to the caller and is released with free.
  free(buf);

  struct Case {
    const char *what;
    std::string path;
  } cases[] = {
      {"missing", dir.file("missing")},
      {"empty", dir.write("empty", "")},
      {"directory", dir.path()},
  };
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Not null on purpose, so that the check below sees readFile itself clear the pointer on
    // failure.
    buf = reinterpret_cast<char *>(1);
    EXPECT_EQ(readFile(c.path.c_str(), &buf), 0);
    EXPECT_EQ(buf, nullptr);
  }
  buf = nullptr;
  // A plain open for reading would block here, as the fifo has no writer; the call has to return
  // nonetheless.
  EXPECT_EQ(readFile(dir.file("fifo").c_str(), &buf), 0);
  EXPECT_EQ(buf, nullptr);
}

TEST(ReadFile, RefusesFilesItsCountCannotHold) {
  TempDir dir;
  std::string path = dir.write("huge", "");
  // INT32_MAX + 1 is 2147483648 bytes, one more than the int32_t result can hold. truncate makes a
  // sparse file, so the disk does not have to supply them.
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(INT32_MAX) + 1), 0);
  char *buf = nullptr;
  EXPECT_EQ(readFile(path.c_str(), &buf), 0);
  EXPECT_EQ(buf, nullptr);
}

TEST(ReadFile, SurvivesEveryAllocationFailure) {
  TempDir dir;
  std::string path = dir.write("data", "payload");
  long failures = forEachAllocationFailure([&] {
    char *buf = nullptr;
    int32_t n = readFile(path.c_str(), &buf);
    if (allocationFailureFired()) {
      EXPECT_EQ(n, 0);
      // A failed allocation looks to the caller just like a missing file: count 0 and a null
      // pointer.
      EXPECT_EQ(buf, nullptr);
    } else {
      EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "payload");
    }
    // Right for both branches, since free accepts null.
    free(buf);
  });
  // The buffer is the one allocation made here; another added to readFile would change this count.
  EXPECT_EQ(failures, 1);
}

}  // namespace
}  // namespace qel::test
