/* The tool's JSON writer: objects, arrays, strings, integers and null, one
 * document a line. Keys and values of qel are bytes; a string is written
 * so that every parser reads it:
 *  - '"' and '\' get a backslash; the control bytes 0x00-0x1f and 0x7f are
 *    written \b, \f, \n, \r, \t or \u00XX; U+2028 and U+2029, valid JSON
 *    but line ends to JavaScript, are written \u2028 and \u2029;
 *  - valid UTF-8 is written as it is;
 *  - each byte of a sequence that is not valid UTF-8, 0x80 to 0xff, is
 *    written as the escape of the lone surrogate U+DC80 to U+DCFF: byte XY
 *    as \udcXY. Valid UTF-8 never gives such an escape, so every text reads
 *    back to its bytes: a reader maps U+DC80..U+DCFF back to a byte each
 *    (Python: s.encode("utf-8", "surrogateescape")), and two keys that
 *    differ in such bytes stay two members.
 *
 * A writer puts the commas itself: call jsonKey before every member of an
 * object, then one value call. The output goes to a stdio stream; its
 * errors are left to the stream (check ferror or fflush at the end).
 *
 *   struct jsonWriter w;
 *   jsonStart(&w, stdout);
 *   jsonObjectBegin(&w);
 *   jsonKey(&w, "a"); jsonString(&w, "1");
 *   jsonKey(&w, "b"); jsonString(&w, NULL);    -> {"a":"1","b":null}
 *   jsonObjectEnd(&w);
 *   jsonFinish(&w);                            -> the line end
 */
#ifndef QEL_TOOLS_JSON_H
#define QEL_TOOLS_JSON_H

#include <stddef.h>
#include <stdio.h>

/* Nesting deeper than this is written all the same, with the commas of the
 * levels beyond it possibly wrong; the tool nests three deep at most. */
#define JSON_MAX_DEPTH 16

#ifdef __cplusplus
extern "C" {
#endif

struct jsonWriter {
  FILE *out;
  int depth;
  /* Per level: whether a value was written there already (a comma is due). */
  unsigned char written[JSON_MAX_DEPTH];
  /* A key was written and its value is due: no comma before it. */
  int afterKey;
};

void jsonStart(struct jsonWriter *w, FILE *out);
void jsonObjectBegin(struct jsonWriter *w);
void jsonObjectEnd(struct jsonWriter *w);
void jsonArrayBegin(struct jsonWriter *w);
void jsonArrayEnd(struct jsonWriter *w);
/* The key of the next member of the object being written. */
void jsonKey(struct jsonWriter *w, const char *key);
/* As jsonKey, for size bytes of key. */
void jsonKeyBytes(struct jsonWriter *w, const char *key, size_t size);
/* A NUL-terminated text as a string; null is written as null. */
void jsonString(struct jsonWriter *w, const char *text);
/* size bytes of text (NUL bytes included, as \u0000). */
void jsonBytes(struct jsonWriter *w, const char *text, size_t size);
void jsonInt(struct jsonWriter *w, long long number);
void jsonBool(struct jsonWriter *w, int value);
void jsonNull(struct jsonWriter *w);
/* Ends the document with a line end. */
void jsonFinish(struct jsonWriter *w);

/* A failure as one line on out (standard error):
 * {"exit":E,"status":S,"text":T,"reason":R}. E is the tool's exit status;
 * S the library's status (negative), or null when status is 0: a failure
 * of the tool's own, such as a usage error; T the status's text (what
 * went wrong, for the tool's own); R the reason ("" when none). */
void jsonFailure(FILE *out, int exitStatus, int status, const char *text, const char *reason);
/* The members of jsonFailure, into an object begun on w: for a failure
 * that tells more members after them. */
void jsonFailureMembers(struct jsonWriter *w, int exitStatus, int status, const char *text, const char *reason);

#ifdef __cplusplus
}
#endif

#endif /* QEL_TOOLS_JSON_H */
