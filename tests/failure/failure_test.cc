// A failure as one value: its reason bounded and carried with its status,
// and failAndLog() writing the same words to the log.
#include "failure/failure.h"

#include <gtest/gtest.h>

#include <string>

#include "profile_fixture.h"
#include "qel.h"

namespace qel {
namespace {

TEST(Failure, CarriesItsStatusAndReasonThroughCopies) {
  Failure ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_STREQ(ok.reason(), "");
  Failure bare(QEL_ENOMEM);
  EXPECT_EQ(bare.status(), QEL_ENOMEM);
  EXPECT_FALSE(bare.hasReason());

  Failure f = Failure::because(QEL_ECONFIG, "lock file '%s' %s", "/l", "missing");
  f.add("and %d more", 2);
  Failure copy = f;
  f = Failure();
  EXPECT_EQ(copy.status(), QEL_ECONFIG);
  EXPECT_STREQ(copy.reason(), "lock file '/l' missing; and 2 more");
  EXPECT_EQ(copy.withStatus(QEL_EUNDO).status(), QEL_EUNDO);
  EXPECT_STREQ(copy.reason(), "lock file '/l' missing; and 2 more");

  // A success may carry a note; the first add has no separator.
  Failure note;
  note.add("the COMMIT succeeded, but its notice failed");
  EXPECT_TRUE(note.ok());
  EXPECT_STREQ(note.reason(), "the COMMIT succeeded, but its notice failed");
}

TEST(Failure, ReasonIsCutAtItsBound) {
  const std::string longText(3 * kReasonBytes, 'x');
  Failure f = Failure::because(QEL_EPROFILE, "%s", longText.c_str());
  EXPECT_EQ(std::string(f.reason()), longText.substr(0, kReasonBytes - 1));
  f.add("more");
  EXPECT_EQ(std::string(f.reason()), longText.substr(0, kReasonBytes - 1));
  Failure copy = f;
  EXPECT_EQ(std::string(copy.reason()).size(), kReasonBytes - 1);
}

using FailureLog = test::ProfileTest;

// The reason and its log line are one text: the line starts with a capital,
// names the line of the call, and is not cut where the reason is.
TEST_F(FailureLog, FailWritesTheReasonsWordsToTheLog) {
  clearLog();
  Failure f = failAndLog(QEL_ECONFIG, "lock file '%s' still held by another process after %d ms", "/l", 200);
  EXPECT_EQ(f.status(), QEL_ECONFIG);
  EXPECT_STREQ(f.reason(), "lock file '/l' still held by another process after 200 ms");
  const std::string line =
      ":" + std::to_string(__LINE__ - 4) + " Lock file '/l' still held by another process after 200 ms\n";
  EXPECT_NE(log().find("ERROR:libqel" + line), std::string::npos) << log();

  clearLog();
  const std::string entry(2 * kReasonBytes, 'e');
  Failure led = failAndLogIn("SET command failed", QEL_ERUN, "command '%s' could not be started", entry.c_str());
  EXPECT_EQ(std::string(led.reason()).size(), kReasonBytes - 1);
  EXPECT_NE(log().find("SET command failed: command '" + entry + "' could not be started\n"), std::string::npos);
}

}  // namespace
}  // namespace qel
