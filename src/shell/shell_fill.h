// Filling a profile's command template so that the caller's texts reach the
// shell as data, whatever bytes they hold.
#ifndef QEL_LIBQEL_SHELL_FILL_H
#define QEL_LIBQEL_SHELL_FILL_H

#include <stddef.h>

namespace qel {

// One placeholder of a template and the text that takes its place. A null
// text leaves the placeholder in the command as written. With asWords, the
// words[0..wordCount) take its place instead, each one single-quoted word;
// such a placeholder must stand as a word of its own outside all quoting.
struct Placeholder {
  const char *name;
  const char *text;
  bool asWords = false;
  const char *const *words = nullptr;
  size_t wordCount = 0;
  // Each / of the text written \/, except in sed's script, where the text
  // is escaped for sed instead.
  bool slashes = false;
};

// What fillTemplate noticed about where the placeholders it filled stand.
enum FillNote : unsigned {
  kNoteSedScript = 1,  // in sed's script, escaped for sed
  kNoteMayBeOption = 2,  // at the start of an argument without -- before it
};

// Builds a command from templ in one left-to-right pass. Where a placeholder
// of the list stands (the first of the list that matches at a position wins)
// its text is inserted quoted for the shell context of that position:
// unquoted as one single-quoted word, inside '...' with each ' written '\'',
// inside "..." with a backslash before each of $ ` " \. Inserted text is
// never searched for placeholders again, and placeholders inside a comment
// stay as written: a # opens one where a new word starts (after a blank, an
// operator, the ) of a subshell or the )) of ((...))), not inside a word.
//
// Returns QEL_OK with *command set to a malloc'd string; QEL_ENOMEM when the
// command cannot be allocated; QEL_EPROFILE, with *reason set to a constant
// text, for a template whose quoting does not close around an inserted
// text, or that would need a placeholder filled where no quoting is safe in
// every shell (inside backquotes, $'...', ${...} or arithmetic, right after
// a $ or a backslash, after a backslash-newline, or after a construct that
// shells parse differently, such as <(...), x=(...) or a # inside ((...));
// after such a construct a placeholder in what looks like a comment is
// refused too, since the shells may not agree that it is one), or where a
// second shell would read the inserted text as code (CommandWords: the -c
// argument of a shell, su or flock, any argument of eval, sg, . or ssh, the
// options before them, a pipe into what may be a shell), or where sed's
// script would not keep it data (below).
// Where a text is code to a later shell only through a variable, any
// placeholder is refused once an expansion stands where it would be code
// (an argument of eval or a -c, sed's script), wherever
// that is: a loop may run the expansion after the assignment.
//
// In sed's script a text is escaped for sed's pattern or replacement (each
// of \ . * [ ^ $ and the delimiter after a backslash, + ? ( ) { } | inside
// [...], in a replacement \ & and the delimiter after a backslash) and then
// quoted for the shell; a placeholder anywhere else in the script, a text
// holding a line end there, or = in a pattern (it could match another key's
// line), and a text beginning with - where sed may take it for an option,
// are refused (sed_script.h).
//
// *command is untouched on failure. With offset given, a refusal also sets
// *offset to the byte of templ at which filling stopped: the offending
// placeholder, or the end of templ for quoting that does not close. With
// notes given, *notes is set to the FillNote bits of the placeholders filled.
int fillTemplate(const char *templ, const Placeholder *placeholders, size_t count, char **command,
                 const char **reason, size_t *offset = nullptr, unsigned *notes = nullptr);

}  // namespace qel

#endif  // QEL_LIBQEL_SHELL_FILL_H
