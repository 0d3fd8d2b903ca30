// The checker linked in, as in the test programs.
#include "check/check.h"

namespace qel {

int checkWith(qelFindingCallback report, void *context) { return runCheck(kCheckHost, report, context); }

}  // namespace qel
