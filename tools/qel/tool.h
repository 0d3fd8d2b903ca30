/* What the files of the qel tool share: the options given, the way a
 * failure is told, and the commands that live in files of their own. */
#ifndef QEL_TOOLS_TOOL_H
#define QEL_TOOLS_TOOL_H

#include <qel.h>

/* -n, -q and -j. */
extern int dryRun;
extern int quiet;
extern int json;

/* The exit status of a library status S: 0 for QEL_OK, else -S, with the
 * status's text and qelLastError() on standard error ("qel: TEXT: REASON",
 * or one JSON object with -j, nothing with -q). On success the reason alone
 * is told when there is one, such as a notice that failed after a commit. */
int report(int status);
/* The exit status of a failing library status S: -S, or 1 for one that
 * would reach the shell's own statuses (126 and up). */
int exitStatusOf(int status);
/* A usage error: what is wrong, in one line, and where to read more. */
int usageError(const char *format, ...) QEL_PRINTF(1, 2);

/* qel apply [-0] [FILE] (apply.c): words are the words after "apply". */
int runApply(int words, char **argv);
/* qel changes (apply.c). */
int runChanges(void);

#endif /* QEL_TOOLS_TOOL_H */
