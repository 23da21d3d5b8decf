/*
 * Appends time-stamped lines to one log file shared by the whole process. Open sets the file
 * handle, Write uses it and Close clears it, each under the same lock, so threads cannot mix their
 * lines and the file cannot close halfway through one.
 */
#include "core/PlayLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <sys/time.h>

namespace jtplay {

namespace {
std::mutex g_log_mutex;
FILE* g_log_file = nullptr;  // gWZPlayLogFile
}  // namespace

void PlayLog::Open(const char* path)
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (g_log_file != nullptr || path == nullptr || path[0] == '\0')
        return;
    g_log_file = std::fopen(path, "a");
}

void PlayLog::Close()
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (g_log_file != nullptr)
        std::fclose(g_log_file);
    g_log_file = nullptr;
}

bool PlayLog::IsOpen()
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    return g_log_file != nullptr;
}

void PlayLog::Write(const char* fmt, ...)
{
    std::lock_guard<std::mutex> lock(g_log_mutex);
    if (g_log_file == nullptr || fmt == nullptr)
        return;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm t{};
    localtime_r(&tv.tv_sec, &t);
    const size_t n = std::strlen(text);
    // Microseconds become milliseconds by whole division, 123456 giving 123. A message that
    // already ends in a newline gets no second one.
    std::fprintf(g_log_file, "[%04d-%02d-%02d %02d:%02d:%02d.%03d] %s%s", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                 t.tm_hour, t.tm_min, t.tm_sec, int(tv.tv_usec / 1000), text,
                 (n > 0 && text[n - 1] == '\n') ? "" : "\n");
    std::fflush(g_log_file);
}

}  // namespace jtplay
