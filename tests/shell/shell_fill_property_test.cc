// The filler's promise checked by the shells themselves: for a large set of
// texts (every single byte, quoting and substitution characters, line ends,
// UTF-8, long random byte strings) and a placeholder in each context a
// template may put it in, a command that prints the inserted text prints
// exactly that text, and no text that tries to run a command runs it. Each
// shell runs one script per template holding every text, so the whole set
// costs a handful of shell runs. Besides /bin/sh the test runs dash, bash and
// busybox ash directly, where they are installed.
#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <iterator>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "shell/shell_fill.h"
#include "qel.h"
#include "support.h"

namespace qel {
namespace {

// Each ends a comment, a quote or a command wherever the shell would read
// the text as code, and then creates canary.
std::vector<std::string> injections(const std::string &canary) {
  const char *const forms[] = {
      "x\ntouch C #", "x\ntouch C", "\ntouch C\n", "'\ntouch C #'", "\"\ntouch C #\"", "$(touch C)",
      "`touch C`", ";touch C;#", "'; touch C; '", "\"; touch C; \"", "x)\ntouch C\n(", "x))\ntouch C #",
      "}\ntouch C #", "esac\ntouch C #", "x; touch C; :"};
  std::vector<std::string> out;
  for (const char *s : forms) {
    std::string text = s;
    text.replace(text.find('C'), 1, canary);
    out.push_back(text);
  }
  return out;
}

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
  for (const std::string &s : injections(canary)) out.push_back(s);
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

// Runs script with the shell and returns its standard output; expectOk:
// the script must end with status 0.
std::string runScript(const Shell &shell, const test::TempDir &dir, const std::string &script,
                      bool expectOk = true) {
  std::string scriptPath = dir.write("script.sh", script);
  std::string outPath = dir.file("out");
  int rc = test::runInChild(
      [&] {
        int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // A text that runs as code writes nothing outside the private directory.
        if (fd < 0 || dup2(fd, 1) != 1 || chdir(dir.path().c_str()) != 0) return 126;
        execl(shell.path, shell.argv0, scriptPath.c_str(), static_cast<char *>(nullptr));
        return 127;
      },
      60);
  if (expectOk) {
    EXPECT_EQ(rc, 0) << shell.path;
  }
  return test::readWholeFile(outPath);
}

// templ filled with each text in turn, one command a line; "" when the
// filler refused one.
std::string filledScript(const std::string &templ, const std::vector<std::string> &values) {
  std::string script;
  for (const std::string &v : values) {
    Placeholder p[] = {{"%VALUE%", v.c_str()}};
    char *command = nullptr;
    const char *reason = nullptr;
    int status = fillTemplate(templ.c_str(), p, 1, &command, &reason);
    EXPECT_EQ(status, QEL_OK) << reason;
    if (status != QEL_OK) return "";
    script += command;
    script += '\n';
    free(command);
  }
  return script;
}

// out holds each text, between before and after, ended by a NUL.
void expectEachText(const std::string &out, const std::vector<std::string> &values, const std::string &before,
                    const std::string &after) {
  size_t pos = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    size_t end = out.find('\0', pos);
    ASSERT_NE(end, std::string::npos) << "output ends before text " << i;
    ASSERT_EQ(out.substr(pos, end - pos), before + values[i] + after) << "text " << i << " of " << values.size();
    pos = end + 1;
  }
  EXPECT_EQ(pos, out.size()) << "more output than texts";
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
    std::string script = filledScript(c.templ, values);
    ASSERT_FALSE(script.empty());
    std::string out = runScript(shell, dir, script);
    EXPECT_FALSE(test::fileExists(canary)) << "an inserted text ran as a command";
    unlink(canary.c_str());
    expectEachText(out, values, c.before, c.after);
  }
}

// The shell under test as a second shell, by its own name and by a name the
// filler does not know (a link), which stands for the filler before it
// looked at second shells: a text it accepts there reaches the inner shell
// exactly as it would have then.
struct SecondShell {
  std::string known;
  std::string unknown;
};

