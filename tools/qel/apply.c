/* qel apply and qel changes: a set of changes applied all together or not
 * at all (qelApply), and the keys changed since the last commit.
 *
 * The lines of apply are those of batch limited to changes and conditions:
 *   set KEY VALUE     KEY is the next word, VALUE the rest after one blank
 *   unset KEY         KEY is the rest of the line after one blank
 *   expect KEY VALUE  KEY must hold VALUE (split like set)
 *   absent KEY        KEY must have no value
 * A KEY that begins with "'" is quoted as in the shell: it ends at the
 * closing quote, and '\'' stands for a quote inside it; so a key may hold
 * blanks (qel export writes keys so). A CR before the line end belongs to
 * the line end.
 * Empty lines and lines that begin with "#" are skipped. With -0 the input
 * is fields each ended by a NUL byte instead, "set" KEY VALUE, "unset" KEY,
 * "expect" KEY VALUE, "absent" KEY, so keys and values may hold line ends. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "json.h"
#include "tool.h"

struct input {
  char *text;
  size_t size;
  qelChange *changes;
  long *where; /* the line (or record) of each change */
  size_t count;
};

static void release(struct input *in) {
  free(in->text);
  free(in->changes);
  free(in->where);
}

/* A file that cannot be opened or read: EXIT_NO_INPUT. */
static int fileFailure(const char *what, const char *name, int error) {
  char reason[512];
  snprintf(reason, sizeof reason, "%s: %s", name, strerror(error));
  return toolFailure(EXIT_NO_INPUT, what, reason);
}

/* The whole of the file, or of standard input (path null); 0 on success.
 * Input cut short for want of memory is a failure: a part of a set is no
 * set. */
static int readAll(const char *path, struct input *in) {
  FILE *f = path != NULL ? fopen(path, "re") : stdin;
  size_t room = 0;
  int noRoom = 0, readError, error = 0;
  if (f == NULL) return fileFailure("apply: cannot open", path, errno);
  for (;;) {
    size_t n;
    if (in->size + 1 >= room) {
      char *grown = realloc(in->text, room = room * 2 + 4096);
      if (grown == NULL) {
        noRoom = 1;
        break;
      }
      in->text = grown;
    }
    n = fread(in->text + in->size, 1, room - in->size - 1, f);
    in->size += n;
    if (n == 0) break;
  }
  readError = ferror(f);
  if (readError) error = errno;
  if (path != NULL && fclose(f) != 0 && !readError) {
    readError = 1;
    error = errno;
  }
  if (noRoom) return report(QEL_ENOMEM);
  if (readError) return fileFailure("apply: cannot read", path != NULL ? path : "standard input", error);
  in->text[in->size] = '\0';
  return 0;
}

static int add(struct input *in, const char *op, const char *key, const char *value, long where) {
  qelChange *c;
  if ((in->count & (in->count - 1)) == 0) {
    size_t room = in->count == 0 ? 8 : in->count * 2;
    qelChange *changes = realloc(in->changes, room * sizeof *changes);
    long *wheres;
    if (changes == NULL) return 1;
    in->changes = changes;
    wheres = realloc(in->where, room * sizeof *wheres);
    if (wheres == NULL) return 1;
    in->where = wheres;
  }
  c = &in->changes[in->count];
  c->key = key;
  c->value = value;
  c->condition = QEL_ANY;
  c->expected = NULL;
  if (strcmp(op, "unset") == 0) {
    c->value = NULL;
  } else if (strcmp(op, "expect") == 0) {
    /* A change to the value the key must hold changes nothing: a condition. */
    c->condition = QEL_EXPECT;
    c->expected = value;
  } else if (strcmp(op, "absent") == 0) {
    c->value = NULL;
    c->condition = QEL_ABSENT;
  }
  in->where[in->count++] = where;
  return 0;
}

/* Whether op takes a value after its key; -1 for no such line. */
static int takesValue(const char *op) {
  if (strcmp(op, "set") == 0 || strcmp(op, "expect") == 0) return 1;
  if (strcmp(op, "unset") == 0 || strcmp(op, "absent") == 0) return 0;
  return -1;
}

/* A quoted key at text (its opening quote): unquoted in place, its end
 * (after the closing quote) in *after; null when no quote closes it. */
