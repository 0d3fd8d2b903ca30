// The template filler: what each shell context makes of an inserted text,
// and which templates it refuses.
#include "shell/shell_fill.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "qel.h"
#include "support.h"

namespace qel {
namespace {

// Holds copies of what one call handed back, so the C buffer can be freed before a test looks at
// the result. A null command and an empty one both end up as "", and so do a null and an empty
// reason. Tests that must tell null from empty, such as the word list and the out-of-memory test,
// call fillTemplate themselves.
struct Filled {
  int status;
  std::string command;
  // Compared word for word in the refusal tables, so rewording a message in the filler means
  // changing the expected text here as well.
  std::string reason;
};

// Runs the filler with three fixed placeholders. A null text means the placeholder is not filled
// and stays in the output as written, which is the default for value and storage; a test may pass
// a null key for the same effect. The slashes flag reaches %VALUE% only, and notes, when given,
// receives the filler's flag bits.
Filled fill(const char *templ, const char *key, const char *value = nullptr,
            const char *storage = nullptr, bool slashes = false, unsigned *notes = nullptr) {
  // The order matters: the next line reaches %VALUE% by its index, and the call below passes the
  // length 3 by hand. A placeholder added here needs both checked. Members left out of the braces
  // take their defaults, so slashes has to be set separately.
  Placeholder p[] = {{"%KEY%", key}, {"%VALUE%", value}, {"%STORAGE_FILE%", storage}};
  p[1].slashes = slashes;
  // Both pointers start as null because the code after the call tests them whatever the status
  // was; a pointer the filler did not write to must not hold garbage.
  char *command = nullptr;
  const char *reason = nullptr;
  Filled f;
  f.status = fillTemplate(templ, p, 3, &command, &reason, nullptr, notes);
  // Assigning a null char pointer to a std::string is undefined behaviour, so each copy is
  // guarded. On a refusal the command string simply keeps its initial empty value.
  if (command != nullptr) f.command = command;
  if (reason != nullptr) f.reason = reason;
  // The command belongs to the caller and goes back with free, after it has been copied. A refusal
  // needs no branch of its own, since free accepts null. The reason is not freed: ownership passes
  // for the command only.
  free(command);
  return f;
}

// A row can set the key and nothing else, because expectFilled passes no other text. A %VALUE% or
// %STORAGE_FILE% in such a template would come out literally.
struct FillCase {
  const char *templ;
  const char *key;
  const char *expected;
};

// Taking the array by reference keeps its length N, so rows can be added without touching a count.
// The checks are EXPECT and not ASSERT, so one failing row is reported with its template and the
// remaining rows still run.
template <size_t N>
void expectFilled(const FillCase (&cases)[N]) {
  for (const FillCase &c : cases) {
    SCOPED_TRACE(c.templ);
    Filled f = fill(c.templ, c.key);
    EXPECT_EQ(f.status, QEL_OK) << f.reason;
    EXPECT_EQ(f.command, c.expected);
  }
}

// Three quotings are at work. Outside quotes the text is wrapped in '...'. Inside '...' only the
// single quote changes: it's becomes it'\''s, which closes the quote, adds an escaped one and
// opens it again. Inside "..." a backslash goes before each ", $, backquote and backslash, and a
// single quote stays. A $( starts afresh, so in "$(cat '%KEY%')" the inner single quotes decide,
// not the outer double ones.
TEST(ShellFill, QuotesByContext) {
  // Some rows hold edge cases. An empty text still gives '' so that the word does not vanish. In
  // '"'%KEY% the double quote is quoted itself and opens nothing. "$1%KEY%" and "$$%KEY%" can be
  // filled because those names end after one character, while a letter after "$x" would lengthen
  // the name. %KEY without its closing percent sign is ordinary text.
  const FillCase cases[] = {
      {"echo %KEY%", "a b", "echo 'a b'"},
      {"echo %KEY%", "it's", "echo 'it'\\''s'"},
      {"echo %KEY%", "", "echo ''"},
      {"echo '%KEY%'", "it's", "echo 'it'\\''s'"},
      {"echo '%KEY%'", "$(x) `y` \"z\" \\", "echo '$(x) `y` \"z\" \\'"},
      {"echo \"%KEY%\"", "a\"$b`c\\d", "echo \"a\\\"\\$b\\`c\\\\d\""},
      {"echo \"%KEY%\"", "it's", "echo \"it's\""},
      {"echo \"it's %KEY%\"", "a'b", "echo \"it's a'b\""},
      {"echo '\"'%KEY%", "k", "echo '\"''k'"},
      {"echo \"$(cat '%KEY%')\"", "it's", "echo \"$(cat 'it'\\''s')\""},
      {"echo \"$(cat %KEY%)\"", "a b", "echo \"$(cat 'a b')\""},
      {"echo \"$(cat \"%KEY%\")\"", "$x", "echo \"$(cat \"\\$x\")\""},
      {"echo \"$(echo \")\" %KEY%)\"", "k", "echo \"$(echo \")\" 'k')\""},
      {"echo $( (echo %KEY%) )", "k", "echo $( (echo 'k') )"},
      {"echo %KEY% # %KEY%", "k", "echo 'k' # %KEY%"},
      {"echo a#%KEY%", "k", "echo a#'k'"},
      {"echo a;# %KEY%", "k", "echo a;# %KEY%"},
      {"echo \\\"%KEY%\\\"", "k", "echo \\\"'k'\\\""},
      {"echo \\\\%KEY%", "k", "echo \\\\'k'"},
      {"echo \"\\\"%KEY%\"", "k", "echo \"\\\"k\""},
      {"echo ${x}%KEY% \"${x}%KEY%\"", "k", "echo ${x}'k' \"${x}k\""},
      {"echo $x%KEY% \"$1%KEY%\" \"$$%KEY%\"", "k", "echo $x'k' \"$1k\" \"$$k\""},
      {"echo %KEY%%KEY%", "a", "echo 'a''a'"},
      {"", "k", ""},
      {"no placeholder", "k", "no placeholder"},
      {"echo %KEY", "k", "echo %KEY"},
      // Bytes from 0x80, in the text and in the template, pass as they are.
      {"echo %KEY%", "\xe2\x82\xac \xff", "echo '\xe2\x82\xac \xff'"},
      {"echo \"%KEY%\"", "\xa4$\x80", "echo \"\xa4\\$\x80\""},
      {"echo \xc3\xa4%KEY% \"\xff%KEY%\"", "k", "echo \xc3\xa4'k' \"\xffk\""},
      {"echo '\\\n' %KEY%", "k", "echo '\\\n' 'k'"},
  };
  expectFilled(cases);
}

// The shells agree on these: a # opens a comment where a word starts, after
// a separator or an operator, the ) of a subshell and the )) of ((...)) too;
// after an expansion, quotes or a reserved word run together with it, the #
// is part of the word. A comment keeps its placeholder, so a key that holds a
// line end cannot end it.
TEST(ShellFill, AHashOpensACommentWhereAWordStarts) {
  // Each of these is its own expected result, so plain strings are enough. Where a ) or more code
  // follows on the next line, the \n is needed to end the comment; without it the comment would
  // swallow the ) that closes the $( .
  const char *const comments[] = {
      "true && ((1))#%KEY%",
      "((1))#%KEY%",
      "(( (1) ))#%KEY%",
      "(true)#%KEY%",
      "echo $( ((1))#%KEY%\n)",
      "echo $( (true)#%KEY%\n)",
      "true;#%KEY%",
      "true&&#%KEY%",
      "false||#%KEY%",
      "true|#%KEY%",
      "true&#%KEY%",
      "echo >#%KEY%",
      "echo <#%KEY%",
      "case x in x)#%KEY%\n true;; esac",
      "case x in x) true;;#%KEY%\nesac",
      "f()#%KEY%\n{ true; }",
  };
  for (const char *templ : comments) {
    SCOPED_TRACE(templ);
    // With this key, filling the comment would end it at the line end and leave touch /tmp/p as a
    // command of its own. The status is still QEL_OK, because a placeholder in a comment is left
    // alone and not refused; comparing the command with the template proves it.
    Filled f = fill(templ, "x\ntouch /tmp/p #");
    EXPECT_EQ(f.status, QEL_OK) << f.reason;
    EXPECT_EQ(f.command, templ);
  }
  // Here the # sits inside a word, so the placeholder after it is live and gets quoted. A reserved
  // word counts as one only when it stands alone: in { true; }#%KEY% ; } the first } is part of an
  // ordinary word, which is why the group needs the second } to close. In \##%KEY% the escaped #
  // is a literal character that starts the word, so the second # is in its middle.
  const FillCase words[] = {
      {"echo $((1))#%KEY%", "k", "echo $((1))#'k'"},
      {"echo $(true)#%KEY%", "k", "echo $(true)#'k'"},
      {"echo `true`#%KEY%", "k", "echo `true`#'k'"},
      {"echo ${x}#%KEY%", "k", "echo ${x}#'k'"},
      {"echo \"a\"#%KEY% 'a'#%KEY%", "k", "echo \"a\"#'k' 'a'#'k'"},
      {"echo \\##%KEY%", "k", "echo \\##'k'"},
      {"{ true; }#%KEY% ; }", "k", "{ true; }#'k' ; }"},
      {"case x in x) true;; esac#%KEY%", "k", "case x in x) true;; esac#'k'"},
      {"if true; then true; fi#%KEY%", "k", "if true; then true; fi#'k'"},
      {"while false; do true; done#%KEY%", "k", "while false; do true; done#'k'"},
      // Neither a glob nor a tilde after = is read differently.
      {"ls a[bc]#%KEY% a[\"b c\"] %KEY%", "k", "ls a[bc]#'k' a[\"b c\"] 'k'"},
      {"x=~/a#%KEY% && echo =~a %KEY%", "k", "x=~/a#'k' && echo =~a 'k'"},
  };
  expectFilled(words);
}

// The texts name each other's placeholders on purpose. Replacing one placeholder after another
// over the growing result would find %VALUE% within the key's quotes, and the quotes put around
// the second text would then close those of the first. A single pass over the template leaves the
// key's text as it was given.
TEST(ShellFill, InsertedTextIsNeverScannedAgain) {
  Filled f = fill("%KEY% %VALUE% %STORAGE_FILE%", "%VALUE%%STORAGE_FILE%", "%KEY%", "/s");
  ASSERT_EQ(f.status, QEL_OK);
  EXPECT_EQ(f.command, "'%VALUE%%STORAGE_FILE%' '%KEY%' '/s'");
}

// Only the key has a text. The backquotes and the ${...} hold placeholders without one, and these
// count as plain template text, so constructs in which a filled placeholder is refused do no harm
// here. The key after them is still quoted for its double quotes.
TEST(ShellFill, UnfilledPlaceholdersStayLiteralAnywhere) {
  Filled f = fill("cat `ls %STORAGE_FILE%` ${x:-%VALUE%} \"%KEY%\"", "k");
  ASSERT_EQ(f.status, QEL_OK) << f.reason;
  EXPECT_EQ(f.command, "cat `ls %STORAGE_FILE%` ${x:-%VALUE%} \"k\"");
}

// Two layers show in the first command. For sed, a/b becomes a\/b so that the slash does not end
// the s command. The double quotes then need the backslash doubled, giving a\\/b. The shell takes
// one backslash off, sed the other, and a/b lands in the file. The doubled count in the literal
// below is C++ escaping on top.
TEST(ShellFill, StorageFileProfileTemplates) {
  // The value is escaped for sed's replacement; the quoting comes on top.
  Filled set = fill("sed -i \"s/^%KEY%=.*/%KEY%=%VALUE%/\" %STORAGE_FILE%", "k", "a/b", "/p/s", true);
  ASSERT_EQ(set.status, QEL_OK);
  EXPECT_EQ(set.command, "sed -i \"s/^k=.*/k=a\\\\/b/\" '/p/s'");
  // A single quote means nothing to sed, so only the shell's quoting shows in the pattern. The
  // path stands outside quotes and holds a blank, so it is wrapped whole and remains one file
  // name.
  Filled get = fill("sed -n 's/^%KEY%=//p' %STORAGE_FILE%", "it's", nullptr, "/my file");
  ASSERT_EQ(get.status, QEL_OK);
  EXPECT_EQ(get.command, "sed -n 's/^it'\\''s=//p' '/my file'");
  // Here the key stands in an address instead of an s command. The = after it belongs to the
  // template and closes off the name, so that plain does not also match a line of plainer.
  Filled unset = fill("sed -i \"/^%KEY%=/d\" %STORAGE_FILE%", "plain", nullptr, "/p/s");
  ASSERT_EQ(unset.status, QEL_OK);
  EXPECT_EQ(unset.command, "sed -i \"/^plain=/d\" '/p/s'");
}

// Outside sed's script a slash-escaped text has each / written \/; in it the
// text is escaped for sed instead, whatever the placeholder.
TEST(ShellFill, SlashesAreEscapedOutsideSedsScript) {
  // All rows share the same texts, so the struct has no field for them. The key k/1 shows that the
  // flag belongs to the placeholder: outside a sed script it stays k/1 while the value turns into
  // a\/b. Inside the script both are escaped, since the slash is the delimiter there, and the
  // value is escaped once, not once for the flag and once more for sed.
  struct Case {
    const char *templ;
    const char *expected;
  } cases[] = {
      {"helper set -- %STORAGE_FILE% %KEY% %VALUE%", "helper set -- '/s' 'k/1' 'a\\/b'"},
      {"echo \"%VALUE%\" '%VALUE%'", "echo \"a\\\\/b\" 'a\\/b'"},
      {"sed -n \"s/%KEY%/%VALUE%/p\" f", "sed -n \"s/k\\\\/1/a\\\\/b/p\" f"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.templ);
    Filled f = fill(c.templ, "k/1", "a/b", "/s", true);
    EXPECT_EQ(f.status, QEL_OK) << f.reason;
    EXPECT_EQ(f.command, c.expected);
  }
}

// In an s command's pattern, and in an address, each byte a regular
// expression (basic or extended) reads as an operator is escaped, the
// delimiter too; in a replacement \, & and the delimiter. Then the shell's
// quoting comes on top.
TEST(ShellFill, SedsScriptGetsTextsEscapedForSed) {
  // Operators such as + ( { | go into brackets, as [+], because a backslash before them means
  // opposite things in basic and extended expressions, while a bracket reads alike in both. In a
  // replacement, \/;e id #& first becomes \\\/;e id #\& for sed; double quotes then double the
  // four backslashes that makes. With # as delimiter the text #/ becomes \#/ and its slash stays
  // bare, as it ends nothing there.
  struct Case {
    const char *templ;
    const char *key;
    const char *expected;
  } cases[] = {
      {"sed -n 's/^%KEY%=//p' f", "a.b", "sed -n 's/^a\\.b=//p' f"},
      {"sed -n 's/^%KEY%=//p' f", "\\/.*[]^$", "sed -n 's/^\\\\\\/\\.\\*\\[]\\^\\$=//p' f"},
      {"sed -n 's/^%KEY%=//p' f", "+?(){}|", "sed -n 's/^[+][?][(][)][{][}][|]=//p' f"},
      {"sed -n 's/^%KEY%=//p' f", "it's &", "sed -n 's/^it'\\''s &=//p' f"},
      {"sed \"s/x/%KEY%/\" f", "\\/;e id #&", "sed \"s/x/\\\\\\\\\\\\/;e id #\\\\&/\" f"},
      {"sed s/x/%KEY%/g f", "a/b&", "sed s/x/'a\\/b\\&'/g f"},
      {"sed -i \"/^%KEY%=/d\" f", "a/b", "sed -i \"/^a\\\\/b=/d\" f"},
      {"sed '\\,^%KEY%=,d' f", "a,b", "sed '\\,^a\\,b=,d' f"},
      {"sed 's#%KEY%#%KEY%#' f", "#/", "sed 's#\\#/#\\#/#' f"},
      {"sed -e '1d' -e 's/a/%KEY%/' f", "/", "sed -e '1d' -e 's/a/\\//' f"},
      {"sed -E -n '/^%KEY%=/{s/^[^=]*=//;p;q}' f", "a(b)", "sed -E -n '/^a[(]b[)]=/{s/^[^=]*=//;p;q}' f"},
      {"sed 's/[[:alpha:]]%KEY%/x/' f", ".", "sed 's/[[:alpha:]]\\./x/' f"},
      {"sed 's/\\(a\\)%KEY%/\\1/' f", "*", "sed 's/\\(a\\)\\*/\\1/' f"},
      {"sed --expression 's/a/%KEY%/w out' f", "&", "sed --expression 's/a/\\&/w out' f"},
      // After the script the words are files, or what follows --.
      {"sed -n 's/a/b/p' %KEY%", "a/b", "sed -n 's/a/b/p' 'a/b'"},
      {"sed -n -e 's/a/b/p' -- %KEY%", "-n", "sed -n -e 's/a/b/p' -- '-n'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.templ);
    unsigned notes = 0;
    Filled f = fill(c.templ, c.key, nullptr, nullptr, false, &notes);
    EXPECT_EQ(f.status, QEL_OK) << f.reason;
    EXPECT_EQ(f.command, c.expected);
    // The two whose placeholder ends the template stand after the script.
    std::string t = c.templ;
    // The suffix %KEY% is five characters long. Every template in the table is longer, so the
    // unsigned subtraction cannot wrap; a shorter row would make compare throw. A new row whose
    // placeholder ends the template but still lies in the script would be misjudged here.
    bool afterScript = t.compare(t.size() - 5, 5, "%KEY%") == 0;
    // The note must be set exactly when a text went into the script. Checking both directions
    // keeps the filler from reporting it for every sed command.
    EXPECT_EQ((notes & kNoteSedScript) != 0, !afterScript);
  }
}

// Take cat <(true)#' with echo "%KEY%'" on the next line. If the # opens a comment, its quote is
// ignored and the placeholder stands in double quotes. If the # belongs to the word, the quote
// opens there and the placeholder stands in single quotes. No one quoting suits both readings, so
// the filler refuses.
const char kParenInWord[] =
    "a placeholder after a ( that may join a word, as in <(...), x=(...) or @(...)";

// Rows carry no text, since these refusals follow from the template alone; the loops fill in short
// harmless texts.
struct RefusalCase {
  const char *templ;
  const char *reason;
};

TEST(ShellFill, RefusesWhatCannotBeQuotedForEveryShell) {
  // Many rows would go wrong through the quoting itself. \%KEY% would give \'k', where the
  // backslash takes away the opening quote. $%KEY% would give $'k', a different kind of quote in
  // bash. "$x%KEY%" would give "$xk", another variable. In other rows the placeholder stands in a
  // plain place but follows a construct that shells read differently, so its context is no longer
  // known: after ((1<<2)), a shell that sees a here-document takes the following lines as its
  // body, up to 2)).
  const RefusalCase cases[] = {
      {"echo \"%KEY%", "its quoting does not close"},
      {"echo '%KEY%", "its quoting does not close"},
      {"echo \"$(echo %KEY%\"", "its quoting does not close"},
      {"echo %KEY% $(echo # )", "its quoting does not close"},
      {"echo `%KEY%`", "a placeholder inside backquotes"},
      {"echo \"`echo %KEY%`\"", "a placeholder inside backquotes"},
      {"echo $'%KEY%'", "a placeholder inside $'...'"},
      {"echo \"${x:-%KEY%}\"", "a placeholder inside ${...}"},
      {"echo ${x:-'%KEY%'}", "a placeholder inside ${...}"},
      {"echo ${x:-$(echo %KEY%)}", "a placeholder inside ${...}"},
      {"echo $((%KEY%+1))", "a placeholder inside arithmetic $((...))"},
      {"echo \"$((1+%KEY%))\"", "a placeholder inside arithmetic $((...))"},
      {"((x=%KEY%))", "a placeholder inside arithmetic $((...))"},
      {"echo \\%KEY%", "a placeholder right after a backslash"},
      {"echo \"\\%KEY%\"", "a placeholder right after a backslash"},
      {"echo $%KEY%", "a placeholder right after a $"},
      {"echo \"$%KEY%\"", "a placeholder right after a $"},
      {"echo \"$x%KEY%\"", "a placeholder right after a parameter name inside double quotes"},
      {"echo `echo \"a\"` %KEY%", "a placeholder after quotes inside backquotes"},
      {"echo $'a\\'b' %KEY%", "a placeholder after a backslash inside $'...'"},
      {"echo \"${x:-'}\" %KEY% \"'}\"",
       "a placeholder after a single quote inside a double-quoted ${...}"},
      {"echo $[1] %KEY%", "a placeholder after $[...]"},
      {"echo $\"a\" %KEY%", "a placeholder after $\"...\""},
      {"cat <<EOF %KEY%", "a placeholder after a here-document"},
      {"echo $(case x in a) echo;; esac) %KEY%", "a placeholder after a case command inside $(...)"},
      {"echo $((echo a) ) %KEY%", "a placeholder after a $((...)) that does not end in ))"},
      // The shells read "$\<newline>(" as "$(" and "$\<newline>'" as "$'".
      {"echo \"$\\\n(echo %KEY%)\"", "a placeholder after a backslash-newline"},
      {"echo $\\\n%KEY%", "a placeholder after a backslash-newline"},
      {"echo \"$x\\\n%KEY%\"", "a placeholder after a backslash-newline"},
      {"echo a\\\n %KEY%", "a placeholder after a backslash-newline"},
      // After <(...), x=(...) or @(...) a # is a comment to dash and part of a
      // word to bash or busybox ash.
      {"cat <(true) %KEY%", kParenInWord},
      {"cat <(true)#'\necho \"%KEY%'\"", kParenInWord},
      {"echo >(true) %KEY%", kParenInWord},
      {"x=(a) && echo %KEY%", kParenInWord},
      {"x+=(a) && echo %KEY%", kParenInWord},
      {"[[ a == @(a|b) ]] && echo %KEY%", kParenInWord},
      {"[[ a == !(b) || a == *(a) || a == +(a) || a == ?(a) ]] && echo %KEY%", kParenInWord},
      {"a[1 + 1]=x; echo %KEY%", "a placeholder after a name[...] with a blank or operator inside"},
      {"a[ #x\n]=1; echo %KEY%", "a placeholder after a name[...] with a blank or operator inside"},
      {"$(a[;]=1) %KEY%", "a placeholder after a name[...] with a blank or operator inside"},
      {"[[ ab =~ (a)#x\n ]] && echo %KEY%", "a placeholder after =~"},
      // Dash and busybox ash read ((...)) as subshells: there a # opens a
      // comment, << a here-document and $' a quote with escapes.
      {"((1 #'\n'))\necho %KEY%", "a placeholder after a # inside ((...))"},
      {"((x=1 #y\n))\necho %KEY%", "a placeholder after a # inside ((...))"},
      {"((#x\n))\necho %KEY%", "a placeholder after a # inside ((...))"},
      {"((1<<2))\necho %KEY%\n2))", "a placeholder after a here-document"},
      {"(( $'\\'' ' )) ; echo %KEY%", "a placeholder after a backslash inside $'...'"},
      {"(( $'%KEY%' ))", "a placeholder inside $'...'"},
      {"((1)\n)#x\necho %KEY%", "a placeholder after a ((...)) that does not end in ))"},
      {"((x=\\%KEY%))", "a placeholder right after a backslash"},
      // Once the reading is in doubt, so is every comment after it.
      {"echo $[1] # %KEY%", "a placeholder after $[...]"},
      {"cat <(true)#%KEY%", kParenInWord},
  };
  for (const RefusalCase &c : cases) {
    SCOPED_TRACE(c.templ);
    Filled f = fill(c.templ, "k");
    // The command is printed here, not the reason, because when this check fails the filler has
    // usually built something, and the output shows what.
    EXPECT_EQ(f.status, QEL_EPROFILE) << f.command;
    EXPECT_EQ(f.reason, c.reason);
    EXPECT_EQ(f.command, "");
  }
}

// Also expected for a file that . or source reads, for the words of sg, and for sudo -s and env
// -S, which have no -c of their own in the template.
const char kCode[] = "a placeholder in an argument that a second shell runs as code (-c, eval, trap)";
// In sh %KEY% %VALUE% a key of -c would turn the value into code. Quoting does not help, as the
// shell removes the quotes before sh looks at its arguments. After a -- the same placeholder is
// filled, as in sh -- %KEY%.
const char kOption[] =
    "a placeholder among the options of a command that runs a second shell, where it may become -c";
// ssh joins its words with blanks and the remote shell parses the result again, by which time the
// local quotes are gone. Data can still travel through the pipe: printf '%s' %VALUE% | ssh host
// 'cat > f' is filled.
const char kRemote[] = "a placeholder in an argument of ssh, which the remote side runs as code";
// In env %KEY% %VALUE% the text could be an option, an assignment or the name of the command to
// run. Once the wrapped command is fixed, as in timeout 5 my-tool %KEY%, the placeholder is a
// plain argument and is filled.
const char kWrapped[] = "a placeholder before the command that a wrapper such as env or sudo runs";
// In sh $opts 'echo %KEY%' the quoted word is code if $opts holds -c, and a script's name if it is
// empty. The template alone cannot tell which.
const char kUnsure[] =
    "a placeholder after an expansion among the options of a command that may run a second shell";
const char kExpansion[] =
    "a placeholder in an argument of a command named by an expansion, which may be eval or a shell";
// Quoting keeps the text data for printf or echo, but what they print is then read as commands. A
// shell that has its code from -c leaves the pipe to that code, so | sh -c 'cat > "$1"' sh f can
// be filled.
const char kPiped[] = "a placeholder before a | into a shell that reads its commands from it";
// The refusal goes by the kind of command after the pipe and not by its body: the while loop that
// merely echoes each line is refused as well. The other direction is fine, and (echo %KEY%) | cat
// is filled.
const char kPipedMaybe[] =
    "a placeholder before a | into a subshell, a compound command or a command named by an expansion, "
    "which may be a shell that reads its commands from it";
// The order within the template does not count, since a loop can run a later assignment before an
// earlier eval. A variable used as data is no obstacle: x=%VALUE% && printf '%s' "$x" is filled.
const char kThroughExpansion[] =
    "a placeholder in a template where an expansion stands as code (an argument of eval or a -c, sed's "
    "script), which a variable holding the text could reach";
// With xargs sh -c the first input word becomes the code. With xargs sh -c 'echo "$1"' sh the code
// is fixed, the input follows as parameters, and the template is filled. Under -I the refusal
// holds even where {} stands only as a parameter.
const char kPipedXargs[] = "a placeholder before a | into an xargs that may run its input as code";

// A second shell reads its -c argument, and every argument of eval, as code:
// quoting for the first shell does not keep a text data there. Nor where
// the text could become the -c itself.
TEST(ShellFill, RefusesPlaceholdersThatASecondShellRunsAsCode) {
  // The rows vary how the shell is reached. Its name may have a path, quotes or a leading
  // backslash; assignments and redirections may stand before or between its words; -c may be
  // bundled, as in -ec; an option may take a word of its own, as -o errexit does; and wrappers may
  // be stacked, as in nice -5 nohup setsid sh. Missing any one of these would let the text through
  // as an ordinary argument.
  const RefusalCase cases[] = {
      {"flock L -c 'printf \"%s=%s\\n\" %KEY% %VALUE% >> S'", kCode},
      {"sh -c 'echo %KEY%'", kCode},
      {"sh -c %KEY%", kCode},
      {"sh -c \"echo %KEY%\"", kCode},
      {"sh -c x%KEY%", kCode},
      {"/bin/sh -c 'echo %KEY%'", kCode},
      {"'/bin/dash' -c 'echo %KEY%'", kCode},
      {"\\bash -c 'echo %KEY%'", kCode},
      {"bash -ec 'echo %KEY%'", kCode},
      {"ash -xc 'echo %KEY%'", kCode},
      {"ksh -c -e 'echo %KEY%'", kCode},
      {"zsh -o errexit -c 'echo %KEY%'", kCode},
      {"bash --norc -c 'echo %KEY%'", kCode},
      {"bash --rcfile /dev/null -c 'echo %KEY%'", kCode},
      {"sh -c -- 'echo %KEY%'", kCode},
      {"sh -c \"$(printf '%s' %KEY%)\"", kCode},
      {"busybox sh -c 'echo %KEY%'", kCode},
      {"/bin/busybox ash -c 'echo %KEY%'", kCode},
      {"x=1 sh -c 'echo %KEY%'", kCode},
      {"2>/dev/null sh -c 'echo %KEY%'", kCode},
      {"sh 2>&1 -c 'echo %KEY%'", kCode},
      {"sh &>/dev/null -c 'echo %KEY%'", kCode},
      {"true && sh -c 'echo %KEY%'", kCode},
      {"if sh -c 'echo %KEY%'; then :; fi", kCode},
      {"{ sh -c 'echo %KEY%'; }", kCode},
      {"echo $(sh -c 'echo %KEY%')", kCode},
      {"echo \"$(bash -c 'echo %KEY%')\"", kCode},
      {"su -c 'echo %KEY%' root", kCode},
      {"su root -c 'echo %KEY%'", kCode},
      {"su - root -lc 'echo %KEY%'", kCode},
      {"runuser -u nobody -- sh -c 'echo %KEY%'", kCode},
      {"flock -c 'echo %KEY%' L", kCode},
      {"flock -n -w 5 L -c 'echo %KEY%'", kCode},
      {"flock L sh -c 'echo %KEY%'", kCode},
      {"eval echo %KEY%", kCode},
      {"eval 'echo' \"%KEY%\"", kCode},
      {"command eval %KEY%", kCode},
      {"trap 'rm -f %STORAGE_FILE%' EXIT", kCode},
      {"env -i PATH=/bin sh -c 'echo %KEY%'", kCode},
      {"env - sh -c 'echo %KEY%'", kCode},
      {"exec -a x sh -c 'echo %KEY%'", kCode},
      {"nice -n 5 sh -c 'echo %KEY%'", kCode},
      {"nice -5 nohup setsid sh -c 'echo %KEY%'", kCode},
      {"timeout -s KILL 5 sh -c 'echo %KEY%'", kCode},
      {"timeout --signal=KILL 5s sh -c 'echo %KEY%'", kCode},
      {"sudo -u root sh -c 'echo %KEY%'", kCode},
      {"sudo -s echo %KEY%", kCode},
      {"env -S 'sh -c' %KEY%", kCode},
      {"chroot / sh -c 'echo %KEY%'", kCode},
      {"xargs -I{} sh -c 'echo {} %KEY%'", kCode},
      {"find . -exec sh -c 'echo %KEY%' sh {} \\;", kCode},
      {"ssh host echo %KEY%", kRemote},
      {"ssh host 'cat > %STORAGE_FILE%'", kRemote},
      {"ssh -o %KEY% host true", kRemote},
      {"dbclient host echo %KEY%", kRemote},
      // A text that begins with - would be an option: -c, or -o to ssh.
      {"sh %KEY% %VALUE%", kOption},
      {"bash -e %KEY%", kOption},
      {"sh -o %KEY% script", kOption},
      {"su %KEY% -c true", kOption},
      {"su root %KEY%", kOption},
      {"flock %KEY% true", kOption},
      {"flock L %KEY% %VALUE%", kOption},
      {"flock -w %KEY% L true", kOption},
      {"env %KEY% %VALUE%", kWrapped},
      {"sudo %KEY% %VALUE%", kWrapped},
      {"timeout %KEY% true", kWrapped},
      // An expansion among the options may be -c, or shift the code.
      {"sh $opts 'echo %KEY%'", kUnsure},
      {"\"$SHELL\" -c 'echo %KEY%'", kExpansion},
      {"$(command -v sh) -c 'x' sh %KEY%", kExpansion},
      {"$e %KEY%", kExpansion},
      // A shell that reads its commands from a pipe runs what came before.
      {"printf '%s\\n' %KEY% | sh", kPiped},
      {"echo %VALUE% | . /dev/stdin", kPiped},
      {"echo %VALUE% |& sh", kPiped},
      {"echo %VALUE% | source /dev/stdin", kPiped},
      // What a subshell, a compound command or a command named by an
      // expansion runs reads the pipe too.
      {"echo %VALUE% | (sh)", kPipedMaybe},
      {"echo %VALUE% | ( exec sh )", kPipedMaybe},
      {"echo %VALUE% | if :; then sh; fi", kPipedMaybe},
      {"echo %VALUE% | { cat >/dev/null; sh; }", kPipedMaybe},
      {"echo %VALUE% | while read l; do echo \"$l\"; done", kPipedMaybe},
      {"echo %VALUE% | until false; do sh; done", kPipedMaybe},
      {"echo %VALUE% | for i in 1; do sh; done", kPipedMaybe},
      {"echo %VALUE% | case x in x) sh;; esac", kPipedMaybe},
      {"echo %VALUE% | $SHELL", kPipedMaybe},
      {"echo %VALUE% | \"$SHELL\" -s", kPipedMaybe},
      {"echo %VALUE% | sh${x}", kPipedMaybe},
      {"echo %VALUE% | `echo sh`", kPipedMaybe},
      {"echo %VALUE% | $(command -v sh)", kPipedMaybe},
      // sg runs its command with /bin/sh -c; . and source read a file as code.
      {"sg root %VALUE%", kCode},
      {"sg root -c %VALUE%", kCode},
      {". %VALUE%", kCode},
      {"source %STORAGE_FILE%", kCode},
      // A variable carries the text to where it is code, in whatever order
      // a loop runs them.
      {"x=%VALUE%; eval \"$x\"", kThroughExpansion},
      {"x=%VALUE% && sh -c \"$x\"", kThroughExpansion},
      {"while :; do eval \"$x\"; x=%VALUE%; done", kThroughExpansion},
      {"set -- %VALUE%; eval \"$1\"", kThroughExpansion},
      {"echo %VALUE% | while read l; do eval \"$l\"; done", kPipedMaybe},
      {"while read l; do eval \"$l\"; done < %STORAGE_FILE%", kThroughExpansion},
      {"x=%VALUE%; su -c \"$x\" root", kThroughExpansion},
      {"echo %KEY% | bash -s -- x", kPiped},
      {"echo \"$(echo %KEY% | sh)\"", kPiped},
      // xargs adds its input to the words of its command: there it is the
      // code, an option, the script or the command itself; with -I it may
      // stand in any word, and in find's expression it may be -exec.
      {"echo %KEY% | xargs sh -c", kPipedXargs},
      {"printf '%s\\0' %KEY% | xargs -0 sh -c", kPipedXargs},
      {"echo %KEY% | xargs -n1 -P2 bash -c", kPipedXargs},
      {"echo %KEY% | xargs -I{} sh -c '{}'", kPipedXargs},
      {"echo %KEY% | xargs -I{} sh -c 'echo \"$1\"' sh {}", kPipedXargs},
      {"echo %KEY% | xargs --replace sh -c 'echo \"$1\"' sh {}", kPipedXargs},
      {"echo %KEY% | xargs -ia sh -c a", kPipedXargs},
      {"echo %KEY% | xargs -esh sh -c", kPipedXargs},
      {"echo %KEY% | xargs --process-slot-var X sh -c", kPipedXargs},
      {"echo %KEY% | xargs -- /bin/sh", kPipedXargs},
      {"echo %KEY% | xargs bash -s", kPipedXargs},
      {"echo %KEY% | xargs env sh -c", kPipedXargs},
      {"echo %KEY% | xargs env X=1 nice -n 5 sh -c", kPipedXargs},
      {"echo %KEY% | xargs sudo -u root sh -c", kPipedXargs},
      {"echo %KEY% | xargs busybox sh -c", kPipedXargs},
      {"echo %KEY% | busybox xargs sh -c", kPipedXargs},
      {"echo %KEY% | sudo xargs sh -c", kPipedXargs},
      {"echo %KEY% | tr a b | xargs sh -c", kPipedXargs},
      {"echo %KEY% | xargs \"$SHELL\" -c", kPipedXargs},
      {"echo %KEY% | xargs $opts printf", kPipedXargs},
      {"echo %KEY% | xargs ssh host", kPipedXargs},
      {"echo %KEY% | xargs su", kPipedXargs},
      {"echo %KEY% | xargs flock L", kPipedXargs},
      {"echo %KEY% | xargs find . -name", kPipedXargs},
      {"echo %KEY% | xargs nice", kPipedXargs},
      {"echo %KEY% | xargs xargs", kPipedXargs},
      {"echo \"$(echo %KEY% | xargs sh -c)\"", kPipedXargs},
  };
  for (const RefusalCase &c : cases) {
    SCOPED_TRACE(c.templ);
    // All three placeholders get a text, so a row may use any of them; one that the template does
    // not name has no effect.
    Filled f = fill(c.templ, "k", "v", "/s");
    EXPECT_EQ(f.status, QEL_EPROFILE) << f.command;
    EXPECT_EQ(f.reason, c.reason);
    EXPECT_EQ(f.command, "");
  }
}

// Values as positional parameters stay data: the second shell's code is the
// template's own, and the texts are arguments after it.
TEST(ShellFill, PositionalParametersOfASecondShellAreFilled) {
  // In sh -c CODE sh 'k' 'v' the word after the code becomes $0, so $1 is k and $2 is v. The code
  // reads them as "$1" and "$2", and a shell does not parse the value of a quoted expansion again.
  // Rows such as echo sh -c %KEY% and my-sh -c %KEY% guard the other side: a shell's name as an
  // argument, or as part of a longer name, must not cause a refusal.
  struct Case {
    const char *templ;
    const char *expected;
  } cases[] = {
      {"sh -c 'printf \"%s=%s\\n\" \"$1\" \"$2\" >> S' sh %KEY% %VALUE%",
       "sh -c 'printf \"%s=%s\\n\" \"$1\" \"$2\" >> S' sh 'k' 'v'"},
      {"flock L sh -c 'printf \"%s=%s\\n\" \"$1\" \"$2\" >> S' sh %KEY% %VALUE%",
       "flock L sh -c 'printf \"%s=%s\\n\" \"$1\" \"$2\" >> S' sh 'k' 'v'"},
      {"flock -- %STORAGE_FILE% sh -c 'x' sh %KEY%", "flock -- '/s' sh -c 'x' sh 'k'"},
      {"flock L -c 'x' > %STORAGE_FILE%", "flock L -c 'x' > '/s'"},
      {"bash -ec 'echo \"$1\"' %KEY% %VALUE%", "bash -ec 'echo \"$1\"' 'k' 'v'"},
      {"busybox sh -c 'echo \"$1\"' sh %KEY%", "busybox sh -c 'echo \"$1\"' sh 'k'"},
      {"/bin/sh '/usr/share/qel/storage-file.sh' get -- %STORAGE_FILE% %KEY%",
       "/bin/sh '/usr/share/qel/storage-file.sh' get -- '/s' 'k'"},
      {"sh -- %KEY%", "sh -- 'k'"},
      {"sh -s -- %KEY% < script", "sh -s -- 'k' < script"},
      {"sudo -u root sh -c 'echo \"$1\"' sh %KEY%", "sudo -u root sh -c 'echo \"$1\"' sh 'k'"},
      {"env -i PATH=/bin timeout 5 sh -c 'echo \"$1\"' sh %KEY%",
       "env -i PATH=/bin timeout 5 sh -c 'echo \"$1\"' sh 'k'"},
      {"su root -c 'echo \"$1\"' -- sh %KEY%", "su root -c 'echo \"$1\"' -- sh 'k'"},
      {"runuser -u nobody -- printf %s %KEY%", "runuser -u nobody -- printf %s 'k'"},
      {"find %STORAGE_FILE% -name %KEY% -exec rm -- {} +", "find '/s' -name 'k' -exec rm -- {} +"},
      {"printf '%s' %VALUE% | ssh host 'cat > f'", "printf '%s' 'v' | ssh host 'cat > f'"},
      {"printf '%s' %VALUE% | sh -c 'cat > \"$1\"' sh f", "printf '%s' 'v' | sh -c 'cat > \"$1\"' sh f"},
      {"echo sh -c %KEY%", "echo sh -c 'k'"},
      {"echo eval %KEY%; sh -c 'true'", "echo eval 'k'; sh -c 'true'"},
      {"sh -c 'true'; echo %KEY%", "sh -c 'true'; echo 'k'"},
      {"eval true > %STORAGE_FILE%", "eval true > '/s'"},
      {"X=%KEY% sh -c 'echo \"$X\"'", "X='k' sh -c 'echo \"$X\"'"},
      {"%KEY% %VALUE% %STORAGE_FILE%", "'k' 'v' '/s'"},
      {"my-sh -c %KEY%", "my-sh -c 'k'"},
      {"timeout 5 my-tool %KEY%", "timeout 5 my-tool 'k'"},
      // What xargs reads becomes plain arguments after the command's own words.
      {"printf '%s\\n' %KEY% | xargs printf '%s'", "printf '%s\\n' 'k' | xargs printf '%s'"},
      {"printf '%s\\0' %STORAGE_FILE% | xargs -0 rm --", "printf '%s\\0' '/s' | xargs -0 rm --"},
      {"echo %KEY% | xargs -I{} rm -- {}", "echo 'k' | xargs -I{} rm -- {}"},
      {"echo %KEY% | xargs", "echo 'k' | xargs"},
      {"echo %KEY% | xargs -r nice -n 5 printf '%s'", "echo 'k' | xargs -r nice -n 5 printf '%s'"},
      {"echo %KEY% | xargs sh -c 'echo \"$1\"' sh", "echo 'k' | xargs sh -c 'echo \"$1\"' sh"},
      {"echo %KEY% | xargs sh /usr/share/qel/notify.sh", "echo 'k' | xargs sh /usr/share/qel/notify.sh"},
      {"echo %KEY% | xargs flock L cat --", "echo 'k' | xargs flock L cat --"},
      {"xargs sh -c < f; echo %KEY%", "xargs sh -c < f; echo 'k'"},
      // Into a pipe, not out of one; a variable read as data.
      {"(echo %KEY%) | cat", "(echo 'k') | cat"},
      {"if true; then echo %KEY%; fi | cat", "if true; then echo 'k'; fi | cat"},
      {"x=%VALUE% && printf '%s' \"$x\" | sh -c 'cat > \"$1\"' sh f",
       "x='v' && printf '%s' \"$x\" | sh -c 'cat > \"$1\"' sh f"},
      // The code is the template's own when nothing is put into it.
      {"sh -c 'echo %KEY%'", "sh -c 'echo %KEY%'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.templ);
    // This one row is found by its text, so a change to the template in the table has to be made
    // here too. With a key the same template is refused as code; with a null key nothing is
    // inserted and it comes back unchanged.
    bool bare = strcmp(c.templ, "sh -c 'echo %KEY%'") == 0;
    Filled f = bare ? fill(c.templ, nullptr) : fill(c.templ, "k", "v", "/s");
    EXPECT_EQ(f.status, QEL_OK) << f.reason;
    EXPECT_EQ(f.command, c.expected);
  }
}

// In sed's script only an s command's pattern and replacement, and an
// address, take a text, and only where what sed does with it is certain:
// never where sed may run the pattern space, or may read the script
// differently from the filler. Texts that cannot read back as one line
// are refused there, and = in a pattern, which could match another key's
// line; a text beginning with - where sed may take it for an option.
TEST(ShellFill, SedsScriptRefusesWhatSedMightRunOrMisread) {
  const struct {
    const char *templ;
    const char *key;
    const char *reason;
  } cases[] = {
      {"sed 's/a/%KEY%/e' f", "k", "a placeholder in a sed script that runs commands (e, or the e flag of s)"},
      {"sed 's/a/%KEY%/;s/b/c/e' f", "k", "a placeholder in a sed script that runs commands (e, or the e flag of s)"},
      {"sed -e '1e date' -e 's/a/%KEY%/' f", "k",
       "a placeholder in a sed script that runs commands (e, or the e flag of s)"},
      {"sed %KEY% f", "k", "a placeholder in sed's script outside an s command's pattern or replacement and an address"},
      {"sed -e %KEY% f", "k", "a placeholder in sed's script outside an s command's pattern or replacement and an address"},
      {"sed 's/a/b/w %KEY%' f", "k",
       "a placeholder in sed's script outside an s command's pattern or replacement and an address"},
      {"sed '/x/a %KEY%' f", "k",
       "a placeholder in sed's script outside an s command's pattern or replacement and an address"},
      {"sed 'y/%KEY%/x/' f", "k",
       "a placeholder in sed's script outside an s command's pattern or replacement and an address"},
      {"sed 's/a/b/;# %KEY%' f", "k",
       "a placeholder in sed's script outside an s command's pattern or replacement and an address"},
      {"sed 's/a/b/%KEY%' f", "k",
       "a placeholder in sed's script outside an s command's pattern or replacement and an address"},
      {"sed 's/\\%KEY%/x/' f", "k", "a placeholder right after a backslash in sed's script"},
      {"sed 's/[%KEY%]/x/' f", "k", "a placeholder inside [...] of sed's script"},
      {"sed -E 's/a{%KEY%}/x/' f", "k", "a placeholder inside an interval {...} of sed's script"},
      {"sed 's|%KEY%|x|' f", "k", "a placeholder in sed's script after a delimiter other than / ! # , : ; @ _ ~ ="},
      {"sed 's/[/]/x/;s/a/%KEY%/' f", "k", "a placeholder in sed's script after a [...] that holds its delimiter"},
      {"sed 's/a/\\U%KEY%/' f", "k",
       "a placeholder in a replacement of sed's script that changes case (\\L, \\U, \\l, \\u)"},
      {"sed -n 's/^%KEY%=//Ip' f", "k", "a placeholder in a pattern of sed's script that matches regardless of case (I)"},
      {"sed -n '/^%KEY%=/Ip' f", "k", "a placeholder in a pattern of sed's script that matches regardless of case (I)"},
      {"sed -e 's/a/%KEY%' -e 'x/' f", "k", "a placeholder in sed's script after what sed would not read as a command"},
      {"sed \"s/$p/%KEY%/\" f", "k", "a placeholder in sed's script after an expansion in it"},
      {"sed \"s/a/$(echo %KEY%)/\" f", "k", "a placeholder in sed's script after an expansion in it"},
      {"sed -f %KEY% f", "k", "a placeholder naming sed's script file (-f)"},
      {"sed -f x -e 's/a/%KEY%/' f", "k",
       "a placeholder in sed's script after a part of it that is not a word of its own (-f, -eSCRIPT, "
       "--expression=SCRIPT, or a script operand before a -e)"},
      {"sed 's/a/b\\' -e 's/%KEY%/e/' f", "k",
       "a placeholder in sed's script after a part of it that is not a word of its own (-f, -eSCRIPT, "
       "--expression=SCRIPT, or a script operand before a -e)"},
      {"sed -es/a/b/ -e 's/a/%KEY%/' f", "k",
       "a placeholder in sed's script after a part of it that is not a word of its own (-f, -eSCRIPT, "
       "--expression=SCRIPT, or a script operand before a -e)"},
      {"sed -i%KEY% 's/a/b/' f", "k", "a placeholder in an option of sed, where it may become its script"},
      {"sed --expression=s/a/%KEY%/ f", "k", "a placeholder in an option of sed, where it may become its script"},
      {"sed $opts 's/a/%KEY%/' f", "k", "a placeholder after an expansion among sed's options, which may give it a script"},
      {"sed --unknown x 's/a/%KEY%/' f", "k",
       "a placeholder after an expansion among sed's options, which may give it a script"},
      {"sed -n 's/a/b/p' %KEY%", "-n", "a text beginning with - where sed may take it for an option: put -- before it"},
      {"sed -n 's/a/b/p' \"%KEY%\"", "--expression=e id",
       "a text beginning with - where sed may take it for an option: put -- before it"},
      {"sed -n 's/^%KEY%=//p' f", "a\ne id", "a text holding a line end in sed's script, where it cannot be read back as one line"},
      {"sed 's/^a=.*/a=%KEY%/' f", "x\ry", "a text holding a line end in sed's script, where it cannot be read back as one line"},
      {"sed -n 's/^%KEY%=//p' f", "a=b", "a text holding = in a pattern of sed's script, where it may match the line of another key"},
      {"x=%KEY%; sed \"s/a/$x/\" f", "k",
       "a placeholder in a template where an expansion stands as code (an argument of eval or a -c, sed's "
       "script), which a variable holding the text could reach"},
      {"echo %KEY% | xargs sed -i 's/a/b/'", "k", "a placeholder before a | into an xargs that may run its input as code"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.templ);
    Filled f = fill(c.templ, c.key, "v", "/s");
    EXPECT_EQ(f.status, QEL_EPROFILE) << f.command;
    EXPECT_EQ(f.reason, c.reason);
    EXPECT_EQ(f.command, "");
  }
}

// %KEYS%: one single-quoted word per key, only where a whole word of the
// command stands outside all quoting.
TEST(ShellFill, AListOfWordsStandsOnlyAsWholeWords) {
  // A row uses the first count entries, so a count of 2 gives 'a b' and 'it'\''s'. Each entry
  // would break or split a command if left unquoted: a blank, a quote, a substitution and a line
  // end.
  const char *const keys[] = {"a b", "it's", "$(x)", "new\nline"};
  // With a count of 0 the placeholder disappears and the blank before it stays, hence "notify "
  // with its trailing blank. The refused rows show why a whole word is needed: x%KEYS% would join
  // x to the first key only, and k=%KEYS% notify would turn a second key into the command's name.
  const struct {
    const char *templ;
    size_t count;
    const char *expected;  // null: refused
  } cases[] = {
      {"notify %KEYS%", 4, "notify 'a b' 'it'\\''s' '$(x)' 'new\nline'"},
      {"notify -- %KEYS% >/dev/null", 1, "notify -- 'a b' >/dev/null"},
      {"echo $(notify %KEYS%)", 2, "echo $(notify 'a b' 'it'\\''s')"},
      {"notify %KEYS%;done", 1, "notify 'a b';done"},
      {"notify %KEYS%", 0, "notify "},
      {"notify \"%KEYS%\"", 1, nullptr},
      {"notify '%KEYS%'", 1, nullptr},
      {"notify x%KEYS%", 1, nullptr},
      {"notify %KEYS%x", 1, nullptr},
      {"k=%KEYS% notify", 1, nullptr},
      {"notify ${x:-%KEYS%}", 1, nullptr},
      {"notify `echo %KEYS%`", 1, nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.templ);
    // Built here because fill() knows only its three fixed placeholders and would turn a null
    // command into an empty string, hiding the difference checked below.
    Placeholder p{"%KEYS%", "", true, keys, c.count};
    char *command = nullptr;
    const char *reason = nullptr;
    int status = fillTemplate(c.templ, &p, 1, &command, &reason);
    if (c.expected == nullptr) {
      EXPECT_EQ(status, QEL_EPROFILE);
      // A refusal must leave the caller's pointer as it was, not pointing at a partly built
      // command. The free at the end of the loop is then a call on null, which does nothing.
      EXPECT_EQ(command, nullptr);
    } else {
      EXPECT_EQ(status, QEL_OK) << reason;
      EXPECT_STREQ(command, c.expected);
    }
    free(command);
  }
}

// Each template leaves something open, and that alone is no ground for refusal: it matters only
// once a text is to be inserted, as with echo "%KEY%, which is refused elsewhere. In the last one
// the key has a text, but its placeholder stands in a comment and so does not count as an
// insertion.
TEST(ShellFill, NothingInsertedGivesTheTemplateAsWritten) {
  for (const char *templ : {"echo \"abc", "echo `cat %STORAGE_FILE%", "echo $'a\\'b' ${x", "echo $(echo # %KEY%)"}) {
    SCOPED_TRACE(templ);
    Filled f = fill(templ, "k");
    EXPECT_EQ(f.status, QEL_OK);
    EXPECT_EQ(f.command, templ);
  }
}

// The same backquotes with quotes in them cause a refusal when they stand before the placeholder.
// Doubt about how shells read a construct reaches forward only, as the text's own context was
// settled before it. An unclosed quote or $( differs: it refuses earlier placeholders too.
TEST(ShellFill, ConstructsBeforeTheAmbiguityStillFill) {
  Filled f = fill("echo %KEY% `echo \"a\"`", "k");
  ASSERT_EQ(f.status, QEL_OK) << f.reason;
  EXPECT_EQ(f.command, "echo 'k' `echo \"a\"`");
}

// Each round opens a double quote and a $( within it, so both count towards the depth, and the
// second loop closes them in reverse order. The template is well formed, which leaves depth as the
// sole ground for refusal. Forty rounds must fail and ten must pass; the exact limit between them
// is not fixed by this test.
TEST(ShellFill, DeepNestingIsRefused) {
  std::string templ;
  for (int i = 0; i < 40; ++i) templ += "\"$(";
  templ += "%KEY%";
  for (int i = 0; i < 40; ++i) templ += ")\"";
  EXPECT_EQ(fill(templ.c_str(), "k").reason, "its quoting is nested too deeply");
  std::string shallow;
  for (int i = 0; i < 10; ++i) shallow += "\"$(";
  shallow += "%KEY%";
  for (int i = 0; i < 10; ++i) shallow += ")\"";
  EXPECT_EQ(fill(shallow.c_str(), "k").status, QEL_OK);
}

TEST(ShellFill, NoMemoryLeavesTheCommandUntouched) {
  // The body has to hold for a run that succeeds as well as for one in which an allocation fails,
  // so it branches on the status. The count compared at the end ties the test to the number of
  // allocations in the filler: adding or merging one there changes it.
  long failures = test::forEachAllocationFailure([] {
    // The quote in the text makes the result longer than template and text together, so the
    // successful run also covers the extra room that escaping needs.
    Placeholder p[] = {{"%KEY%", "it's"}};
    char *command = nullptr;
    const char *reason = nullptr;
    int status = fillTemplate("echo %KEY%", p, 1, &command, &reason);
    if (status == QEL_OK) {
      EXPECT_STREQ(command, "echo 'it'\\''s'");
    } else {
      EXPECT_EQ(status, QEL_ENOMEM);
      EXPECT_EQ(command, nullptr);
    }
    free(command);
  });
  // The filler's room, then the command.
  EXPECT_EQ(failures, 2);
}

}  // namespace
}  // namespace qel
