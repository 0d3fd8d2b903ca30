// Follows the script of a sed command, byte by byte as sed reads it (after
// the shell's quote removal), far enough to tell where a placeholder stands
// in it. Only the pattern and the replacement of an s command, and the
// regular expression of an address, can take a text: there it is escaped so
// that sed matches or writes exactly its bytes, in basic and extended
// syntax alike. Everywhere else, and wherever the reading is in doubt, a
// placeholder is refused.
#ifndef QEL_SHELL_SED_SCRIPT_H
#define QEL_SHELL_SED_SCRIPT_H

#include <stddef.h>

namespace qel {

enum class SedPart : unsigned char {
  none,         // not in a sed script
  pattern,      // an s command's pattern, or an address
  replacement,  // an s command's replacement
};

// Where a placeholder stands in a sed script, for the escaping.
struct SedSpot {
  SedPart part = SedPart::none;
  char delimiter = '\0';
};

// Up to 7 bytes: the escaped form of c where spot stands, into out; 0 when
// c cannot be written there (a line end).
size_t sedEscape(char c, const SedSpot &spot, char *out);

class SedScript {
 public:
  void reset();
  // c as sed reads it.
  void byte(char c);
  // Something whose bytes are not known stands here: an expansion, or a
  // part of the script that is not in the template as a word of its own
  // (a -f file, a -e joined to its option, an operand taken for the script
  // that a later -e makes a file).
  void unknown();
  void elsewhere();
  // The -e scripts of one sed are joined by line ends.
  void join() { byte('\n'); }
  // A placeholder stands here: where, or why it is refused.
  const char *placeholder(SedSpot *spot);
  // Why the script cannot keep its placeholders data, now that the word
  // holding them has ended; nullptr when it can.
  const char *wordEnd();

 private:
  enum class State : unsigned char {
    command,      // where a command (or its address) starts
    address,      // after an address: more of it, !, or the command
    regexDelim,   // after \ in an address: its delimiter follows
    regex,        // an address's regular expression
    regexFlags,   // after an address's regular expression: I, M
    sDelim,       // after s: its delimiter follows
    sPattern,
    sReplacement,
    sFlags,
    end,          // after a command that takes no text: ; or a line end
    line,         // the rest of the line is the command's (text, file, label)
    comment,
  };
  // Why the reading is in doubt, or the placeholders cannot stay data.
  enum class Why : unsigned char {
    none,
    expansion,
    elsewhere,
    unreadable,
    delimiter,
    bracketDelimiter,
    caseless,
    caseConversion,
    exec,
  };
  void commandEnds();
  void doubt(Why why);
  void commandLetter(char c);
  void enterPattern(char delimiter, State state);
  bool patternByte(char c);

  static const char *text(Why why);
  void refuse(Why why);

  // Packed: one of these stands in every level of a template's commands.
  State state_;
  char delimiter_;
  unsigned char bracketLength_;  // bytes of the bracket expression so far (counted up to 3)
  char bracketClass_;  // inside [:...:], [.....] or [=...=]: its : . or =
  char previous_;      // the byte before, inside [...]
  Why doubt_;          // the reading is in doubt from here on
  Why refusal_;        // its placeholders cannot stay data
  bool escaped_ : 1;   // the byte before was a backslash that escapes
  bool bracket_ : 1;   // inside [...] of a pattern
  bool interval_ : 1;  // inside \{...\} or {...} of a pattern
  bool filledPattern_ : 1;      // a placeholder in this s command's pattern or address
  bool filledReplacement_ : 1;  // ... in its replacement
  bool caseConversion_ : 1;     // \L \U \l \u \E in the replacement
  bool filled_ : 1;    // a placeholder anywhere in the script
  bool exec_ : 1;      // an e command or an s command with the e flag
};

}  // namespace qel

#endif  // QEL_SHELL_SED_SCRIPT_H
