#include "shell/shell_words.h"

#include <string.h>

namespace qel {

namespace {

const char kCodeArgument[] = "a placeholder in an argument that a second shell runs as code (-c, eval, trap)";
const char kOptionArgument[] =
    "a placeholder among the options of a command that runs a second shell, where it may become -c";
const char kRemote[] = "a placeholder in an argument of ssh, which the remote side runs as code";
const char kWrapped[] = "a placeholder before the command that a wrapper such as env or sudo runs";
const char kUnsure[] =
    "a placeholder after an expansion among the options of a command that may run a second shell";
const char kExpansionNamed[] =
    "a placeholder in an argument of a command named by an expansion, which may be eval or a shell";
const char kPipedShell[] = "a placeholder before a | into a shell that reads its commands from it";
const char kPipedXargs[] = "a placeholder before a | into an xargs that may run its input as code";
const char kPipedMaybeShell[] =
    "a placeholder before a | into a subshell, a compound command or a command named by an expansion, "
    "which may be a shell that reads its commands from it";
const char kSedOptionWord[] = "a placeholder in an option of sed, where it may become its script";
const char kSedScriptFile[] = "a placeholder naming sed's script file (-f)";
const char kSedLeadDash[] = "a text beginning with - where sed may take it for an option: put -- before it";
const char kSedWords[] = "a placeholder of several words in sed's script";
const char kSedLineEnd[] = "a text holding a line end in sed's script, where it cannot be read back as one line";
const char kSedEquals[] =
    "a text holding = in a pattern of sed's script, where it may match the line of another key";
const char kSedUnsure[] = "a placeholder after an expansion among sed's options, which may give it a script";

enum class Kind : unsigned char {
  shell,     // its -c makes its first operand code
  code,      // every argument is code, or may be
  su,        // getopt options anywhere up to --, -c with the code
  flock,     // options, a file, then -c and the code or a command
  wrapper,   // options and operands, then the command it runs
  find,      // -exec and the like start a command
  sed,       // options, a script, files
  source,    // . and source: read a file as code, standard input too
  reserved,  // a reserved word before the command
  keyword,   // [[ ...: no command follows in this one
  // The start of a compound command, whose commands share its input: one
  // that a command follows at once ({, if, while, until), and one that it
  // does not (for, select, case).
  compound,
  compoundList,
};

// Long options that take their argument as the next word when no "=" joins
// it. Only where options end matters, so one list serves every command.
// Each list is one text of names, each ended by a NUL, ended by an empty
// name: no pointer per name, so nothing for the loader to relocate.
const char kLongWithArgument[] =
    "--rcfile\0" "--init-file\0" "--shell\0" "--group\0" "--supp-group\0"
    "--whitelist-environment\0" "--user\0" "--timeout\0" "--conflict-exit-code\0" "--kill-after\0"
    "--signal\0" "--unset\0" "--chdir\0" "--userspec\0" "--groups\0" "--adjustment\0" "--reuid\0"
    "--regid\0" "--ruid\0" "--rgid\0" "--euid\0" "--egid\0" "--inh-caps\0" "--ambient-caps\0"
    "--bounding-set\0" "--securebits\0" "--pdeathsig\0" "--selinux-label\0" "--apparmor-profile\0"
    "--input\0" "--output\0" "--error\0" "--arg-file\0" "--delimiter\0" "--max-args\0"
    "--max-procs\0" "--max-chars\0" "--max-lines\0" "--prompt\0" "--close-from\0" "--chroot\0"
    "--host\0" "--role\0" "--type\0" "--login-class\0" "--other-user\0" "--command-timeout\0"
    "--format\0" "--class\0" "--classdata\0" "--pid\0" "--target\0" "--setuid\0" "--setgid\0"
    "--root\0" "--wd\0" "--interval\0" "--log-in\0" "--log-out\0" "--log-io\0" "--log-timing\0"
    "--echo\0" "--logging-format\0" "--process-slot-var\0";
// sed's long options (GNU and busybox); a prefix of one names it.
const char kSedLong[] =
    "--quiet\0" "--silent\0" "--debug\0" "--follow-symlinks\0" "--in-place\0" "--null-data\0"
    "--zero-terminated\0" "--posix\0" "--regexp-extended\0" "--sandbox\0" "--separate\0"
    "--unbuffered\0" "--binary\0" "--help\0" "--version\0" "--expression\0" "--file\0"
    "--line-length\0";

// Long options whose argument is code.
const char kLongCode[] = "--command\0" "--session-command\0" "--split-string\0";

// Why a placeholder in an argument of a code command is refused.
enum class Why : unsigned char { none, code, remote, expansion };

}  // namespace

// The texts live in the row itself rather than behind pointers, so the table
// is read-only data that the loader need not relocate.
struct CommandTable {
  char name[9];
  Kind kind;
  char argLetters[12];      // option letters that take an argument
  char codeLetters[3];      // option letters that make code (a shell's c, sudo's s)
  unsigned char operands;   // a wrapper's operands before its command
  bool assignments;         // NAME=VALUE operands before the command (env)
  Why reason;               // code: why a placeholder is refused
};

namespace {

const CommandTable kCommands[] = {
    {"sh", Kind::shell, "oO", "c", 0, false, Why::none},
    {"ash", Kind::shell, "oO", "c", 0, false, Why::none},
    {"dash", Kind::shell, "oO", "c", 0, false, Why::none},
    {"bash", Kind::shell, "oO", "c", 0, false, Why::none},
    {"rbash", Kind::shell, "oO", "c", 0, false, Why::none},
    {"ksh", Kind::shell, "oO", "c", 0, false, Why::none},
    {"ksh93", Kind::shell, "oO", "c", 0, false, Why::none},
    {"mksh", Kind::shell, "oO", "c", 0, false, Why::none},
    {"lksh", Kind::shell, "oO", "c", 0, false, Why::none},
    {"pdksh", Kind::shell, "oO", "c", 0, false, Why::none},
    {"oksh", Kind::shell, "oO", "c", 0, false, Why::none},
    {"zsh", Kind::shell, "oO", "c", 0, false, Why::none},
    {"yash", Kind::shell, "oO", "c", 0, false, Why::none},
    {"posh", Kind::shell, "oO", "c", 0, false, Why::none},
    {"hush", Kind::shell, "oO", "c", 0, false, Why::none},
    {"csh", Kind::shell, "oO", "c", 0, false, Why::none},
    {"tcsh", Kind::shell, "oO", "c", 0, false, Why::none},
    {"fish", Kind::shell, "oO", "c", 0, false, Why::none},
    {"eval", Kind::code, "", "", 0, false, Why::code},
    // sg runs its command through /bin/sh -c, with -c or without.
    {"sg", Kind::code, "", "", 0, false, Why::code},
    {".", Kind::source, "", "", 0, false, Why::code},
    {"source", Kind::source, "", "", 0, false, Why::code},
    {"sed", Kind::sed, "", "", 0, false, Why::none},
    {"gsed", Kind::sed, "", "", 0, false, Why::none},
    {"trap", Kind::code, "", "", 0, false, Why::code},
    // watch runs its arguments, joined, through sh -c.
    {"watch", Kind::code, "", "", 0, false, Why::code},
    // Options can run local commands (ProxyCommand), and what follows the
    // host is joined and run by the remote shell.
    {"ssh", Kind::code, "", "", 0, false, Why::remote},
    {"dbclient", Kind::code, "", "", 0, false, Why::remote},
    {"su", Kind::su, "cgGsw", "c", 0, false, Why::none},
    {"runuser", Kind::su, "cgGswu", "c", 0, false, Why::none},
    {"script", Kind::su, "cEIOBT", "c", 0, false, Why::none},
    {"flock", Kind::flock, "wEc", "c", 0, false, Why::none},
    {"env", Kind::wrapper, "uCS", "S", 0, true, Why::none},
    {"exec", Kind::wrapper, "a", "", 0, false, Why::none},
    {"command", Kind::wrapper, "", "", 0, false, Why::none},
    {"builtin", Kind::wrapper, "", "", 0, false, Why::none},
    {"time", Kind::wrapper, "fo", "", 0, false, Why::none},
    {"nice", Kind::wrapper, "n", "", 0, false, Why::none},
    {"nohup", Kind::wrapper, "", "", 0, false, Why::none},
    {"setsid", Kind::wrapper, "", "", 0, false, Why::none},
    {"busybox", Kind::wrapper, "", "", 0, false, Why::none},
    {"timeout", Kind::wrapper, "ks", "", 1, false, Why::none},
    {"chroot", Kind::wrapper, "", "", 1, false, Why::none},
    {"chrt", Kind::wrapper, "TPD", "", 1, false, Why::none},
    {"taskset", Kind::wrapper, "", "", 1, false, Why::none},
    {"ionice", Kind::wrapper, "cnp", "", 0, false, Why::none},
    {"stdbuf", Kind::wrapper, "ioe", "", 0, false, Why::none},
    {"xargs", Kind::wrapper, "adEILnPs", "", 0, false, Why::none},
    {"nsenter", Kind::wrapper, "tSG", "", 0, false, Why::none},
    {"unshare", Kind::wrapper, "SGRw", "", 0, false, Why::none},
    {"setpriv", Kind::wrapper, "", "", 0, false, Why::none},
    // sudo -s and -i, and doas -s, join the command into a shell's code.
    {"sudo", Kind::wrapper, "uUgChpRrtTD", "si", 0, false, Why::none},
    {"doas", Kind::wrapper, "uC", "s", 0, false, Why::none},
    {"function", Kind::wrapper, "", "", 1, false, Why::none},
    {"find", Kind::find, "", "", 0, false, Why::none},
    {"!", Kind::reserved, "", "", 0, false, Why::none},
    {"{", Kind::compound, "", "", 0, false, Why::none},
    {"}", Kind::reserved, "", "", 0, false, Why::none},
    {"if", Kind::compound, "", "", 0, false, Why::none},
    {"then", Kind::reserved, "", "", 0, false, Why::none},
    {"else", Kind::reserved, "", "", 0, false, Why::none},
    {"elif", Kind::reserved, "", "", 0, false, Why::none},
    {"fi", Kind::reserved, "", "", 0, false, Why::none},
    {"while", Kind::compound, "", "", 0, false, Why::none},
    {"until", Kind::compound, "", "", 0, false, Why::none},
    {"do", Kind::reserved, "", "", 0, false, Why::none},
    {"done", Kind::reserved, "", "", 0, false, Why::none},
    {"esac", Kind::reserved, "", "", 0, false, Why::none},
    {"for", Kind::compoundList, "", "", 0, false, Why::none},
    {"select", Kind::compoundList, "", "", 0, false, Why::none},
    {"case", Kind::compoundList, "", "", 0, false, Why::none},
    {"[[", Kind::keyword, "", "", 0, false, Why::none},
};

// A command named by an expansion ("$SHELL", $(which sh)) may be a shell
// or eval.
const CommandTable kExpansionCommand = {"", Kind::code, "", "", 0, false, Why::expansion};

const CommandTable *findCommand(const char *name, size_t length) {
  for (const CommandTable &c : kCommands) {
    if (strlen(c.name) == length && memcmp(c.name, name, length) == 0) return &c;
  }
  return nullptr;
}

bool inList(const char *list, const char *s, size_t length) {
  for (const char *name = list; *name != '\0'; name += strlen(name) + 1) {
    if (strlen(name) == length && memcmp(name, s, length) == 0) return true;
  }
  return false;
}

const char *whyText(Why why) {
  switch (why) {
    case Why::none: break;
    case Why::code: return kCodeArgument;
    case Why::remote: return kRemote;
    case Why::expansion: return kExpansionNamed;
  }
  return nullptr;
}

bool hasLetter(const char *letters, char c) { return c != '\0' && strchr(letters, c) != nullptr; }

bool isXargs(const CommandTable *command) { return strcmp(command->name, "xargs") == 0; }

// Option letters whose argument, if any, is the rest of their word (xargs
// -i{}, -e, -l): the letters after them are no options.
const char *optionalArgLetters(const CommandTable *command) { return isXargs(command) ? "eil" : ""; }

}  // namespace

bool isNameStart(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

void CommandWords::reset() {
  mode_ = Mode::name;
  command_ = nullptr;
  codeReason_ = nullptr;
  codeFlag_ = userFlag_ = pendingArg_ = pendingCode_ = endOfOptions_ = false;
  operands_ = 0;
  stdinShell_ = stdinFlag_ = pipeFed_ = false;
  xargs_ = 0;
  xargsReplace_ = xargsCode_ = maybeShell_ = dashDash_ = false;
  refusal_ = nullptr;
  sedScript_ = sedExpression_ = pendingScript_ = false;
  nextTarget_ = false;
  clearWord();
}

void CommandWords::refuse(const char *reason) {
  if (refusal_ == nullptr) refusal_ = reason;
}

void CommandWords::clearWord() {
  inWord_ = false;
  literal_ = true;
  filled_ = expanded_ = dash_ = false;
  lead_ = 0;
  target_ = false;
  digits_ = true;
  assign_ = 0;
  length_ = 0;
  baseLength_ = 0;
}

void CommandWords::begin() {
  if (inWord_) return;
  inWord_ = true;
  target_ = nextTarget_;
  nextTarget_ = false;
}

void CommandWords::literal(char c, bool quoted) {
  begin();
  if (lead_ == 0) {
    lead_ = c == '-' || c == '+' ? 2 : 1;
    dash_ = c == '-';
  }
  if (quoted || c < '0' || c > '9') digits_ = false;
  if (assign_ == 0) {
    assign_ = !quoted && isNameStart(c) ? 1 : 3;
  } else if (assign_ == 1) {
    assign_ = quoted ? 3 : c == '=' ? 2 : isNameChar(c) ? 1 : 3;
  }
  if (length_ < kKept) text_[length_] = c;
  ++length_;
  if (c == '/') {
    baseLength_ = 0;
  } else {
    if (baseLength_ < kKept) base_[baseLength_] = c;
    ++baseLength_;
  }
  if (sedScriptWord()) sed_.byte(c);
}

void CommandWords::quote() {
  begin();
  digits_ = false;
  if (assign_ < 2) assign_ = 3;
}

void CommandWords::nonLiteral() {
  quote();
  literal_ = false;
  if (lead_ == 0) lead_ = 2;
}

bool CommandWords::expansion() {
  begin();
  bool code = false;
  if (!target_) {
    if (mode_ == Mode::sed) {
      // An option's argument is its script or script file, or data; any
      // other word may still be an option before its first byte.
      bool option = !pendingArg_ && lead_ == 0 && !endOfOptions_;
      bool script = sedScriptWord();
      if (script || option) sed_.unknown();
      code = script || option || (pendingArg_ && pendingCode_);
    } else {
      code = placeholderReason() != nullptr;
    }
  }
  nonLiteral();
  expanded_ = true;
  return code;
}

bool CommandWords::operandStarted() const { return endOfOptions_ || lead_ == 1; }

const char *CommandWords::placeholderReason() const {
  if (target_) return nullptr;
  switch (mode_) {
    case Mode::name:
    case Mode::data:
    case Mode::find: return nullptr;
    case Mode::code: return codeReason_;
    case Mode::shell:
      if (pendingArg_) return kOptionArgument;
      if (codeFlag_) return kCodeArgument;
      return operandStarted() ? nullptr : kOptionArgument;
    case Mode::su:
    case Mode::flockAfter: return pendingCode_ ? kCodeArgument : kOptionArgument;
    case Mode::flock:
      if (pendingArg_) return pendingCode_ ? kCodeArgument : kOptionArgument;
      return operandStarted() ? nullptr : kOptionArgument;
    case Mode::wrapper: return codeFlag_ ? kCodeArgument : kWrapped;
    case Mode::sed: return nullptr;  // sedPlaceholder
  }
  return nullptr;
}

const char *CommandWords::placeholder(const char *text, WordSpot *spot) {
  begin();
  const char *reason = placeholderReason();
  if (reason == nullptr && mode_ == Mode::sed && !target_) reason = sedPlaceholder(text, &spot->sed);
  spot->mayBeOption = lead_ == 0 && !target_ && !dashDash_ && !endOfOptions_ && mode_ != Mode::name;
  nonLiteral();
  filled_ = true;
  return reason;
}

const char *CommandWords::blank() {
  endWord();
  return refusal_;
}

const char *CommandWords::redirection() {
  // The digits of 2> name a descriptor, not a word.
  if (inWord_ && digits_ && !target_)
    clearWord();
  else
    endWord();
  nextTarget_ = true;
  return refusal_;
}

const char *CommandWords::openParen(bool inserted) {
  // What a subshell runs reads the input of the pipe into it.
  if (pipeFed_ && inserted && mode_ == Mode::name && !inWord_) refuse(kPipedMaybeShell);
  return endCommand(false, inserted);
}

void CommandWords::arithmeticCommand() {
  endWord();
  mode_ = Mode::data;
}

const char *CommandWords::endCommand(bool pipe, bool inserted) {
  endWord();
  // xargs adds its input as words after the command's own, which are code
  // where the command's code, or its options, or the command itself would
  // still follow. Without a command xargs runs echo.
  if (xargs_ != 0 && mode_ != Mode::data && !(xargs_ == 1 && mode_ == Mode::wrapper)) xargsCode_ = true;
  const char *reason = refusal_;
  if (reason == nullptr && pipeFed_ && inserted) {
    // xargs gives its command no standard input, so that reason comes first.
    if (xargsCode_)
      reason = kPipedXargs;
    else if (stdinShell_)
      reason = kPipedShell;
    else if (maybeShell_)
      reason = kPipedMaybeShell;
  }
  reset();
  pipeFed_ = pipe;
  return reason;
}

bool CommandWords::textIs(const char *s) const {
  size_t n = strlen(s);
  return length_ == n && n <= kKept && memcmp(text_, s, n) == 0;
}

void CommandWords::unsure() {
  mode_ = Mode::code;
  codeReason_ = kUnsure;
}

void CommandWords::endWord() {
  if (!inWord_) return;
  if (literal_ && !target_ && mode_ != Mode::name && textIs("--")) dashDash_ = true;
  if (mode_ == Mode::sed && !target_) {
    sedWord();
  } else if (pendingArg_ && !target_) {
    argumentWord();
  } else if (!target_) {
    switch (mode_) {
      case Mode::name: nameWord(); break;
      case Mode::shell: shellWord(); break;
      case Mode::su: suWord(); break;
      case Mode::flock:
      case Mode::flockAfter: flockWord(); break;
      case Mode::wrapper: wrapperWord(); break;
      case Mode::find:
        if (literal_ && (textIs("-exec") || textIs("-execdir") || textIs("-ok") || textIs("-okdir")))
          mode_ = Mode::name;
        break;
      case Mode::data:
      case Mode::code:
      case Mode::sed: break;
    }
  }
  clearWord();
}

void CommandWords::nameWord() {
  if (assign_ == 2 && mode_ == Mode::name) return;
  if (!literal_) {
    // A command the caller names is the caller's choice; one an expansion
    // names may be anything.
    if (filled_)
      mode_ = Mode::data;
    else
      enter(&kExpansionCommand);
    return;
  }
  const CommandTable *command = baseLength_ <= kKept ? findCommand(base_, baseLength_) : nullptr;
  dashDash_ = false;
  if (command == nullptr)
    mode_ = Mode::data;
  else
    enter(command);
}

void CommandWords::enter(const CommandTable *command) {
  if (xargs_ != 0) {
    // A command that xargs runs, or one that a wrapper under it runs. Its
    // input may become any word of find's expression (-exec ...), and with
    // -I any word of a command that runs code.
    xargs_ = 2;
    Kind k = command->kind;
    if (k == Kind::find || (xargsReplace_ && (k == Kind::shell || k == Kind::code || k == Kind::su ||
                                             k == Kind::flock || k == Kind::sed || k == Kind::source)))
      xargsCode_ = true;
  } else if (isXargs(command)) {
    xargs_ = 1;
  }
  command_ = command;
  codeFlag_ = userFlag_ = pendingArg_ = pendingCode_ = endOfOptions_ = dashDash_ = false;
  stdinShell_ = stdinFlag_ = false;
  operands_ = command->operands;
  // In a pipe, what an expansion names may be a shell, and every command of
  // a compound command reads the pipe.
  if (pipeFed_ && (command == &kExpansionCommand || command->kind == Kind::compound ||
                   command->kind == Kind::compoundList))
    maybeShell_ = true;
  switch (command->kind) {
    case Kind::shell:
      mode_ = Mode::shell;
      stdinShell_ = true;
      break;
    case Kind::code:
      mode_ = Mode::code;
      codeReason_ = whyText(command->reason);
      break;
    case Kind::su: mode_ = Mode::su; break;
    case Kind::flock: mode_ = Mode::flock; break;
    case Kind::wrapper: mode_ = Mode::wrapper; break;
    case Kind::find: mode_ = Mode::find; break;
    case Kind::sed:
      mode_ = Mode::sed;
      sedScript_ = sedExpression_ = pendingScript_ = false;
      sed_.reset();
      break;
    case Kind::source:
      mode_ = Mode::code;
      codeReason_ = whyText(command->reason);
      stdinShell_ = true;  // . /dev/stdin
      break;
    case Kind::reserved:
    case Kind::compound: mode_ = Mode::name; break;
    case Kind::keyword:
    case Kind::compoundList: mode_ = Mode::data; break;
  }
}

bool CommandWords::optionWord(const char *argLetters, const char *codeLetters, bool plus) {
  if (endOfOptions_ || length_ < 2 || !(text_[0] == '-' || (plus && text_[0] == '+'))) return false;
  if (textIs("--")) {
    endOfOptions_ = true;
    return true;
  }
  size_t kept = length_ < kKept ? length_ : kKept;
  if (text_[0] == '-' && text_[1] == '-') {
    const char *equals = static_cast<const char *>(memchr(text_, '=', kept));
    size_t name = equals != nullptr ? static_cast<size_t>(equals - text_) : kept;
    if (inList(kLongCode, text_, name)) {
      codeFlag_ = true;
      pendingArg_ = pendingCode_ = equals == nullptr;
    } else if (equals == nullptr) {
      pendingArg_ = inList(kLongWithArgument, text_, name);
    }
    if (name == 6 && memcmp(text_, "--user", 6) == 0) userFlag_ = true;
    if (name == 9 && memcmp(text_, "--replace", 9) == 0 && isXargs(command_)) xargsReplace_ = true;
    return true;
  }
  for (size_t k = 1; k < kept; ++k) {
    char letter = text_[k];
    if (hasLetter(codeLetters, letter)) codeFlag_ = true;
    if (letter == 's' && command_->kind == Kind::shell) stdinFlag_ = true;
    if (letter == 'u' && command_->kind == Kind::su) userFlag_ = true;
    if ((letter == 'I' || letter == 'i') && isXargs(command_)) xargsReplace_ = true;
    if (hasLetter(optionalArgLetters(command_), letter)) return true;
    if (hasLetter(argLetters, letter)) {
      // The rest of the word is the argument, or else the next word is.
      if (k + 1 == length_) {
        pendingArg_ = true;
        pendingCode_ = hasLetter(codeLetters, letter);
      }
      return true;
    }
  }
  return true;
}

void CommandWords::argumentWord() {
  bool code = pendingCode_;
  pendingArg_ = pendingCode_ = false;
  if (!literal_) return unsure();
  // After flock's file, -c's argument completes the command.
  if (code && mode_ == Mode::flockAfter) mode_ = Mode::data;
}

void CommandWords::shellWord() {
  // After an expansion among the options any later word may be the code.
  if (!literal_ && !operandStarted()) return unsure();
  if (literal_ && !endOfOptions_ && textIs("-")) {
    endOfOptions_ = true;
    return;
  }
  if (literal_ && optionWord(command_->argLetters, command_->codeLetters, true)) {
    if (codeFlag_) stdinShell_ = false;
    return;
  }
  // The script, or with -c the code; what follows is $0 and the positional
  // parameters, data to the shell.
  stdinShell_ = !codeFlag_ && stdinFlag_;
  mode_ = Mode::data;
}

void CommandWords::suWord() {
  if (!literal_) return unsure();
  if (textIs("--")) {
    // What follows goes to the shell after -c's code, is the command that
    // runuser -u runs, or is the arguments of the user's shell.
    if (codeFlag_)
      mode_ = Mode::data;
    else if (userFlag_)
      mode_ = Mode::name;
    else
      enter(findCommand("sh", 2));
    return;
  }
  // Options may follow the user and the shell's arguments.
  optionWord(command_->argLetters, command_->codeLetters, false);
}

void CommandWords::flockWord() {
  if (mode_ == Mode::flock) {
    if (!literal_ && !operandStarted()) return unsure();
    if (literal_ && optionWord(command_->argLetters, command_->codeLetters, false)) return;
    // The file; with -c given before it, the command is complete.
    mode_ = codeFlag_ ? Mode::data : Mode::flockAfter;
    return;
  }
  if (!literal_) return unsure();
  if (textIs("-c") || textIs("--command")) {
    pendingArg_ = pendingCode_ = true;
    return;
  }
  nameWord();
}

void CommandWords::wrapperWord() {
  if (!literal_) return unsure();
  if (textIs("-") || optionWord(command_->argLetters, command_->codeLetters, false)) return;
  if (command_->assignments && assign_ == 2) return;
  if (operands_ > 0) {
    --operands_;
    return;
  }
  if (codeFlag_) {
    mode_ = Mode::code;
    codeReason_ = kCodeArgument;
    return;
  }
  mode_ = Mode::name;
  nameWord();
}

// sed's script is a word of its own: the first operand, or a -e's
// argument. Where that is in doubt (an expansion before it) the command
// counts as one that may run its arguments.
bool CommandWords::sedScriptWord() const {
  if (mode_ != Mode::sed || target_) return false;
  if (pendingArg_) return pendingScript_;
  if (dash_ && !endOfOptions_) return false;
  return !sedScript_;
}

const char *CommandWords::sedPlaceholder(const char *text, SedSpot *spot) {
  if (pendingArg_ && !pendingScript_) return pendingCode_ ? kSedScriptFile : nullptr;
  if (!pendingArg_ && dash_ && !endOfOptions_) return kSedOptionWord;
  if (!sedScriptWord()) {
    // A file; at the start of a word it may be an option, which GNU sed
    // takes after its operands too.
    if (lead_ == 0 && !endOfOptions_ && (text == nullptr || text[0] == '-')) return kSedLeadDash;
    return nullptr;
  }
  if (const char *reason = sed_.placeholder(spot)) return reason;
  if (text == nullptr) return kSedWords;
  if (strpbrk(text, "\n\r") != nullptr) return kSedLineEnd;
  if (spot->part == SedPart::pattern && strchr(text, '=') != nullptr) return kSedEquals;
  return nullptr;
}

// A script given: by -e or -f, or as the first operand. A -e after an
// operand taken for the script makes that operand a file.
void CommandWords::sedScriptGiven(bool expression) {
  if (expression) {
    if (sedScript_ && !sedExpression_) sed_.elsewhere();
    sedExpression_ = true;
  }
  sedScript_ = true;
}

void CommandWords::sedWord() {
  if (pendingArg_) {
    bool script = pendingScript_;
    pendingArg_ = pendingScript_ = pendingCode_ = false;
    if (script) refuse(sed_.wordEnd());
    return;
  }
  if (dash_ && !endOfOptions_) {
    if (!literal_) return unsure();
    return sedOption();
  }
  if (sedScript_) return;  // a file
  // The script operand; after an expansion at its start it may have been
  // an option, and the script a later word.
  if (!endOfOptions_ && expanded_ && lead_ == 2) {
    unsure();
    codeReason_ = kSedUnsure;
    return;
  }
  refuse(sed_.wordEnd());
  sedScriptGiven(false);
}

void CommandWords::sedOption() {
  if (textIs("--")) {
    endOfOptions_ = true;
    return;
  }
  if (length_ < 2) {
    // "-", standard input: a file, or the script.
    if (!sedScript_) sedScriptGiven(false);
    return;
  }
  size_t kept = length_ < kKept ? length_ : kKept;
  if (text_[1] == '-') {
    const char *equals = static_cast<const char *>(memchr(text_, '=', kept));
    size_t name = equals != nullptr ? static_cast<size_t>(equals - text_) : kept;
    // GNU takes any prefix that names one option alone.
    const char *found = nullptr;
    size_t matches = 0;
    for (const char *o = kSedLong; *o != '\0'; o += strlen(o) + 1) {
      if (strlen(o) >= name && memcmp(o, text_, name) == 0) {
        found = o;
        ++matches;
        if (strlen(o) == name) {
          matches = 1;
          break;
        }
      }
    }
    if (matches != 1 || (equals == nullptr && length_ > kKept)) {
      unsure();
      codeReason_ = kSedUnsure;
      return;
    }
    if (strcmp(found, "--expression") == 0 || strcmp(found, "--file") == 0) {
      bool expression = found[2] == 'e';
      sedScriptGiven(true);
      if (!expression || equals != nullptr) sed_.elsewhere();
      if (equals == nullptr) {
        pendingArg_ = true;
        pendingScript_ = expression;
        pendingCode_ = !expression;
      }
    } else if (strcmp(found, "--line-length") == 0 && equals == nullptr) {
      pendingArg_ = true;
    }
    return;
  }
  for (size_t k = 1; k < kept; ++k) {
    char letter = text_[k];
    if (letter == 'i') return;  // the rest is the suffix of the copy
    if (letter == 'e' || letter == 'f') {
      sedScriptGiven(true);
      if (k + 1 < length_ || letter == 'f') sed_.elsewhere();
      if (k + 1 == length_) {
        pendingArg_ = true;
        pendingScript_ = letter == 'e';
        pendingCode_ = letter == 'f';
      }
      return;
    }
    if (letter == 'l') {
      pendingArg_ = k + 1 == length_;
      return;
    }
    if (strchr("nrEsuzb", letter) == nullptr) {
      unsure();
      codeReason_ = kSedUnsure;
      return;
    }
  }
}

}  // namespace qel
