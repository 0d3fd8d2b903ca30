/* An example method library: keeps key=value lines in one file, named by the
 * environment variable QEL_EXAMPLE_STORE (default /var/lib/qel/values).
 *
 * qel opens the library for every call and closes it afterwards, so nothing
 * may be kept in memory between calls; the text a get method returns must
 * stay valid until the method has returned, which a static buffer does. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

static const char *storePath(void) {
  const char *path = getenv("QEL_EXAMPLE_STORE");
  return path != NULL && *path != '\0' ? path : "/var/lib/qel/values";
}

/* Copies every line of the store but the one for key to out. */
static void copyOthers(FILE *in, FILE *out, const char *key) {
  char line[4096 + 258];
  size_t klen = strlen(key);
  while (fgets(line, sizeof line, in) != NULL) {
    if (strncmp(line, key, klen) == 0 && line[klen] == '=') continue;
    fputs(line, out);
  }
}

EXPORT const char *fileGet(const char *key) {
  static char value[4097];
  char line[4096 + 258];
  size_t klen = strlen(key);
  const char *found = NULL;
  FILE *in = fopen(storePath(), "re");
  if (in == NULL) return NULL;
  while (found == NULL && fgets(line, sizeof line, in) != NULL) {
    if (strncmp(line, key, klen) != 0 || line[klen] != '=') continue;
    line[strcspn(line, "\n")] = '\0';
    snprintf(value, sizeof value, "%s", line + klen + 1);
    found = value;
  }
  fclose(in);
  return found;
}

static void rewrite(const char *key, const char *value) {
  char tmp[4096];
  FILE *in, *out;
  snprintf(tmp, sizeof tmp, "%s.new", storePath());
  out = fopen(tmp, "we");
  if (out == NULL) return;
  in = fopen(storePath(), "re");
  if (in != NULL) {
    copyOthers(in, out, key);
    fclose(in);
  }
  if (value != NULL) fprintf(out, "%s=%s\n", key, value);
  if (fclose(out) == 0) rename(tmp, storePath());
  else unlink(tmp);
}

EXPORT void fileSet(const char *key, const char *value) { rewrite(key, value); }

EXPORT void fileUnset(const char *key) { rewrite(key, NULL); }

EXPORT void fileCommit(void) { sync(); }
