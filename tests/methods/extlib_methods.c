/* Methods for the method-library tests. Written in C so that nothing keeps
 * the library mapped after the last dlclose. Effects the tests look for go to
 * files, since the library forgets everything when it is closed. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

static void writeFile(const char *path, const char *text) {
  if (path == NULL) return;
  FILE *f = fopen(path, "w");
  if (f == NULL) return;
  fputs(text, f);
  fclose(f);
}

/* The variable naming the file the constructor writes; a build of these
 * methods as another user's library names its own. */
#ifndef QEL_TEST_MARKER_ENV
#define QEL_TEST_MARKER_ENV "QEL_TEST_LOAD_MARKER"
#endif

/* Whether another open file holds the flock of the file that
 * QEL_TEST_LOCK_FILE names, as tried through an open of its own: "held",
 * "free", or "unknown". */
static const char *lockState(void) {
  const char *path = getenv("QEL_TEST_LOCK_FILE");
  int fd = path != NULL ? open(path, O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) return "unknown";
  const char *state = flock(fd, LOCK_EX | LOCK_NB) == 0 ? "free" : "held";
  close(fd);
  return state;
}

__attribute__((constructor)) static void loaded(void) {
  writeFile(getenv(QEL_TEST_MARKER_ENV), "loaded");
  writeFile(getenv("QEL_TEST_LOCK_AT_LOAD"), lockState());
}

__attribute__((destructor)) static void unloaded(void) { writeFile(getenv("QEL_TEST_LOCK_AT_UNLOAD"), lockState()); }

const char *getLockState(const char *key) {
  (void)key;
  return lockState();
}

const char *getNull(const char *key) {
  (void)key;
  return NULL;
}

const char *getEmpty(const char *key) {
  (void)key;
  return "";
}

const char *getLines(const char *key) {
  (void)key;
  return "first\r\nsecond\nthird\n";
}

const char *getEcho(const char *key) { return key; }

/* Which build of these methods answers. */
const char *getWhich(const char *key) {
  (void)key;
  return QEL_TEST_MARKER_ENV;
}

/* The key names the file that receives the value. */
void setRecord(const char *key, const char *value) { writeFile(key, value); }

int setFail(const char *key, const char *value) {
  (void)key;
  (void)value;
  return -1;
}

void commitTouch(void) { writeFile(getenv("QEL_TEST_COMMIT_MARKER"), "committed"); }

int commitFail(void) { return -1; }

/* A symbol that resolves to address 0 without an error. */
__asm__(".globl zeroMethod\n.set zeroMethod, 0");

/* Refuses the values that begin with "bad", with its reason; records each
 * value it judges in the file QEL_TEST_VALIDATE_MARKER names. */
const char *validateNoBad(const char *key, const char *value) {
  (void)key;
  writeFile(getenv("QEL_TEST_VALIDATE_MARKER"), value);
  return strncmp(value, "bad", 3) == 0 ? "no bad values\nsecond line" : NULL;
}
