// The words of the simple commands of a template, followed far enough to
// tell where a placeholder would reach a second shell as code: the -c
// argument of a shell, su, runuser, flock or sg, any argument of eval, trap,
// . or ssh, and the options before them, where a text could become a -c; a
// pipe into a shell, which takes what came before as code, or into what may
// be one (a subshell, a compound command, a command named by an
// expansion), or into xargs, where it may become the code of the command
// xargs runs; and sed's script, where a text is escaped for sed or
// refused (sed_script.h).
#ifndef QEL_LIBQEL_SHELL_WORDS_H
#define QEL_LIBQEL_SHELL_WORDS_H

#include <stddef.h>

#include "shell/sed_script.h"

namespace qel {

struct CommandTable;

// The bytes of a shell parameter's name: its first, and the others.
bool isNameStart(char c);
bool isNameChar(char c);

// Where a placeholder stands, for its escaping and for the checker.
struct WordSpot {
  SedSpot sed;
  // At the start of an argument with no -- before it: a text that begins
  // with - is an option there.
  bool mayBeOption = false;
};

// One level of a template: the top level, or the inside of one $(...). The
// filler reports each byte of a word as the shell reads it after quote
// removal (literal), each expansion and each placeholder in it, and what
// ends words and commands.
class CommandWords {
 public:
  // A new level: a command starts.
  void reset();

  // The current word holds c as itself; quoted when it was quoted or
  // escaped (so it cannot make an assignment's name).
  void literal(char c, bool quoted);
  // A quote opens: the current word exists, even if it stays empty.
  void quote();
  // $x, $(...), `...` and the like in the current word. True where what it
  // expands to would be code: where a placeholder is refused as code or as
  // what may become code (an argument a second shell runs, the options
  // before it), sed's script or a word sed may take for an option.
  bool expansion();
  // A placeholder in the current word, to be filled with text (null for a
  // list of words): nullptr when the text is data there, with *spot saying
  // how it stands, else why it is refused.
  const char *placeholder(const char *text, WordSpot *spot);

  // A blank ends the current word; nullptr, or why the template is refused.
  const char *blank();
  // A redirection operator (<, >, >>, 2>&, &>, ...): ends the word, or drops
  // it when it was the number of a descriptor; the next word is its target.
  const char *redirection();
  // A ( that may open a subshell; nullptr, or why the template is refused.
  const char *openParen(bool inserted);
  // ((...)) stands as the command: what follows is no command's argument.
  void arithmeticCommand();
  // Ends the simple command (;, &, &&, |, ||, (, ), a line end, the end of
  // the level); pipe when a | follows, so the next command reads the
  // output of this one. inserted tells whether any placeholder was filled
  // before. nullptr, or why the template is refused.
  const char *endCommand(bool pipe, bool inserted);

 private:
  enum class Mode : unsigned char {
    name,        // the next word names the command
    data,        // the rest of the command is data
    shell,       // a second shell's options, then its script or its code
    code,        // every argument may be code (eval, trap, ssh; an expansion in doubt)
    su,          // su, runuser, script: options anywhere up to --
    flock,       // flock's options and its file
    flockAfter,  // after flock's file: -c and the code, or a command
    wrapper,     // env, sudo, nice, timeout, ...: options, operands, then a command
    find,        // find: -exec and the like start a command
    sed,         // sed: its options, its script, its files
  };

  void begin();
  void clearWord();
  void endWord();
  void unsure();
  const char *placeholderReason() const;
  bool operandStarted() const;
  void nameWord();
  void enter(const CommandTable *command);
  void argumentWord();
  void shellWord();
  void suWord();
  void flockWord();
  void wrapperWord();
  void sedWord();
  void sedOption();
  void sedScriptGiven(bool expression);
  bool sedScriptWord() const;
  const char *sedPlaceholder(const char *text, SedSpot *spot);
  void nonLiteral();
  void refuse(const char *reason);
  // Reads the option word in text_: the letters of a cluster, a long option,
  // or "--"; false when the word is no option.
  bool optionWord(const char *argLetters, const char *codeLetters, bool plus);
  bool textIs(const char *s) const;

  Mode mode_;
  const CommandTable *command_;
  const char *codeReason_;  // why a placeholder in code mode is refused
  bool codeFlag_ : 1;           // -c (or sudo -s, env -S) was given
  bool userFlag_ : 1;           // runuser -u
  bool pendingArg_ : 1;         // the next word is an option's argument
  bool pendingCode_ : 1;        // ... and that argument is code
  bool endOfOptions_ : 1;       // -- was given
  unsigned char operands_;  // a wrapper's operands before its command
  bool stdinShell_ : 1;         // a shell that reads its commands from standard input
  bool stdinFlag_ : 1;          // the shell's -s
  bool pipeFed_ : 1;            // this command reads the output of the one before
  // 0 before xargs, 1 after it, 2 once a command under it is entered.
  unsigned char xargs_;
  bool xargsReplace_ : 1;       // xargs -I: its input may stand in any word of the command
  bool xargsCode_ : 1;          // xargs runs a command that may take its input as code
  bool maybeShell_ : 1;         // a subshell, compound command or expansion that may read its input as code
  bool dashDash_ : 1;           // a -- was one of the command's arguments
  const char *refusal_;     // why the template is refused, found as a word ended
  // sed: the script was given (an operand, -e or -f), by -e or -f, and the
  // next word is a -e's script.
  bool sedScript_ : 1;
  bool sedExpression_ : 1;
  bool pendingScript_ : 1;
  SedScript sed_;

  // The current word.
  bool inWord_ : 1;
  bool literal_ : 1;      // no expansion and no placeholder so far
  bool filled_ : 1;       // a placeholder stands in it
  bool expanded_ : 1;     // an expansion stands in it
  bool dash_ : 1;         // its first byte is a -
  // 0 before its first byte, 1 when that was a literal byte other than - and
  // +, so the word is no option, else 2.
  unsigned char lead_;
  bool target_ : 1;       // it is a redirection's target
  bool nextTarget_ : 1;   // the next word is one
  bool digits_ : 1;       // only unquoted digits so far (a descriptor number)
  unsigned char assign_;  // 0 start, 1 in a name, 2 an assignment, 3 neither
  size_t length_;     // its literal bytes, also those not kept
  static constexpr size_t kKept = 32;
  char text_[kKept];  // its first literal bytes
  size_t baseLength_;
  char base_[kKept];  // its literal bytes after the last /
};

}  // namespace qel

#endif  // QEL_LIBQEL_SHELL_WORDS_H
