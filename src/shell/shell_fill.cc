#include "shell/shell_fill.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "shell/shell_words.h"
#include "qel.h"
#include "util/raii.h"

namespace qel {

namespace {

const char kUnterminated[] = "its quoting does not close";
const char kTooDeep[] = "its quoting is nested too deeply";
const char kInBackquote[] = "a placeholder inside backquotes";
const char kInDollarSingle[] = "a placeholder inside $'...'";
const char kInBrace[] = "a placeholder inside ${...}";
const char kInArith[] = "a placeholder inside arithmetic $((...))";
const char kAfterBackslash[] = "a placeholder right after a backslash";
const char kAfterDollar[] = "a placeholder right after a $";
const char kNotAWord[] = "a placeholder of several words where it is not a whole word outside quotes";
const char kAfterName[] = "a placeholder right after a parameter name inside double quotes";
// Constructs that dash, bash and busybox ash parse differently: what follows
// them could stand in a different context for each shell.
const char kQuoteInBackquote[] = "a placeholder after quotes inside backquotes";
const char kBackslashInDollarSingle[] = "a placeholder after a backslash inside $'...'";
const char kSingleInDoubleBrace[] = "a placeholder after a single quote inside a double-quoted ${...}";
const char kDollarBracket[] = "a placeholder after $[...]";
const char kDollarDouble[] = "a placeholder after $\"...\"";
const char kHereDocument[] = "a placeholder after a here-document";
const char kCaseInSubstitution[] = "a placeholder after a case command inside $(...)";
const char kArithNotClosed[] = "a placeholder after a $((...)) that does not end in ))";
const char kArithCommandNotClosed[] = "a placeholder after a ((...)) that does not end in ))";
// Bash reads ((...)) as arithmetic, where # opens no comment; dash and busybox
// ash read nested subshells, where it does.
const char kCommentInArith[] = "a placeholder after a # inside ((...))";
// Bash and busybox ash read <(...) and >(...) as part of a word, and bash also
// x=(...) and patterns such as @(...); dash refuses them. After such a ) a #
// opens a comment to one shell and not to another.
const char kParenInWord[] =
    "a placeholder after a ( that may join a word, as in <(...), x=(...) or @(...)";
// Bash reads name[...] at the start of a word up to its ] as one word, blanks
// and all, and the pattern after =~ by rules of its own; dash ends the word
// at the blank, where a # then opens a comment.
const char kSubscript[] = "a placeholder after a name[...] with a blank or operator inside";
const char kRegexMatch[] = "a placeholder after =~";
// The shells drop a backslash-newline before they read what it stands in, so
// "$\<newline>(" is "$(" to them: what follows could be in any context.
const char kLineContinuation[] = "a placeholder after a backslash-newline";
// A variable may carry an inserted text to where it is code.
const char kCodeThroughExpansion[] =
    "a placeholder in a template where an expansion stands as code (an argument of eval or a -c, sed's "
    "script), which a variable holding the text could reach";

enum class Context : unsigned char {
  command,       // the top level: unquoted
  substitution,  // $(...): unquoted, ends at its own )
  doubleQuoted,
  singleQuoted,
  backquoted,
  dollarSingle,  // $'...'
  brace,         // ${...}
  arith,         // $((...))
  // ((...)) at the start of a word: arithmetic to bash, nested subshells to
  // dash and busybox ash.
  arithCommand,
};

constexpr int kMaxDepth = 64;

// Counts (out null) or writes the command.
struct Sink {
  char *out = nullptr;
  size_t len = 0;
  void put(char c) {
    if (out != nullptr) out[len] = c;
    ++len;
  }
  void put(const char *s, size_t n) {
    if (out != nullptr) memcpy(out + len, s, n);
    len += n;
  }
};

bool isWordSeparator(char c) { return c == ' ' || c == '\t' || c == '\n'; }
bool isOperator(char c) {
  return c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>';
}
bool endsWord(char c) { return c == '\0' || isWordSeparator(c) || isOperator(c); }

class Filler {
 public:
  Filler(const char *templ, const Placeholder *placeholders, size_t count, Sink &sink)
      : t_(templ), placeholders_(placeholders), count_(count), sink_(sink) {}

