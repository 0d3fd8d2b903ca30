/* qel pending and qel recover: the confirmed change set that awaits its
 * confirmation (qelPending), and the recovery that the first operation
 * after a crash or a restart makes, run at boot.
 *
 * pending prints the token, the deadline and the keys, one a line, a key
 * that no longer holds the set's value followed by a tab and "changed
 * since"; with -j {"token":T,"deadline":EPOCH,"keys":[...],"changed":[...]}.
 * recover prints what the recovery did on standard error (as any warning),
 * then the set still pending, if any; none pending is no failure there.
 * With -j it prints one object, {"recovered":TEXT,"pending":SET}, each
 * null when there is none. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "json.h"
#include "tool.h"

static int listed(const char *list, size_t length, const char *key) {
  size_t at;
  for (at = 0; at < length; at += strlen(list + at) + 1)
    if (strcmp(list + at, key) == 0) return 1;
  return 0;
}

static void printList(struct jsonWriter *w, const char *name, const char *list, size_t length) {
  size_t at;
  jsonKey(w, name);
  jsonArrayBegin(w);
  for (at = 0; at < length; at += strlen(list + at) + 1) jsonString(w, list + at);
  jsonArrayEnd(w);
}

static void printSetMembers(struct jsonWriter *w, const qelPendingSet *set) {
  jsonObjectBegin(w);
  jsonKey(w, "token");
  jsonString(w, set->token);
  jsonKey(w, "deadline");
  jsonInt(w, set->deadline);
  printList(w, "keys", set->keys, set->keysLength);
  printList(w, "changed", set->changed, set->changedLength);
  jsonObjectEnd(w);
}

static void printSet(const qelPendingSet *set) {
  size_t at;
  char when[64];
  time_t t = (time_t)set->deadline;
  struct tm tm;
  if (json) {
    struct jsonWriter w;
    jsonStart(&w, stdout);
    printSetMembers(&w, set);
    jsonFinish(&w);
    return;
  }
  if (gmtime_r(&t, &tm) == NULL || strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
    snprintf(when, sizeof when, "%lld", set->deadline);
  printf("token %s\ndeadline %s\n", set->token, when);
  for (at = 0; at < set->keysLength; at += strlen(set->keys + at) + 1) {
    const char *key = set->keys + at;
    printf("key %s%s\n", key, listed(set->changed, set->changedLength, key) ? "\tchanged since" : "");
  }
}

/* recover -j: {"recovered":TEXT,"pending":SET}, each null when there is
 * none. */
static void printRecovered(const char *done, const qelPendingSet *set) {
  struct jsonWriter w;
  jsonStart(&w, stdout);
  jsonObjectBegin(&w);
  jsonKey(&w, "recovered");
  if (done != NULL)
    jsonString(&w, done);
  else
    jsonNull(&w);
  jsonKey(&w, "pending");
  if (set != NULL)
    printSetMembers(&w, set);
  else
    jsonNull(&w);
  jsonObjectEnd(&w);
  jsonFinish(&w);
}

int runPending(int recover) {
  qelPendingSet set;
  int status = qelPending(&set);
  /* What the recovery did is the end of the reason, from "pending set ". */
  const char *reason = qelLastError();
  const char *done = strstr(reason, "pending set ");
  if (status != QEL_OK && !(recover && status == QEL_ENOTPENDING)) return report(status);
  if (recover && json) {
    printRecovered(done, status == QEL_OK ? &set : NULL);
  } else {
    if (recover && done != NULL && !quiet) fprintf(stderr, "qel: %s\n", done);
    if (status == QEL_OK) printSet(&set);
  }
  if (status == QEL_OK) {
    free(set.keys);
    free(set.changed);
  }
  return recover ? 0 : report(QEL_OK);
}
