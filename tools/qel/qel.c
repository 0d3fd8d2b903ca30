/* qel: the operations of libqel from the command line.
 *
 *   qel [-c config] [-p profile] [-s storage] get KEY
 *   qel [...] set KEY VALUE | unset KEY | show | commit | where
 *
 * -c, -p and -s override the configuration file, the profile and the storage
 * file. Exits 0 on success; otherwise prints the status text and exits 1
 * (2 for a usage error). */
#include <qel.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int usage(void) {
  fputs("usage: qel [-c config] [-p profile] [-s storage] "
        "get KEY | set KEY VALUE | unset KEY | show | commit | where\n",
        stderr);
  return 2;
}

static int report(int status) {
  if (status == QEL_OK) return 0;
  fprintf(stderr, "qel: %s (%d)\n", qelStrerror(status), status);
  return 1;
}

int main(int argc, char **argv) {
  int opt;
  const char *op;
  while ((opt = getopt(argc, argv, "c:p:s:h")) != -1) {
    switch (opt) {
      case 'c': qelSetConfigFile(optarg); break;
      case 'p': qelSetProfile(optarg); break;
      case 's': qelSetStorageFile(optarg); break;
      default: return usage();
    }
  }
  argc -= optind;
  argv += optind;
  if (argc < 1) return usage();
  op = argv[0];

  if (strcmp(op, "get") == 0 && argc == 2) {
    char *value = NULL;
    int status = qelGet(argv[1], &value);
    if (status == QEL_OK && value != NULL) printf("%s\n", value);
    free(value);
    return report(status);
  }
  if (strcmp(op, "set") == 0 && argc == 3) return report(qelSet(argv[1], argv[2]));
  if (strcmp(op, "unset") == 0 && argc == 2) return report(qelUnset(argv[1]));
  if (strcmp(op, "show") == 0 && argc == 1) {
    char *content = NULL;
    int status = qelShow(&content);
    if (status == QEL_OK && content != NULL) fputs(content, stdout);
    free(content);
    return report(status);
  }
  if (strcmp(op, "commit") == 0 && argc == 1) return report(qelCommit());
  if (strcmp(op, "where") == 0 && argc == 1) {
    printf("config: %s\n", qelGetCurrentConfig());
    printf("profile: %s\n", qelGetCurrentProfile());
    return 0;
  }
  return usage();
}
