#include "net_log_later.h"

#include <chrono>
#include <condition_variable>
#include <regex>
#include <system_error>
#include <thread>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/time.h>

bool gEnableNetErr = false;
bool gEnableBroadcastStatus = false;
bool gEnableConnStatus = false;
bool gEnableLoginStatus = false;
bool gEnableMsgStatus = false;
bool gEnablePreviewStatus = false;
bool gEnableFrameData = false;
bool gEnableRecordPlayStatus = false;
bool gEnableDualtalkStatus = false;
bool gEnableDownloadRecordStatus = false;
bool gEnableRemoteUpgradeStatus = false;
bool gEnableRemoteParamImportStatus = false;
bool gEnableP2PStatus = false;
bool gEnableHttpStatus = false;
bool gEnableHttpStreamHeartBeatStatus = false;

namespace {

std::mutex g_log_lock;
FILE* gWZNetLogFile = nullptr;  // guarded by g_log_lock

// Writes the "[YYYY-MM-DD hh:mm:ss.mmm] " prefix; returns snprintf's result. The local time of a
// second is worked out once per thread: a busy writer logs many lines within one.
int format_time_prefix(char* buf, size_t size)
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    thread_local time_t cached_secs = -1;
    thread_local char cached[48];
    if (tv.tv_sec != cached_secs) {
        tm local{};
        time_t secs = tv.tv_sec;
        localtime_r(&secs, &local);
        const int n = snprintf(cached, sizeof cached, "[%04d-%02d-%02d %02d:%02d:%02d.", local.tm_year + 1900,
                               local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
        if (n < 0 || static_cast<size_t>(n) >= sizeof cached) {
            cached_secs = -1;
            return -1;
        }
        cached_secs = tv.tv_sec;
    }
    return snprintf(buf, size, "%s%03d] ", cached, static_cast<int>(tv.tv_usec / 1000));
}

// Module lines handed over by write_module_log_later, waiting for the writer thread, packed into
// a fixed buffer, so handing a line over allocates nothing. Every writer that takes the log lock
// writes them first, so lines reach the file and standard output in the order they were handed
// over. The writer thread is woken by the first line into an empty buffer and then gathers for a
// while (or until the buffer is half full) before it writes: a busy thread hands over many lines
// per wake-up and per write instead of one.
constexpr size_t kModuleLine = 512;
constexpr size_t kPendingBytes = 64 * 1024;
constexpr std::chrono::milliseconds kGather{20};

class pending_lines {
public:
    // False when the line does not fit or the writer thread cannot start: the caller writes at
    // once instead.
    bool push(const char* line, size_t len)
    {
        std::unique_lock<std::mutex> lock(mu_);
        if (used_ + len > kPendingBytes)
            return false;
        if (!started_) {
            try {
                std::thread([this] { run(); }).detach();
            } catch (const std::system_error&) {
                return false;
            }
            started_ = true;
        }
        std::memcpy(fill_ + used_, line, len);
        used_ += len;
        const bool wake = (state_ == idle && used_ == len) || (state_ == gathering && used_ >= kPendingBytes / 2 &&
                                                                   used_ - len < kPendingBytes / 2);
        lock.unlock();
        if (wake)
            cv_.notify_one();
        return true;
    }

    // Writes every waiting line; the caller holds the log lock.
    void drain_locked(FILE* file)
    {
        size_t n = 0;
        {
            std::lock_guard<std::mutex> lock(mu_);
            std::swap(fill_, spare_);
            n = used_;
            used_ = 0;
        }
        if (n == 0)
            return;
        if (file) {
            fwrite(spare_, 1, n, file);
            fflush(file);
        }
        fwrite(spare_, 1, n, stdout);
        fflush(stdout);
    }

private:
    void run();

