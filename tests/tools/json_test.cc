// The tool's JSON writer against a real parser: every byte string it is
// given becomes a document that parses, and reads back as the string itself
// where it is UTF-8, with U+FFFD for each maximal invalid part elsewhere, as
// the parser's own UTF-8 decoder does.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json.h"
#include "tool_support.h"

namespace {

using qel::test::havePython;
using qel::test::jsonWritten;
using qel::test::Outcome;
using qel::test::parseJsonLines;
using qel::test::runPython;

std::string hexOf(const std::string &bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

const std::vector<std::string> kStrings = {
    "",
    "plain",
    "quote \" backslash \\ slash /",
    std::string("nul \0 in the middle", 19),
    "\x01\x02\x1f\x7f \b\f\n\r\t",
    "\xc3\xa4 \xe2\x82\xac \xf0\x9f\x98\x80",  // a, euro, an emoji: valid
    "\xe2\x80\xa8 \xe2\x80\xa9",               // line and paragraph separator
    "\xff\xfe",                                // never in UTF-8
    "\xc3",                                    // cut at the end
    "\xe2\x82",                                // cut after two of three
    "\xe2\x82x",                               // cut, then ASCII
    "\xc0\xaf \xe0\x80\xaf",                   // overlong forms
    "\xed\xa0\x80 \xed\xbf\xbf",               // surrogates
    "\xf4\x90\x80\x80 \xf5\x80\x80\x80",       // past U+10FFFF
    "\x80 \xbf\xbf",                           // continuation bytes alone
    "\xf0\x9f\x98",                            // an emoji cut short
    "\xf0\x9f\x98\xc3\xa4",                    // cut short, then valid
};

// The parser's check: each line "HEX DOCUMENT" holds the bytes and the
// writer's {"BYTES":[BYTES]}; the string must read as the bytes decoded
// with each byte that is no UTF-8 as its lone surrogate (and so encode back
// to the bytes), the key likewise up to its first NUL (a key is a C
// string), and the document must be one line of UTF-8 without a control
// byte or a line separator in it.
const char kCheck[] =
    "import json, sys\n"
    "bad = 0\n"
    "for line in sys.stdin.buffer.read().split(b'\\n')[:-1]:\n"
    "    hexed, document = line.split(b' ', 1)\n"
    "    raw = bytes.fromhex(hexed.decode())\n"
    "    key = raw.split(b'\\0', 1)[0].decode('utf-8', 'surrogateescape')\n"
    "    value = raw.decode('utf-8', 'surrogateescape')\n"
    "    text = document.decode('utf-8')\n"
    "    if any(ord(c) < 32 or c in '\\u2028\\u2029' for c in text): bad += 1; print('raw', hexed); continue\n"
    "    if json.loads(text) != {key: [value]}: bad += 1; print('differs', hexed, text)\n"
    "    elif json.loads(text)[key][0].encode('utf-8', 'surrogateescape') != raw: bad += 1; print('lost', hexed)\n"
    "print(bad, 'bad')\n";

// The bytes that matter most: controls, quotes, the lead and continuation
// bytes of UTF-8 and the bytes never in it.
const char kAlphabet[] =
    "\x00\x01\x1f\x7f\"\\/aZ\xc2\xc3\xdf\xe0\xe2\xed\xef\xf0\xf4\xf5\xff\x80\x8f\x90\x9f\xa0\xa8\xa9\xbf\xc0\xc1";

TEST(ToolJson, EveryByteStringParsesBackToItsBytes) {
  if (!havePython()) GTEST_SKIP() << "python3 is not installed (.ci/packages installs it)";
  std::vector<std::string> strings = kStrings;
  std::mt19937 random(24);
  for (int i = 0; i < 5000; ++i) {
    std::string s;
    for (int n = random() % 12; n > 0; --n) s += kAlphabet[random() % (sizeof kAlphabet - 1)];
    strings.push_back(s);
  }
  std::string lines;
  for (const std::string &s : strings) {
    lines += hexOf(s) + " " + jsonWritten([&](jsonWriter *w) {
               jsonObjectBegin(w);
               jsonKey(w, s.c_str());
               jsonArrayBegin(w);
               jsonBytes(w, s.data(), s.size());
               jsonArrayEnd(w);
               jsonObjectEnd(w);
             }) +
             "\n";
  }
  Outcome r = runPython(kCheck, {}, lines);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0 bad\n");
}

TEST(ToolJson, WritesEscapesAndStructureAsDocumented) {
  struct Case {
    const char *name;
    std::string bytes;
    std::string json;
  } cases[] = {
      {"controls", "\x01\x1f\x7f\b\f\n\r\t", "\"\\u0001\\u001f\\u007f\\b\\f\\n\\r\\t\""},
      {"nul", std::string("a\0b", 3), "\"a\\u0000b\""},
      {"quote and backslash", "\"\\/", "\"\\\"\\\\/\""},
      {"valid UTF-8 as it is", "\xc3\xa4\xe2\x82\xac", "\"\xc3\xa4\xe2\x82\xac\""},
      {"separators", "\xe2\x80\xa8\xe2\x80\xa9", "\"\\u2028\\u2029\""},
      {"each byte that is no UTF-8 as its surrogate", "\xe2\x82x\xff\xf0\x9f\x98",
       "\"\\udce2\\udc82x\\udcff\\udcf0\\udc9f\\udc98\""},
      {"an encoded surrogate: each byte", "\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(jsonWritten([&](jsonWriter *w) { jsonBytes(w, c.bytes.data(), c.bytes.size()); }), c.json);
  }
  std::string nested = jsonWritten([](jsonWriter *w) {
    jsonObjectBegin(w);
    jsonKey(w, "a");
    jsonArrayBegin(w);
    jsonInt(w, -12);
    jsonNull(w);
    jsonBool(w, 1);
    jsonObjectBegin(w);
    jsonKey(w, "b");
    jsonString(w, nullptr);
    jsonKey(w, "c");
    jsonArrayBegin(w);
    jsonArrayEnd(w);
    jsonObjectEnd(w);
    jsonArrayEnd(w);
    jsonKey(w, "d");
    jsonObjectBegin(w);
    jsonObjectEnd(w);
    jsonObjectEnd(w);
    jsonFinish(w);
  });
  EXPECT_EQ(nested, "{\"a\":[-12,null,true,{\"b\":null,\"c\":[]}],\"d\":{}}\n");
  std::string failure = jsonWritten([](jsonWriter *w) { jsonFailure(w->out, 3, -3, "Command not defined", "why\n"); });
  EXPECT_EQ(failure, "{\"exit\":3,\"status\":-3,\"text\":\"Command not defined\",\"reason\":\"why\\n\"}\n");
  if (!havePython()) return;
  EXPECT_TRUE(parseJsonLines(nested).ok);
  EXPECT_EQ(parseJsonLines(failure).canonical,
            "{\"exit\":3,\"reason\":\"why\\n\",\"status\":-3,\"text\":\"Command not defined\"}\n");
}

}  // namespace