  // nullptr on success, else the reason for refusing.
  const char *run() {
    contexts_[0] = Context::command;
    depth_ = 1;
    parens_[0] = 0;
    owner_[0] = 0;
    words_[0].reset();
    while (t_[i_] != '\0') {
      const char *refusal = step();
      if (refusal != nullptr) return refusal;
    }
    if (depth_ == 1) {
      if (const char *refusal = words_[0].endCommand(false, inserted_)) return refusal;
    }
    if (inserted_ && codeExpansionAt_ != SIZE_MAX) {
      i_ = codeExpansionAt_;
      return kCodeThroughExpansion;
    }
    // With nothing inserted the command is the template itself, and whatever
    // the shell makes of it is the profile's own doing.
    return depth_ == 1 || !inserted_ ? nullptr : kUnterminated;
  }

  // Where run() stopped.
  size_t position() const { return i_; }
  // The FillNote bits of the placeholders filled.
  unsigned notes() const { return notes_; }

 private:
  Context current() const { return contexts_[depth_ - 1]; }

  const Placeholder *placeholderAt(size_t pos) const {
    for (size_t k = 0; k < count_; ++k) {
      const Placeholder &p = placeholders_[k];
      if (p.text == nullptr) continue;
      size_t n = strlen(p.name);
      if (n != 0 && strncmp(t_ + pos, p.name, n) == 0) return &p;
    }
    return nullptr;
  }

  bool enclosedByDouble() const {
    for (int d = depth_ - 1; d >= 0; --d) {
      if (contexts_[d] == Context::doubleQuoted) return true;
    }
    return false;
  }

  // The words of the command that the current context is part of.
  CommandWords &words() { return words_[owner_[depth_ - 1]]; }

  void expansion() {
    if (words().expansion() && codeExpansionAt_ == SIZE_MAX) codeExpansionAt_ = i_;
  }

  const char *push(Context c, size_t length) {
    if (depth_ == kMaxDepth) return kTooDeep;
    if (c == Context::singleQuoted || c == Context::doubleQuoted)
      words().quote();
    else if (c == Context::arithCommand)
      words().arithmeticCommand();
    else
      expansion();
    owner_[depth_] = c == Context::substitution ? depth_ : owner_[depth_ - 1];
    if (c == Context::substitution) words_[depth_].reset();
    contexts_[depth_] = c;
    parens_[depth_] = 0;
    ++depth_;
    copy(length);
    wordStart_ = (c == Context::substitution || c == Context::arithCommand);
    return nullptr;
  }

  const char *pop(size_t length) {
    const char *refusal = nullptr;
    if (current() == Context::substitution) refusal = words_[depth_ - 1].endCommand(false, inserted_);
    // What ends a ((...)) ends a word too; every other context is part of one.
    wordStart_ = (current() == Context::arithCommand);
    --depth_;
    if (depth_ < subscriptLevel_) subscriptDepth_ = 0;
    copy(length);
    return refusal;
  }

  const char *copy(size_t length) {
    sink_.put(t_ + i_, length);
    i_ += length;
    return nullptr;
  }

  const char *insert(const Placeholder &p) {
    for (int d = depth_ - 1; d >= 0; --d) {
      switch (contexts_[d]) {
        case Context::backquoted: return kInBackquote;
        case Context::dollarSingle: return kInDollarSingle;
        case Context::brace: return kInBrace;
        case Context::arith:
        case Context::arithCommand: return kInArith;
        default: break;
      }
    }
    if (poison_ != nullptr) return poison_;
    Context c = current();
    if (c != Context::singleQuoted && lastDollar_ != SIZE_MAX) {
      if (lastDollar_ + 1 == i_) return kAfterDollar;
      if (c == Context::doubleQuoted && isNameStart(t_[lastDollar_ + 1])) {
        size_t j = lastDollar_ + 1;
        while (j < i_ && isNameChar(t_[j])) ++j;
        if (j == i_) return kAfterName;
      }
    }
    // The text is data to this shell; it must not be code to a second one,
    // in this command or in any that a $(...) around it is part of. Only
    // the innermost command says how it stands: the others see an expansion.
    WordSpot spot;
    for (int d = owner_[depth_ - 1];; d = owner_[d - 1]) {
      WordSpot outer;
      WordSpot *at = d == owner_[depth_ - 1] ? &spot : &outer;
      if (const char *refusal = words_[d].placeholder(p.asWords ? nullptr : p.text, at)) return refusal;
      if (d == 0) break;
    }
    if (spot.sed.part != SedPart::none) notes_ |= kNoteSedScript;
    if (spot.mayBeOption) notes_ |= kNoteMayBeOption;
    if (p.asWords) return insertWords(p, c);
    bool unquoted = c == Context::command || c == Context::substitution;
    if (unquoted) sink_.put('\'');
    for (const char *s = p.text; *s != '\0'; ++s) {
      char escaped[8];
      size_t n = 0;
      if (spot.sed.part != SedPart::none) {
        n = sedEscape(*s, spot.sed, escaped);
      } else {
        if (p.slashes && *s == '/') escaped[n++] = '\\';
        escaped[n++] = *s;
      }
      for (size_t k = 0; k < n; ++k) putQuoted(escaped[k], c);
    }
    if (unquoted) sink_.put('\'');
    return stepOverFilled(p);
  }