    std::mutex mu_;
    std::condition_variable cv_;
    bool started_ = false;
    enum { writing, idle, gathering } state_ = writing;
    size_t used_ = 0;
    char* fill_ = buffers_[0];   // lines handed over, under mu_
    char* spare_ = buffers_[1];  // the buffer being written, under the log lock
    char buffers_[2][kPendingBytes];
};

void drain_at_exit();

// Never destroyed: threads may still log while the process's statics go; what waits at exit is
// written by an exit handler.
pending_lines& pending()
{
    static pending_lines* const lines = [] {
        auto* p = new pending_lines;
        std::atexit(&drain_at_exit);
        return p;
    }();
    return *lines;
}

void drain_at_exit()
{
    std::lock_guard<std::mutex> lock(g_log_lock);
    pending().drain_locked(gWZNetLogFile);
}

void pending_lines::run()
{
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mu_);
            state_ = idle;
            cv_.wait(lock, [this] { return used_ > 0; });
            state_ = gathering;
            cv_.wait_for(lock, kGather, [this] { return used_ >= kPendingBytes / 2; });
            state_ = writing;
        }
        std::lock_guard<std::mutex> lock(g_log_lock);
        drain_locked(gWZNetLogFile);
    }
}

// Writes what waits, then the line: to the log file when open, and to standard output when asked.
void write_line(const char* line, size_t len, bool to_stdout)
{
    std::lock_guard<std::mutex> lock(g_log_lock);
    pending().drain_locked(gWZNetLogFile);
    if (gWZNetLogFile) {
        fwrite(line, 1, len, gWZNetLogFile);
        fflush(gWZNetLogFile);
    }
    if (to_stdout) {
        fwrite(line, 1, len, stdout);
        fflush(stdout);
    }
}

struct ModuleInfo {
    const char* tag;
    const bool* gate;  // null: always written
};

ModuleInfo module_info(int module)
{
    switch (module) {
    case WZ_LOG_WRAPPER: return {"wrapper ", nullptr};
    case WZ_LOG_LIVE: return {"live    ", &gEnablePreviewStatus};
    case WZ_LOG_REMOTE: return {"remote  ", &gEnableRecordPlayStatus};
    case WZ_LOG_LOCAL: return {"local   ", &gEnableLoginStatus};
    case WZ_LOG_DOWNLOAD: return {"download", &gEnableDownloadRecordStatus};
    case WZ_LOG_TALK: return {"talk    ", &gEnableDualtalkStatus};
    case WZ_LOG_PLAY: return {"play    ", &gEnableLoginStatus};
    case WZ_LOG_LAN: return {"lan     ", &gEnableBroadcastStatus};
    case WZ_LOG_CERT: return {"cert    ", nullptr};
    case WZ_LOG_DEVCONN: return {"devconn ", &gEnableHttpStatus};
    case WZ_LOG_HTTP_CLI: return {"http cli", &gEnableHttpStatus};
    case WZ_LOG_IMPORTANT: return {"important", nullptr};
    default: return {"unknown ", nullptr};
    }
}

const char* level_text(int level)
{
    switch (level) {
    case WZ_LOG_INFO: return "info";
    case WZ_LOG_WARN: return "warn";
    case WZ_LOG_ERR: return "err ";
    default: return "unknown";
    }
}

}  // namespace

void write_net_log(const char* fmt, ...)
{
    constexpr size_t kLine = 1024;
    char line[kLine] = {};
    int prefix = format_time_prefix(line, kLine);
    if (prefix < 0 || static_cast<size_t>(prefix) >= kLine)
        return;
    va_list ap;
    va_start(ap, fmt);
    int msg = vsnprintf(line + prefix, kLine - prefix, fmt, ap);
    va_end(ap);
    size_t len;
    if (msg < 0 || static_cast<size_t>(prefix) + static_cast<size_t>(msg) >= kLine - 1) {
        // Cut to 1023 characters, the last one a newline.
        len = kLine - 1;
        line[len - 1] = '\n';
        line[len] = '\0';
    } else {
        len = static_cast<size_t>(prefix + msg);
        if (len == 0 || line[len - 1] != '\n') {
            line[len++] = '\n';
            line[len] = '\0';
        }
    }
    write_line(line, len, false);
}

