/* What the tool's commands share (qel.c). */
#ifndef QEL_TOOL_H
#define QEL_TOOL_H

#include <qel.h>

/* The exit status of a library status, with its text and the library's
 * reason on standard error (on success: the reason alone, when there is
 * one, such as a notice that failed after a commit). */
int report(int status);
/* A usage error: what is wrong, in one line, and where to read more. */
int usageError(const char *format, ...) QEL_PRINTF(1, 2);

/* qel apply [-0] [FILE] (apply.c): words are the words after "apply". */
int runApply(int words, char **argv);
/* qel changes (apply.c). */
int runChanges(void);

#endif