static char *unquoteKey(char *text, char **after) {
  char *from = text + 1, *to = text;
  for (;;) {
    char *close = strchr(from, '\'');
    size_t n;
    if (close == NULL) return NULL;
    n = (size_t)(close - from);
    memmove(to, from, n);
    to += n;
    from = close + 1;
    if (strncmp(from, "\\''", 3) != 0) break;
    *to++ = '\'';
    from += 3;
  }
  *after = from;
  *to = '\0';
  return text;
}

static int parseLines(struct input *in) {
  char *line = in->text, *end = in->text + in->size;
  long number = 0;
  while (line < end) {
    char *next = memchr(line, '\n', (size_t)(end - line));
    char *op, *key, *value = NULL;
    size_t n;
    int valued;
    if (next == NULL) next = end;
    *next = '\0';
    number++;
    if (strlen(line) != (size_t)(next - line)) return usageError("apply line %ld: holds a NUL byte (use -0)", number);
    if (next > line && next[-1] == '\r') next[-1] = '\0';
    op = line;
    line = next + 1;
    if (op[0] == '\0' || op[0] == '#') continue;
    n = strcspn(op, " \t");
    valued = op[n] != '\0' ? (op[n] = '\0', takesValue(op)) : takesValue(op);
    if (valued < 0) return usageError("apply line %ld: unknown line '%s' (set, unset, expect, absent)", number, op);
    if (op + n == next) return usageError("apply line %ld: %s needs %s", number, op, valued ? "KEY and VALUE" : "KEY");
    key = op + n + 1;
    if (key[0] == '\'') {
      char *after;
      if (unquoteKey(key, &after) == NULL) return usageError("apply line %ld: the quote of KEY is not closed", number);
      if (*after != '\0' && *after != ' ' && *after != '\t')
        return usageError("apply line %ld: a blank must follow the quoted KEY", number);
      if (valued && *after == '\0') return usageError("apply line %ld: %s needs KEY and VALUE", number, op);
      if (!valued && *after != '\0') return usageError("apply line %ld: %s takes only KEY", number, op);
      if (valued) value = after + 1;
    } else if (valued) {
      size_t k = strcspn(key, " \t");
      if (key[k] == '\0') return usageError("apply line %ld: %s needs KEY and VALUE", number, op);
      key[k] = '\0';
      value = key + k + 1;
    }
    if (add(in, op, key, value, number) != 0) return report(QEL_ENOMEM);
  }
  return 0;
}

static int parseFields(struct input *in) {
  char *at = in->text, *end = in->text + in->size;
  long record = 0;
  if (in->size > 0 && end[-1] != '\0') return usageError("apply -0: the input does not end with a NUL byte");
  while (at < end) {
    char *op = at, *key, *value = NULL;
    int valued = takesValue(op);
    record++;
    if (valued < 0) return usageError("apply record %ld: unknown record '%s' (set, unset, expect, absent)", record, op);
    at += strlen(at) + 1;
    if (at >= end) return usageError("apply record %ld: %s needs KEY", record, op);
    key = at;
    at += strlen(at) + 1;
    if (valued) {
      if (at >= end) return usageError("apply record %ld: %s needs KEY and VALUE", record, op);
      value = at;
      at += strlen(at) + 1;
    }
    if (add(in, op, key, value, record) != 0) return report(QEL_ENOMEM);
  }
  return 0;
}

/* A failure about one change: its line (or record) and key with the
 * status's text and the library's reason. */
static int changeFailure(const struct input *in, int fields, int status, size_t failed) {
  const char *reason = qelLastError(), *where = fields ? "record" : "line";
  int exitStatus = exitStatusOf(status);
  struct jsonWriter w;
  if (quiet) return exitStatus;
  if (!json) {
    fprintf(stderr, "qel: apply %s %ld: %s%s%s\n", where, in->where[failed], qelStrerror(status),
            reason[0] != '\0' ? ": " : "", reason);
    return exitStatus;
  }
  jsonStart(&w, stderr);
  jsonObjectBegin(&w);
  jsonFailureMembers(&w, exitStatus, status, qelStrerror(status), reason);
  jsonFailureSide(&w, status);
  jsonKey(&w, where);
  jsonInt(&w, in->where[failed]);
  jsonKey(&w, "key");
  jsonString(&w, in->changes[failed].key);
  jsonObjectEnd(&w);
  jsonFinish(&w);
  return exitStatus;
}

