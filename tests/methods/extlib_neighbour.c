/* A library that a method library needs from its own directory. */
int qelTestNeighbour(void) { return 1; }
