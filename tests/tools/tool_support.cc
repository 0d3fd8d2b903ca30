/*
 * Starts a program in a child process with files as its standard streams, and returns its exit
 * status with what it wrote. The command and environment are prepared first, with the emulator's
 * words and variables worked in where one is set. Python runs take the same path, and the JSON
 * line check is a Python run whose status decides between canonical text and complaint. The
 * remaining helpers build or match expected strings.
 */
#include "tool_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include "support.h"

extern char **environ;

namespace qel::test {

namespace {

// A cross-built tool cannot be started by the build machine's kernel: its
// emulator (QEL_TOOL_EMULATOR, words at blanks; empty for a native build)
// runs it instead, with the same arguments.
std::vector<std::string> emulatorWords() { return wordsOf(QEL_TOOL_EMULATOR); }

// Only an exact match with QEL_TOOL gets the emulator's words in front; python3, say, runs as
// given.
std::vector<std::string> commandOf(std::vector<std::string> args) {
  if (args.empty() || args[0] != QEL_TOOL) return args;
  std::vector<std::string> emulator = emulatorWords();
  args.insert(args.begin(), emulator.begin(), emulator.end());
  return args;
}

// The environment of the program: ours with the additions. Under an
// emulator the additions are the emulated program's, not the emulator's: a
// preloaded library of the device cannot be loaded into the emulator.
std::vector<std::string> environmentWith(const std::vector<std::string> &additions) {
  std::vector<std::string> env;
  bool preload = false;
  for (const std::string &a : additions) preload = preload || a.compare(0, 11, "LD_PRELOAD=") == 0;
  std::string asanOptions;
  for (char **e = environ; *e != nullptr; ++e) {
    // Held back here so that one merged entry can be added at the end: detect_leaks=0 becomes
    // detect_leaks=0:verify_asan_link_order=0.
    if (preload && strncmp(*e, "ASAN_OPTIONS=", 13) == 0)
      asanOptions = *e + 13;
    else
      env.push_back(*e);
  }
  if (additions.empty()) return env;
  if (emulatorWords().empty()) {
    env.insert(env.end(), additions.begin(), additions.end());
  } else {
    std::string guest = "QEMU_SET_ENV=";
    // A=1 and B=2 give QEMU_SET_ENV=A=1,B=2.
    for (size_t i = 0; i < additions.size(); ++i) guest += (i > 0 ? "," : "") + additions[i];
    env.push_back(guest);
  }
  // A sanitized tool wants its runtime first among its libraries; a
  // preloaded one comes before it.
  if (preload)
    env.push_back("ASAN_OPTIONS=" + asanOptions + (asanOptions.empty() ? "" : ":") +
                  "verify_asan_link_order=0");
  return env;
}

}  // namespace

std::vector<std::string> toolCommand() { return commandOf({QEL_TOOL}); }

Outcome runProgram(const std::string &dir, const std::vector<std::string> &args,
                   const std::string &input, bool privateTmp,
                   const std::vector<std::string> &additions) {
  TempDir io;
  std::string in = io.write("in", input), out = io.file("out"), err = io.file("err");
  const std::vector<std::string> command = commandOf(args);
  std::vector<char *> argv;
  // These pointers lead into the strings of command, which must stay unchanged until the exec.
  for (const std::string &a : command) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> environment = environmentWith(additions);
  std::vector<char *> envp;
  for (const std::string &e : environment) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  int status = runInChild([&]() {
    if (privateTmp && !enterPrivateTmp()) return 126;
    // Files, unlike pipes, take any amount of output without a reader. They are opened before the
    // chdir, so their paths are still resolved from the caller's directory.
    int i = open(in.c_str(), O_RDONLY), o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600),
        e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (i < 0 || o < 0 || e < 0 || dup2(i, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0 ||
        chdir(dir.c_str()) != 0)
      return 125;
    // No PATH search happens here, and a relative program path is resolved from dir. It returns
    // only on failure.
    execve(argv[0], argv.data(), envp.data());
    return 127;
  });
  return {status, readWholeFile(out), readWholeFile(err)};
}

// Closes the quotes, adds an escaped quote and reopens them: a'b becomes 'a'\''b'.
std::string quoted(const std::string &text) { return "'" + replaceAll(text, "'", "'\\''") + "'"; }

bool isFailureMessage(const std::string &err, const std::string &text) {
  const std::string head = "qel: " + text;
  if (err == head + "\n") return true;
  // The reason needs at least one character: after a head of 14, ": x" and the line end make 18,
  // which passes, while an empty reason makes 17 and fails.
  return err.compare(0, head.size() + 2, head + ": ") == 0 && err.size() > head.size() + 3 &&
         err.back() == '\n' && err.find('\n') == err.size() - 1;
}

std::string jsonWritten(const std::function<void(jsonWriter *)> &write) {
  char *text = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&text, &size);
  if (out == nullptr) return "";
  struct jsonWriter w;
  jsonStart(&w, out);
  write(&w);
  // Closing flushes the stream and settles text and size, so it must come before they are read.
  // The buffer is then ours to free.
  fclose(out);
  std::string result(text, size);
  free(text);
  return result;
}

std::string jsonText(const std::string &bytes) {
  return jsonWritten([&](jsonWriter *w) { jsonBytes(w, bytes.data(), bytes.size()); });
}

bool havePython() { return QEL_PYTHON3[0] != '\0' && access(QEL_PYTHON3, X_OK) == 0; }

Outcome runPython(const std::string &program, const std::vector<std::string> &args, const std::string &input) {
  TempDir dir;
  // With -I, Python ignores PYTHON* variables and keeps the working directory off its module path.
  std::vector<std::string> argv = {QEL_PYTHON3, "-I", "-c", program};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(dir.path(), argv, input);
}

Parsed parseJsonLines(const std::string &text) {
  // The last line end is cut before the split, so it yields no empty line; an empty line elsewhere
  // fails to parse. An uncaught exception or sys.exit with text ends in status 1 with the
  // complaint on stderr.
  static const char program[] =
      "import json, sys\n"
      "text = sys.stdin.buffer.read().decode('utf-8')\n"
      "if not text.endswith('\\n'): sys.exit('no line end at the end')\n"
      "for line in text[:-1].split('\\n'):\n"
      "    print(json.dumps(json.loads(line), sort_keys=True, separators=(',', ':')))\n";
  Outcome r = runPython(program, {}, text);
  if (r.status != 0) return {false, r.err};
  return {true, r.out};
}

}  // namespace qel::test