/* A set applied, as JSON: {"applied":N,"conditions":M}, the set and unset
 * lines (those that changed nothing included) and the expect and absent
 * lines. */
static void printApplied(const struct input *in) {
  struct jsonWriter w;
  size_t i, conditions = 0;
  for (i = 0; i < in->count; i++) conditions += in->changes[i].condition != QEL_ANY;
  jsonStart(&w, stdout);
  jsonObjectBegin(&w);
  jsonKey(&w, "applied");
  jsonInt(&w, (long long)(in->count - conditions));
  jsonKey(&w, "conditions");
  jsonInt(&w, (long long)conditions);
  jsonObjectEnd(&w);
  jsonFinish(&w);
}

/* The token of a confirmed set: its line, or {"token":TOKEN}. */
static void printToken(const char *token) {
  struct jsonWriter w;
  if (!json) {
    printf("%s\n", token);
    return;
  }
  jsonStart(&w, stdout);
  jsonObjectBegin(&w);
  jsonKey(&w, "token");
  jsonString(&w, token);
  jsonObjectEnd(&w);
  jsonFinish(&w);
}

/* apply [-0] [--confirm SECONDS] [FILE], the options in either order. */
int runApply(int words, char **argv) {
  struct input in = {NULL, 0, NULL, NULL, 0};
  int fields = 0, at = 1, confirm = 0;
  unsigned long seconds = 0;
  const char *path;
  char *token = NULL;
  size_t failed = 0;
  int result, status;
  while (at <= words && at < firstOperand) {
    if (strcmp(argv[at], "-0") == 0 && !fields) {
      fields = 1;
      at++;
    } else if (strcmp(argv[at], "--confirm") == 0 && !confirm) {
      char *end;
      if (at + 1 > words) return usageError("apply --confirm takes SECONDS");
      errno = 0;
      seconds = strtoul(argv[at + 1], &end, 10);
      if (errno != 0 || *end != '\0' || end == argv[at + 1] || argv[at + 1][0] == '-' || seconds < 1 ||
          seconds > 86400)
        return usageError("apply --confirm takes SECONDS from 1 to 86400, not '%s'", argv[at + 1]);
      confirm = 1;
      at += 2;
    } else {
      break;
    }
  }
  if (words > at) return usageError("apply takes only [-0] [--confirm SECONDS] [FILE]");
  path = at <= words ? argv[at] : NULL;
  /* "-" is standard input, as everywhere a FILE is read; "./-" the file. */
  if (path != NULL && strcmp(path, "-") == 0) path = NULL;
  result = readAll(path, &in);
  if (result == 0) result = fields ? parseFields(&in) : parseLines(&in);
  if (result != 0) {
    release(&in);
    return result;
  }
  status = confirm ? qelApplyConfirmed(in.changes, in.count, (unsigned)seconds, &token, &failed)
                   : qelApply(in.changes, in.count, &failed);
  if (status != QEL_OK && failed < in.count) {
    result = changeFailure(&in, fields, status, failed);
  } else {
    if (status == QEL_OK && confirm) printToken(token);
    else if (status == QEL_OK && json) printApplied(&in);
    result = report(status);
  }
  free(token);
  release(&in);
  return result;
}

/* The keys one a line, or with -j {"changes":[KEY,...]}, where a key that
 * holds a line end stays one key. */
int runChanges(void) {
  char *keys = NULL;
  size_t length = 0, at;
  struct jsonWriter w;
  int status = qelChangedKeys(&keys, &length);
  if (status != QEL_OK) return report(status);
  if (json) {
    jsonStart(&w, stdout);
    jsonObjectBegin(&w);
    jsonKey(&w, "changes");
    jsonArrayBegin(&w);
  }
  for (at = 0; at < length; at += strlen(keys + at) + 1) {
    if (json)
      jsonString(&w, keys + at);
    else
      printf("%s\n", keys + at);
  }
  if (json) {
    jsonArrayEnd(&w);
    jsonObjectEnd(&w);
    jsonFinish(&w);
  }
  free(keys);
  return report(QEL_OK);
}
