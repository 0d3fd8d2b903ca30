/* What the files of the qel tool share: the options given and the way a
 * failure is told. */
#ifndef QEL_TOOLS_TOOL_H
#define QEL_TOOLS_TOOL_H

/* -n, -q and -j. */
extern int dryRun;
extern int quiet;
extern int json;

/* The exit status of a library status S: 0 for QEL_OK, else -S, with the
 * status's text and qelLastError() on standard error ("qel: TEXT: REASON",
 * or one JSON object with -j, nothing with -q). */
int report(int status);

#endif /* QEL_TOOLS_TOOL_H */
