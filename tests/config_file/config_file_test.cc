/*
 * Checks the reader of key=value files through its several ways in: by path, by open descriptor
 * and from text in memory, as a whole list or as the first entry of chosen keys. A table fixes the
 * line format, and a second reader built on sscanf then serves as the measure for random input,
 * where the ways in must agree with it. Whole lists cut an overlong value, whereas the lookups by
 * key report the cut and hand out no value. Other tests fail single allocations to see that memory
 * running out is told apart from an empty file or a missing key.
 */
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config_file/config_file.h"
#include "support.h"

namespace {

using qel::test::TempDir;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Every pair of a list, in order; also checks the list's shape.
Pairs pairsOf(ConfigList list) {
  Pairs out;
  if (list == nullptr) return out;
  size_t i = 0;
  // Steps by two, as keys and values take turns and one null ends the list.
  for (; list[i] != nullptr; i += 2) {
    EXPECT_NE(list[i + 1], nullptr) << "odd number of strings";
    // EXPECT_NE does not leave the function. Without the break the next step would jump over the
    // closing null and read past the array.
    if (list[i + 1] == nullptr) break;
    out.emplace_back(list[i], list[i + 1]);
  }
  // A file without entries must give a null list, so a list that exists but starts with its null
  // counts as an error.
  EXPECT_GE(i, 2u) << "a list that exists holds an entry";
  return out;
}

// text without the blanks at either end: space and the characters 9 to 13.
std::string trimmed(const std::string &text) {
  // Spelled out instead of calling isspace, which depends on the locale and is undefined for
  // negative char values.
  const char *blanks = " \t\n\v\f\r";
  size_t begin = text.find_first_not_of(blanks);
  if (begin == std::string::npos) return "";
  // The second search cannot fail, because the first one has already found a byte that is no
  // blank.
  return text.substr(begin, text.find_last_not_of(blanks) + 1 - begin);
}

// The first entry of key in the file read from fd.
qel::EntryRead readConfigEntry(int fd, const char *key) {
  // Set to missing beforehand, so the result is defined even if the call below leaves it
  // untouched.
  qel::EntryRead read{qel::MallocString(), qel::EntryStatus::missing};
  qel::readConfigEntries(fd, &key, &read, 1);
  return read;
}

Pairs readPairs(const std::string &path) {
  ConfigList list = getConfig(path.c_str());
  Pairs out = pairsOf(list);
  // The pairs are copies, so the list can go before they are returned.
  freeConfig(list);
  return out;
}

TEST(GetConfig, FormatTable) {
  const std::string key256(256, 'k');
  const std::string key257(257, 'k');
  // The field takes 4096 bytes before trimming: one blank, 4094 times v and one of the two blanks
  // that follow. Trimming then leaves the 4094 v, and "tail" is lost.
  const std::string longValue = " " + std::string(4094, 'v') + "  tail";
  struct Case {
    const char *name;
    std::string content;
    Pairs expected;
  };
  // A value needs at least one byte before the line end: "a=" gives no entry, but "a= " gives an
  // empty value, because the blank is trimmed only after it was read. Strings holding a NUL are
  // built with their length, since the literal would otherwise stop at the NUL.
  const std::vector<Case> cases = {
      {"blanks around key and value", "a = b \n", {{"a", "b"}}},
      {"line ends after =", "a=\n", {}},
      {"one blank after =", "a= \n", {{"a", ""}}},
      {"CRLF after =", "a=\r\n", {{"a", ""}}},
      {"CRLF line end", "a=b\r\n", {{"a", "b"}}},
      {"comment holding =", "#a=b\n", {}},
      {"blank before #", " #a=b\n", {{"#a", "b"}}},
      {"# inside value", "a=b # c\n", {{"a", "b # c"}}},
      {"line begins with =", "=b\n", {}},
      {"empty line", "\n", {}},
      {"line without =", "abc\n", {}},
      {"further = in value", "a=b=c\n", {{"a", "b=c"}}},
      {"256-byte key", key256 + "=v\n", {{key256, "v"}}},
      {"257-byte key", key257 + "=v\n", {}},
      {"value of 4096 bytes and more, cut then trimmed", "a=" + longValue + "\n",
       {{"a", std::string(4094, 'v')}}},
      {"last line without newline", "a=1\nb=2", {{"a", "1"}, {"b", "2"}}},
      {"comments and empty lines only", "# one\n\n#two=2\n\n", {}},
      {"empty file", "", {}},
      {"blank-only key and value", " \t= \t\n", {{"", ""}}},
      {"blanks inside stay", "a b = c d\n", {{"a b", "c d"}}},
      {"duplicates all kept", "a=1\na=2\n", {{"a", "1"}, {"a", "2"}}},
      {"NUL byte ends the scan", std::string("a=b\0c\nd=e\n", 10), {{"a", "b"}, {"d", "e"}}},
      {"NUL in key", std::string("a\0=b\n", 5), {}},
      {"mixed", "x=1\n\nbad\n#c=3\ny = 2\n", {{"x", "1"}, {"y", "2"}}},
      // Bytes from 0x80 are no blanks, whether char is signed or not.
      {"bytes from 0x80 kept", "\xc3\xa4 = \xa0\xff\x85\n", {{"\xc3\xa4", "\xa0\xff\x85"}}},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The same file is written anew for each row, so a row depends on its own content alone.
    EXPECT_EQ(readPairs(dir.write("f.conf", c.content)), c.expected);
  }
}

// The line rules stated as the scan format itself, line by line: the
// reference the reader must agree with on any input. *cut (when given)
// receives, per entry, whether its line holds past what the scan took a byte
// that is neither a blank nor a NUL.
Pairs scanReference(const std::string &path, std::vector<bool> *cut = nullptr) {
  Pairs out;
  FILE *f = fopen(path.c_str(), "re");
  if (f == nullptr) return out;
  char *line = nullptr;
  size_t cap = 0;
  ssize_t len;
  while ((len = getline(&line, &cap, f)) >= 0) {
    // One byte more than the widths in the format, for the null that sscanf adds.
    char key[257] = {0};
    char value[4097] = {0};
    // Both fields must be filled. A key of 257 bytes fails here: after 256 bytes the format wants
    // '=' and meets another k, so just one field is counted. An empty key or value fails too, as
    // %[ needs at least one byte.
    if (sscanf(line, "%256[^=]=%4096[^\n]", key, value) != 2) continue;
    // Tested before trimming, so " #a=b" is not a comment but an entry with the key "#a".
    if (key[0] == '#') continue;
    // Counts the untrimmed fields and the '='. For "a=ls", a NUL and "; rm x" this is 4: the byte
    // there is a NUL and does not count, but the ';' after it marks the line as cut.
    size_t taken = strlen(key) + 1 + strlen(value);
    size_t end = static_cast<size_t>(len);
    if (end > 0 && line[end - 1] == '\n') --end;
    bool lost = false;
    for (size_t i = taken; i < end; ++i) lost = lost || (line[i] != '\0' && !qel::isBlank(static_cast<unsigned char>(line[i])));
    // Added just for lines that become entries, so that cut[i] and the pair at index i belong
    // together.
    if (cut != nullptr) cut->push_back(lost);
    out.emplace_back(trimmed(key), trimmed(value));
  }
  // getline reuses and enlarges this one buffer for the whole file, so it is freed once, after the
  // loop.
  free(line);
  fclose(f);
  return out;
}

TEST(GetConfig, AgreesWithScanFormatOnRandomInput) {
  TempDir dir;
  // A fixed seed and a generator of its own give the same input on each run, so a round that fails
  // can be repeated. The unsigned arithmetic may wrap without harm.
  unsigned seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  // '=' and the newline stand here twice, which makes complete entries more likely than an even
  // choice would.
  const char alphabet[] = {'a', 'b', '=', '=', '#', ' ', '\t', '\r', '\n', '\n', '\0', '\v', 'x', '\xff'};
  size_t entries = 0;
  size_t cuts = 0;
  for (int round = 0; round < 300; ++round) {
    std::string content;
    int pieces = static_cast<int>(next() % 60);
    for (int i = 0; i < pieces; ++i) {
      unsigned kind = next() % 10;
      if (kind == 0) {
        // Gives 250 to 259 bytes, so keys fall on both sides of the limit of 256.
        content.append(250 + next() % 10, 'k');  // keys around the 256-byte limit
      } else if (kind == 1) {
        // Gives 4090 to 4101 bytes, on both sides of the limit of 4096.
        content.append(4090 + next() % 12, 'v');  // values around the 4096-byte limit
      } else if (kind == 2) {
        content += "\nkey=";
      } else {
        content += alphabet[next() % sizeof alphabet];
      }
    }
    SCOPED_TRACE(round);
    std::string path = dir.write("f.conf", content);
    std::vector<bool> cut;
    Pairs expected = scanReference(path, &cut);
    ASSERT_EQ(readPairs(path), expected);
    entries += expected.size();
    // The same list from the text in memory.
    qel::ConfigRead text = qel::getConfigText(content.data(), content.size());
    // Reading from memory must give the same pairs as reading the file, including where a NUL or
    // the missing last line end falls.
    ASSERT_EQ(pairsOf(text.list), expected);
    freeConfig(text.list);
    // The one-entry reader gives each key's first value, or tells it cut;
    // so do the readers of several keys at once, from the descriptor and
    // from the text, for every key and one that is not there.
    std::vector<size_t> firsts;
    std::vector<const char *> keys;
    for (size_t i = 0; i < expected.size(); ++i) {
      // Finds where this key occurs first. The search ends at i at the latest, where the key
      // equals itself; if it ends earlier, the key is a repeat and was already handled.
      size_t first = 0;
      while (expected[first].first != expected[i].first) ++first;
      if (first != i) continue;
      firsts.push_back(i);
      // Points into expected, which must therefore stay unchanged until the lookups below are
      // done.
      keys.push_back(expected[i].first.c_str());
      // Opened anew for each key, because a read moves the position in the file.
      int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      qel::EntryRead read = readConfigEntry(fd, expected[i].first.c_str());
      close(fd);
      cuts += cut[i] ? 1 : 0;
      ASSERT_EQ(read.status, cut[i] ? qel::EntryStatus::cut : qel::EntryStatus::found) << expected[i].first;
      if (!cut[i]) {
        ASSERT_EQ(read.value.get(), expected[i].second);
      }
    }
    // The generated text has no letter n, so this key cannot occur by chance.
    keys.push_back("not there");
    std::vector<qel::EntryRead> fromFd(keys.size()), fromText(keys.size());
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    qel::readConfigEntries(fd, keys.data(), fromFd.data(), keys.size());
    close(fd);
    qel::readConfigEntriesText(content.data(), content.size(), keys.data(), fromText.data(), keys.size());
    for (size_t k = 0; k < keys.size(); ++k) {
      SCOPED_TRACE(keys[k]);
      // keys has one element more than firsts, the key that is absent, so an index past firsts
      // means missing.
      bool there = k < firsts.size();
      qel::EntryStatus want = !there ? qel::EntryStatus::missing
                              : cut[firsts[k]] ? qel::EntryStatus::cut
                                               : qel::EntryStatus::found;
      for (const qel::EntryRead *read : {&fromFd[k], &fromText[k]}) {
        ASSERT_EQ(read->status, want);
        if (want == qel::EntryStatus::found) {
          ASSERT_EQ(read->value.get(), expected[firsts[k]].second);
        } else {
          // A cut value must not be handed out in part: the caller gets the status and no string.
          ASSERT_FALSE(read->value);
        }
      }
    }
  }
  // Guards against a generator that yields mostly rejected lines, with which the comparisons above
  // would agree on nothing.
  EXPECT_GT(entries, 300u) << "the input should hold entries, not only rejects";
  EXPECT_GT(cuts, 10u) << "and cut lines";
}

TEST(GetConfig, LinesOfAnyLength) {
  TempDir dir;
  // A line far longer than any field, then entries on both sides.
  std::string huge = "k=" + std::string(100000, 'x') + "\n";
  // Five lines, four entries: the 70000 y have no '=' and drop out. The rest of each overlong line
  // must be skipped up to its end, or "b=2" would be lost or a piece of the line read as a new
  // entry.
  std::string content = "a=1\n" + huge + std::string(70000, 'y') + "\nb=2\n" + huge;
  Pairs got = readPairs(dir.write("f.conf", content));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], (Pairs::value_type{"a", "1"}));
  EXPECT_EQ(got[1].first, "k");
  EXPECT_EQ(got[1].second, std::string(4096, 'x'));
  EXPECT_EQ(got[2], (Pairs::value_type{"b", "2"}));
  EXPECT_EQ(got[3].second.size(), 4096u);

  // An overlong last line without a newline, and a key of 257 bytes whose
  // line runs on.
  got = readPairs(dir.write("g.conf", std::string(300, 'k') + "=v\na=" + std::string(9000, 'z')));
  // The key of 300 bytes is refused together with its whole line, so "a" is the one entry left.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, std::string(4096, 'z'));
}

