// Run from a directory holding (or not) a "JTNet.ini": starts the SDK, reports what it set,
// writes one line of each kind, releases the SDK and reports the threads left.
#include "JTNet.h"
#include "global_config.h"
#include "io_context_pool.h"
#include "net_log.h"

#include <dirent.h>
#include <cstdio>
#include <unistd.h>

static int thread_count()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                ++n;
        closedir(d);
    }
    return n;
}

int main()
{
    const int before = thread_count();
    const int rc = JTNetInit();
    printf("init=%d\n", rc);
    printf("switches=");
    for (int i = 0; i < wznet::kLogSwitchCount; ++i)
        printf("%d", *wznet::log_switch(i) ? 1 : 0);
    printf("\nlog_open=%d\n", wznet::net_log_is_open() ? 1 : 0);
    printf("log_dir=%s\n", wznet::global_config::instance().log_dir());
    printf("pool_running=%d\n", wz::net_context_pool::instance().running() ? 1 : 0);
    printf("threads_during=%d\n", thread_count() - before);
    fflush(stdout);
    write_net_log("plain line %d", 1);
    write_module_log(1, 11, "http line");
    write_module_log(2, 12, "important line");
    const int rel = JTNetRelease();
    printf("release=%d\n", rel);
    // A detached worker that has finished its task may still be leaving: give it a moment, a
    // leaked thread stays.
    int left = thread_count() - before;
    for (int i = 0; i < 200 && left > 0; ++i) {
        usleep(10000);
        left = thread_count() - before;
    }
    printf("threads_after=%d\n", left);
    return 0;
}
