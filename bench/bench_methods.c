/* The method library of the benchmarks: a GET method that does no work of
 * its own, so what is timed is opening, calling and closing it. */
const char *benchGet(const char *key);

const char *benchGet(const char *key) {
  (void)key;
  return "value";
}

/* A SET method that does no work of its own. */
void benchSet(const char *key, const char *value);

void benchSet(const char *key, const char *value) {
  (void)key;
  (void)value;
}
