// The filler's promise checked by the shells themselves: for a large set of
// texts (every single byte, quoting and substitution characters, line ends,
// UTF-8, long random byte strings) and a placeholder in each context a
// template may put it in, a command that prints the inserted text prints
// exactly that text, and no text that tries to run a command runs it. Each
// shell runs one script per template holding every text, so the whole set
// costs a handful of shell runs. Besides /bin/sh the test runs dash, bash and
// busybox ash directly, where they are installed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "libqel/shell_fill.h"
#include "qel.h"
#include "support.h"

namespace qel {
namespace {

// canary: a file that exists only if a text ran as a command.
std::vector<std::string> texts(const std::string &canary) {
  std::vector<std::string> out;
  for (int c = 1; c < 256; ++c) out.push_back(std::string(1, static_cast<char>(c)));
  const char *const special[] = {
      "", "'", "''", "'\\''", "\"", "\"\"", "\\", "\\\\", "\\'", "\\\"", "trailing\\", "$", "$$", "$x",
      "${x}", "$(", ")", "$(echo x)", "$((1+1))", "`", "``", "`echo x`", "\n", "\n\n", "a\n", "\na",
      "a\nb", "\r\n", "'$(x)'\"`y`\"\\", "\")'", "'\"", "*", "?", "[a]", "~", "~root", "-n", "-e", "--",
      "%s", "%b", "\\0", "\\n", "%VALUE%", "#", "a #b", ";", "&", "|", "<", ">", "!", "{", "}",
      "(", "a b", "\t", " ", "  lead", "trail  ", "h\xc3\xa9llo", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
      "\xc3", "\xe2\x82", "\x80\x81\x82\x83\x84\x85\x86\x87\x88\x89\x8a", "\xff\xfe", "\x7f"};
  for (const char *s : special) out.push_back(s);
  // Each ends a comment, a quote or a command wherever the shell would read
  // the text as code.
  const char *const injections[] = {
      "x\ntouch C #", "x\ntouch C", "\ntouch C\n", "'\ntouch C #'", "\"\ntouch C #\"", "$(touch C)",
      "`touch C`", ";touch C;#", "'; touch C; '", "\"; touch C; \"", "x)\ntouch C\n(", "x))\ntouch C #",
      "}\ntouch C #", "esac\ntouch C #"};
  for (const char *s : injections) {
    std::string text = s;
    text.replace(text.find('C'), 1, canary);
    out.push_back(text);
  }
  // Fixed seed: the same strings on every run.
  std::mt19937 gen(20261222);
  std::uniform_int_distribution<int> byte(1, 255);
  std::uniform_int_distribution<int> length(1, 400);
  for (int i = 0; i < 300; ++i) {
    std::string s;
    for (int n = length(gen); n > 0; --n) s += static_cast<char>(byte(gen));
    out.push_back(s);
  }
  // Quoting bytes only, densely packed.
  std::uniform_int_distribution<int> pick(0, 9);
  const char quoting[] = "'\"\\$`(){}\n";
  for (int i = 0; i < 100; ++i) {
    std::string s;
    for (int n = length(gen) % 40 + 1; n > 0; --n) s += quoting[pick(gen)];
    out.push_back(s);
  }
  return out;
}

struct Context {
  const char *templ;  // prints the text, then a NUL
  const char *before;  // what it prints around the text
  const char *after;
};

// Inside $( ) the text is printed with a trailing dot, since command
// substitution drops trailing line ends.
const Context kContexts[] = {
    {"printf '%s\\0' %VALUE%", "", ""},
    {"printf '%s\\0' x%VALUE%y", "x", "y"},
    {"printf '%s\\0' '%VALUE%'", "", ""},
    {"printf '%s\\0' 'a'\\''%VALUE%b'", "a'", "b"},
    {"printf '%s\\0' \"%VALUE%\"", "", ""},
    {"printf '%s\\0' \"it's %VALUE% \\\"\"", "it's ", " \""},
    {"printf '%s\\0' \"$(printf '%s.' %VALUE%)\"", "", "."},
    {"printf '%s\\0' \"$(printf '%s.' '%VALUE%')\"", "", "."},
    {"printf '%s\\0' \"$(printf '%s.' \"%VALUE%\")\"", "", "."},
    {"printf '%s\\0' \"<$(printf '%s' \"$(printf '%s.' %VALUE%)\")>\"", "<", ".>"},
    {"printf '%s\\0' ${HOME:+}%VALUE%", "", ""},
    {"printf '%s\\0' a#%VALUE%", "a#", ""},
    {"x=%VALUE% && printf '%s\\0' \"$x\"", "", ""},
    // A # inside a word, after an expansion, quotes or a reserved word that is
    // no word of its own, opens no comment.
    {"printf '%s\\0' $((1))#%VALUE%", "1#", ""},
    {"printf '%s\\0' $(true)#%VALUE%", "#", ""},
    {"printf '%s\\0' \"a\"#%VALUE%", "a#", ""},
    {"printf '%s\\0' \\##%VALUE%", "##", ""},
    {"printf '%s\\0' }#%VALUE%", "}#", ""},
    {"printf '%s\\0' esac#%VALUE%", "esac#", ""},
    // The same words where a reserved word would stand: the shell runs a
    // command of that name, which does not exist.
    {"{ true; }#%VALUE% 2>/dev/null; }; printf '%s\\0' %VALUE%", "", ""},
    {"case x in x) esac#%VALUE% 2>/dev/null;; esac; printf '%s\\0' %VALUE%", "", ""},
    {"if true; then fi#%VALUE% 2>/dev/null; fi; printf '%s\\0' %VALUE%", "", ""},
    {"for i in 1; do done#%VALUE% 2>/dev/null; done; printf '%s\\0' %VALUE%", "", ""},
    // Where a new word starts, a # opens a comment, which keeps its
    // placeholder; the next line prints the text.
    {"{ true && ((1))#%VALUE%\n} 2>/dev/null; printf '%s\\0' %VALUE%", "", ""},
    {"(true)#%VALUE%\nprintf '%s\\0' %VALUE%", "", ""},
    {"true;#%VALUE%\nprintf '%s\\0' %VALUE%", "", ""},
    {"true&&#%VALUE%\nprintf '%s\\0' %VALUE%", "", ""},
    {"false||#%VALUE%\nprintf '%s\\0' %VALUE%", "", ""},
    {"true|#%VALUE%\nprintf '%s\\0' %VALUE%", "", ""},
    {"case x in x)#%VALUE%\nprintf '%s\\0' %VALUE%;; esac", "", ""},
    {"case x in x) true;;#%VALUE%\nesac; printf '%s\\0' %VALUE%", "", ""},
    {"printf '%s\\0' \"$( ((x=1))#%VALUE%\nprintf '%s.' %VALUE%)\"", "", "."},
    {"f()#%VALUE%\n{ printf '%s\\0' %VALUE%; }; f", "", ""},
};

struct Shell {
  const char *name;
  const char *path;
  const char *argv0;
};

void PrintTo(const Shell &shell, std::ostream *os) { *os << shell.path; }

const Shell kShells[] = {
    {"bin_sh", "/bin/sh", "sh"},
    {"dash", "/usr/bin/dash", "dash"},
    {"bash", "/usr/bin/bash", "bash"},
    // busybox runs its ash when called as sh.
    {"busybox_ash", "/bin/busybox", "sh"},
};

// Runs script with the shell and returns its standard output.
std::string runScript(const Shell &shell, const test::TempDir &dir, const std::string &script) {
  std::string scriptPath = dir.write("script.sh", script);
  std::string outPath = dir.file("out");
  int rc = test::runInChild(
      [&] {
        int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || dup2(fd, 1) != 1) return 126;
        execl(shell.path, shell.argv0, scriptPath.c_str(), static_cast<char *>(nullptr));
        return 127;
      },
      60);
  EXPECT_EQ(rc, 0) << shell.path;
  return test::readWholeFile(outPath);
}

class ShellFillProperty : public ::testing::TestWithParam<Shell> {};

TEST_P(ShellFillProperty, TheShellReceivesEveryTextExactly) {
  const Shell &shell = GetParam();
  if (access(shell.path, X_OK) != 0) GTEST_SKIP() << shell.path << " is not installed";
  test::TempDir dir;
  const std::string canary = dir.file("CANARY");
  const std::vector<std::string> values = texts(canary);
  for (const Context &c : kContexts) {
    SCOPED_TRACE(c.templ);
    std::string script;
    for (const std::string &v : values) {
      Placeholder p[] = {{"%VALUE%", v.c_str()}};
      char *command = nullptr;
      const char *reason = nullptr;
      ASSERT_EQ(fillTemplate(c.templ, p, 1, &command, &reason), QEL_OK) << reason;
      script += command;
      script += '\n';
      free(command);
    }
    std::string out = runScript(shell, dir, script);
    EXPECT_FALSE(test::fileExists(canary)) << "an inserted text ran as a command";
    unlink(canary.c_str());
    size_t pos = 0;
    for (size_t i = 0; i < values.size(); ++i) {
      size_t end = out.find('\0', pos);
      ASSERT_NE(end, std::string::npos) << "output ends before text " << i;
      ASSERT_EQ(out.substr(pos, end - pos), c.before + values[i] + c.after)
          << "text " << i << " of " << values.size();
      pos = end + 1;
    }
    EXPECT_EQ(pos, out.size()) << "more output than texts";
  }
}

std::string shellName(const ::testing::TestParamInfo<Shell> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Shells, ShellFillProperty, ::testing::ValuesIn(kShells), shellName);

}  // namespace
}  // namespace qel
