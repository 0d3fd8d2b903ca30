/* qel: the operations of libqel from the command line.
 *
 *   qel [-c FILE] [-p FILE] [-s FILE] [-n] [-q] COMMAND
 *
 * COMMAND is one of get KEY, set KEY VALUE, unset KEY, show, commit,
 * profile, config, check and batch (commands from standard input, one a
 * line). The options call qelSetConfigFile, qelSetProfile and
 * qelSetStorageFile before the command; -n turns get, set, unset, show and
 * commit into dry runs (qelPlan). The tool is built on the public calls of
 * the library alone. Exit status: 0 on success, -S for a failing status S
 * (its text and the reason on standard error), EXIT_NO_VALUE for a get
 * without a value, EXIT_CHECK_ERRORS for a check that found errors,
 * EXIT_USAGE for a usage error. */
#include <getopt.h>
#include <qel.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
    "           [-n|--dry-run] [-q|--quiet] COMMAND\n"
    "       qel --help | --version\n"
    "commands:\n"
    "  get KEY          print the value of KEY and a newline; without a value\n"
    "                   print nothing and exit 20\n"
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
    "options:\n"
    "  -c FILE          use FILE as qel.conf, or fail (exit 5) when it cannot be used\n"
    "  -p FILE          use FILE as the profile\n"
    "  -s FILE          use FILE as the storage file\n"
    "  -n               print the command get, set, unset, show or commit would run\n"
    "                   (or the method it would call), and run nothing\n"
    "  -q               no message for a get without a value\n";

static int dryRun;
static int quiet;

/* A usage error: what is wrong, in one line, and where to read more. */
static int usageError(const char *format, ...) {
  va_list ap;
  fputs("qel: ", stderr);
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
  fputs("\nTry 'qel --help' for more information.\n", stderr);
  return EXIT_USAGE;
}

/* The exit status of a library status, with its text and the library's
 * reason on standard error. */
static int report(int status) {
  const char *reason;
  if (status == QEL_OK) return 0;
  reason = qelLastError();
  if (reason[0] != '\0')
    fprintf(stderr, "qel: %s: %s\n", qelStrerror(status), reason);
  else
    fprintf(stderr, "qel: %s\n", qelStrerror(status));
  return status < 0 && status >= -125 ? -status : 1;
}

/* The commands with the words they take after their name. */
struct command {
  const char *name;
  int words;
  const char *wordsText;
};

static const struct command commands[] = {
    {"get", 1, "KEY"},  {"set", 2, "KEY and VALUE"}, {"unset", 1, "KEY"}, {"show", 0, NULL},
    {"commit", 0, NULL}, {"profile", 0, NULL},       {"config", 0, NULL}, {"check", 0, NULL},
    {"batch", 0, NULL},
};

/* What is wrong with the command argv[0] and its argc - 1 words, into
 * problem (size bytes); 0 when nothing is. */
