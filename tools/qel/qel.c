/* qel: the operations of libqel from the command line.
 *
 *   qel [-c FILE] [-p FILE] [-s FILE] [-n] [-q] [-j] COMMAND
 *
 * COMMAND is one of get KEY, set KEY VALUE, unset KEY, show, commit,
 * profile, config, check, batch (commands from standard input, one a
 * line), apply (a change set, apply.c) and changes. The options call qelSetConfigFile, qelSetProfile and
 * qelSetStorageFile before the command; -n turns get, set, unset, show and
 * commit into dry runs (qelPlan); -j writes what the commands print, and the
 * failures, as JSON (json.h); -q silences standard error. The tool is built
 * on the public calls of the library alone. Exit status: 0 on success, -S for a failing status S
 * (its text and the reason on standard error), EXIT_NO_VALUE for a get
 * without a value, EXIT_CHECK_ERRORS for a check that found errors,
 * EXIT_USAGE for a usage error. */
#include <fcntl.h>
#include <getopt.h>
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

/* Outside 1..12 (the statuses) and away from the shell's own 126 and up. */
enum { EXIT_NO_VALUE = 20, EXIT_CHECK_ERRORS = 21, EXIT_USAGE = 64 };

/* How long the tool waits at its end for the compression of a log
 * generation that its call rotated: a 1 MiB generation takes a few tens of
 * milliseconds, and the compression would otherwise die with the tool. */
enum { COMPRESSION_WAIT_MS = 2000 };

/* The answer of the current-path queries when no configuration is read. */
static const char noConfig[] = "can not open config";

static const char usageText[] =
    "usage: qel [-c|--config FILE] [-p|--profile FILE] [-s|--storage FILE]\n"
    "           [-n|--dry-run] [-q|--quiet] [-j|--json] COMMAND\n"
    "       qel --help | --version\n"
    "commands:\n"
    "  get KEY          print the value of KEY and a newline; without a value\n"
    "                   print nothing and exit 20 (with -j: one or more KEYs)\n"
    "  set KEY VALUE    set KEY to VALUE\n"
    "  unset KEY        remove KEY\n"
    "  show             print all values as the profile's show command gives them\n"
    "  commit           make the changes permanent\n"
    "  profile          print the profile in use\n"
    "  config           print the configuration in use\n"
    "  check            check the configuration and the profile, run nothing;\n"
    "                   exit 0 when every operation the profile defines can run,\n"
    "                   21 when one cannot\n"
    "  batch            run the commands of standard input, one a line, up to the\n"
    "                   first failure; \"set KEY VALUE\" takes the rest of the line\n"
    "                   after KEY and one blank as VALUE\n"
    "  apply [-0] [FILE]  apply the set, unset, expect KEY VALUE and absent KEY\n"
    "                   lines of FILE (or standard input) all together or not at\n"
    "                   all; -0: NUL-ended fields; exit 13 when a value changed\n"
    "  changes          print the keys changed since the last commit\n"
    "options:\n"
    "  -c FILE          use FILE as qel.conf, or fail (exit 5) when it cannot be used\n"
    "  -p FILE          use FILE as the profile\n"
    "  -s FILE          use FILE as the storage file\n"
    "  -n               print the command get, set, unset, show or commit would run\n"
    "                   (or the method it would call), and run nothing\n"
    "  -q               write nothing on standard error (the exit status says\n"
    "                   what happened)\n"
    "  -j               print as JSON, one document a line, and write failures\n"
    "                   on standard error as JSON\n";

int dryRun;
int quiet;
int json;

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

/* The exit status of a library status, with its text and the library's
 * reason on standard error. */