  // A byte of an inserted text as it stands in context c: inside '...' (or
  // the '...' that an unquoted text is put in) each ' closes them, is put
  // escaped, and opens them again; inside "..." $ ` " \ get a backslash.
  // The other contexts were refused.
  void putQuoted(char ch, Context c) {
    if (c == Context::doubleQuoted) {
      if (ch == '$' || ch == '`' || ch == '"' || ch == '\\') sink_.put('\\');
      sink_.put(ch);
    } else if (ch == '\'') {
      sink_.put("'\\''", 4);
    } else {
      sink_.put(ch);
    }
  }

  // A list of words, each single-quoted, blank between them: only where a
  // whole word of the command stands.
  const char *insertWords(const Placeholder &p, Context c) {
    size_t n = strlen(p.name);
    if ((c != Context::command && c != Context::substitution) || !wordStart_ || !endsWord(t_[i_ + n]))
      return kNotAWord;
    for (size_t w = 0; w < p.wordCount; ++w) {
      if (w > 0) sink_.put(' ');
      putSingleQuoted(p.words[w]);
    }
    return stepOverFilled(p);
  }

  // Past the placeholder whose text was just put.
  const char *stepOverFilled(const Placeholder &p) {
    i_ += strlen(p.name);
    wordStart_ = false;
    inserted_ = true;
    return nullptr;
  }

  void putSingleQuoted(const char *s) {
    sink_.put('\'');
    putSingleQuotedBody(s);
    sink_.put('\'');
  }

  // The text as it stands inside single quotes: each ' closes them, is put
  // escaped, and opens them again.
  void putSingleQuotedBody(const char *s) {
    for (; *s != '\0'; ++s) {
      if (*s == '\'')
        sink_.put("'\\''", 4);
      else
        sink_.put(*s);
    }
  }

  // A $ outside single quotes: what it starts, if anything.
  const char *dollar(bool unquoted) {
    char n = t_[i_ + 1];
    if (n == '(' && t_[i_ + 2] == '(') return push(Context::arith, 3);
    if (n == '(') return push(Context::substitution, 2);
    if (n == '{') return push(Context::brace, 2);
    if (unquoted && n == '\'') return push(Context::dollarSingle, 2);
    if (n == '[') poison_ = kDollarBracket;
    if (unquoted && n == '"') poison_ = kDollarDouble;
    expansion();
    // The second $ of $$ is the name of a parameter, not the start of one.
    lastDollar_ = (lastDollar_ != SIZE_MAX && lastDollar_ + 1 == i_) ? SIZE_MAX : i_;
    copy(1);
    wordStart_ = false;
    return nullptr;
  }

  // One byte or construct of the template; nullptr, or the reason to refuse.
  const char *step() {
    // stepUnquoted copies a comment whole, so a placeholder in one is not filled.
    if (const Placeholder *p = placeholderAt(i_)) return insert(*p);
    Context c = current();
    if (t_[i_] == '\\' && t_[i_ + 1] == '\n' && c != Context::singleQuoted) poison_ = kLineContinuation;
    switch (c) {
      case Context::command:
      case Context::substitution:
      case Context::arithCommand: return stepUnquoted();
      case Context::doubleQuoted: return stepDoubleQuoted();
      case Context::singleQuoted: return stepSingleQuoted();
      case Context::backquoted: return stepBackquoted();
      case Context::dollarSingle: return stepDollarSingle();
      case Context::brace: return stepBrace();
      case Context::arith: return stepArith();
    }
    return copy(1);
  }

