/* A program built against an installed qel: sets, reads and removes a value
 * through the configuration file given as its argument. */
#include <qel.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv) {
  char *value = NULL;
  int status;
  if (argc != 2) {
    fprintf(stderr, "usage: consumer QEL_CONF\n");
    return 2;
  }
  qelSetConfigFile(argv[1]);
  if ((status = qelSet("greeting", "hello / world & 'all'")) != QEL_OK ||
      (status = qelGet("greeting", &value)) != QEL_OK) {
    fprintf(stderr, "consumer: %s\n", qelStrerror(status));
    return 1;
  }
  if (value == NULL || strcmp(value, "hello / world & 'all'") != 0) {
    fprintf(stderr, "consumer: read back '%s'\n", value != NULL ? value : "(null)");
    free(value);
    return 1;
  }
  printf("consumer: %s\n", value);
  free(value);
  status = qelUnset("greeting");
  return status == QEL_OK ? 0 : 1;
}
