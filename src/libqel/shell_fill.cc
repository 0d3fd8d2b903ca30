/*
 * Fills placeholder values into a shell command template so that the shell reads each value as
 * plain text. Filler walks the template once, keeping a stack of the quoting constructs open at
 * the current position, and the top of that stack decides how a value is quoted. Where the context
 * rules out a sound quoting, or shells disagree about it, the walk ends with a reason instead.
 * fillTemplate makes the walk twice, first to count and possibly refuse, then to write.
 */
#include "libqel/shell_fill.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "qel.h"

namespace qel {

namespace {

// Static strings: the pointer handed out through reason stays valid and is not to be freed.
const char kUnterminated[] = "its quoting does not close";
const char kTooDeep[] = "its quoting is nested too deeply";
const char kInBackquote[] = "a placeholder inside backquotes";
const char kInDollarSingle[] = "a placeholder inside $'...'";
const char kInBrace[] = "a placeholder inside ${...}";
const char kInArith[] = "a placeholder inside arithmetic $((...))";
const char kAfterBackslash[] = "a placeholder right after a backslash";
const char kAfterDollar[] = "a placeholder right after a $";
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
// The shells drop a backslash-newline before they read what it stands in, so
// "$\<newline>(" is "$(" to them: what follows could be in any context.
const char kLineContinuation[] = "a placeholder after a backslash-newline";

enum class Frame : unsigned char {
  command,       // the top level: unquoted
  substitution,  // $(...): unquoted, ends at its own )
  doubleQuoted,
  singleQuoted,
  backquoted,
  dollarSingle,  // $'...'
  brace,         // ${...}
  arith,         // $((...)) or ((...))
};

// Counts the top level too, so 63 constructs can be open inside one another.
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

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }
bool isOperator(char c) {
  return c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>';
}
// Digits are left out: after "$1" the shell reads no further digit into the name, so a value there
// can not lengthen it.
bool isNameStart(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

class Filler {
 public:
  Filler(const char *templ, const Placeholder *placeholders, size_t count, Sink &sink)
      : t_(templ), placeholders_(placeholders), count_(count), sink_(sink) {}

  // nullptr on success, else the reason for refusing.
  const char *run() {
    frames_[0] = Frame::command;
    depth_ = 1;
    parens_[0] = 0;
    while (t_[i_] != '\0') {
      const char *refusal = step();
      if (refusal != nullptr) return refusal;
    }
    // With nothing inserted the command is the template itself, and whatever
    // the shell makes of it is the profile's own doing.
    return depth_ == 1 || !inserted_ ? nullptr : kUnterminated;
  }

  // Where run() stopped.
  size_t position() const { return i_; }

 private:
  Frame top() const { return frames_[depth_ - 1]; }

  const Placeholder *placeholderAt(size_t pos) const {
    for (size_t k = 0; k < count_; ++k) {
      const Placeholder &p = placeholders_[k];
      // A placeholder without text is not recognised, and its name stays in the command as
      // ordinary characters.
      if (p.text == nullptr) continue;
      size_t n = strlen(p.name);
      // An empty name would match everywhere without moving i_ forward, and run() would not end.
      // When two names match at pos, the earlier in the list wins.
      if (n != 0 && strncmp(t_ + pos, p.name, n) == 0) return &p;
    }
    return nullptr;
  }

  bool enclosedByDouble() const {
    for (int d = depth_ - 1; d >= 0; --d) {
      if (frames_[d] == Frame::doubleQuoted) return true;
    }
    return false;
  }

  // Opens a construct and copies its opening characters, length of them. Only "$(" starts a new
  // command, so only there can the next character begin a word.
  const char *push(Frame f, size_t length) {
    if (depth_ == kMaxDepth) return kTooDeep;
    frames_[depth_] = f;
    parens_[depth_] = 0;
    ++depth_;
    copy(length);
    wordStart_ = (f == Frame::substitution);
    return nullptr;
  }

  void pop(size_t length) {
    --depth_;
    copy(length);
    // Text right after a closing quote continues the same word: the # in "a"#b starts no comment.
    wordStart_ = false;
  }

  void copy(size_t length) {
    sink_.put(t_ + i_, length);
    i_ += length;
  }

  const char *insert(const Placeholder &p) {
    // The whole stack is searched, not just its top: in ${x:-"%KEY%"} the top is a double quote,
    // but the brace below it still refuses.
    for (int d = depth_ - 1; d >= 0; --d) {
      switch (frames_[d]) {
        case Frame::backquoted: return kInBackquote;
        case Frame::dollarSingle: return kInDollarSingle;
        case Frame::brace: return kInBrace;
        case Frame::arith: return kInArith;
        default: break;
      }
    }
    // Once set, poison_ stays for the rest of the walk. It refuses nothing by itself, so a
    // template with such a construct after its last placeholder is still accepted.
    if (poison_ != nullptr) return poison_;
    Frame f = top();
    // Inside single quotes a $ is an ordinary character, so nothing before the placeholder can
    // reach into the value.
    if (f != Frame::singleQuoted && lastDollar_ != SIZE_MAX) {
      if (lastDollar_ + 1 == i_) return kAfterDollar;
      // In "$HOME%KEY%" a value of X would make the shell look up HOMEX. Unquoted, the quote that
      // opens the inserted value ends the name, so the check is needed only here.
      if (f == Frame::doubleQuoted && isNameStart(t_[lastDollar_ + 1])) {
        size_t j = lastDollar_ + 1;
        while (j < i_ && isNameChar(t_[j])) ++j;
        if (j == i_) return kAfterName;
      }
    }
    const char *s = p.text;
    switch (f) {
      case Frame::command:
      case Frame::substitution:
        // Unquoted, the value brings its own quotes: it's becomes 'it'\''s', and an empty value
        // becomes '', which remains an argument.
        sink_.put('\'');
        for (; *s != '\0'; ++s) {
          if (*s == '\'')
            sink_.put("'\\''", 4);
          else
            sink_.put(*s);
        }
        sink_.put('\'');
        break;
      case Frame::singleQuoted:
        // The template's own quotes surround the value, so only a quote within it is closed,
        // escaped and reopened.
        for (; *s != '\0'; ++s) {
          if (*s == '\'')
            sink_.put("'\\''", 4);
          else
            sink_.put(*s);
        }
        break;
      default:  // doubleQuoted; the other frames were refused above
        for (; *s != '\0'; ++s) {
          // These four stay special inside double quotes: a$b is written a\$b.
          if (*s == '$' || *s == '`' || *s == '"' || *s == '\\') sink_.put('\\');
          sink_.put(*s);
        }
        break;
    }
    i_ += strlen(p.name);
    wordStart_ = false;
    inserted_ = true;
    return nullptr;
  }

  // A $ outside single quotes: what it starts, if anything.
  const char *dollar(bool unquoted) {
    char n = t_[i_ + 1];
    // Tested before the single "(", which would otherwise take $(( for a substitution.
    if (n == '(' && t_[i_ + 2] == '(') return push(Frame::arith, 3);
    if (n == '(') return push(Frame::substitution, 2);
    if (n == '{') return push(Frame::brace, 2);
    if (unquoted && n == '\'') return push(Frame::dollarSingle, 2);
    if (n == '[') poison_ = kDollarBracket;
    // Inside double quotes this " is the closing quote and the $ is literal, hence the test for
    // unquoted.
    if (unquoted && n == '"') poison_ = kDollarDouble;
    // The second $ of $$ is the name of a parameter, not the start of one.
    lastDollar_ = (lastDollar_ != SIZE_MAX && lastDollar_ + 1 == i_) ? SIZE_MAX : i_;
    copy(1);
    wordStart_ = false;
    return nullptr;
  }

  const char *step() {
    Frame f = top();
    // Comments are copied whole below, so a placeholder in one is never seen.
    if (const Placeholder *p = placeholderAt(i_)) return insert(*p);
    char c = t_[i_];
    char n = t_[i_ + 1];
    if (c == '\\' && n == '\n' && f != Frame::singleQuoted) poison_ = kLineContinuation;
    switch (f) {
      case Frame::command:
      case Frame::substitution:
        if (c == '\\') {
          // A backslash that ends the template is copied alone, since copying two would step past
          // the terminator.
          if (n == '\0') {
            copy(1);
          } else {
            // The backslash would escape the quote that opens the inserted value and leave the
            // value itself unquoted.
            if (placeholderAt(i_ + 1) != nullptr) return kAfterBackslash;
            copy(2);
          }
          wordStart_ = false;
          return nullptr;
        }
        // Copies up to the newline but not the newline itself, which the next step handles as a
        // blank. Quotes and parentheses in the comment thus leave the stack alone.
        if (c == '#' && wordStart_) {
          while (t_[i_] != '\0' && t_[i_] != '\n') copy(1);
          return nullptr;
        }
        if (c == '\'') return push(Frame::singleQuoted, 1);
        if (c == '"') return push(Frame::doubleQuoted, 1);
        if (c == '`') return push(Frame::backquoted, 1);
        if (c == '$') return dollar(true);
        if (c == '(' && n == '(' && wordStart_) return push(Frame::arith, 2);
        if (f == Frame::substitution) {
          // Plain parentheses are counted per frame: in $(a; (b); c) the first ")" brings the
          // count from 1 to 0, and only the second closes the substitution.
          if (c == '(') ++parens_[depth_ - 1];
          if (c == ')') {
            if (parens_[depth_ - 1] == 0) {
              pop(1);
              return nullptr;
            }
            --parens_[depth_ - 1];
          }
          // The lone ")" after a case pattern would be taken for the end of the substitution, and
          // the stack would no longer match what the shell sees.
          if (c == 'c' && wordStart_ && strncmp(t_ + i_, "case", 4) == 0 &&
              (t_[i_ + 4] == '\0' || isBlank(t_[i_ + 4])))
            poison_ = kCaseInSubstitution;
        }
        if (c == '<' && n == '<') poison_ = kHereDocument;
        // After a blank or an operator the next character begins a word, where #, (( and case have
        // their special meaning.
        wordStart_ = isBlank(c) || isOperator(c);
        copy(1);
        return nullptr;

      case Frame::doubleQuoted:
        if (c == '"') {
          pop(1);
          return nullptr;
        }
        if (c == '\\') {
          if (n == '$' || n == '`' || n == '"' || n == '\\' || n == '\n') {
            copy(2);
          } else {
            // With the value $x the result would be \\$x: the two backslashes pair up and the $ is
            // live again.
            if (placeholderAt(i_ + 1) != nullptr) return kAfterBackslash;
            // Before other characters the backslash is literal, so the next one gets a step of its
            // own.
            copy(1);
          }
          return nullptr;
        }
        if (c == '`') return push(Frame::backquoted, 1);
        if (c == '$') return dollar(false);
        copy(1);
        return nullptr;

      case Frame::singleQuoted:
        if (c == '\'')
          pop(1);
        else
          copy(1);
        return nullptr;

      case Frame::backquoted:
        if (c == '`') {
          pop(1);
          return nullptr;
        }
        // The pair is copied together so that an escaped backquote does not close the frame.
        if (c == '\\' && n != '\0') {
          copy(2);
          return nullptr;
        }
        if (c == '\'' || c == '"') poison_ = kQuoteInBackquote;
        copy(1);
        return nullptr;

      case Frame::dollarSingle:
        if (c == '\'') {
          pop(1);
          return nullptr;
        }
        if (c == '\\') poison_ = kBackslashInDollarSingle;
        copy(1);
        return nullptr;

      case Frame::brace:
        if (c == '}') {
          pop(1);
          return nullptr;
        }
        if (c == '\\' && n != '\0') {
          copy(2);
          return nullptr;
        }
        if (c == '"') return push(Frame::doubleQuoted, 1);
        if (c == '\'') {
          // Single quotes quote inside ${...} only when no double quote is open around it.
          if (!enclosedByDouble()) return push(Frame::singleQuoted, 1);
          poison_ = kSingleInDoubleBrace;
          copy(1);
          return nullptr;
        }
        if (c == '`') return push(Frame::backquoted, 1);
        if (c == '$') return dollar(!enclosedByDouble());
        copy(1);
        return nullptr;

      case Frame::arith:
        if (c == '(') {
          ++parens_[depth_ - 1];
        } else if (c == ')') {
          // In $(((1+2)*3)) the inner pair takes the count to 1 and back to 0, and then "))"
          // closes the frame.
          if (parens_[depth_ - 1] > 0) {
            --parens_[depth_ - 1];
          } else if (n == ')') {
            pop(2);
            return nullptr;
          } else {
            // As in $((a) b), which is a subshell inside a substitution: the frame was guessed
            // wrong, so the stack can not be relied on from here.
            poison_ = kArithNotClosed;
            pop(1);
            return nullptr;
          }
        } else if (c == '\\' && n != '\0') {
          copy(2);
          return nullptr;
        } else if (c == '"') {
          return push(Frame::doubleQuoted, 1);
        } else if (c == '\'') {
          return push(Frame::singleQuoted, 1);
        } else if (c == '`') {
          return push(Frame::backquoted, 1);
        } else if (c == '$') {
          return dollar(false);
        }
        copy(1);
        return nullptr;
    }
    copy(1);
    return nullptr;
  }

  const char *t_;
  const Placeholder *placeholders_;
  size_t count_;
  Sink &sink_;
  size_t i_ = 0;
  Frame frames_[kMaxDepth] = {};
  int parens_[kMaxDepth] = {};
  int depth_ = 0;
  bool wordStart_ = true;
  // Index of the last $ that may begin a parameter; SIZE_MAX when there is none.
  size_t lastDollar_ = SIZE_MAX;
  const char *poison_ = nullptr;
  bool inserted_ = false;
};

}  // namespace

// On success *command is a malloc'd string the caller must free; on failure it is not written. A
// refusal also gives the reason and the template offset where the walk stopped, each if asked for.
int fillTemplate(const char *templ, const Placeholder *placeholders, size_t count, char **command,
                 const char **reason, size_t *offset) {
  Sink counter;
  Filler filler(templ, placeholders, count, counter);
  const char *refusal = filler.run();
  if (refusal != nullptr) {
    if (reason != nullptr) *reason = refusal;
    if (offset != nullptr) *offset = filler.position();
    return QEL_EPROFILE;
  }
  char *out = static_cast<char *>(malloc(counter.len + 1));
  if (out == nullptr) return QEL_ENOMEM;
  Sink writer;
  writer.out = out;
  // The same input takes the same path as the counting walk, so it can not refuse here and fills
  // just the bytes counted.
  Filler(templ, placeholders, count, writer).run();
  out[writer.len] = '\0';
  *command = out;
  return QEL_OK;
}

}  // namespace qel
