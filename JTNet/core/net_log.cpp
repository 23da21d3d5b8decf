#include "net_log.h"

#include <regex>

#include <cstdarg>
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

// Writes the "[YYYY-MM-DD hh:mm:ss.mmm] " prefix; returns snprintf's result.
int format_time_prefix(char* buf, size_t size)
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    tm local{};
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &local);
    return snprintf(buf, size, "[%04d-%02d-%02d %02d:%02d:%02d.%03d] ", local.tm_year + 1900, local.tm_mon + 1,
                    local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(tv.tv_usec / 1000));
}

void write_line_to_file(const char* line, size_t len)
{
    std::lock_guard<std::mutex> lock(g_log_lock);
    if (gWZNetLogFile) {
        fwrite(line, 1, len, gWZNetLogFile);
        fflush(gWZNetLogFile);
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
    write_line_to_file(line, len);
}

void write_module_log(int level, int module, const char* fmt, ...)
{
    const ModuleInfo info = module_info(module);
    if (info.gate && !*info.gate)
        return;
    constexpr size_t kLine = 512;
    constexpr size_t kLimit = 510;
    char line[kLine] = {};
    char stamp[64];
    if (format_time_prefix(stamp, sizeof stamp) <= 0)
        return;
    int prefix = snprintf(line, kLimit, "%s[%s] [%s] ", stamp, level_text(level), info.tag);
    if (prefix <= 0)
        return;
    size_t len = std::min(static_cast<size_t>(prefix), kLimit - 1);
    va_list ap;
    va_start(ap, fmt);
    int msg = vsnprintf(line + len, kLimit - len, fmt, ap);
    va_end(ap);
    if (msg <= 0)
        return;
    len = std::min(len + static_cast<size_t>(msg), kLimit - 1);
    if (line[len - 1] != '\n') {
        line[len++] = '\n';
        line[len] = '\0';
    }
    write_line_to_file(line, len);
    fwrite(line, 1, len, stdout);
    fflush(stdout);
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

void close_net_log()
{
    std::lock_guard<std::mutex> lock(g_log_lock);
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
