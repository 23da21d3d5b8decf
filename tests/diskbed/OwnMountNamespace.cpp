// The test program's own mount namespace, made before main: unshare(2) gives a new mount
// namespace to the calling thread only, so it is made while the program has one thread, and
// mounts made in it propagate nowhere.
#include "SmallDisk.h"

#include <dirent.h>
#include <sched.h>

namespace {

int threadCount()
{
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        ::closedir(d);
    }
    return n;
}

const bool g_ownMounts = [] {
    return ::geteuid() == 0 && threadCount() == 1 && ::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}();

}  // namespace

bool diskbed::ownMountNamespace()
{
    return g_ownMounts;
}
