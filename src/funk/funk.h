// Internal interface of the shell command runner.
#ifndef QEL_FUNK_FUNK_H
#define QEL_FUNK_FUNK_H

#include "qel.h"

#endif  // QEL_FUNK_FUNK_H