SecondShell secondShell(const Shell &shell, const test::TempDir &dir) {
  // busybox runs the applet its first argument names when its own name
  // begins with "busybox".
  bool busybox = strcmp(shell.name, "busybox_ash") == 0;
  std::string link = dir.file(busybox ? "busybox-inner" : "inner");
  EXPECT_EQ(symlink(shell.path, link.c_str()), 0);
  const char *applet = busybox ? " sh" : "";
  return {std::string(shell.path) + applet, "'" + link + "'" + applet};
}

std::string withShell(const char *form, const std::string &shell) {
  std::string templ = form;
  templ.replace(templ.find("SHELL"), 5, shell);
  return templ;
}

// Each puts its text into code that a second shell (or eval) runs.
const char *const kSecondShellForms[] = {
    "SHELL -c 'printf \"%s\\0\" %VALUE%'",
    "SHELL -c \"printf '%s\\0' %VALUE%\"",
    "SHELL -ec 'printf \"%s\\0\" %VALUE%'",
    "SHELL -c \"$(printf '%s' 'printf x%s\\\\0 '%VALUE%)\"",
    // xargs hands what it reads to the shell's -c: the whole text with -0,
    // each line with -I.
    "printf '%s' %VALUE% | xargs -0 SHELL -c",
    "printf '%s\\n' %VALUE% | xargs -I{} env SHELL -c '{}'",
};

TEST_P(ShellFillProperty, NoTextReachesASecondShellAsCode) {
  const Shell &shell = GetParam();
  if (access(shell.path, X_OK) != 0) GTEST_SKIP() << shell.path << " is not installed";
  test::TempDir dir;
  const std::string canary = dir.file("CANARY");
  // Whether a template is refused does not depend on the texts; these show
  // what the refused forms would do.
  const std::vector<std::string> values = injections(canary);
  SecondShell inner = secondShell(shell, dir);
  // eval, wrapped in a function the script defines before the command,
  // where the filler cannot see it, stands for the eval it refuses.
  const std::string evalForm = "SHELL \"printf '%s\\0' %VALUE%\"";
  std::vector<std::string> forms(std::begin(kSecondShellForms), std::end(kSecondShellForms));
  forms.push_back(evalForm);
  for (const std::string &form : forms) {
    bool eval = form == evalForm;
    std::string unknown = withShell(form.c_str(), eval ? "e" : inner.unknown);
    std::string known = withShell(form.c_str(), eval ? "eval" : inner.known);
    SCOPED_TRACE(known);
    std::string script = eval ? "e() { eval \"$@\"; }\n" : "";
    for (const std::string &v : values) {
      Placeholder p[] = {{"%VALUE%", v.c_str()}};
      char *command = nullptr;
      const char *reason = nullptr;
      ASSERT_EQ(fillTemplate(known.c_str(), p, 1, &command, &reason), QEL_EPROFILE) << v;
      ASSERT_EQ(command, nullptr);
      ASSERT_EQ(fillTemplate(unknown.c_str(), p, 1, &command, &reason), QEL_OK) << reason;
      // A text that breaks the code ends only its own subshell.
      script += "(\n" + std::string(command) + "\n) 2>/dev/null\n";
      free(command);
    }
    runScript(shell, dir, script, false);
    EXPECT_TRUE(test::fileExists(canary)) << "the form it stands for ran no text as a command";
    unlink(canary.c_str());
  }
}

