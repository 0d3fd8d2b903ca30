/* qel: the operations of libqel from the command line.
 *
 *   qel [-c FILE] [-p FILE] [-s FILE] [-n] [-q] [-j] COMMAND
 *
 * COMMAND is one of get KEY..., set KEY VALUE, unset KEY, show [PREFIX],
 * export [-0] [PREFIX], commit, discard, profile, config, check, batch
 * (commands from standard input, one a line), apply (a change set,
 * apply.c), changes, recover (what a writer left at the lock file,
 * apply.c) and help [COMMAND]. The options call qelSetConfigFile,
 * qelSetProfile and qelSetStorageFile before the command; -n turns get,
 * set, unset, show, commit and discard into dry runs (qelPlan); -j writes
 * what the commands print, and the
 * failures, as JSON (json.h); -q silences standard error. The tool is built
 * on the public calls of the library alone. Exit status: 0 on success, -S for a failing status S
 * (its text and the reason on standard error), EXIT_NO_VALUE for a get
 * without a value, EXIT_CHECK_ERRORS for a check that found errors,
 * EXIT_USAGE for a usage error, EXIT_DATA for a dump or input the command
 * cannot take, EXIT_NO_INPUT for a file that cannot be read, EXIT_WRITE for
 * output that cannot be written. */
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <limits.h>
#include <qel.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "json.h"
#include "tool.h"

#ifndef QEL_TOOL_VERSION
#define QEL_TOOL_VERSION "unknown"
#endif


/* How long the tool waits at its end for the compression of a log
 * generation that its call rotated: a 1 MiB generation takes a few tens of
 * milliseconds, and the compression would otherwise die with the tool. */
enum { COMPRESSION_WAIT_MS = 2000 };

/* The answer of the current-path queries when no configuration is read. */
static const char noConfig[] = "can not open config";

static const char usageHead[] =
    "usage: qel [-c|--config FILE] [-p|--profile FILE] [-s|--storage FILE]\n"
    "           [-n|--dry-run] [-q|--quiet] [-j|--json] COMMAND [--] [WORD...]\n"
    "       qel --help | --version | help COMMAND | COMMAND --help\n"
    "commands:\n";
static const char usageOptions[] =
    "options:\n"
    "  -c FILE          use FILE as qel.conf, or fail (exit 5) when it cannot be used\n"
    "  -p FILE          use FILE as the profile\n"
    "  -s FILE          use FILE as the storage file\n"
    "  -n               print the command get, set, unset, show, commit or discard\n"
    "                   would run (or the method it would call), and run nothing\n"
    "  -q               write nothing on standard error (the exit status says\n"
    "                   what happened)\n"
    "  -j               print as JSON, one document a line, and write failures\n"
    "                   on standard error as JSON\n"
    "\"--\" after COMMAND ends its options: the words after it are keys and values.\n"
    "Exit status: 0 done; 20 no value; 8, 9, 10, 15 the storage refused; 13 a value\n"
    "changed (apply); 64 usage; others: qel failed (see qel(1)).\n";

int dryRun;
int quiet;
int json;
int firstOperand = INT_MAX;

