// The SDK log: one append-mode file, fifteen switches, a plain and a module writer.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

// Log switches: set at start-up (JTNetInit / JTNetInitLog), read afterwards without a lock.
extern bool gEnableNetErr;
extern bool gEnableBroadcastStatus;
extern bool gEnableConnStatus;
extern bool gEnableLoginStatus;
extern bool gEnableMsgStatus;
extern bool gEnablePreviewStatus;
extern bool gEnableFrameData;
extern bool gEnableRecordPlayStatus;
extern bool gEnableDualtalkStatus;
extern bool gEnableDownloadRecordStatus;
extern bool gEnableRemoteUpgradeStatus;
extern bool gEnableRemoteParamImportStatus;
extern bool gEnableP2PStatus;
extern bool gEnableHttpStatus;
extern bool gEnableHttpStreamHeartBeatStatus;

// Module numbers of write_module_log.
enum wz_log_module : int {
    WZ_LOG_WRAPPER = 1,
    WZ_LOG_LIVE = 2,
    WZ_LOG_REMOTE = 3,
    WZ_LOG_LOCAL = 4,
    WZ_LOG_DOWNLOAD = 5,
    WZ_LOG_TALK = 6,
    WZ_LOG_PLAY = 7,
    WZ_LOG_LAN = 8,
    WZ_LOG_CERT = 9,
    WZ_LOG_DEVCONN = 10,
    WZ_LOG_HTTP_CLI = 11,
    WZ_LOG_IMPORTANT = 12,
};

// Levels of write_module_log.
enum wz_log_level : int { WZ_LOG_INFO = 1, WZ_LOG_WARN = 2, WZ_LOG_ERR = 3 };

// Plain writer: time-stamped line to the log file only; tests no switch (callers test theirs).
void write_net_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Module writer: gated by the module's switch; to the log file and to standard output.
void write_module_log(int level, int module, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

namespace wznet {

// Opens the log file at path in append mode unless one is open; false when it cannot be opened.
bool open_net_log(const char* path);
// A device answer as it may be logged: the values of JSON members and of "name=value" pairs
// whose names speak of a cookie, token, key, password, secret or session are replaced by "***".
std::string mask_secrets(std::string_view text);

// Closes the log file (if open) under the log lock.
void close_net_log();
bool net_log_is_open();

// The fifteen switches in table order, for start-up and tests.
constexpr int kLogSwitchCount = 15;
bool* log_switch(int index);
void reset_log_switches();

}  // namespace wznet