int report(int status) {
  const char *reason;
  int exitStatus = exitStatusOf(status);
  reason = qelLastError();
  if (status == QEL_OK) {
    /* A success can still carry a reason, such as a notice that failed
     * after a commit. */
    if (reason[0] != '\0' && !quiet) {
      if (json)
        jsonFailure(stderr, 0, status, qelStrerror(status), reason);
      else
        fprintf(stderr, "qel: %s\n", reason);
    }
    return 0;
  }
  if (quiet) return exitStatus;
  if (json)
    jsonFailure(stderr, exitStatus, status, qelStrerror(status), reason);
  else if (reason[0] != '\0')
    fprintf(stderr, "qel: %s: %s\n", qelStrerror(status), reason);
  else
    fprintf(stderr, "qel: %s\n", qelStrerror(status));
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

/* The commands with the words they take after their name, and the function
 * that runs one, given the command's words (argv[0] its name). */
struct command {
  const char *name;
  int words;
  const char *wordsText;
  int (*run)(int argc, char **argv);
};

static int doGet(int argc, char **argv);
static int doSet(int argc, char **argv);
static int doUnset(int argc, char **argv);
static int doShow(int argc, char **argv);
static int doCommit(int argc, char **argv);
static int doProfile(int argc, char **argv);
static int doConfig(int argc, char **argv);
static int doCheck(int argc, char **argv);
static int runBatch(int argc, char **argv);
static int doApply(int argc, char **argv);
static int doChanges(int argc, char **argv);

static const struct command commands[] = {
    {"get", 1, "KEY", doGet},        {"set", 2, "KEY and VALUE", doSet}, {"unset", 1, "KEY", doUnset},
    {"show", 0, NULL, doShow},       {"commit", 0, NULL, doCommit},      {"profile", 0, NULL, doProfile},
    {"config", 0, NULL, doConfig},   {"check", 0, NULL, doCheck},        {"batch", 0, NULL, runBatch},
    {"apply", -2, "[-0] [FILE]", doApply}, {"changes", 0, NULL, doChanges},
};

static const struct command *findCommand(const char *name) {
  size_t i;
  for (i = 0; i < sizeof commands / sizeof commands[0]; i++)
    if (strcmp(name, commands[i].name) == 0) return &commands[i];
  return NULL;
}

/* What is wrong with the command argv[0] and its argc - 1 words, into
 * problem (size bytes); 0 when nothing is. */
static int commandProblem(int argc, char **argv, char *problem, size_t size) {
  const struct command *c = findCommand(argv[0]);
  if (c != NULL) {
    /* As JSON, get reads several keys into one object. */
    if (json && c->run == doGet && argc >= 2) return 0;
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

/* get as JSON: the values of count keys in one object, null for a key
 * without a value (then the exit status is EXIT_NO_VALUE), each key once.
 * Nothing is printed when one of the reads fails. */
static int getJson(int count, char **keys) {
  char **values = calloc((size_t)count, sizeof *values);
  struct jsonWriter w;
  int i, j, status = QEL_OK, missing = 0;
  if (values == NULL) return report(QEL_ENOMEM);
  for (i = 0; i < count && status == QEL_OK; i++) status = qelGet(keys[i], &values[i]);
  if (status == QEL_OK) {
    jsonStart(&w, stdout);
    jsonObjectBegin(&w);
    for (i = 0; i < count; i++) {
      for (j = 0; j < i && strcmp(keys[j], keys[i]) != 0; j++) {
      }
      if (j < i) continue;
      jsonKey(&w, keys[i]);
      jsonString(&w, values[i]);
      missing = missing || values[i] == NULL;
    }
    jsonObjectEnd(&w);
    jsonFinish(&w);
  }
  for (i = 0; i < count; i++) free(values[i]);
  free(values);
  if (status != QEL_OK) return report(status);
  return missing ? EXIT_NO_VALUE : 0;
}

static int doGet(int argc, char **argv) {
  int count = argc - 1;
  char **keys = argv + 1;
  char *value = NULL;
  int status;
  if (dryRun) return plan("get", keys[0], NULL);
  if (json) return getJson(count, keys);
  status = qelGet(keys[0], &value);
  if (status != QEL_OK) return report(status);
  if (value == NULL) {
    if (!quiet) fprintf(stderr, "qel: get: no value for '%s'\n", keys[0]);
    return EXIT_NO_VALUE;
  }
  printf("%s\n", value);
  free(value);
  return 0;
}

static int doSet(int argc, char **argv) {
  (void)argc;
  return dryRun ? plan("set", argv[1], argv[2]) : report(qelSet(argv[1], argv[2]));
}

static int doUnset(int argc, char **argv) {
  (void)argc;
  return dryRun ? plan("unset", argv[1], NULL) : report(qelUnset(argv[1]));
}

static int doShow(int argc, char **argv) {
  char *content = NULL;
  int status;
  (void)argc;
  (void)argv;
  if (dryRun) return plan("show", NULL, NULL);
  status = qelShow(&content);
  if (status == QEL_OK && json)
    printJsonMember("content", content);
  else if (status == QEL_OK && content != NULL)
    fputs(content, stdout);
  free(content);
  return report(status);
}

static int doCommit(int argc, char **argv) {
  (void)argc;
  (void)argv;
  return dryRun ? plan("commit", NULL, NULL) : report(qelCommit());
}

/* config and profile: what is in use, or status 5 when no configuration is
 * read (the operations would fail with it). */
static int doConfig(int argc, char **argv) {
  const char *config = qelGetCurrentConfig();
  (void)argc;
  (void)argv;
  if (strcmp(config, noConfig) == 0) return report(QEL_ECONFIG);
  if (json)
    printJsonMember("config", config);
  else
    printf("%s\n", config);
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
    jsonObjectBegin(tally->json);
    jsonKey(tally->json, "level");
    jsonString(tally->json, levels[kind]);
    jsonKey(tally->json, "text");
    jsonString(tally->json, text);
    jsonObjectEnd(tally->json);
  } else if (kind == QEL_FINDING_ERROR) {
    printf("error: %s\n", text);
  } else if (kind == QEL_FINDING_WARNING) {
    printf("warning: %s\n", text);
  } else {
    printf("%s\n", text);
  }
}

/* check as JSON: {"findings":[{"level":"info"|"warning"|"error",
 * "text":TEXT},...],"errors":N,"warnings":N}. */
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

static int doApply(int argc, char **argv) {
  if (dryRun) return usageError("apply has no dry run");
  return runApply(argc - 1, argv);
}

/* Runs one command whose argc words commandProblem has found right. */
static int runCommand(int argc, char **argv) { return findCommand(argv[0])->run(argc, argv); }

static int isBlank(char c) { return c == ' ' || c == '\t'; }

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
  if (c != NULL && c->words == 1) {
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
    else
      result = runCommand(words, args);
    if (result == EXIT_NO_VALUE) result = 0;
    /* What a command printed reaches the reader before the next one runs. */
    if (fflush(stdout) != 0 && result == 0) result = 1;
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
      case 'h': fputs(usageText, stdout); return fflush(stdout) == 0 ? 0 : 1;
      case 'V': printf("qel %s\n", QEL_TOOL_VERSION); return fflush(stdout) == 0 ? 0 : 1;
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
  if (commandProblem(argc, argv, problem, sizeof problem)) return usageError("%s", problem);
  /* The library goes on with the other directories when the file given is
   * not used; the tool promises that file or nothing. */
  if (configFile != NULL && (result = qelCheckConfigFile(configFile)) != QEL_OK) return report(result);
  result = runCommand(argc, argv);
  if (fflush(stdout) != 0 && result == 0) result = 1;
  (void)qelWaitForLogCompression(COMPRESSION_WAIT_MS);
  return result;
}