/* A usage error: what is wrong, in one line, and where to read more. */
int usageError(const char *format, ...) {
  char problem[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(problem, sizeof problem, format, ap);
  va_end(ap);
  if (quiet) return EXIT_USAGE;
  if (json)
    jsonFailure(stderr, EXIT_USAGE, 0, "usage error", problem);
  else
    fprintf(stderr, "qel: %s\nTry 'qel --help' for more information.\n", problem);
  return EXIT_USAGE;
}

int exitStatusOf(int status) { return status < 0 && status >= -125 ? -status : 1; }

long batchLine;

/* "batch line N: " while a line of a batch runs, else "". */
static const char *place(char *buffer, size_t size) {
  if (batchLine == 0) return "";
  snprintf(buffer, size, "batch line %ld: ", batchLine);
  return buffer;
}

int storageRefused(int status) {
  return status == QEL_ESETOUTPUT || status == QEL_EUNSETOUTPUT || status == QEL_ECOMMITOUTPUT ||
         status == QEL_EMETHOD;
}

void jsonFailureSide(struct jsonWriter *w, int status) {
  jsonKey(w, "by");
  jsonString(w, storageRefused(status) ? "storage" : "qel");
}

/* A failure as one JSON object, with the batch line it happened on; the
 * warning of a success as {"warning":REASON}. */
static void jsonReport(int exitStatus, int status, const char *reason) {
  struct jsonWriter w;
  jsonStart(&w, stderr);
  jsonObjectBegin(&w);
  if (status == QEL_OK) {
    jsonKey(&w, "warning");
    jsonString(&w, reason);
  } else {
    jsonFailureMembers(&w, exitStatus, status, qelStrerror(status), reason);
    jsonFailureSide(&w, status);
  }
  if (batchLine != 0) {
    jsonKey(&w, "line");
    jsonInt(&w, batchLine);
  }
  jsonObjectEnd(&w);
  jsonFinish(&w);
}

/* The exit status of a library status, with its text and the library's
 * reason on standard error. */
int report(int status) {
  const char *reason;
  char where[48];
  int exitStatus = exitStatusOf(status);
  reason = qelLastError();
  if (status == QEL_OK) {
    /* A success can still carry a reason: a notice that failed after a
     * commit, keys of qel.conf that are ignored. A batch tells the same
     * warning once. */
    static char told[1024];
    if (reason[0] != '\0' && strncmp(told, reason, sizeof told - 1) == 0) return 0;
    snprintf(told, sizeof told, "%s", reason);
    if (reason[0] != '\0' && !quiet) {
      if (json)
        jsonReport(0, status, reason);
      else
        fprintf(stderr, "qel: %s\n", reason);
    }
    return 0;
  }
  if (quiet) return exitStatus;
  if (json)
    jsonReport(exitStatus, status, reason);
  else if (reason[0] != '\0')
    fprintf(stderr, "qel: %s%s: %s\n", place(where, sizeof where), qelStrerror(status), reason);
  else
    fprintf(stderr, "qel: %s%s\n", place(where, sizeof where), qelStrerror(status));
  return exitStatus;
}

int toolFailure(int exitStatus, const char *what, const char *reason) {
  char where[48];
  if (quiet) return exitStatus;
  if (json) {
    struct jsonWriter w;
    jsonStart(&w, stderr);
    jsonObjectBegin(&w);
    jsonFailureMembers(&w, exitStatus, 0, what, reason);
    if (batchLine != 0) {
      jsonKey(&w, "line");
      jsonInt(&w, batchLine);
    }
    jsonObjectEnd(&w);
    jsonFinish(&w);
  } else {
    fprintf(stderr, "qel: %s%s%s%s\n", place(where, sizeof where), what, reason[0] != '\0' ? ": " : "", reason);
  }
  return exitStatus;
}

/* With -q nothing reaches standard error, also not from the library (the
 * line about a refused log, log lines when the log cannot be written) or
 * from a method library. */
static void silenceStandardError(void) {
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  if (fd != STDERR_FILENO) {
    dup2(fd, STDERR_FILENO);
    close(fd);
  }
}

/* One JSON document on standard output: {"KEY":TEXT} (null for no text). */
static void printJsonMember(const char *key, const char *text) {
  struct jsonWriter w;
  jsonStart(&w, stdout);
  jsonObjectBegin(&w);
  jsonKey(&w, key);
  jsonString(&w, text);
  jsonObjectEnd(&w);
  jsonFinish(&w);
}

/* The commands with the words they take after their name (a negative
 * count: at most that many; INT_MAX: one or more), their usage, and the
 * function that runs one, given the command's words (argv[0] its name). */
struct command {
  const char *name;
  int words;
  const char *wordsText;
  int (*run)(int argc, char **argv);
  const char *usage;
};

enum { ONE_OR_MORE = 1000 };

static int doGet(int argc, char **argv);
static int doSet(int argc, char **argv);
static int doUnset(int argc, char **argv);
static int doShow(int argc, char **argv);
static int doCommit(int argc, char **argv);
static int doDiscard(int argc, char **argv);
static int doProfile(int argc, char **argv);
static int doConfig(int argc, char **argv);
static int doCheck(int argc, char **argv);
static int runBatch(int argc, char **argv);
static int doApply(int argc, char **argv);
static int doChanges(int argc, char **argv);
static int doExport(int argc, char **argv);
static int doRules(int argc, char **argv);
static int doConfirm(int argc, char **argv);
static int doRevert(int argc, char **argv);
static int doPending(int argc, char **argv);
static int doRecover(int argc, char **argv);
static int doHelp(int argc, char **argv);

static const struct command commands[] = {
    {"get", ONE_OR_MORE, "KEY", doGet,
     "  get KEY...       print the value of each KEY and a newline, in order; a KEY\n"
     "                   without a value gives an empty line (one KEY alone: nothing)\n"
     "                   and exit 20; all are read at one moment\n"},
    {"set", 2, "KEY and VALUE", doSet, "  set KEY VALUE    set KEY to VALUE\n"},
    {"unset", 1, "KEY", doUnset, "  unset KEY        remove KEY\n"},
    {"show", -1, "[PREFIX]", doShow,
     "  show [PREFIX]    print all values as the profile's show command gives them;\n"
     "                   with PREFIX only the KEY=VALUE lines whose KEY begins so\n"},
    {"export", -2, "[-0] [PREFIX]", doExport,
     "  export [-0] [PREFIX]  print the values (or those whose KEY begins with\n"
     "                   PREFIX) as set lines that apply reads back exactly;\n"
     "                   -0: as the NUL-ended fields of apply -0\n"},
    {"commit", 0, NULL, doCommit, "  commit           make the changes permanent\n"},
    {"discard", 0, NULL, doDiscard,
     "  discard          put back the values of the last commit, dropping the\n"
     "                   changes made since\n"},
    {"profile", 0, NULL, doProfile, "  profile          print the profile in use\n"},
    {"config", 0, NULL, doConfig, "  config           print the path of the qel.conf in use\n"},
    {"check", 0, NULL, doCheck,
     "  check            check the configuration and the profile, run nothing;\n"
     "                   exit 0 when every operation the profile defines can run,\n"
     "                   21 when one cannot\n"},
    {"batch", 0, NULL, runBatch,
     "  batch            run the commands of standard input, one a line, up to the\n"
     "                   first failure; \"set KEY VALUE\" takes the rest of the line\n"
     "                   after KEY and one blank as VALUE\n"},
    {"apply", -4, "[-0] [--confirm SECONDS] [FILE]", doApply,
     "  apply [-0] [--confirm SECONDS] [FILE]  apply the set, unset, expect KEY VALUE\n"
     "                   and absent KEY lines of FILE (\"-\" or none: standard input)\n"
     "                   all together or not at all; -0: NUL-ended fields; exit 13\n"
     "                   when a value changed, 66 when FILE cannot be read;\n"
     "                   --confirm: print a token, and put the set back after\n"
     "                   SECONDS unless confirmed (exit 19 while one waits)\n"},
    {"confirm", 1, "TOKEN", doConfirm,
     "  confirm TOKEN    keep the confirmed set of TOKEN (exit 18: none waits)\n"},
    {"revert", 1, "TOKEN", doRevert, "  revert TOKEN     put the set of TOKEN back now\n"},
    {"pending", 0, NULL, doPending,
     "  pending          print the set that awaits confirmation: its token, deadline\n"
     "                   and keys, those changed since marked (exit 18: none)\n"},
    {"recover", 0, NULL, doRecover,
     "  recover          finish a set left half done and put back a pending set past\n"
     "                   its deadline or from before this boot, as at boot; print\n"
     "                   the journal found and what still waits\n"},
    {"changes", 0, NULL, doChanges, "  changes          print the keys changed since the last commit\n"},
    {"rules", -1, "[KEY]", doRules,
     "  rules [KEY]      print the profile's rule that holds for KEY (nothing when\n"
     "                   none does), or every rule, as valid.NAME=RULE lines\n"},
    {"help", -1, "[COMMAND]", doHelp, "  help [COMMAND]   print the usage of COMMAND, or of all\n"},
};

enum { COMMAND_COUNT = sizeof commands / sizeof commands[0] };

static const struct command *findCommand(const char *name) {
  size_t i;
  for (i = 0; i < COMMAND_COUNT; i++)
    if (strcmp(name, commands[i].name) == 0) return &commands[i];
  return NULL;
}

/* The whole usage, or that of one command (with the options). */
static int printUsage(const struct command *only) {
  size_t i;
  fputs(usageHead, stdout);
  for (i = 0; i < COMMAND_COUNT; i++)
    if (only == NULL || only == &commands[i]) fputs(commands[i].usage, stdout);
  fputs(usageOptions, stdout);
  return 0;
}

static int doHelp(int argc, char **argv) {
  const struct command *c = NULL;
  if (argc > 1 && (c = findCommand(argv[1])) == NULL) return usageError("unknown command '%s'", argv[1]);
  return printUsage(c);
}

/* What is wrong with the command argv[0] and its argc - 1 words, into
 * problem (size bytes); 0 when nothing is. */
static int commandProblem(int argc, char **argv, char *problem, size_t size) {
  const struct command *c = findCommand(argv[0]);
  if (c != NULL) {
    if (c->words == ONE_OR_MORE && argc >= 2) return 0;
    if (c->words == ONE_OR_MORE) {
      snprintf(problem, size, "%s needs %s", c->name, c->wordsText);
      return 1;
    }
    /* A negative count: at most that many words. */
    if (c->words < 0 && argc - 1 <= -c->words) return 0;
    if (c->words < 0)
      snprintf(problem, size, "%s takes only %s", c->name, c->wordsText);
    else if (argc - 1 < c->words)
      snprintf(problem, size, "%s needs %s", c->name, c->wordsText);
    else if (argc - 1 > c->words && c->words == 0)
      snprintf(problem, size, "%s takes no arguments", c->name);
    else if (argc - 1 > c->words)
      snprintf(problem, size, "%s takes only %s", c->name, c->wordsText);
    else
      return 0;
    return 1;
  }
  snprintf(problem, size, "unknown command '%s'", argv[0]);
  return 1;
}

/* The plan as JSON: {"operation":..., "key":..., "value":..., and
 * "command":TEXT, or "method":NAME with "library":PATH}. */
static void printJsonPlan(const char *operation, const char *key, const char *value, const qelAction *action) {
  struct jsonWriter w;
  jsonStart(&w, stdout);
  jsonObjectBegin(&w);
  jsonKey(&w, "operation");
  jsonString(&w, operation);
  if (key != NULL) {
    jsonKey(&w, "key");
    jsonString(&w, key);
  }
  if (value != NULL) {
    jsonKey(&w, "value");
    jsonString(&w, value);
  }
  if (action->method != NULL) {
    jsonKey(&w, "method");
    jsonString(&w, action->method);
    jsonKey(&w, "library");
    jsonString(&w, action->library);
  } else {
    jsonKey(&w, "command");
    jsonString(&w, action->command);
  }
  jsonObjectEnd(&w);
  jsonFinish(&w);
}

/* A dry run of an operation: the command it would run, or its method. */
static int plan(const char *operation, const char *key, const char *value) {
  char *text = NULL;
  qelAction *action = NULL;
  int status;
  if (json) {
    status = qelPlanAction(operation, key, value, &action);
    if (status == QEL_OK) printJsonPlan(operation, key, value, action);
    free(action);
    return report(status);
  }
  status = qelPlan(operation, key, value, &text);
  if (status == QEL_OK) printf("%s\n", text);
  free(text);
  return report(status);
}

/* get: the values of count keys, read at one moment (qelGetMany). Plain,
 * one line each in order, an empty line for a key without a value (one key
 * alone: nothing); as JSON one object, null for a key without a value, each
 * key once. A key without a value gives EXIT_NO_VALUE. Nothing is printed
 * when the reads fail. */
static int doGet(int argc, char **argv) {
  size_t count = (size_t)argc - 1, i, j;
  const char *const *keys = (const char *const *)(argv + 1);
  char **values;
  struct jsonWriter w;
  int status, missing = 0;
  if (dryRun) {
    int result = 0;
    for (i = 0; i < count && result == 0; i++) result = plan("get", keys[i], NULL);
    return result;
  }
  values = calloc(count, sizeof *values);
  if (values == NULL) return report(QEL_ENOMEM);
  status = qelGetMany(keys, count, values);
  if (status == QEL_OK && json) {
    jsonStart(&w, stdout);
    jsonObjectBegin(&w);
  }
  for (i = 0; i < count && status == QEL_OK; i++) {
    missing = missing || values[i] == NULL;
    if (!json) {
      if (values[i] != NULL)
        printf("%s\n", values[i]);
      else if (count > 1)
        putchar('\n');
      if (values[i] == NULL && !quiet) fprintf(stderr, "qel: get: no value for '%s'\n", keys[i]);
      continue;
    }
    for (j = 0; j < i && strcmp(keys[j], keys[i]) != 0; j++) {
    }
    if (j < i) continue;
    jsonKey(&w, keys[i]);
    jsonString(&w, values[i]);
  }
  if (status == QEL_OK && json) {
    jsonObjectEnd(&w);
    jsonFinish(&w);
  }
  for (i = 0; i < count; i++) free(values[i]);
  free(values);
  if (status != QEL_OK) return report(status);
  (void)report(status);
  return missing ? EXIT_NO_VALUE : 0;
}

static int doSet(int argc, char **argv) {
  (void)argc;
  return dryRun ? plan("set", argv[1], argv[2]) : report(qelSet(argv[1], argv[2]));
}

static int doUnset(int argc, char **argv) {
  (void)argc;
  return dryRun ? plan("unset", argv[1], NULL) : report(qelUnset(argv[1]));
}

/* Whether text is KEY=VALUE lines, each KEY not empty, the last line
 * ended: the dump of both shipped profiles. */
static int keyValueLines(const char *text) {
  size_t size = text != NULL ? strlen(text) : 0;
  const char *at = text, *end = text + size;
  if (size == 0) return 1;
  if (end[-1] != '\n') return 0;
  while (at < end) {
    const char *line = memchr(at, '\n', (size_t)(end - at));
    const char *equals = memchr(at, '=', (size_t)(line - at));
    if (equals == NULL || equals == at) return 0;
    at = line + 1;
  }
  return 1;
}

/* Calls each for the dump's lines whose KEY begins with prefix (all for
 * null), with the length of the key and of the value. The dump is
 * KEY=VALUE lines. */
static void eachLine(const char *content, const char *prefix, void (*each)(void *, const char *, size_t, size_t),
                     void *context) {
  const char *at = content;
  size_t p = prefix != NULL ? strlen(prefix) : 0;
  while (at != NULL && *at != '\0') {
    const char *line = strchr(at, '\n');
    size_t key = (size_t)(strchr(at, '=') - at);
    if (key >= p && (p == 0 || strncmp(at, prefix, p) == 0)) each(context, at, key, (size_t)(line - at) - key - 1);
    at = line + 1;
  }
}

static void printLine(void *context, const char *line, size_t key, size_t value) {
  (void)context;
  fwrite(line, 1, key + 1 + value, stdout);
  putchar('\n');
}

static void jsonMember(void *context, const char *line, size_t key, size_t value) {
  struct jsonWriter *w = context;
  jsonKeyBytes(w, line, key);
  jsonBytes(w, line + key + 1, value);
}

/* The dump of qelShow in *content, refused with EXIT_DATA when a PREFIX
 * (or export) needs KEY=VALUE lines and it is none; 0 or the exit status. */
static int readDump(const char *command, int needLines, char **content, int *lines) {
  int status = qelShow(content);
  if (status != QEL_OK) return report(status);
  *lines = keyValueLines(*content);
  if (!needLines || *lines) return 0;
  free(*content);
  *content = NULL;
  return toolFailure(EXIT_DATA, command,
                     "the profile's show command gives no KEY=VALUE lines, so its keys cannot be told apart");
}

/* show: the dump as it is; with PREFIX its KEY=VALUE lines whose KEY
 * begins so. As JSON {"content":TEXT,"values":{KEY:VALUE,...}}, values
 * null when the dump is not KEY=VALUE lines; with PREFIX only "values". */
static int doShow(int argc, char **argv) {
  const char *prefix = argc > 1 ? argv[1] : NULL;
  char *content = NULL;
  int lines, result;
  struct jsonWriter w;
  if (dryRun) return plan("show", NULL, NULL);
  if ((result = readDump("show", prefix != NULL, &content, &lines)) != 0) return result;
  if (json) {
    jsonStart(&w, stdout);
    jsonObjectBegin(&w);
    if (prefix == NULL) {
      jsonKey(&w, "content");
      jsonString(&w, content);
    }
    jsonKey(&w, "values");
    if (lines) {
      jsonObjectBegin(&w);
      eachLine(content, prefix, jsonMember, &w);
      jsonObjectEnd(&w);
    } else {
      jsonNull(&w);
    }
    jsonObjectEnd(&w);
    jsonFinish(&w);
  } else if (prefix != NULL) {
    eachLine(content, prefix, printLine, NULL);
  } else if (content != NULL) {
    fputs(content, stdout);
  }
  free(content);
  return report(QEL_OK);
}

/* Whether a key must be quoted in a set line: a blank would end it, and a
 * quote at its start begins the quoted form. */
static int keyNeedsQuotes(const char *key, size_t size) {
  size_t i;
  if (key[0] == '\'') return 1;
  for (i = 0; i < size; i++)
    if (key[i] == ' ' || key[i] == '\t') return 1;
  return 0;
}

struct exporting {
  int fields;
  const char *refused; /* the first key that a line cannot hold, or null */
  size_t refusedSize;
};

static void exportLine(void *context, const char *line, size_t key, size_t value) {
  struct exporting *e = context;
  size_t i;
  if (e->fields) {
    printf("set%c%.*s%c%.*s%c", 0, (int)key, line, 0, (int)value, line + key + 1, 0);
    return;
  }
  /* apply takes a CR before a line end as part of the line end. */
  if (memchr(line, '\r', key + 1 + value) != NULL) {
    if (e->refused == NULL) {
      e->refused = line;
      e->refusedSize = key;
    }
    return;
  }
  fputs("set ", stdout);
  if (keyNeedsQuotes(line, key)) {
    putchar('\'');
    for (i = 0; i < key; i++) {
      if (line[i] == '\'')
        fputs("'\\''", stdout);
      else
        putchar(line[i]);
    }
    putchar('\'');
  } else {
    fwrite(line, 1, key, stdout);
  }
  putchar(' ');
  fwrite(line + key + 1, 1, value, stdout);
  putchar('\n');
}

/* export [-0] [PREFIX]: the values as set lines (or -0 records) that apply
 * reads back exactly. */
static int doExport(int argc, char **argv) {
  struct exporting e = {0, NULL, 0};
  const char *prefix = NULL;
  char *content = NULL, why[320];
  int lines, result, at = 1;
  if (dryRun) return usageError("export has no dry run");
  if (at < argc && at < firstOperand && strcmp(argv[at], "-0") == 0) e.fields = at++;
  if (at < argc) prefix = argv[at++];
  if (at < argc) return usageError("export takes only [-0] [PREFIX]");
  if ((result = readDump("export", 1, &content, &lines)) != 0) return result;
  eachLine(content, prefix, exportLine, &e);
  if (e.refused != NULL)
    snprintf(why, sizeof why, "the entry of '%.*s' holds a carriage return: use export -0",
             (int)(e.refusedSize > 200 ? 200 : e.refusedSize), e.refused);
  free(content);
  if (e.refused != NULL) return toolFailure(EXIT_DATA, "export", why);
  return report(QEL_OK);
}

static int doCommit(int argc, char **argv) {
  (void)argc;
  (void)argv;
  return dryRun ? plan("commit", NULL, NULL) : report(qelCommit());
}

static int doDiscard(int argc, char **argv) {
  (void)argc;
  (void)argv;
  return dryRun ? plan("discard", NULL, NULL) : report(qelDiscard());
}

/* config: the path of the qel.conf in use (the library names the file
 * given with -c, else the directory it was found in); profile: the profile.
 * Both exit 5 when no configuration is read (the operations would fail with
 * it). */
static int doConfig(int argc, char **argv) {
  const char *config = qelGetCurrentConfig();
  char file[4200];
  int given = extConfigFile[0] != '\0';
  struct jsonWriter w;
  (void)argc;
  (void)argv;
  if (strcmp(config, noConfig) == 0) return report(QEL_ECONFIG);
  snprintf(file, sizeof file, given ? "%s" : "%s/qel.conf", config);
  if (!json) {
    printf("%s\n", file);
    return 0;
  }
  jsonStart(&w, stdout);
  jsonObjectBegin(&w);
  jsonKey(&w, "config");
  jsonString(&w, file);
  jsonKey(&w, "directory");
  jsonString(&w, given ? NULL : config);
  jsonObjectEnd(&w);
  jsonFinish(&w);
  return 0;
}

static int doProfile(int argc, char **argv) {
  (void)argc;
  (void)argv;
  if (strcmp(qelGetCurrentConfig(), noConfig) == 0) return report(QEL_ECONFIG);
  if (json)
    printJsonMember("profile", qelGetCurrentProfile());
  else
    printf("%s\n", qelGetCurrentProfile());
  return 0;
}

struct tally {
  unsigned errors;
  unsigned warnings;
  struct jsonWriter *json; /* the findings go into its array; else as lines */
};

/* The subjects of findings that name an entry of the profile; the others
 * name a key of qel.conf or a part of the configuration. */
static int isProfileEntry(const char *subject, size_t size) {
  static const char *const entries[] = {"get", "set", "unset", "show", "commit", "discard", "notify", "validate", "lib_path"};
  size_t i;
  /* A rule of the profile: "valid.NAME". */
  if (size > 6 && strncmp(subject, "valid.", 6) == 0) return 1;
  for (i = 0; i < sizeof entries / sizeof entries[0]; i++)
    if (strlen(entries[i]) == size && strncmp(subject, entries[i], size) == 0) return 1;
  return 0;
}

/* A finding as JSON: {"kind":..., "level":... (the same, as before),
 * "entry":NAME or "key":NAME, "text":TEXT}; the finding's subject is the
 * word before its first ": ". */
static void jsonFinding(struct jsonWriter *w, const char *level, const char *text) {
  static const char *const keys[] = {"lock_file", "log_level", "log_file", "log_size", "log_count",
                                     "profile_file", "storage_file"};
  const char *colon = strstr(text, ": ");
  size_t size = colon != NULL ? (size_t)(colon - text) : 0, i;
  jsonObjectBegin(w);
  jsonKey(w, "kind");
  jsonString(w, level);
  jsonKey(w, "level");
  jsonString(w, level);
  if (size > 0 && isProfileEntry(text, size)) {
    jsonKey(w, "entry");
    jsonBytes(w, text, size);
  } else if (size > 0) {
    const char *unknown = strstr(text, ": unknown key '");
    for (i = 0; i < sizeof keys / sizeof keys[0]; i++)
      if (strlen(keys[i]) == size && strncmp(text, keys[i], size) == 0) break;
    if (i < sizeof keys / sizeof keys[0]) {
      jsonKey(w, "key");
      jsonBytes(w, text, size);
    } else if (unknown != NULL && strchr(unknown + 15, '\'') != NULL) {
      jsonKey(w, "key");
      jsonBytes(w, unknown + 15, (size_t)(strchr(unknown + 15, '\'') - (unknown + 15)));
    } else {
      jsonKey(w, "subject");
      jsonBytes(w, text, size);
    }
  }
  jsonKey(w, "text");
  jsonString(w, text);
  jsonObjectEnd(w);
}

static void printFinding(void *context, int kind, const char *text) {
  static const char *const levels[] = {"info", "warning", "error"};
  struct tally *tally = context;
  if (kind == QEL_FINDING_ERROR)
    tally->errors++;
  else if (kind == QEL_FINDING_WARNING)
    tally->warnings++;
  else
    kind = QEL_FINDING_INFO;
  if (tally->json != NULL) {
    jsonFinding(tally->json, levels[kind], text);
  } else if (kind == QEL_FINDING_ERROR) {
    printf("error: %s\n", text);
  } else if (kind == QEL_FINDING_WARNING) {
    printf("warning: %s\n", text);
  } else {
    printf("%s\n", text);
  }
}

/* check as JSON: {"findings":[{"kind":"info"|"warning"|"error",...},...],
 * "errors":N,"warnings":N}. */
static int checkJson(struct tally *tally) {
  struct jsonWriter w;
  int status;
  jsonStart(&w, stdout);
  jsonObjectBegin(&w);
  jsonKey(&w, "findings");
  jsonArrayBegin(&w);
  tally->json = &w;
  status = qelCheck(printFinding, tally);
  jsonArrayEnd(&w);
  jsonKey(&w, "errors");
  jsonInt(&w, tally->errors);
  jsonKey(&w, "warnings");
  jsonInt(&w, tally->warnings);
  jsonObjectEnd(&w);
  jsonFinish(&w);
  return status;
}

static int doCheck(int argc, char **argv) {
  struct tally tally = {0, 0, NULL};
  int status;
  (void)argc;
  (void)argv;
  if (json) {
    status = checkJson(&tally);
  } else {
    status = qelCheck(printFinding, &tally);
    printf("%u error%s, %u warning%s\n", tally.errors, tally.errors == 1 ? "" : "s", tally.warnings,
           tally.warnings == 1 ? "" : "s");
  }
  /* The findings say why there is no configuration. */
  if (status == QEL_ECONFIG) return -QEL_ECONFIG;
  if (status != QEL_OK) return report(status);
  return tally.errors > 0 ? EXIT_CHECK_ERRORS : 0;
}

static int doChanges(int argc, char **argv) {
  (void)argc;
  (void)argv;
  return runChanges();
}

/* The rules of qelRules, one "valid.NAME=RULE" line each; with -j
 * {"key":KEY,"entry":NAME,"rule":RULE} (null members when none holds) for
 * a KEY, else {"rules":[{"entry":NAME,"rule":RULE},...]}. */
static int doRules(int argc, char **argv) {
  const char *key = argc > 1 ? argv[1] : NULL;
  char *rules = NULL;
  const char *line;
  struct jsonWriter w;
  int status;
  if (dryRun) return usageError("rules has no dry run");
  status = qelRules(key, &rules);
  if (status != QEL_OK) return report(status);
  if (!json) {
    fputs(rules, stdout);
  } else {
    jsonStart(&w, stdout);
    jsonObjectBegin(&w);
    if (key != NULL) {
      jsonKey(&w, "key");
      jsonString(&w, key);
    } else {
      jsonKey(&w, "rules");
      jsonArrayBegin(&w);
    }
    for (line = rules; *line != '\0';) {
      size_t length = strcspn(line, "\n"), name = strcspn(line, "=");
      if (key == NULL) jsonObjectBegin(&w);
      jsonKey(&w, "entry");
      jsonBytes(&w, line, name);
      jsonKey(&w, "rule");
      jsonBytes(&w, line + name + 1, length - name - 1);
      if (key == NULL) jsonObjectEnd(&w);
      line += length + (line[length] != '\0');
    }
    if (key != NULL && rules[0] == '\0') {
      jsonKey(&w, "entry");
      jsonNull(&w);
      jsonKey(&w, "rule");
      jsonNull(&w);
    }
    if (key == NULL) jsonArrayEnd(&w);
    jsonObjectEnd(&w);
    jsonFinish(&w);
  }
  free(rules);
  return report(QEL_OK);
}

static int doConfirm(int argc, char **argv) {
  (void)argc;
  if (dryRun) return usageError("confirm has no dry run");
  return report(qelConfirm(argv[1]));
}

static int doRevert(int argc, char **argv) {
  (void)argc;
  if (dryRun) return usageError("revert has no dry run");
  return report(qelRevert(argv[1]));
}

static int doPending(int argc, char **argv) {
  (void)argc;
  (void)argv;
  if (dryRun) return usageError("pending has no dry run");
  return runPending();
}

static int doRecover(int argc, char **argv) {
  (void)argc;
  (void)argv;
  if (dryRun) return usageError("recover has no dry run");
  return runRecover();
}

static int doApply(int argc, char **argv) {
  if (dryRun) return usageError("apply has no dry run");
  return runApply(argc - 1, argv);
}

/* Removes the "--" that ends the command's options, the first word after
 * the command or after its -0, and notes where its operands begin. */
static void endOptions(int *argc, char **argv) {
  int at = 1, i;
  const struct command *c = findCommand(argv[0]);
  if (c == NULL) return;
  if (c->run == doApply) {
    for (;;) {
      if (at < *argc && strcmp(argv[at], "-0") == 0)
        at++;
      else if (at + 1 < *argc && strcmp(argv[at], "--confirm") == 0)
        at += 2;
      else
        break;
    }
  } else if (c->run == doExport && at < *argc && strcmp(argv[at], "-0") == 0) {
    at++;
  }
  if (at >= *argc || strcmp(argv[at], "--") != 0) return;
  for (i = at; i + 1 < *argc; i++) argv[i] = argv[i + 1];
  argv[--*argc] = NULL;
  firstOperand = at;
}

/* Runs one command whose argc words commandProblem has found right. */
static int runCommand(int argc, char **argv) { return findCommand(argv[0])->run(argc, argv); }

static int isBlank(char c) { return c == ' ' || c == '\t'; }

/* Standard output could not be written: said once, whatever ran. */
static int writeFailure(void) {
  static int told;
  int error = errno;
  if (!told) {
    told = 1;
    (void)toolFailure(EXIT_WRITE, "write error", strerror(error != 0 ? error : EIO));
  }
  return EXIT_WRITE;
}

/* Cuts a line of a batch into its words: the command word, then for a
 * command of two words (set) the next word as the first and the rest after
 * one blank as the second; for one of one word (get, unset) the rest of the
 * line after one blank; for the others whatever follows the blanks after
 * the command. Returns the number of words. */
static int splitLine(char *line, char **args) {
  char *rest;
  const struct command *c;
  size_t n = strcspn(line, " \t");
  args[0] = line;
  if (line[n] == '\0') return 1;
  line[n] = '\0';
  rest = line + n + 1;
  c = findCommand(args[0]);
  if (c != NULL && c->words == 2) {
    size_t k = strcspn(rest, " \t");
    args[1] = rest;
    if (rest[k] == '\0') return 2;
    rest[k] = '\0';
    args[2] = rest + k + 1;
    return 3;
  }
  if (c != NULL && (c->words == 1 || c->words == ONE_OR_MORE)) {
    args[1] = rest;
    return 2;
  }
  /* Commands without arguments may carry trailing blanks. */
  while (isBlank(*rest)) rest++;
  if (*rest == '\0') return 1;
  args[1] = rest;
  return 2;
}

/* Runs the lines of standard input up to the first failure. Empty lines and
 * lines that begin with "#" are skipped. A get without a value is no
 * failure here: it prints nothing and the batch goes on. */
static int runBatch(int argc, char **argv) {
  char *line = NULL;
  size_t size = 0;
  ssize_t n;
  long number = 0;
  int result = 0;
  (void)argc;
  (void)argv;
  while (result == 0 && (n = getline(&line, &size, stdin)) >= 0) {
    char *args[3];
    char problem[160];
    int words;
    number++;
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    /* A line of a file written with CRLF line ends is its text alone. */
    if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
    if ((size_t)n != strlen(line)) {
      result = usageError("batch line %ld: holds a NUL byte", number);
      break;
    }
    if (n == 0 || line[0] == '#') continue;
    words = splitLine(line, args);
    if (strcmp(args[0], "batch") == 0 || strcmp(args[0], "apply") == 0)
      result = usageError("batch line %ld: %s does not run inside batch", number, args[0]);
    else if (commandProblem(words, args, problem, sizeof problem))
      result = usageError("batch line %ld: %s", number, problem);
    else {
      batchLine = number;
      result = runCommand(words, args);
      batchLine = 0;
    }
    /* A key without a value is no failure of the batch; a value refused
     * (status -20, exit 20 too) is. */
    if (result == EXIT_NO_VALUE && strcmp(args[0], "get") == 0) result = 0;
    /* What a command printed reaches the reader before the next one runs. */
    if (fflush(stdout) != 0 && result == 0) result = writeFailure();
  }
  free(line);
  return result;
}

int main(int argc, char **argv) {
  static const struct option longOptions[] = {
      {"config", required_argument, NULL, 'c'},
      {"profile", required_argument, NULL, 'p'},
      {"storage", required_argument, NULL, 's'},
      {"dry-run", no_argument, NULL, 'n'},
      {"quiet", no_argument, NULL, 'q'},
      {"json", no_argument, NULL, 'j'},
      {"help", no_argument, NULL, 'h'},
      {"version", no_argument, NULL, 'V'},
      {NULL, 0, NULL, 0},
  };
  const char *configFile = NULL;
  char problem[160] = "";
  int opt, result;
  opterr = 0;
  /* "+": options end at the command, so keys and values may begin with "-";
   * ":": a missing argument is told apart from an unknown option. The first
   * wrong option is told once all are read, so -q and -j after it count. */
  while ((opt = getopt_long(argc, argv, "+:c:p:s:nqjhV", longOptions, NULL)) != -1) {
    switch (opt) {
      case 'c': configFile = optarg; qelSetConfigFile(optarg); break;
      case 'p': qelSetProfile(optarg); break;
      case 's': qelSetStorageFile(optarg); break;
      case 'n': dryRun = 1; break;
      case 'q': quiet = 1; break;
      case 'j': json = 1; break;
      case 'h': printUsage(NULL); return fflush(stdout) == 0 ? 0 : writeFailure();
      case 'V': printf("qel %s\n", QEL_TOOL_VERSION); return fflush(stdout) == 0 ? 0 : writeFailure();
      case ':':
        if (problem[0] == '\0') snprintf(problem, sizeof problem, "option '%s' needs FILE", argv[optind - 1]);
        break;
      default:
        if (problem[0] != '\0') break;
        if (optopt != 0)
          snprintf(problem, sizeof problem, "unknown option '-%c'", optopt);
        else
          snprintf(problem, sizeof problem, "unknown option '%s'", argv[optind - 1]);
    }
  }
  if (quiet) silenceStandardError();
  if (problem[0] != '\0') return usageError("%s", problem);
  argc -= optind;
  argv += optind;
  if (argc < 1) return usageError("no command given");
  if (argc == 2 && strcmp(argv[1], "--help") == 0 && findCommand(argv[0]) != NULL) {
    (void)printUsage(findCommand(argv[0]));
    return fflush(stdout) == 0 ? 0 : writeFailure();
  }
  endOptions(&argc, argv);
  if (commandProblem(argc, argv, problem, sizeof problem)) return usageError("%s", problem);
  if (strcmp(argv[0], "help") == 0) {
    result = doHelp(argc, argv);
    return fflush(stdout) == 0 || result != 0 ? result : writeFailure();
  }
  /* The library goes on with the other directories when the file given is
   * not used; the tool promises that file or nothing. */
  if (configFile != NULL && (result = qelCheckConfigFile(configFile)) != QEL_OK) return report(result);
  result = runCommand(argc, argv);
  if ((fflush(stdout) != 0 || ferror(stdout)) && result != EXIT_WRITE) result = writeFailure();
  (void)qelWaitForLogCompression(COMPRESSION_WAIT_MS);
  return result;
}