namespace {

// Formats a module line into line (kModuleLine bytes); its length, or 0 when nothing is to be
// written (switch off, empty message).
size_t format_module_line(char* line, int level, int module, const char* fmt, va_list ap)
{
    const ModuleInfo info = module_info(module);
    if (info.gate && !*info.gate)
        return 0;
    constexpr size_t kLimit = 510;
    char stamp[64];
    if (format_time_prefix(stamp, sizeof stamp) <= 0)
        return 0;
    int prefix = snprintf(line, kLimit, "%s[%s] [%s] ", stamp, level_text(level), info.tag);
    if (prefix <= 0)
        return 0;
    size_t len = std::min(static_cast<size_t>(prefix), kLimit - 1);
    int msg = vsnprintf(line + len, kLimit - len, fmt, ap);
    if (msg <= 0)
        return 0;
    len = std::min(len + static_cast<size_t>(msg), kLimit - 1);
    if (line[len - 1] != '\n') {
        line[len++] = '\n';
        line[len] = '\0';
    }
    return len;
}

// A module line written now, or handed to the log's thread when `later` (written now when no
// slot is free).
void log_module_line(bool later, int level, int module, const char* fmt, va_list ap)
{
    char line[kModuleLine] = {};
    const size_t len = format_module_line(line, level, module, fmt, ap);
    if (len > 0 && !(later && pending().push(line, len)))
        write_line(line, len, true);
}

}  // namespace

void write_module_log(int level, int module, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    log_module_line(false, level, module, fmt, ap);
    va_end(ap);
}

namespace wznet {

bool open_net_log(const char* path)
{
    std::lock_guard<std::mutex> lock(g_log_lock);
    if (gWZNetLogFile)
        return true;
    gWZNetLogFile = fopen(path, "a");
    return gWZNetLogFile != nullptr;
}

void write_module_log_later(int level, int module, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    log_module_line(true, level, module, fmt, ap);
    va_end(ap);
}

void close_net_log()
{
    std::lock_guard<std::mutex> lock(g_log_lock);
    pending().drain_locked(gWZNetLogFile);
    if (gWZNetLogFile) {
        fclose(gWZNetLogFile);
        gWZNetLogFile = nullptr;
    }
}

bool net_log_is_open()
{
    std::lock_guard<std::mutex> lock(g_log_lock);
    return gWZNetLogFile != nullptr;
}

bool* log_switch(int index)
{
    static bool* const switches[kLogSwitchCount] = {
        &gEnableNetErr,          &gEnableBroadcastStatus,      &gEnableConnStatus,
        &gEnableLoginStatus,     &gEnableMsgStatus,            &gEnablePreviewStatus,
        &gEnableFrameData,       &gEnableRecordPlayStatus,     &gEnableDualtalkStatus,
        &gEnableDownloadRecordStatus, &gEnableRemoteUpgradeStatus, &gEnableRemoteParamImportStatus,
        &gEnableP2PStatus,       &gEnableHttpStatus,           &gEnableHttpStreamHeartBeatStatus,
    };
    return index >= 0 && index < kLogSwitchCount ? switches[index] : nullptr;
}

void reset_log_switches()
{
    for (int i = 0; i < kLogSwitchCount; ++i)
        *log_switch(i) = false;
}

std::string mask_secrets(std::string_view text)
{
    // Words that name secrets in device answers (Set-Cookie, X-csrftoken, id_keys, pwd, ...).
    static const std::regex json_member(
        R"re(("[^"]*(?:cookie|token|key|passw|pwd|secret|session)[^"]*"\s*:\s*")((?:[^"\\]|\\.)*)")re",
        std::regex::icase);
    static const std::regex pair(R"re(((?:cookie|token|key|passw|pwd|secret|session)[A-Za-z0-9_-]*=)([^;&\s"]+))re",
                                 std::regex::icase);
    std::string out = std::regex_replace(std::string(text), json_member, "$1***\"");
    return std::regex_replace(out, pair, "$1***");
}

}  // namespace wznet
