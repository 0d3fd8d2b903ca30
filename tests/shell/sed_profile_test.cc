// Hostile keys and values through whole operations: the sed profile that
// storage files were long written with, and the shipped helper. A text
// either is refused before anything runs or reads back exactly; the canary
// a text would create, were it run as a command, never appears.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "operation_calls.h"
#include "profile_fixture.h"
#include "qel.h"
#include "support.h"

namespace qel {
namespace {

using test::ProfileTest;

struct Texts {
  const char *key;
  const char *value;
};

// C stands for the canary's path.
const Texts kHostile[] = {
    {"k", "\\/;e touch C #"},
    {"k", "/;e touch C #"},
    {"k", "a/b/c"},
    {"k", "&\\1\\n\\\\/&"},
    {"k", "x/;w C\nx"},
    {"a/b/;e touch C #", "v"},
    {"\\/;e touch C #", "\\/;e touch C #"},
    {"a.b", "v"},
    {".*", "v"},
    {"[k]", "$(touch C)"},
    {"k'\"", "`touch C`"},
    {"^k$", "v"},
    {"a=b", "v"},
    {"k\ne touch C", "v"},
    {"-k", "-v"},
};

std::string withCanary(const char *text, const std::string &canary) {
  std::string s = text;
  for (size_t at = s.find('C'); at != std::string::npos; at = s.find('C', at + canary.size()))
    s.replace(at, 1, canary);
  return s;
}

class HostileTexts : public ProfileTest {
 protected:
  // Sets and reads every pair through the profile; other lines of the
  // store stay as they were.
  void expectDataOnly(bool setAddsLines) {
    const std::string canary = file("CANARY");
    const std::string store = file("store");
    setStorageFile(store.c_str());
    for (const Texts &t : kHostile) {
      std::string key = withCanary(t.key, canary), value = withCanary(t.value, canary);
      SCOPED_TRACE(key + " = " + value);
      // Lines a key read as a pattern would match, and the key's own.
      std::string others = "axb=1\nxx=2\nk=3\na=b=4\n";
      std::string before = others + (setAddsLines ? "" : key + "=old\n");
      dir_.write("store", before);
      int set = doSet(key.c_str(), value.c_str());
      EXPECT_FALSE(test::fileExists(canary)) << "a text ran as a command";
      if (set != QEL_OK) {
        EXPECT_TRUE(set == QEL_EPROFILE || set == QEL_ESETOUTPUT) << set;
        EXPECT_EQ(test::readWholeFile(store), before);
        continue;
      }
      char *got = nullptr;
      EXPECT_EQ(doGet(key.c_str(), &got), QEL_OK);
      EXPECT_STREQ(got, value.c_str());
      free(got);
      EXPECT_FALSE(test::fileExists(canary)) << "a text ran as a command";
      std::string after = test::readWholeFile(store);
      for (const char *line : {"axb=1\n", "xx=2\n", "a=b=4\n"}) EXPECT_NE(after.find(line), std::string::npos) << after;
      if (key != "k") {
        EXPECT_NE(after.find("k=3\n"), std::string::npos) << after;
      }
    }
  }
};

TEST_F(HostileTexts, StayDataThroughSedTemplates) {
  writeProfile(
      "set=sed -i \"s/^%KEY%=.*/%KEY%=%VALUE%/\" %STORAGE_FILE%\n"
      "get=sed -n 's/^%KEY%=//p' %STORAGE_FILE%\n"
      "unset=sed -i \"/^%KEY%=/d\" %STORAGE_FILE%\n");
  expectDataOnly(false);
  // A value with / reads back, and an unset removes only its key's line.
  dir_.write("store", "k=old\nkyx=1\nk.x=2\n");
  ASSERT_EQ(doSet("k", "/usr/local/bin"), QEL_OK);
  EXPECT_EQ(doUnset("k.x"), QEL_OK);
  EXPECT_EQ(test::readWholeFile(file("store")), "k=/usr/local/bin\nkyx=1\n");
  EXPECT_EQ(doUnset("k"), QEL_OK);
  EXPECT_EQ(test::readWholeFile(file("store")), "kyx=1\n");
}

TEST_F(HostileTexts, StayDataThroughTheShippedHelper) {
  const std::string helper = QEL_STORAGE_SCRIPT;
  writeProfile("get=/bin/sh '" + helper + "' get -- %STORAGE_FILE% %KEY%\n" +
               "set=/bin/sh '" + helper + "' set -- %STORAGE_FILE% %KEY% %VALUE%\n" +
               "unset=/bin/sh '" + helper + "' unset -- %STORAGE_FILE% %KEY%\n");
  expectDataOnly(true);
}

}  // namespace
}  // namespace qel
