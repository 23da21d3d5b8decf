// The main window starts a device search while it is built, so this program leaves the machine's
// network before anything else runs: a private namespace with no links up.
#include <sched.h>
#include <unistd.h>

#include "MainWindowFixture.h"
#include "SearchMethods.h"

namespace {

const bool g_isolated = [] { return geteuid() == 0 && unshare(CLONE_NEWNET) == 0; }();

// The window's searches find nothing and end at once: these tests are about the window.
[[maybe_unused]] const bool g_inertSearch = [] {
    SearchMethods& m = SearchMethods::current();
    m.startMulti = [](const char*, SearchMethods::MultiCallback cb, void* user) -> void* {
        cb(nullptr, user);
        return reinterpret_cast<void*>(1);
    };
    m.stopMulti = [](void*) { return 0; };
    m.startSdk = [](const JTNetSearchDevParam* p) {
        p->callback(nullptr, p->user);
        return true;
    };
    m.startOnvif = [](JTNetSearchDevParam* p) -> void* {
        p->callback(nullptr, p->user);
        return reinterpret_cast<void*>(1);
    };
    m.stopOnvif = [](void** h) { *h = nullptr; };
    return true;
}();

}  // namespace

bool networkIsolated()
{
    return g_isolated;
}