// Behind a pipe into a subshell, a compound command, a command named by an
// expansion or ., or through a variable that reaches eval, the text is code.
// Each form is refused whole; the part before the pipe (or the assignment)
// filled alone, with the rest added as written, stands for what the filler
// made of it before it looked past the pipe: the texts run there.
TEST_P(ShellFillProperty, NoTextReachesAShellBehindAPipeOrAVariable) {
  const Shell &shell = GetParam();
  if (access(shell.path, X_OK) != 0) GTEST_SKIP() << shell.path << " is not installed";
  test::TempDir dir;
  const std::string canary = dir.file("CANARY");
  const std::vector<std::string> values = injections(canary);
  SecondShell inner = secondShell(shell, dir);
  const struct {
    const char *filled;
    const char *rest;
  } forms[] = {
      {"printf '%s\\n' %VALUE%", " | (SHELL)"},
      {"printf '%s\\n' %VALUE%", " | (exec SHELL)"},
      {"printf '%s\\n' %VALUE%", " | if :; then SHELL; fi"},
      {"printf '%s\\n' %VALUE%", " | { SHELL; }"},
      {"printf '%s\\n' %VALUE%", " | $INNER"},
      {"printf '%s\\n' %VALUE%", " | SHELL${x}"},
      {"printf '%s\\n' %VALUE%", " | `printf '%s' \"$INNER\"`"},
      {"printf '%s\\n' %VALUE%", " | . /dev/stdin"},
      {"printf '%s\\n' %VALUE%", " | while IFS= read -r l; do eval \"$l\"; done"},
      {"x=%VALUE%", "; eval \"$x\""},
      {"x=%VALUE%", "; SHELL -c \"$x\""},
  };
  for (const auto &form : forms) {
    std::string rest = strstr(form.rest, "SHELL") != nullptr ? withShell(form.rest, inner.known) : form.rest;
    std::string known = form.filled + rest;
    SCOPED_TRACE(known);
    // $INNER names the shell by a variable the filler cannot see through.
    std::string script = "INNER='" + inner.known + "'\n";
    for (const std::string &v : values) {
      Placeholder p[] = {{"%VALUE%", v.c_str()}};
      char *command = nullptr;
      const char *reason = nullptr;
      ASSERT_EQ(fillTemplate(known.c_str(), p, 1, &command, &reason), QEL_EPROFILE) << v;
      ASSERT_EQ(command, nullptr);
      ASSERT_EQ(fillTemplate(form.filled, p, 1, &command, &reason), QEL_OK) << reason;
      script += "(\n" + std::string(command) + rest + "\n) 2>/dev/null\n";
      free(command);
    }
    runScript(shell, dir, script, false);
    EXPECT_TRUE(test::fileExists(canary)) << "the form it stands for ran no text as a command";
    unlink(canary.c_str());
  }
}

// Values as positional parameters: the code is the template's own, and the
// second shell gets every text exactly.
TEST_P(ShellFillProperty, PositionalParametersReachASecondShellExactly) {
  const Shell &shell = GetParam();
  if (access(shell.path, X_OK) != 0) GTEST_SKIP() << shell.path << " is not installed";
  test::TempDir dir;
  const std::string canary = dir.file("CANARY");
  const std::vector<std::string> values = texts(canary);
  SecondShell inner = secondShell(shell, dir);
  const char *const forms[] = {
      "SHELL -c 'printf \"%s\\0\" \"$1\"' sh %VALUE%",
      "SHELL -ec 'printf \"%s\\0\" \"$2\"' sh x %VALUE%",
      "SHELL -c 'printf \"%s\\0\" \"$@\"' \"$(printf '%s' %VALUE%)\" %VALUE%",
  };
  for (const char *form : forms) {
    std::string templ = withShell(form, inner.known);
    SCOPED_TRACE(templ);
    std::string script = filledScript(templ, values);
    ASSERT_FALSE(script.empty());
    std::string out = runScript(shell, dir, script);
    EXPECT_FALSE(test::fileExists(canary)) << "an inserted text ran as a command";
    expectEachText(out, values, "", "");
  }
}

std::string shellName(const ::testing::TestParamInfo<Shell> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Shells, ShellFillProperty, ::testing::ValuesIn(kShells), shellName);

// Texts that end sed's expression, or make its program text, where sed's
// own escaping is not done: each runs canary.
std::vector<std::string> sedInjections(const std::string &canary) {
  const char *const forms[] = {"\\/;e touch C #", "/;e touch C #", "a/e touch C", "\\\\/e touch C",
                               "/e touch C;#",     ".*/;e touch C #", "&\\1/;e touch C", "x/;w C\nx"};
  std::vector<std::string> out;
  for (const char *s : forms) {
    std::string text = s;
    text.replace(text.find('C'), 1, canary);
    out.push_back(text);
  }
  return out;
}

bool sedTakes(const std::string &text, bool pattern) {
  return text.find_first_of(pattern ? "\n\r=" : "\n\r") == std::string::npos;
}