static int commandProblem(int argc, char **argv, char *problem, size_t size) {
  size_t i;
  for (i = 0; i < sizeof commands / sizeof commands[0]; i++) {
    const struct command *c = &commands[i];
    if (strcmp(argv[0], c->name) != 0) continue;
    if (argc - 1 < c->words)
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

/* A dry run of an operation: the command it would run, or its method. */
static int plan(const char *operation, const char *key, const char *value) {
  char *text = NULL;
  int status = qelPlan(operation, key, value, &text);
  if (status == QEL_OK) printf("%s\n", text);
  free(text);
  return report(status);
}

static int doGet(const char *key) {
  char *value = NULL;
  int status;
  if (dryRun) return plan("get", key, NULL);
  status = qelGet(key, &value);
  if (status != QEL_OK) return report(status);
  if (value == NULL) {
    if (!quiet) fprintf(stderr, "qel: get: no value for '%s'\n", key);
    return EXIT_NO_VALUE;
  }
  printf("%s\n", value);
  free(value);
  return 0;
}

static int doShow(void) {
  char *content = NULL;
  int status;
  if (dryRun) return plan("show", NULL, NULL);
  status = qelShow(&content);
  if (status == QEL_OK && content != NULL) fputs(content, stdout);
  free(content);
  return report(status);
}

/* config and profile: what is in use, or status 5 when no configuration is
 * read (the operations would fail with it). */
static int doConfig(void) {
  const char *config = qelGetCurrentConfig();
  if (strcmp(config, noConfig) == 0) return report(QEL_ECONFIG);
  printf("%s\n", config);
  return 0;
}

static int doProfile(void) {
  if (strcmp(qelGetCurrentConfig(), noConfig) == 0) return report(QEL_ECONFIG);
  printf("%s\n", qelGetCurrentProfile());
  return 0;
}

struct tally {
  unsigned errors;
  unsigned warnings;
};

static void printFinding(void *context, int kind, const char *text) {
  struct tally *tally = context;
  if (kind == QEL_FINDING_ERROR) {
    tally->errors++;
    printf("error: %s\n", text);
  } else if (kind == QEL_FINDING_WARNING) {
    tally->warnings++;
    printf("warning: %s\n", text);
  } else {
    printf("%s\n", text);
  }
}

static int doCheck(void) {
  struct tally tally = {0, 0};
  int status = qelCheck(printFinding, &tally);
  printf("%u error%s, %u warning%s\n", tally.errors, tally.errors == 1 ? "" : "s", tally.warnings,
         tally.warnings == 1 ? "" : "s");
  /* The findings say why there is no configuration. */
  if (status == QEL_ECONFIG) return -QEL_ECONFIG;
  if (status != QEL_OK) return report(status);
  return tally.errors > 0 ? EXIT_CHECK_ERRORS : 0;
}

/* Runs one command whose words commandProblem has found right. */
static int runCommand(char **argv) {
  const char *op = argv[0];
  if (strcmp(op, "get") == 0) return doGet(argv[1]);
  if (strcmp(op, "set") == 0) return dryRun ? plan("set", argv[1], argv[2]) : report(qelSet(argv[1], argv[2]));
  if (strcmp(op, "unset") == 0) return dryRun ? plan("unset", argv[1], NULL) : report(qelUnset(argv[1]));
  if (strcmp(op, "show") == 0) return doShow();
  if (strcmp(op, "commit") == 0) return dryRun ? plan("commit", NULL, NULL) : report(qelCommit());
  if (strcmp(op, "profile") == 0) return doProfile();
  if (strcmp(op, "config") == 0) return doConfig();
  return doCheck();
}

static int isBlank(char c) { return c == ' ' || c == '\t'; }

/* Cuts a line of a batch into its words: the command word, then for get
 * and unset the rest of the line after one blank as the key; for set the
 * next word as the key and the rest after one blank as the value; for the
 * others whatever follows the blanks after the command. Returns the number
 * of words. */
static int splitLine(char *line, char **args) {
  char *rest;
  size_t n = strcspn(line, " \t");
  args[0] = line;
  if (line[n] == '\0') return 1;
  line[n] = '\0';
  rest = line + n + 1;
  if (strcmp(args[0], "set") == 0) {
    size_t k = strcspn(rest, " \t");
    args[1] = rest;
    if (rest[k] == '\0') return 2;
    rest[k] = '\0';
    args[2] = rest + k + 1;
    return 3;
  }
  if (strcmp(args[0], "get") == 0 || strcmp(args[0], "unset") == 0) {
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
static int runBatch(void) {
  char *line = NULL;
  size_t size = 0;
  ssize_t n;
  long number = 0;
  int result = 0;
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
    if (strcmp(args[0], "batch") == 0)
      result = usageError("batch line %ld: batch does not run inside batch", number);
    else if (commandProblem(words, args, problem, sizeof problem))
      result = usageError("batch line %ld: %s", number, problem);
    else
      result = runCommand(args);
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
      {"help", no_argument, NULL, 'h'},
      {"version", no_argument, NULL, 'V'},
      {NULL, 0, NULL, 0},
  };
  const char *configFile = NULL;
  char problem[160];
  int opt, result;
  opterr = 0;
  /* "+": options end at the command, so keys and values may begin with "-";
   * ":": a missing argument is told apart from an unknown option. */
  while ((opt = getopt_long(argc, argv, "+:c:p:s:nqhV", longOptions, NULL)) != -1) {
    switch (opt) {
      case 'c': configFile = optarg; qelSetConfigFile(optarg); break;
      case 'p': qelSetProfile(optarg); break;
      case 's': qelSetStorageFile(optarg); break;
      case 'n': dryRun = 1; break;
      case 'q': quiet = 1; break;
      case 'h': fputs(usageText, stdout); return fflush(stdout) == 0 ? 0 : 1;
      case 'V': printf("qel %s\n", QEL_TOOL_VERSION); return fflush(stdout) == 0 ? 0 : 1;
      case ':': return usageError("option '%s' needs FILE", argv[optind - 1]);
      default:
        if (optopt != 0) return usageError("unknown option '-%c'", optopt);
        return usageError("unknown option '%s'", argv[optind - 1]);
    }
  }
  argc -= optind;
  argv += optind;
  if (argc < 1) return usageError("no command given");
  if (commandProblem(argc, argv, problem, sizeof problem)) return usageError("%s", problem);
  /* The library goes on with the other directories when the file given is
   * not used; the tool promises that file or nothing. */
  if (configFile != NULL && (result = qelCheckConfigFile(configFile)) != QEL_OK) return report(result);
  result = strcmp(argv[0], "batch") == 0 ? runBatch() : runCommand(argv);
  if (fflush(stdout) != 0 && result == 0) result = 1;
  (void)qelWaitForLogCompression(COMPRESSION_WAIT_MS);
  return result;
}
