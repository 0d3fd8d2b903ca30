/* A method library that needs a library from its own directory. */
int qelTestNeighbour(void);

const char *getNeighbour(const char *key) {
  (void)key;
  return qelTestNeighbour() == 1 ? "neighbour" : "";
}
