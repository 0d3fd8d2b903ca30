/* What the files of the qel tool share: the options given, the way a
 * failure is told, and the commands that live in files of their own. */
#ifndef QEL_TOOLS_TOOL_H
#define QEL_TOOLS_TOOL_H

#include <qel.h>

/* The tool's own exit statuses: outside 1..19 (the library's statuses),
 * and away from the shell's own 126 and up; those of 64 and up as in
 * sysexits.h. */
enum {
  EXIT_NO_VALUE = 20,     /* get: a key without a value */
  EXIT_CHECK_ERRORS = 21, /* check: an operation cannot run */
  EXIT_USAGE = 64,        /* the command line is wrong */
  EXIT_DATA = 65,         /* input or a dump the command cannot take */
  EXIT_NO_INPUT = 66,     /* a FILE that cannot be opened or read */
  EXIT_WRITE = 74         /* standard output cannot be written */
};

/* -n, -q and -j. */
extern int dryRun;
extern int quiet;
extern int json;
/* The index of the first of the command's words after "--", which are no
 * options ("--" itself removed); past every word when there is none. */
extern int firstOperand;
/* The line of a batch that runs, or 0: failures name it. */
extern long batchLine;

/* Whether a library status says that the storage refused: its command
 * printed something, or its method reported a failure. */
int storageRefused(int status);
struct jsonWriter;
/* The member "by" of a failure of the library's status: "storage" when
 * the storage refused (storageRefused), else "qel". */
void jsonFailureSide(struct jsonWriter *w, int status);
/* A failure of the tool's own: "qel: WHAT: REASON" (or one JSON object
 * with "status":null, nothing with -q). Returns exitStatus. */
int toolFailure(int exitStatus, const char *what, const char *reason);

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
/* qel pending, and qel recover when recover (pending.c). */
int runPending(int recover);

#endif /* QEL_TOOLS_TOOL_H */
