// Running the qel tool as a program in the tests: in a directory, with
// standard input, output and error of its own.
#ifndef QEL_TESTS_TOOLS_TOOL_SUPPORT_H
#define QEL_TESTS_TOOLS_TOOL_SUPPORT_H

#include <functional>
#include <string>
#include <vector>

#include "json.h"
#include "support.h"

namespace qel::test {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs program args[0] with args in dir, input on standard input. With
// privateTmp the program gets an empty /tmp of its own (status 126 where the
// test may not do that). environment ("NAME=VALUE" each) is added to the
// program's environment. A cross-built tool runs under its emulator.
Outcome runProgram(const std::string &dir, const std::vector<std::string> &args,
                   const std::string &input = "", bool privateTmp = false,
                   const std::vector<std::string> &environment = {});

// The words that start the tool: its emulator, if any, and its path.
std::vector<std::string> toolCommand();

// The single-quoted shell word of text, as the template filler writes it.
std::string quoted(const std::string &text);

// Whether err is the tool's one-line failure message for a status with the
// given text: "qel: TEXT" alone or followed by ": " and a reason.
bool isFailureMessage(const std::string &err, const std::string &text);

// The lines of text, each a JSON document, as a real parser (python3's
// json module) reads them, each written again in one canonical form: keys
// sorted, no blanks, every character outside ASCII as \uXXXX, so
// {"b":null,"a":"\u00e4"} reads {"a":"\u00e4","b":null}. ok is false, with
// the parser's complaint in canonical, when the text is not UTF-8, a line
// is no JSON document (a raw control byte in a string counts as none), or
// the text does not end with a line end.
struct Parsed {
  bool ok;
  std::string canonical;
};
Parsed parseJsonLines(const std::string &text);

// What write puts through the tool's own JSON writer, as a string.
std::string jsonWritten(const std::function<void(jsonWriter *)> &write);

// bytes as a JSON string, written by the tool's own writer.
std::string jsonText(const std::string &bytes);

// Whether the parser is there; the tests that need it skip without it.
bool havePython();

// Runs a python3 program with args on input.
Outcome runPython(const std::string &program, const std::vector<std::string> &args = {},
                  const std::string &input = "");

}  // namespace qel::test

#endif  // QEL_TESTS_TOOLS_TOOL_SUPPORT_H
