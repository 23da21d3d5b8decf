/*
 * Builds the one settings object on first use; later calls return the same one.
 */
#include "core/global_config.h"

namespace jtplay {
global_config& global_config::instance()
{
    static global_config c;
    return c;
}
}  // namespace jtplay