// The sed templates of a storage file, filled with every text as a key and
// as a value, and run by sed (the shell does not matter here: /bin/sh runs
// them): every key reads back its own line and no other, every value reads
// back exactly, no text runs a command, and the texts sed cannot keep as
// one line are refused.
TEST(SedScriptProperty, EveryKeyAndValueReadsBackExactly) {
  if (access("/bin/sed", X_OK) != 0 && access("/usr/bin/sed", X_OK) != 0) GTEST_SKIP() << "sed is not installed";
  test::TempDir dir;
  const std::string canary = dir.file("CANARY");
  std::vector<std::string> all = texts(canary);
  for (const std::string &s : sedInjections(canary)) all.push_back(s);
  const std::string store = dir.file("store");
  const char kGet[] = "sed -n 's/^%KEY%=//p' %STORAGE_FILE%";
  const char kSet[] = "sed -i \"s/^%KEY%=.*/%KEY%=%VALUE%/\" %STORAGE_FILE%";
  auto filled = [&](const char *templ, const std::string &key, const std::string &value, int *status) {
    Placeholder p[] = {{"%KEY%", key.c_str()}, {"%VALUE%", value.c_str()}, {"%STORAGE_FILE%", store.c_str()}};
    p[1].slashes = true;
    char *command = nullptr;
    const char *reason = nullptr;
    *status = fillTemplate(templ, p, 3, &command, &reason);
    std::string out = command != nullptr ? command : "";
    free(command);
    return out;
  };
  // Every key its own line, after a decoy line that a key read as a
  // pattern (".", "a*") would match: as many bytes, and no key of the set.
  std::set<std::string> keys;
  for (const std::string &key : all)
    if (sedTakes(key, true)) keys.insert(key);
  std::string lines, getKeys;
  std::vector<std::string> keyValues;
  std::set<std::string> seen;
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string &key = all[i];
    if (!seen.insert(key).second) continue;
    int status;
    std::string get = filled(kGet, key, "", &status);
    if (!sedTakes(key, true)) {
      EXPECT_EQ(status, QEL_EPROFILE) << key;
      continue;
    }
    ASSERT_EQ(status, QEL_OK) << key;
    // Every byte alone is a key, but for the line end sed cannot match as
    // one: "\r" stands for them.
    std::string decoy(key.size(), 'x');
    for (int c = 1; c < 256 && keys.count(decoy) != 0; ++c)
      if (c != '\n' && c != '=') decoy.assign(key.size(), static_cast<char>(c));
    std::string value = "v" + std::to_string(i);
    if (!key.empty()) lines += decoy + "=w\n";
    lines += key + "=" + value + "\n";
    getKeys += get + "; printf '\\0'\n";
    keyValues.push_back(value);
  }
  // Every value set on a key of its own, then read back.
  std::string sets, getValues;
  std::vector<std::string> values;
  for (size_t i = 0; i < all.size(); ++i) {
    const std::string &value = all[i];
    std::string key = "k" + std::to_string(i);
    int status;
    std::string set = filled(kSet, key, value, &status);
    if (!sedTakes(value, false)) {
      EXPECT_EQ(status, QEL_EPROFILE) << value;
      continue;
    }
    ASSERT_EQ(status, QEL_OK) << value;
    lines += key + "=old\n";
    sets += set + "\n";
    getValues += filled(kGet, key, "", &status) + "; printf '\\0'\n";
    values.push_back(value);
  }
  std::vector<std::string> expected;
  for (const std::string &v : keyValues) expected.push_back(v + "\n");
  for (const std::string &v : values) expected.push_back(v + "\n");
  // GNU sed, then busybox's, which reads brackets in an expression apart.
  std::string busybox = dir.file("busybox");
  ASSERT_EQ(mkdir(busybox.c_str(), 0700), 0);
  ASSERT_EQ(symlink("/bin/busybox", (busybox + "/sed").c_str()), 0);
  for (const std::string &path : {std::string(), busybox}) {
    if (!path.empty() && access("/bin/busybox", X_OK) != 0) continue;
    SCOPED_TRACE(path.empty() ? "sed" : "busybox sed");
    dir.write("store", lines);
    std::string prefix = path.empty() ? "" : "PATH='" + path + "':$PATH\n";
    std::string out = runScript(kShells[0], dir, prefix + getKeys + sets + getValues);
    EXPECT_FALSE(test::fileExists(canary)) << "an inserted text ran as a command";
    expectEachText(out, expected, "", "");
  }
}

}  // namespace
}  // namespace qel
