/*
 * Turns a sed script into a state machine fed one byte at a time, so that a caller can ask at each
 * placeholder whether a text fits there and how to escape it. reset() comes first, then byte() for
 * the script's bytes and placeholder() where a text goes, then wordEnd(). placeholder() refuses by
 * what was read before it, wordEnd() by what came after. Two reasons are kept apart: doubt_ means
 * the reading itself is uncertain, refusal_ that a filled text would not be matched or written
 * exactly.
 */
#include "shell/sed_script.h"

#include <string.h>

namespace qel {

namespace {

// The reasons are static strings, so a returned pointer stays valid and nobody frees it.
const char kElsewhere[] =
    "a placeholder in sed's script outside an s command's pattern or replacement and an address";
const char kAfterBackslash[] = "a placeholder right after a backslash in sed's script";
const char kInBracket[] = "a placeholder inside [...] of sed's script";
const char kInInterval[] = "a placeholder inside an interval {...} of sed's script";
const char kDelimiter[] = "a placeholder in sed's script after a delimiter other than / ! # , : ; @ _ ~ =";
const char kBracketDelimiter[] = "a placeholder in sed's script after a [...] that holds its delimiter";
const char kUnreadable[] = "a placeholder in sed's script after what sed would not read as a command";
const char kExpansion[] = "a placeholder in sed's script after an expansion in it";
const char kElsewherePart[] =
    "a placeholder in sed's script after a part of it that is not a word of its own (-f, -eSCRIPT, "
    "--expression=SCRIPT, or a script operand before a -e)";
// What one command puts into the pattern space another may run.
const char kExec[] = "a placeholder in a sed script that runs commands (e, or the e flag of s)";
const char kCaseless[] = "a placeholder in a pattern of sed's script that matches regardless of case (I)";
const char kCaseConversion[] =
    "a placeholder in a replacement of sed's script that changes case (\\L, \\U, \\l, \\u)";

// Delimiters that mean nothing to sed's regular expressions, basic or
// extended, nor to a replacement, so that a backslash before one makes it
// only a literal byte.
bool safeDelimiter(char c) { return c != '\0' && strchr("/!#,:;@_~=", c) != nullptr; }

// Commands that take nothing after their letter but a number.
bool simpleCommand(char c) { return c != '\0' && strchr("dDgGhHnNpPxz=FlLqQ", c) != nullptr; }

// A line end is left out because it ends a command, which a blank does not.
bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

// Writes c's escaped form and returns its length, with no terminating NUL. With delimiter / the
// pattern text a.b+ becomes a\.b[+], and the replacement text a/b&c becomes a\/b\&c.
size_t sedEscape(char c, const SedSpot &spot, char *out) {
  size_t n = 0;
  if (spot.part == SedPart::pattern) {
    if (c == '\\' || c == '.' || c == '*' || c == '[' || c == '^' || c == '$' || c == spot.delimiter) {
      out[n++] = '\\';
    } else if (strchr("+?(){}|", c) != nullptr) {
      // Special only to extended expressions, and as \+ and the like to GNU's
      // basic ones: a bracket makes them literal in both.
      out[n++] = '[';
      out[n++] = c;
      out[n++] = ']';
      return n;
    }
  } else if (spot.part == SedPart::replacement) {
    if (c == '\\' || c == '&' || c == spot.delimiter) out[n++] = '\\';
  }
  out[n++] = c;
  return n;
}

// Why::none gives nullptr, which callers of placeholder() and wordEnd() read as acceptance.
const char *SedScript::text(Why why) {
  switch (why) {
    case Why::none: break;
    case Why::expansion: return kExpansion;
    case Why::elsewhere: return kElsewherePart;
    case Why::unreadable: return kUnreadable;
    case Why::delimiter: return kDelimiter;
    case Why::bracketDelimiter: return kBracketDelimiter;
    case Why::caseless: return kCaseless;
    case Why::caseConversion: return kCaseConversion;
    case Why::exec: return kExec;
  }
  return nullptr;
}

// The fields have no initializers, so this must run before the first byte(). It is also the one
// place that clears filled_, exec_, doubt_ and refusal_, which outlive single commands.
void SedScript::reset() {
  state_ = State::command;
  delimiter_ = '\0';
  escaped_ = bracket_ = interval_ = false;
  bracketLength_ = 0;
  bracketClass_ = previous_ = '\0';
  filledPattern_ = filledReplacement_ = caseConversion_ = filled_ = exec_ = false;
  doubt_ = refusal_ = Why::none;
}

// Case conversion is judged here and not at the placeholder, since a \U may stand before or after
// it in the replacement.
void SedScript::commandEnds() {
  if (filledReplacement_ && caseConversion_) refuse(Why::caseConversion);
  filledPattern_ = filledReplacement_ = caseConversion_ = false;
  state_ = State::command;
}

// Keeps the first reason. Unlike doubt(), it leaves state_ alone, so the reading goes on.
void SedScript::refuse(Why why) {
  if (refusal_ == Why::none) refusal_ = why;
}

void SedScript::doubt(Why why) {
  if (doubt_ == Why::none) doubt_ = why;
  // What follows is taken as the rest of a line, so no later placeholder
  // counts as in a pattern.
  state_ = State::line;
}

void SedScript::commandLetter(char c) {
  if (c == 's') {
    state_ = State::sDelim;
  } else if (c == '{' || c == '}' || c == ';' || c == '\n' || blank(c)) {
    if (c != ' ' && c != '\t') commandEnds();
  } else if (c == '#') {
    state_ = State::comment;
  } else if (simpleCommand(c)) {
    state_ = State::end;
  } else if (c == 'e') {
    // Holds for the whole script: a later placeholder is refused by placeholder(), an earlier one
    // by wordEnd().
    exec_ = true;
    state_ = State::line;
  } else if (c >= 'a' && c <= 'z') {
    // a, i, c, r, w, b, t, y, ...: text, a file, a label.
    state_ = State::line;
  } else if (c == ':' || c == 'R' || c == 'W' || c == 'T') {
    state_ = State::line;
  } else {
    doubt(Why::unreadable);
  }
}

void SedScript::enterPattern(char delimiter, State state) {
  delimiter_ = delimiter;
  state_ = state;
  escaped_ = bracket_ = interval_ = false;
}

// The state stays as it was, but placeholder() tests doubt_ first, so the placeholders that follow
// are refused until reset().
void SedScript::unknown() {
  if (doubt_ == Why::none) doubt_ = Why::expansion;
}

void SedScript::elsewhere() {
  if (doubt_ == Why::none) doubt_ = Why::elsewhere;
}

// A byte of a regular expression (an address's or an s command's pattern);
// true when it was the closing delimiter.
bool SedScript::patternByte(char c) {
  if (bracket_) {
    // Only the first two positions matter, so the count stops at 3 and cannot overflow.
    if (bracketLength_ < 3) ++bracketLength_;
    if (bracketClass_ != '\0') {
      if (c == ']' && previous_ == bracketClass_) bracketClass_ = '\0';
    } else if (previous_ == '[' && bracketLength_ > 1 && (c == ':' || c == '.' || c == '=')) {
      // The length test keeps the opening [ from counting as the start of a class: in [:a] the
      // colon is byte 1, in [[:alpha:]] it is byte 2 and opens one.
      bracketClass_ = c;
    } else if (c == ']' && !(bracketLength_ == 1 || (bracketLength_ == 2 && previous_ == '^'))) {
      // A ] that comes first, or right after a leading ^, is a member: []a] closes at its second
      // ], and so does [^]a].
      bracket_ = false;
    }
    // GNU sed ends the expression at its delimiter even inside [...],
    // busybox does not.
    if (c == delimiter_) doubt(Why::bracketDelimiter);
    previous_ = c;
    return false;
  }
  // Tested before the delimiter, so the \/ in s/a\/b/c/ does not end the pattern.
  if (escaped_) {
    escaped_ = false;
    if (c == '{') interval_ = true;
    if (c == '}') interval_ = false;
    if (c == '\n') doubt(Why::unreadable);
    return false;
  }
  if (c == delimiter_) return true;
  if (c == '\\') {
    escaped_ = true;
  } else if (c == '[') {
    bracket_ = true;
    bracketLength_ = 0;
    bracketClass_ = '\0';
    previous_ = c;
  } else if (c == '{') {
    // Whether the script is basic or extended is not known here, so both { and \{ count as opening
    // an interval.
    interval_ = true;
  } else if (c == '}') {
    interval_ = false;
  } else if (c == '\n') {
    doubt(Why::unreadable);
  }
  return false;
}

void SedScript::byte(char c) {
  switch (state_) {
    case State::command:
      if ((c >= '0' && c <= '9') || c == '$') {
        state_ = State::address;
      } else if (c == '/') {
        enterPattern('/', State::regex);
      } else if (c == '\\') {
        state_ = State::regexDelim;
      } else if (c == '!') {
      } else {
        commandLetter(c);
      }
      return;
    case State::address:
      if ((c >= '0' && c <= '9') || c == '$' || c == ',' || c == '~' || c == '+' || c == '!' || blank(c))
        return;
      // The byte belongs to what follows, so it is read again as the start of a command. In
      // /a/,/b/p the comma stays in the address state, the second / comes through here to open
      // another regex, and p comes through here as the command.
      state_ = State::command;
      return byte(c);
    case State::regexDelim:
      enterPattern(c, State::regex);
      // Must follow enterPattern(), which would otherwise overwrite the state that doubt() sets.
      if (!safeDelimiter(c)) doubt(Why::delimiter);
      return;
    case State::regex:
      if (patternByte(c)) state_ = State::regexFlags;
      return;
    case State::regexFlags:
      if (c == 'I') {
        if (filledPattern_) refuse(Why::caseless);
        return;
      }
      if (c == 'M') return;
      state_ = State::address;
      return byte(c);
    case State::sDelim:
      enterPattern(c, State::sPattern);
      if (!safeDelimiter(c)) doubt(Why::delimiter);
      return;
    case State::sPattern:
      if (patternByte(c)) state_ = State::sReplacement;
      return;
    case State::sReplacement:
      if (escaped_) {
        escaped_ = false;
        if (c != '\0' && strchr("LUluE", c) != nullptr) caseConversion_ = true;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == delimiter_) {
        state_ = State::sFlags;
      } else if (c == '\n') {
        doubt(Why::unreadable);
      }
      return;
    case State::sFlags:
      if (c == 'e') {
        exec_ = true;
      } else if (c == 'I' || c == 'i') {
        // filledPattern_ is still set from an address before this s, so a placeholder there makes
        // the flag refused too.
        if (filledPattern_) refuse(Why::caseless);
      } else if (c == 'w') {
        // commandEnds() sets the state back to command, so the new state has to be set after it.
        commandEnds();
        state_ = State::line;
      } else if (c == ';' || c == '\n' || c == '}') {
        commandEnds();
      } else if (c == '#') {
        commandEnds();
        state_ = State::comment;
      } else if (blank(c)) {
        state_ = State::end;
      } else if (!(c == 'g' || c == 'p' || c == 'm' || c == 'M' || (c >= '0' && c <= '9'))) {
        doubt(Why::unreadable);
      }
      return;
    case State::end:
      if (c == ';' || c == '\n' || c == '}') {
        commandEnds();
      } else if (c == '#') {
        commandEnds();
        // Digits pass as the number some commands take, as in q5.
        state_ = State::comment;
      } else if (!blank(c) && !(c >= '0' && c <= '9')) {
        doubt(Why::unreadable);
      }
      return;
    case State::line:
      // A backslash carries the text of a, i and c over the line end.
      if (escaped_) {
        escaped_ = false;
      } else if (c == '\\') {
        escaped_ = true;
      } else if (c == '\n' && doubt_ == Why::none) {
        commandEnds();
      }
      return;
    case State::comment:
      if (c == '\n') commandEnds();
      return;
  }
}

// Fills *spot only when it returns nullptr. The inserted text is not run through byte() here:
// escaped, it is literal, so the state after it is the state before it.
const char *SedScript::placeholder(SedSpot *spot) {
  if (doubt_ != Why::none) return text(doubt_);
  if (refusal_ != Why::none) return text(refusal_);
  if (exec_) return kExec;
  bool pattern = state_ == State::regex || state_ == State::sPattern;
  if (!pattern && state_ != State::sReplacement) return kElsewhere;
  // The backslash would pair with the first escaping byte: a text of . after it would give \\.
  // which matches a backslash and then any character.
  if (escaped_) return kAfterBackslash;
  // Inside [...] a backslash is an ordinary member, so sedEscape's forms would not hold there.
  if (pattern && bracket_) return kInBracket;
  if (pattern && interval_) return kInInterval;
  filled_ = true;
  spot->part = pattern ? SedPart::pattern : SedPart::replacement;
  spot->delimiter = delimiter_;
  if (pattern)
    filledPattern_ = true;
  else
    filledReplacement_ = true;
  return nullptr;
}

const char *SedScript::wordEnd() {
  // Read before join(), whose line end may run commandEnds() and clear both flags.
  bool filled = filledPattern_ || filledReplacement_;
  join();
  // join() may itself have raised this, through the case conversion check in commandEnds().
  if (refusal_ != Why::none) return text(refusal_);
  if (exec_ && filled_) return kExec;
  // A pattern or replacement cut by the line end is one sed would not read.
  return filled ? text(doubt_) : nullptr;
}

}  // namespace qel
