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

enum class Kind : unsigned char {
  shell,     // its -c makes its first operand code
  code,      // every argument is code, or may be
  su,        // getopt options anywhere up to --, -c with the code
  flock,     // options, a file, then -c and the code or a command
  wrapper,   // options and operands, then the command it runs
  find,      // -exec and the like start a command
  reserved,  // a reserved word before the command
  keyword,   // for, case, [[ ...: no command follows in this one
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
    {"{", Kind::reserved, "", "", 0, false, Why::none},
    {"}", Kind::reserved, "", "", 0, false, Why::none},
    {"if", Kind::reserved, "", "", 0, false, Why::none},
    {"then", Kind::reserved, "", "", 0, false, Why::none},
    {"else", Kind::reserved, "", "", 0, false, Why::none},
    {"elif", Kind::reserved, "", "", 0, false, Why::none},
    {"fi", Kind::reserved, "", "", 0, false, Why::none},
    {"while", Kind::reserved, "", "", 0, false, Why::none},
    {"until", Kind::reserved, "", "", 0, false, Why::none},
    {"do", Kind::reserved, "", "", 0, false, Why::none},
    {"done", Kind::reserved, "", "", 0, false, Why::none},
    {"esac", Kind::reserved, "", "", 0, false, Why::none},
    {"for", Kind::keyword, "", "", 0, false, Why::none},
    {"select", Kind::keyword, "", "", 0, false, Why::none},
    {"case", Kind::keyword, "", "", 0, false, Why::none},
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
  xargsReplace_ = xargsCode_ = false;
  nextTarget_ = false;
  clearWord();
}

void CommandWords::clearWord() {
  inWord_ = false;
  literal_ = true;
  filled_ = false;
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
  if (lead_ == 0) lead_ = c == '-' || c == '+' ? 2 : 1;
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
}

void CommandWords::quote() {
  begin();
  digits_ = false;
  if (assign_ < 2) assign_ = 3;
}

void CommandWords::expansion() {
  quote();
  literal_ = false;
  if (lead_ == 0) lead_ = 2;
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
  }
  return nullptr;
}

const char *CommandWords::placeholder() {
  begin();
  const char *reason = placeholderReason();
  expansion();
  filled_ = true;
  return reason;
}

void CommandWords::blank() { endWord(); }

void CommandWords::redirection() {
  // The digits of 2> name a descriptor, not a word.
  if (inWord_ && digits_ && !target_)
    clearWord();
  else
    endWord();
  nextTarget_ = true;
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
  const char *reason = nullptr;
  if (pipeFed_ && inserted) {
    // xargs gives its command no standard input, so that reason comes first.
    if (xargsCode_)
      reason = kPipedXargs;
    else if (stdinShell_)
      reason = kPipedShell;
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
  if (pendingArg_ && !target_) {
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
      case Mode::code: break;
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
                                             k == Kind::flock)))
      xargsCode_ = true;
  } else if (isXargs(command)) {
    xargs_ = 1;
  }
  command_ = command;
  codeFlag_ = userFlag_ = pendingArg_ = pendingCode_ = endOfOptions_ = false;
  stdinShell_ = stdinFlag_ = false;
  operands_ = command->operands;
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
    case Kind::reserved: mode_ = Mode::name; break;
    case Kind::keyword: mode_ = Mode::data; break;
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

}  // namespace qel
