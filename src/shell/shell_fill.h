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
// argument of a shell, su or flock, any argument of eval or ssh, the
// options before them).
// *command is untouched on failure. With offset given, a refusal also sets
// *offset to the byte of templ at which filling stopped: the offending
// placeholder, or the end of templ for quoting that does not close.
int fillTemplate(const char *templ, const Placeholder *placeholders, size_t count, char **command,
                 const char **reason, size_t *offset = nullptr);

}  // namespace qel

#endif  // QEL_LIBQEL_SHELL_FILL_H
