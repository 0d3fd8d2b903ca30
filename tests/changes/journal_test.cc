// The journal's byte format where it is defined: what is written reads back
// whole, and a damaged journal is refused or taken as cut short, as its
// format says, never read as other changes.
#include "changes/journal.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "first_format_journal.h"
#include "support.h"

namespace qel {
namespace {

using test::readWholeFile;
using test::TempDir;

// Entries with a value and without, an empty key and value, bytes of every
// kind.
const std::string kOddKey("k\n\x01\xff=", 5);
// The odd key is borrowed through c_str(), so kOddKey has to stay defined above this array:
// objects of one source file are initialized in the order they appear. A null old value ("b") and
// an empty one (the third entry) are different records and must stay so after a read.
const JournalEntry kEntries[] = {{"a", "old"}, {"b", nullptr}, {"", ""}, {kOddKey.c_str(), "x\ny"}};
constexpr size_t kCount = sizeof kEntries / sizeof kEntries[0];
const JournalOrigin kOrigin = {"/etc/qel.conf", "/etc/qel/a.profile", ""};

// The bytes formJournal makes in memory, returned with their explicit size because the length
// fields, the text ends and the check may hold NULs. A failure is only an EXPECT here: gtest's
// ASSERT macros need a function that returns void.
std::string formed(const JournalOrigin &origin, const JournalEntry *entries, size_t count) {
  MallocString bytes;
  size_t size = 0;
  EXPECT_TRUE(formJournal(origin, entries, count, &bytes, &size));
  return std::string(bytes.get(), size);
}

// One parse's result, filled through a pointer so that parse can return void and use ASSERT.
struct Parsed {
  JournalFound found;
  JournalContents contents;
  Failure why;
};

void parse(const std::string &bytes, Parsed *p) {
  // The spare byte keeps the request above zero for an empty journal, as malloc(0) may return null
  // and fail the next check. It is never set, and the size handed to parseJournal leaves it out.
  p->contents.data.reset(static_cast<char *>(malloc(bytes.size() + 1)));
  ASSERT_TRUE(p->contents.data);
  memcpy(p->contents.data.get(), bytes.data(), bytes.size());
  p->found = parseJournal(&p->contents, bytes.size(), &p->why);
}

// Null equals only null, so a key that had no value is told apart from one whose value was empty,
// and strcmp never sees a null.
bool same(const char *a, const char *b) { return a == nullptr ? b == nullptr : b != nullptr && strcmp(a, b) == 0; }

// What a journal read holds is exactly what was written.
void expectWritten(const JournalContents &c, const JournalOrigin &origin, const JournalEntry *entries,
                   size_t count) {
  // Stops before the loop could index past the entries read. ASSERT leaves only this helper; the
  // calling test goes on.
  ASSERT_EQ(c.count, count);
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_TRUE(same(c.entries[i].key, entries[i].key));
    EXPECT_TRUE(same(c.entries[i].old, entries[i].old));
  }
  EXPECT_TRUE(same(c.origin.config, origin.config));
  EXPECT_TRUE(same(c.origin.profile, origin.profile));
  EXPECT_TRUE(same(c.origin.storage, origin.storage));
}

// Each pairing of origin and entry count goes through write, both marks and remove at one shared
// path.
TEST(Journal, WhatIsWrittenReadsBackWithItsOriginAndMark) {
  TempDir dir;
  const std::string path = dir.file("qel.lock.journal");
  const JournalOrigin origins[] = {kOrigin, {"qel.conf", "p", "/data/values with space"}};
  for (const JournalOrigin &origin : origins) {
    for (size_t count : {size_t{0}, kCount}) {
      SCOPED_TRACE(std::string(origin.profile) + ", " + std::to_string(count) + " entries");
      JournalWriter writer;
      ASSERT_EQ(writer.write(path.c_str(), origin, kEntries, count).status(), QEL_OK);
      struct stat st;
      ASSERT_EQ(stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      // The file is byte for byte what formJournal gives, so the tests below can damage bytes in
      // memory and still speak for the file.
      EXPECT_EQ(readWholeFile(path), formed(origin, kEntries, count));
      // The mark is set back to false after true, which shows that it can be rewritten in both
      // directions and that the origin and entries survive each change.
      for (bool applied : {false, true, false}) {
        ASSERT_EQ(writer.mark(applied).status(), QEL_OK);
        JournalContents contents;
        Failure why;
        EXPECT_EQ(readJournal(path.c_str(), &contents, &why), applied ? JournalFound::applied : JournalFound::notApplied);
        expectWritten(contents, origin, kEntries, count);
      }
      // A second writer is refused while a journal stands at the path. The remove below is
      // therefore also what lets the next round write there.
      JournalWriter again;
      EXPECT_EQ(again.write(path.c_str(), origin, kEntries, count).status(), QEL_ELOCK) << "never reused";
      writer.remove();
      JournalContents none;
      Failure why;
      EXPECT_EQ(readJournal(path.c_str(), &none, &why), JournalFound::none);
    }
  }
}

std::string firstFormat(const JournalEntry *entries, size_t count, char mark) {
  std::vector<std::pair<const char *, const char *>> pairs;
  for (size_t i = 0; i < count; ++i) pairs.push_back({entries[i].key, entries[i].old});
  return test::firstFormatJournal(pairs, mark);
}

// The first format has no origin fields, so all three texts must read back as null, not as empty
// strings: kOrigin's empty storage is a text that was written.
TEST(Journal, OneOfTheFirstFormatReadsWithoutAnOrigin) {
  for (char mark : {'-', 'A'}) {
    SCOPED_TRACE(mark);
    Parsed p;
    parse(firstFormat(kEntries, kCount, mark), &p);
    EXPECT_EQ(p.found, mark == 'A' ? JournalFound::applied : JournalFound::notApplied);
    expectWritten(p.contents, {nullptr, nullptr, nullptr}, kEntries, kCount);
  }
}

// Where the fields of a journal of kOrigin and kEntries begin.
struct Layout {
  size_t configLength, countAt, firstKeyLength, hashAt, markAt;
};

// Offsets found by walking the three origin texts, each a 4-byte length, its bytes and a NUL. For
// kOrigin the texts take 18, 23 and 5 bytes, so the count is at 8 + 46 = 54. The lengths are
// followed without a bounds check: pass only undamaged bytes holding at least one entry.
Layout layoutOf(const std::string &bytes) {
  Layout l;
  l.configLength = 8;
  size_t at = 8;
  for (int i = 0; i < 3; ++i) {
    uint32_t n;
    memcpy(&n, bytes.data() + at, sizeof n);
    at += sizeof n + n + 1;
  }
  l.countAt = at;
  // Past the 4-byte count and the first record's one-byte kind, so 59 for kOrigin.
  l.firstKeyLength = at + 4 + 1;
  l.markAt = bytes.size() - 1;
  // The check is the 8 bytes just before the one-byte mark.
  l.hashAt = l.markAt - 8;
  return l;
}

// Takes its bytes by value, so the caller's whole journal stays intact for the next case. The
// value is laid down in the machine's byte order, as layoutOf reads it.
std::string withU32(std::string bytes, size_t at, uint32_t value) {
  memcpy(&bytes[at], &value, sizeof value);
  return bytes;
}

// A journal read from damaged bytes is either refused, or taken as cut
// short (written before anything changed), or it is the journal written.
void expectNeverMisread(const std::string &bytes, const std::string &written, JournalFound wanted) {
  Parsed p;
  parse(bytes, &p);
  EXPECT_EQ(p.found, wanted);
  if (p.found == JournalFound::refused) {
    EXPECT_NE(p.why.status(), QEL_OK);
    EXPECT_NE(std::string(p.why.reason()), "");
  }
  if (p.found == JournalFound::notApplied || p.found == JournalFound::applied) {
    // The last byte, the mark, is left out, so a journal cut just before it still compares equal.
    EXPECT_EQ(bytes.substr(0, written.size() - 1), written.substr(0, written.size() - 1));
    expectWritten(p.contents, kOrigin, kEntries, kCount);
  }
}

TEST(Journal, ADamagedJournalIsRefusedOrTakenAsCutShortNeverMisread) {
  const std::string whole = formed(kOrigin, kEntries, kCount);
  const Layout l = layoutOf(whole);
  {
    SCOPED_TRACE("cut at every byte");
    for (size_t n = 0; n < whole.size(); ++n) {
      SCOPED_TRACE(n);
      // Written whole but for its mark, it counts as not applied.
      expectNeverMisread(whole.substr(0, n), whole, n == l.markAt ? JournalFound::notApplied : JournalFound::cutShort);
    }
  }
  {
    SCOPED_TRACE("every byte flipped");
    for (size_t i = 0; i < whole.size(); ++i) {
      // No flip is zero, so the byte always changes, and none turns '-' into 'A' or back, which
      // would take 0x6c. A flipped mark is thus an unknown one and is refused, while damage before
      // it counts as cut short.
      for (unsigned char flip : {0x01, 0x80, 0xff}) {
        SCOPED_TRACE(std::to_string(i) + " ^ " + std::to_string(flip));
        std::string bytes = whole;
        bytes[i] = static_cast<char>(bytes[i] ^ flip);
        expectNeverMisread(bytes, whole, i == l.markAt ? JournalFound::refused : JournalFound::cutShort);
      }
    }
  }
  // The huge lengths would wrap in 32-bit sums: 0xffffffff plus one for the NUL is 0. The last
  // case needs its explicit 37, since its NULs would otherwise end the string early: 8 for the
  // format, 4 for the count, 1 + 7 + 8 for the record, 8 for the check and 1 for the mark.
  const struct {
    const char *name;
    std::string bytes;
    JournalFound found;
  } cases[] = {
      {"whole", whole, JournalFound::notApplied},
      {"applied", whole.substr(0, l.markAt) + "A", JournalFound::applied},
      {"a wrong check", withU32(whole, l.hashAt, 0x5a5a5a5a), JournalFound::cutShort},
      {"an origin text longer than the journal", withU32(whole, l.configLength, 0xffffffffu), JournalFound::cutShort},
      {"an origin text reaching into the check", withU32(whole, l.configLength, static_cast<uint32_t>(l.hashAt)),
       JournalFound::cutShort},
      {"a key longer than the journal", withU32(whole, l.firstKeyLength, 0xfffffff0u), JournalFound::cutShort},
      {"more records than bytes", withU32(whole, l.countAt, 0xffffffffu), JournalFound::cutShort},
      {"one record more than written", withU32(whole, l.countAt, kCount + 1), JournalFound::cutShort},
      {"one record fewer than written", withU32(whole, l.countAt, kCount - 1), JournalFound::cutShort},
      {"an unknown format", "qeljrnl3" + whole.substr(8), JournalFound::cutShort},
      {"bytes past the mark", whole + "-", JournalFound::refused},
      {"an unknown mark", whole.substr(0, l.markAt) + "a", JournalFound::refused},
      {"the first format cut short", firstFormat(kEntries, kCount, '-').substr(0, 30), JournalFound::cutShort},
      {"the first format with bytes past the mark", firstFormat(kEntries, kCount, 'A') + "x", JournalFound::refused},
      // Under a right check: the old value "o\x03" written as three bytes,
      // the last a NUL, which no writer forms and a reader would take as
      // "o\x03".
      {"a text holding a NUL before its end",
       std::string("qeljrnl1\x01\0\0\0S\x02\0\0\0k1\0\x03\0\0\0o\x03\0\0\x63\xce\x6a\x41\x0a\xd5\x8f\x5a" "A",
                   37),
       JournalFound::cutShort},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Parsed p;
    parse(c.bytes, &p);
    EXPECT_EQ(p.found, c.found);
    // Only the "whole" and "applied" cases get here; they differ in nothing but the mark, so both
    // must hold the same entries.
    if (c.found == JournalFound::notApplied || c.found == JournalFound::applied) {
      expectWritten(p.contents, kOrigin, kEntries, kCount);
    }
    if (c.found == JournalFound::refused) {
      EXPECT_NE(std::string(p.why.reason()), "");
    }
  }
}

// Refusal through the file rather than memory: the reason has to name the path, and the file must
// keep its bytes, the extra ones included.
TEST(Journal, ADamagedFileIsLeftWithTheReason) {
  TempDir dir;
  const std::string whole = formed(kOrigin, kEntries, kCount);
  const std::string path = dir.write("qel.lock.journal", whole + "trailing", 0600);
  JournalContents contents;
  Failure why;
  EXPECT_EQ(readJournal(path.c_str(), &contents, &why), JournalFound::refused);
  EXPECT_EQ(why.status(), QEL_ELOCK);
  EXPECT_NE(std::string(why.reason()).find(path), std::string::npos) << why.reason();
  EXPECT_NE(std::string(why.reason()).find("damaged"), std::string::npos) << why.reason();
  EXPECT_EQ(readWholeFile(path), whole + "trailing");
}

}  // namespace
}  // namespace qel
