/*
 * Defines the global configuration record with C linkage, its layout checked at compile time.
 */
#include <type_traits>

#include "log/log.h"

static_assert(std::is_standard_layout<qelGlobalConfig>::value, "exported record must be plain data");

extern "C" {
qelGlobalConfig globalConfig;
}