TEST(GetConfig, ArrayIsExactlySized) {
  TempDir dir;
  std::string content;
  // 1000 entries make 2000 strings, and the closing null then stands at index 2000.
  for (int i = 0; i < 1000; ++i) content += "key" + std::to_string(i) + "=" + std::to_string(i) + "\n";
  ConfigList list = getConfig(dir.write("f.conf", content).c_str());
  ASSERT_NE(list, nullptr);
  // The allocator may round a request up, so a few pointers of slack are allowed. An array left at
  // a doubled capacity of 2048 would fail.
  EXPECT_EQ(malloc_usable_size(list) / sizeof(char *) < 2001 + 4, true);
  EXPECT_EQ(list[2000], nullptr);
  EXPECT_STREQ(list[1998], "key999");
  freeConfig(list);
}

TEST(GetConfig, NullForMissingFileNullPathAndDirectory) {
  TempDir dir;
  EXPECT_EQ(getConfig(dir.file("missing").c_str()), nullptr);
  EXPECT_EQ(getConfig(nullptr), nullptr);
  // A directory can be opened for reading, but reading it fails, so this goes a different way from
  // the missing file.
  EXPECT_EQ(getConfig(dir.path().c_str()), nullptr);
}

TEST(GetConfigFd, ReadsFromDescriptorAndLeavesItOpen) {
  TempDir dir;
  int fd = open(dir.write("f.conf", "a=1\n").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  qel::ConfigRead read = qel::getConfigFd(fd);
  EXPECT_EQ(read.status, qel::ReadStatus::entries);
  EXPECT_EQ(pairsOf(read.list), (Pairs{{"a", "1"}}));
  freeConfig(read.list);
  // Asking for the flags of a closed descriptor gives -1, so this shows both that it is still open
  // and that close-on-exec is still set.
  EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
  close(fd);
}

TEST(GetConfigFd, TellsAFileWithoutEntriesFromExhaustedMemory) {
  TempDir dir;
  std::string empty = dir.write("empty.conf", "# nothing\n");
  std::string full = dir.write("full.conf", "a=1\nb=2\n");
  int fd = open(empty.c_str(), O_RDONLY | O_CLOEXEC);
  qel::ConfigRead read = qel::getConfigFd(fd);
  close(fd);
  EXPECT_EQ(read.list, nullptr);
  EXPECT_EQ(read.status, qel::ReadStatus::empty);
  long failures = qel::test::forEachAllocationFailure([&] {
    int f = open(full.c_str(), O_RDONLY | O_CLOEXEC);
    qel::ConfigRead r = qel::getConfigFd(f);
    close(f);
    // Splits the rounds: where an allocation was made to fail the status must be noMemory and not
    // empty, otherwise both entries must be there.
    if (qel::test::allocationFailureFired()) {
      EXPECT_EQ(r.list, nullptr);
      EXPECT_EQ(r.status, qel::ReadStatus::noMemory);
    } else {
      EXPECT_EQ(r.status, qel::ReadStatus::entries);
      EXPECT_EQ(pairsOf(r.list).size(), 2u);
    }
    freeConfig(r.list);
  });
  EXPECT_GT(failures, 3);
}

// The first entry of key in the file written with content.
qel::EntryRead entryOf(const TempDir &dir, const std::string &content, const char *key) {
  // The file is closed before returning, so the value in the result has to stand on its own.
  int fd = open(dir.write("e.conf", content).c_str(), O_RDONLY | O_CLOEXEC);
  qel::EntryRead read = readConfigEntry(fd, key);
  close(fd);
  return read;
}

TEST(ReadConfigEntry, FirstEntryAndWhetherItsLineWasCut) {
  using qel::EntryStatus;
  const std::string key256(256, 'k');
  const std::string v4096(4096, 'v');
  const std::string spaces(20000, ' ');
  struct Case {
    const char *name;
    std::string content;
    // A borrowed pointer. The rows with the longest key point into key256, which therefore has to
    // outlive the table.
    const char *key;
    EntryStatus status;
    std::string value;
  };
  // A value is cut when text is lost, not when the field is full: 4096 bytes followed by blanks
  // are found, one x more makes it cut. That holds even with 20000 blanks before the x, so the
  // line must be examined to its end. A first entry that is cut is not replaced by a later one
  // that fits.
  const std::vector<Case> cases = {
      {"first occurrence", "a=1\nb=2\na=3\n", "a", EntryStatus::found, "1"},
      {"trimmed key and value", " a = 1 \r\n", "a", EntryStatus::found, "1"},
      {"absent", "b=2\n", "a", EntryStatus::missing, ""},
      {"comment", "#a=1\n", "#a", EntryStatus::missing, ""},
      {"empty file", "", "a", EntryStatus::missing, ""},
      {"value of exactly 4096 bytes", "a=" + v4096 + "\n", "a", EntryStatus::found, v4096},
      {"only blanks past the field", "a=" + v4096 + " \t\r\n", "a", EntryStatus::found, v4096},
      {"one byte more", "a=" + v4096 + "x\n", "a", EntryStatus::cut, ""},
      {"line far longer", "a=" + std::string(100000, 'x') + "\n", "a", EntryStatus::cut, ""},
      {"line far longer, no line end", "a=" + std::string(100000, 'x'), "a", EntryStatus::cut, ""},
      {"longest key, field just full", key256 + "=" + v4096 + "\n", key256.c_str(), EntryStatus::found, v4096},
      {"longest key, one byte more", key256 + "=" + v4096 + "x\n", key256.c_str(), EntryStatus::cut, ""},
      {"text after many blanks", key256 + "=" + v4096 + spaces + "x\n", key256.c_str(), EntryStatus::cut, ""},
      {"many blanks alone", key256 + "=" + v4096 + spaces + "\nb=1\n", key256.c_str(), EntryStatus::found, v4096},
      {"text after a NUL", std::string("a=ls\0; rm x\n", 12), "a", EntryStatus::cut, ""},
      {"NULs and blanks after a NUL", std::string("a=ls\0\0 \0\n", 9), "a", EntryStatus::found, "ls"},
      {"first occurrence cut", "a=" + std::string(5000, 'x') + "\na=1\n", "a", EntryStatus::cut, ""},
      {"a later occurrence cut", "a=1\na=" + std::string(5000, 'x') + "\n", "a", EntryStatus::found, "1"},
      {"another entry cut", "b=" + std::string(5000, 'x') + "\na=1\n", "a", EntryStatus::found, "1"},
  };
  TempDir dir;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    qel::EntryRead read = entryOf(dir, c.content, c.key);
    EXPECT_EQ(read.status, c.status);
    if (c.status == EntryStatus::found) {
      ASSERT_TRUE(read.value);
      EXPECT_EQ(read.value.get(), c.value);
    } else {
      EXPECT_FALSE(read.value);
    }
  }
  int fd = open(dir.write("n.conf", "a=1\n").c_str(), O_RDONLY | O_CLOEXEC);
  // A null key is answered as missing, though the file does hold an entry.
  EXPECT_EQ(readConfigEntry(fd, nullptr).status, EntryStatus::missing);
  close(fd);
}

