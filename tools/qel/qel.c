/* qel: the operations of libqel from the command line.
 *
 *   qel [-c|--config FILE] [-p|--profile FILE] [-s|--storage FILE] COMMAND
 *
 * COMMAND is one of get KEY, set KEY VALUE, unset KEY, show, commit,
 * profile, config and batch (commands from standard input, one a line).
 * The options call qelSetConfigFile, qelSetProfile and qelSetStorageFile
 * before the command; every command is one public call of the library and
 * nothing more. Exit status: 0 on success, -S for a failing status S (the
 * status text goes to standard error), 64 for a usage error. */
#include <getopt.h>
#include <qel.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#ifndef QEL_TOOL_VERSION
#define QEL_TOOL_VERSION "unknown"
#endif

enum { EXIT_USAGE = 64 };

static const char usageText[] =
    "usage: qel [-c|--config FILE] [-p|--profile FILE] [-s|--storage FILE] COMMAND\n"
    "       qel --help | --version\n"
    "commands:\n"
    "  get KEY          print the value of KEY and a newline (nothing without a value)\n"
    "  set KEY VALUE    set KEY to VALUE\n"
    "  unset KEY        remove KEY\n"
    "  show             print all values as the profile's show command gives them\n"
    "  commit           make the changes permanent\n"
    "  profile          print the profile in use\n"
    "  config           print the configuration in use\n"
    "  batch            run the commands of standard input, one a line, up to the\n"
    "                   first failure; \"set KEY VALUE\" takes the rest of the line\n"
    "                   after KEY and one blank as VALUE\n";

static int usage(void) {
  fputs(usageText, stderr);
  return EXIT_USAGE;
}

/* The exit status of a library status, with its text on standard error. */
static int report(int status) {
  if (status == QEL_OK) return 0;
  fprintf(stderr, "qel: %s\n", qelStrerror(status));
  return status < 0 && status >= -125 ? -status : 1;
}

static int doGet(const char *key) {
  char *value = NULL;
  int status = qelGet(key, &value);
  if (status == QEL_OK && value != NULL) printf("%s\n", value);
  free(value);
  return report(status);
}

static int doShow(void) {
  char *content = NULL;
  int status = qelShow(&content);
  if (status == QEL_OK && content != NULL) fputs(content, stdout);
  free(content);
  return report(status);
}

/* Runs one command of the command line: argv[0] is its name. */
static int runCommand(int argc, char **argv) {
  const char *op = argv[0];
  if (strcmp(op, "get") == 0 && argc == 2) return doGet(argv[1]);
  if (strcmp(op, "set") == 0 && argc == 3) return report(qelSet(argv[1], argv[2]));
  if (strcmp(op, "unset") == 0 && argc == 2) return report(qelUnset(argv[1]));
  if (strcmp(op, "show") == 0 && argc == 1) return doShow();
  if (strcmp(op, "commit") == 0 && argc == 1) return report(qelCommit());
  if (strcmp(op, "profile") == 0 && argc == 1) {
    printf("%s\n", qelGetCurrentProfile());
    return 0;
  }
  if (strcmp(op, "config") == 0 && argc == 1) {
    printf("%s\n", qelGetCurrentConfig());
    return 0;
  }
  return -1;
}

static int isBlank(char c) { return c == ' ' || c == '\t'; }

/* Runs one line of a batch: the command word, then for get and unset the
 * rest of the line after one blank as the key; for set the next word as the
 * key and the rest after one blank as the value. Returns the exit status,
 * or -1 for a line that is no command. */
static int runLine(char *line) {
  char *args[3];
  char *rest;
  size_t n = strcspn(line, " \t");
  args[0] = line;
  if (line[n] == '\0') return runCommand(1, args);
  line[n] = '\0';
  rest = line + n + 1;
  if (strcmp(args[0], "set") == 0) {
    size_t k = strcspn(rest, " \t");
    if (rest[k] == '\0') return -1;
    rest[k] = '\0';
    args[1] = rest;
    args[2] = rest + k + 1;
    return runCommand(3, args);
  }
  if (strcmp(args[0], "get") == 0 || strcmp(args[0], "unset") == 0) {
    args[1] = rest;
    return runCommand(2, args);
  }
  /* Commands without arguments may carry trailing blanks. */
  while (isBlank(*rest)) rest++;
  return *rest == '\0' ? runCommand(1, args) : -1;
}

/* Runs the lines of standard input up to the first failure. Empty lines and
 * lines that begin with "#" are skipped. */
static int runBatch(void) {
  char *line = NULL;
  size_t size = 0;
  ssize_t n;
  long number = 0;
  int result = 0;
  while (result == 0 && (n = getline(&line, &size, stdin)) >= 0) {
    number++;
    if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
    if ((size_t)n != strlen(line)) {
      fprintf(stderr, "qel: batch line %ld: holds a NUL byte\n", number);
      result = EXIT_USAGE;
      break;
    }
    if (n == 0 || line[0] == '#') continue;
    result = runLine(line);
    if (result < 0) {
      fprintf(stderr, "qel: batch line %ld: not a command\n", number);
      result = usage();
    }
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
      {"help", no_argument, NULL, 'h'},
      {"version", no_argument, NULL, 'V'},
      {NULL, 0, NULL, 0},
  };
  int opt, result;
  /* "+": options end at the command, so keys and values may begin with "-". */
  while ((opt = getopt_long(argc, argv, "+c:p:s:hV", longOptions, NULL)) != -1) {
    switch (opt) {
      case 'c': qelSetConfigFile(optarg); break;
      case 'p': qelSetProfile(optarg); break;
      case 's': qelSetStorageFile(optarg); break;
      case 'h': fputs(usageText, stdout); return fflush(stdout) == 0 ? 0 : 1;
      case 'V': printf("qel %s\n", QEL_TOOL_VERSION); return fflush(stdout) == 0 ? 0 : 1;
      default: return usage();
    }
  }
  argc -= optind;
  argv += optind;
  if (argc < 1) return usage();
  if (strcmp(argv[0], "batch") == 0)
    result = argc == 1 ? runBatch() : usage();
  else if ((result = runCommand(argc, argv)) < 0)
    result = usage();
  if (fflush(stdout) != 0 && result == 0) result = 1;
  return result;
}
