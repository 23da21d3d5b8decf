// The main window starts a device search while it is built, so this program leaves the machine's
// network before anything else runs: a private namespace with no links up.
#include <sched.h>
#include <unistd.h>

#include "MainWindowFixture.h"

namespace {

const bool g_isolated = [] { return geteuid() == 0 && unshare(CLONE_NEWNET) == 0; }();

}  // namespace

bool networkIsolated()
{
    return g_isolated;
}