TEST(ReadConfigEntry, EveryAllocationFailureGivesNoMemory) {
  TempDir dir;
  std::string path = dir.write("f.conf", "b=2\na=1\n");
  long failures = qel::test::forEachAllocationFailure([&] {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    qel::EntryRead read = readConfigEntry(fd, "a");
    close(fd);
    if (qel::test::allocationFailureFired()) {
      // Memory running out must not look like a missing key, or a caller would fall back to a
      // default for a key that is set.
      EXPECT_EQ(read.status, qel::EntryStatus::noMemory);
      EXPECT_FALSE(read.value);
    } else {
      EXPECT_EQ(read.status, qel::EntryStatus::found);
      EXPECT_STREQ(read.value.get(), "1");
    }
  });
  EXPECT_EQ(failures, 2) << "the read buffer and the copy";
}

// Looking up several keys, a copy that fails decides only its own key.
TEST(ReadConfigEntries, AFailedCopyIsItsOwnKeysOnly) {
  // The entries stand in another order than the keys, so a result stored by its place in the text
  // would land on the wrong key.
  const char text[] = "b=2\na=1\nc=3\n";
  const char *keys[] = {"a", "b", "c", "d"};
  const char *values[] = {"1", "2", "3"};
  long failures = qel::test::forEachAllocationFailure([&] {
    qel::EntryRead reads[4];
    qel::readConfigEntriesText(text, strlen(text), keys, reads, 4);
    int noMemory = 0;
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(keys[i]);
      if (reads[i].status == qel::EntryStatus::noMemory) {
        ++noMemory;
        EXPECT_FALSE(reads[i].value);
      } else {
        EXPECT_EQ(reads[i].status, qel::EntryStatus::found);
        EXPECT_STREQ(reads[i].value.get(), values[i]);
      }
    }
    // One allocation fails per round, so exactly one key loses its value and the other two must
    // still be found.
    EXPECT_EQ(noMemory, qel::test::allocationFailureFired() ? 1 : 0);
    // An absent key needs no copy, so it stays missing in the rounds with a failure too.
    EXPECT_EQ(reads[3].status, qel::EntryStatus::missing);
  });
  // Text already in memory needs no read buffer, unlike the descriptor in the test before, so just
  // the three copies remain.
  EXPECT_EQ(failures, 3) << "one copy for each key there";
}