  // Also the inside of ((...)), which dash and busybox ash read as unquoted
  // commands: what they would read differently from bash's arithmetic poisons.
  const char *stepUnquoted() {
    char c = t_[i_];
    char n = t_[i_ + 1];
    Context context = current();
    if (c == '\\') {
      if (n != '\0' && placeholderAt(i_ + 1) != nullptr) return kAfterBackslash;
      if (context != Context::arithCommand && n != '\n') words().literal(n == '\0' ? c : n, true);
      copy(n == '\0' ? 1 : 2);
      wordStart_ = false;
      return nullptr;
    }
    if (c == '#' && wordStart_) {
      if (context == Context::arithCommand) {
        poison_ = kCommentInArith;
      } else {
        while (t_[i_] != '\0' && t_[i_] != '\n') {
          // After a construct the shells read differently they may not agree
          // that this is a comment either.
          if (poison_ != nullptr && placeholderAt(i_) != nullptr) return poison_;
          copy(1);
        }
        return nullptr;
      }
    }
    if (c == '\'') return push(Context::singleQuoted, 1);
    if (c == '"') return push(Context::doubleQuoted, 1);
    if (c == '`') return push(Context::backquoted, 1);
    if (c == '$') return dollar(true);
    if (c == '(' && i_ > 0 && strchr("<>=@!*+?", t_[i_ - 1]) != nullptr) poison_ = kParenInWord;
    if (context == Context::arithCommand) {
      int &parens = parens_[depth_ - 1];
      if (c == '(') ++parens;
      if (c == ')') {
        if (parens == 0) {
          if (n == ')') return pop(2);
          poison_ = kArithCommandNotClosed;
          return pop(1);
        }
        --parens;
      }
    } else if (c == '(' && n == '(' && wordStart_) {
      return push(Context::arithCommand, 2);
    }
    if (context == Context::substitution) {
      int &parens = parens_[depth_ - 1];
      if (c == '(') ++parens;
      if (c == ')') {
        if (parens == 0) return pop(1);
        --parens;
      }
      // The ) of a case pattern would end $( in this count; nothing after a case is trusted.
      if (c == 'c' && wordStart_ && strncmp(t_ + i_, "case", 4) == 0 &&
          (t_[i_ + 4] == '\0' || isWordSeparator(t_[i_ + 4])))
        poison_ = kCaseInSubstitution;
    }
    if (c == '<' && n == '<') poison_ = kHereDocument;
    if (c == '=' && n == '~' && wordStart_ && endsWord(t_[i_ + 2])) poison_ = kRegexMatch;
    trackSubscript(c);
    if (context != Context::arithCommand) {
      if (const char *refusal = trackWords(c, n)) return refusal;
    }
    wordStart_ = isWordSeparator(c) || isOperator(c);
    return copy(1);
  }

  // What an unquoted byte does to the words of its command.
  const char *trackWords(char c, char n) {
    CommandWords &w = words();
    char before = i_ > 0 ? t_[i_ - 1] : '\0';
    if (c == ' ' || c == '\t') {
      return w.blank();
    } else if (c == '<' || c == '>' || (c == '&' && (n == '>' || before == '<' || before == '>')) ||
               (c == '|' && before == '>')) {
      return w.redirection();
    } else if (c == '(') {
      return w.openParen(inserted_);
    } else if (c == '&' && before == '|' && (i_ < 2 || t_[i_ - 2] != '|')) {
      // bash's |& is a pipe too.
      return nullptr;
    } else if (c == '\n' || isOperator(c)) {
      return w.endCommand(c == '|' && n != '|' && before != '|', inserted_);
    } else {
      w.literal(c, false);
    }
    return nullptr;
  }

  // Follows a name[ that begins a word to its ] (see kSubscript).
  void trackSubscript(char c) {
    if (subscriptDepth_ > 0) {
      if (depth_ != subscriptLevel_) return;
      if (c == '[') {
        ++subscriptDepth_;
      } else if (c == ']') {
        --subscriptDepth_;
      } else if (endsWord(c)) {
        poison_ = kSubscript;
        subscriptDepth_ = 0;
      }
      return;
    }
    if (c != '[') return;
    size_t j = i_;
    while (j > 0 && isNameChar(t_[j - 1])) --j;
    if (j < i_ && isNameStart(t_[j]) && (j == 0 || endsWord(t_[j - 1]))) {
      subscriptDepth_ = 1;
      subscriptLevel_ = depth_;
    }
  }

  const char *stepDoubleQuoted() {
    char c = t_[i_];
    char n = t_[i_ + 1];
    if (c == '"') return pop(1);
    if (c == '\\') {
      // Inside double quotes a backslash escapes only these; before others it stays a byte.
      if (n == '$' || n == '`' || n == '"' || n == '\\' || n == '\n') {
        if (n != '\n') words().literal(n, true);
        return copy(2);
      }
      if (placeholderAt(i_ + 1) != nullptr) return kAfterBackslash;
      words().literal(c, true);
      return copy(1);
    }
    if (c == '`') return push(Context::backquoted, 1);
    if (c == '$') return dollar(false);
    words().literal(c, true);
    return copy(1);
  }

  const char *stepSingleQuoted() {
    if (t_[i_] == '\'') return pop(1);
    words().literal(t_[i_], true);
    return copy(1);
  }

