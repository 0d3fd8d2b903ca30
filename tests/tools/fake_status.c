/* Loaded before libqel into the qel tool, in place of the five operations,
 * qelGetMany, qelDiscard
 * and of qelLastError: each operation gives the status QEL_FAKE_STATUS and
 * the reason QEL_FAKE_REASON, so the tool's answer to every status, also
 * those the library gives only in rare situations, can be shown. */
#include <qel.h>
#include <stdlib.h>

#define FAKE __attribute__((visibility("default")))

static int fakeStatus(void) {
  const char *status = getenv("QEL_FAKE_STATUS");
  return status != NULL ? atoi(status) : 0;
}

FAKE const char *qelLastError(void) {
  const char *reason = getenv("QEL_FAKE_REASON");
  return reason != NULL ? reason : "";
}

FAKE int qelGet(const char *key, char **value) {
  (void)key;
  (void)value;
  return fakeStatus();
}

FAKE int qelSet(const char *key, const char *value) {
  (void)key;
  (void)value;
  return fakeStatus();
}

FAKE int qelUnset(const char *key) {
  (void)key;
  return fakeStatus();
}

FAKE int qelShow(char **content) {
  (void)content;
  return fakeStatus();
}

FAKE int qelCommit(void) { return fakeStatus(); }

FAKE int qelDiscard(void) { return fakeStatus(); }

FAKE int qelGetMany(const char *const *keys, size_t count, char **values) {
  (void)keys;
  (void)count;
  (void)values;
  return fakeStatus();
}