TEST(GetConfig, LeavesNoDescriptorBehind) {
  TempDir dir;
  std::string path = dir.write("f.conf", "a=1\n");
  // open gives the lowest free number, so a descriptor left open by getConfig would take this one
  // and make the second number higher.
  int before = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(before);
  freeConfig(getConfig(path.c_str()));
  int after = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(after);
  EXPECT_EQ(before, after);
}

TEST(GetConfig, EveryAllocationFailureGivesNullAndNoLeak) {
  TempDir dir;
  std::string content;
  // 40 entries make 80 strings, each a copy that can fail. More than 80 failures are expected
  // below, as the read and the list need memory as well.
  for (int i = 0; i < 40; ++i) content += "k" + std::to_string(i) + " = v\n";
  std::string path = dir.write("f.conf", content);
  long failures = qel::test::forEachAllocationFailure([&] {
    ConfigList list = getConfig(path.c_str());
    if (qel::test::allocationFailureFired()) {
      EXPECT_EQ(list, nullptr);
    } else {
      EXPECT_EQ(pairsOf(list).size(), 40u);
    }
    // Runs in the failing rounds too, where the list is null.
    freeConfig(list);
  });
  EXPECT_GT(failures, 80);
}

TEST(GetConfigValue, FirstOccurrenceWinsAndDefaults) {
  TempDir dir;
  ConfigList list = getConfig(dir.write("f.conf", "a=1\nb=x\na=2\n").c_str());
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(getConfigValue(list, "a", "d"), "1");
  EXPECT_STREQ(getConfigValue(list, "b", "d"), "x");
  const char *def = "d";
  // Compares the pointers and not the text: the default itself must come back, not a copy of it.
  EXPECT_EQ(getConfigValue(list, "c", def), def);
  EXPECT_EQ(getConfigValue(list, "A", nullptr), nullptr);
  EXPECT_EQ(getConfigValue(list, "1", nullptr), nullptr) << "values are not keys";
  EXPECT_EQ(getConfigValue(list, nullptr, def), def);
  EXPECT_EQ(getConfigValue(list, nullptr, nullptr), nullptr);
  EXPECT_EQ(getConfigValue(nullptr, "a", def), def);
  EXPECT_EQ(getConfigValue(nullptr, "a", nullptr), nullptr);
  freeConfig(list);
  // Freeing null must do nothing, so callers need not test the result of a failed read first.
  freeConfig(nullptr);
}

TEST(IsBlank, SpaceAndNineToThirteen) {
  // Goes through the whole range of a byte, so values from 0x80, such as 0xa0, are shown to be no
  // blanks.
  for (int c = 0; c < 256; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(qel::isBlank(c), c == 32 || (c >= 9 && c <= 13));
  }
}

}  // namespace
