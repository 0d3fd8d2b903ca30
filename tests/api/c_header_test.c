/* A C program using the public interface through the shared library. */
#include <qel.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Checks keep going after a mismatch: expect() reports each one on stderr and counts it here, and
   main turns a nonzero count into exit status 1. */
static int failures;

static void expect(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "failed: %s\n", what);
    failures++;
  }
}

int main(void) {
  char *text;
  size_t i;
  expect(strcmp(qelStrerror(QEL_EPROFILE), "Profile corupted") == 0, "qelStrerror(-4)");
  expect(strcmp(qelStrerror(QEL_OK), "Undefined error") == 0, "qelStrerror(0)");
  /* Compares addresses, not text: qelStrerror must hand out the very entry of the exported table,
     here index 9. */
  expect(errorList[9] == qelStrerror(QEL_ECOMMITOUTPUT), "errorList[9]");

  text = strReplace("a.b.c", ".", "");
  expect(text != NULL && strcmp(text, "abc") == 0, "strReplace");
  free(text);
  text = String("%s/%s", "dir", "qel.conf");
  expect(text != NULL && strcmp(text, "dir/qel.conf") == 0, "String");
  free(text);

  /* No search directory holds a qel.conf: every operation reports it. */
  for (i = 0; i < sizeof confPath / sizeof confPath[0]; i++) confPath[i] = "/nonexistent/qel-c-test";
  /* text still holds the address freed above; without this reset the check that a failed qelGet
     leaves NULL behind would mean nothing. */
  text = NULL;
  expect(qelGet("k", &text) == QEL_ECONFIG && text == NULL, "qelGet without qel.conf");
  expect(strcmp(qelGetCurrentConfig(), "can not open config") == 0, "qelGetCurrentConfig");
  qelSetProfile("/some/profile");
  expect(strcmp(qelGetCurrentProfile(), "/some/profile") == 0, "qelGetCurrentProfile override");
  expect(globalConfig.logFile == NULL, "globalConfig released");
  return failures == 0 ? 0 : 1;
}
