/* The waiter of a confirmed change set, started by qelApplyConfirmed: it
 * sleeps until the set's deadline and then reverts it, unless it was
 * confirmed meanwhile (qelRevert then finds no set with its token).
 *
 *   qel-waiter DIR TOKEN DEADLINE CONFIG PROFILE STORAGE
 *
 * DIR is the caller's working directory ("" when unknown), DEADLINE the
 * deadline on CLOCK_BOOTTIME in nanoseconds, CONFIG, PROFILE and STORAGE
 * the qel.conf, profile and storage file of the set ("" for none). */
#include <errno.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "qel.h"

/* A revert that finds the lock file held past the wait tries again. */
#define TRIES 10

int main(int argc, char **argv) {
  if (argc != 7) return 2;
  char *end;
  errno = 0;
  unsigned long long deadline = strtoull(argv[3], &end, 10);
  if (errno != 0 || *end != '\0' || end == argv[3]) return 2;
  struct timespec at = {(time_t)(deadline / 1000000000u), (long)(deadline % 1000000000u)};
  while (clock_nanosleep(CLOCK_BOOTTIME, TIMER_ABSTIME, &at, NULL) == EINTR) {
  }
  if (argv[1][0] != '\0' && chdir(argv[1]) != 0) return 1;
  if (argv[4][0] != '\0') qelSetConfigFile(argv[4]);
  if (argv[5][0] != '\0') qelSetProfile(argv[5]);
  if (argv[6][0] != '\0') qelSetStorageFile(argv[6]);
  int status = QEL_ETIMEOUT;
  for (int i = 0; i < TRIES && status == QEL_ETIMEOUT; ++i) status = qelRevert(argv[2]);
  return status == QEL_OK || status == QEL_ENOTPENDING ? 0 : 1;
}
