/*
 * Formats a time-stamped line and passes it to the one registered hook. The atomic flag lets a
 * writer leave before any formatting is done, while the mutex guards the hook pointer itself.
 */
#include "api_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace jtapi {

namespace {

std::mutex g_log_mutex;
jt_log_callback g_hook = nullptr;  // global_bugly_callback; under g_log_mutex
std::atomic<bool> g_hook_set{false};

}  // namespace

void set_log_hook(jt_log_callback hook)
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    g_hook = hook;
    g_hook_set = hook != nullptr;
}

bool log_hook_set() { return g_hook_set.load(); }

void write_api_log(const char* format, ...)
{
    if (!g_hook_set.load())
        return;
    char line[256];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    int n = std::snprintf(line, sizeof line, "[%04d-%02d-%02d %02d:%02d:%02d] ", tm.tm_year + 1900, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    if (n < 0)
        return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(line + n, sizeof line - static_cast<size_t>(n), format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(g_log_mutex);
    // The pointer is tested again because the hook may have been cleared since the flag was read.
    // It runs with the mutex held, so a hook must not call write_api_log or set_log_hook.
    if (g_hook)
        g_hook(line, 0);
}

}  // namespace jtapi
