// Internal interface of the text helpers.
#ifndef QEL_TEXT_TEXT_H
#define QEL_TEXT_TEXT_H

#include "qel.h"

#endif  // QEL_TEXT_TEXT_H