  const char *stepBackquoted() {
    char c = t_[i_];
    if (c == '`') return pop(1);
    if (c == '\\' && t_[i_ + 1] != '\0') return copy(2);
    if (c == '\'' || c == '"') poison_ = kQuoteInBackquote;
    return copy(1);
  }

  const char *stepDollarSingle() {
    char c = t_[i_];
    if (c == '\'') return pop(1);
    if (c == '\\') poison_ = kBackslashInDollarSingle;
    return copy(1);
  }

  const char *stepBrace() {
    char c = t_[i_];
    if (c == '}') return pop(1);
    if (c == '\\' && t_[i_ + 1] != '\0') return copy(2);
    if (c == '"') return push(Context::doubleQuoted, 1);
    if (c == '\'') {
      if (!enclosedByDouble()) return push(Context::singleQuoted, 1);
      poison_ = kSingleInDoubleBrace;
      return copy(1);
    }
    if (c == '`') return push(Context::backquoted, 1);
    if (c == '$') return dollar(!enclosedByDouble());
    return copy(1);
  }

  const char *stepArith() {
    char c = t_[i_];
    char n = t_[i_ + 1];
    int &parens = parens_[depth_ - 1];
    if (c == '(') {
      ++parens;
      return copy(1);
    }
    if (c == ')') {
      if (parens > 0) {
        --parens;
        return copy(1);
      }
      if (n == ')') return pop(2);
      poison_ = kArithNotClosed;
      return pop(1);
    }
    if (c == '\\' && n != '\0') return copy(2);
    if (c == '"') return push(Context::doubleQuoted, 1);
    if (c == '\'') return push(Context::singleQuoted, 1);
    if (c == '`') return push(Context::backquoted, 1);
    if (c == '$') return dollar(false);
    return copy(1);
  }

  const char *t_;
  const Placeholder *placeholders_;
  size_t count_;
  Sink &sink_;
  size_t i_ = 0;
  Context contexts_[kMaxDepth] = {};
  // The level whose command words each context is part of: its own for the
  // top level and each $(...), else that of the context around it.
  int owner_[kMaxDepth] = {};
  CommandWords words_[kMaxDepth];  // reset when their level begins
  int parens_[kMaxDepth] = {};  // ( still open in each $( or arithmetic context
  int depth_ = 0;
  // The [ still open in a name[ that began a word, and the depth of its context.
  int subscriptDepth_ = 0;
  int subscriptLevel_ = 0;
  // Whether a # at i_ would open a comment: set after a word separator or an
  // operator, on entering $( or ((...)) and after its )), cleared by every
  // other byte or construct.
  bool wordStart_ = true;
  // Where the last $ that starts no context ($x, $1, a lone $) stands, so a
  // placeholder right after it or its name can be refused; SIZE_MAX before
  // the first such $ and again after the second $ of $$.
  size_t lastDollar_ = SIZE_MAX;
  // The reason to refuse every placeholder from here on, set by each construct
  // the shells read differently (the latest names it); never cleared.
  const char *poison_ = nullptr;
  bool inserted_ = false;
  // The first expansion that stands where it would be code, or SIZE_MAX.
  size_t codeExpansionAt_ = SIZE_MAX;
  unsigned notes_ = 0;
};

}  // namespace

int fillTemplate(const char *templ, const Placeholder *placeholders, size_t count, char **command,
                 const char **reason, size_t *offset, unsigned *notes) {
  // The filler keeps the words of every level it may nest to: some 9 KiB,
  // on the heap since the caller's thread may have a small stack. Its two
  // passes, the count and the copy, take turns in the one block.
  MallocPtr<Filler> room(static_cast<Filler *>(malloc(sizeof(Filler))));
  if (!room) return QEL_ENOMEM;
  Sink counter;
  Filler *filler = new (room.get()) Filler(templ, placeholders, count, counter);
  const char *refusal = filler->run();
  size_t position = filler->position();
  if (notes != nullptr) *notes = filler->notes();
  filler->~Filler();
  if (refusal != nullptr) {
    if (reason != nullptr) *reason = refusal;
    if (offset != nullptr) *offset = position;
    return QEL_EPROFILE;
  }
  char *out = static_cast<char *>(malloc(counter.len + 1));
  if (out == nullptr) return QEL_ENOMEM;
  Sink writer;
  writer.out = out;
  filler = new (room.get()) Filler(templ, placeholders, count, writer);
  filler->run();
  filler->~Filler();
  out[writer.len] = '\0';
  *command = out;
  return QEL_OK;
}

}  // namespace qel
