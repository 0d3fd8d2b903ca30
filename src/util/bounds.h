// The bound of one text field that the parts of qel share.
#ifndef QEL_UTIL_BOUNDS_H
#define QEL_UTIL_BOUNDS_H

#include <stddef.h>

namespace qel {

// The most bytes of a value of a key=value line (the field of the reader's
// "%256[^=]=%4096[^\n]") and of a path kept in a buffer (the overrides,
// currentProfile, a file known from before): such a buffer holds this many
// and the terminator.
constexpr size_t kFieldBytes = 4096;

}  // namespace qel

#endif  // QEL_UTIL_BOUNDS_H
