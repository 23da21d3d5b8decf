#include "ini_config.h"

#include "jt_common/tls_pin_store.h"
#include "net_log.h"

#include <INIReader.h>

#include "tunnel/platform/p2p_kits.h"

namespace wznet {

namespace {

constexpr const char* kSection = "JTNetLogConig";
// The heart-beat switch lives in a section whose name differs by one letter; both are the format.
constexpr const char* kHeartBeatSection = "JTNetLogConfig";

constexpr const char* kSwitchNames[kLogSwitchCount] = {
    "gEnableNetErr",          "gEnableBroadcastStatus",      "gEnableConnStatus",
    "gEnableLoginStatus",     "gEnableMsgStatus",            "gEnablePreviewStatus",
    "gEnableFrameData",       "gEnableRecordPlayStatus",     "gEnableDualtalkStatus",
    "gEnableDownloadRecordStatus", "gEnableRemoteUpgradeStatus", "gEnableRemoteParamImportStatus",
    "gEnableP2PStatus",       "gEnableHttpStatus",           "gEnableHttpStreamHeartBeatStatus",
};

}  // namespace

std::string apply_ini_config(const std::string& path)
{
    INIReader reader(path);
    if (reader.ParseError() != 0)
        return std::string();
    std::string log_path = reader.Get(kSection, "log_path", "");
    for (int i = 0; i < kLogSwitchCount; ++i) {
        const char* section = i == kLogSwitchCount - 1 ? kHeartBeatSection : kSection;
        *log_switch(i) = reader.GetBoolean(section, kSwitchNames[i], false);
    }
    // Where device TLS keys are pinned; without it "JTNet.pins" beside this file's folder.
    const std::string pin_file = reader.Get("JTNetTls", "pin_file", "");
    if (!pin_file.empty())
        tls_pin_store::instance().set_path(pin_file);
    // The outside P2P kits' servers and account; absent keys keep the built-in values.
    auto& kits = p2p_kits::kit_settings::instance();
    kits.vv_server_a = reader.Get("JTNetP2PKits", "vv_server_a", kits.vv_server_a);
    kits.vv_server_b = reader.Get("JTNetP2PKits", "vv_server_b", kits.vv_server_b);
    kits.vv_port = static_cast<int>(reader.GetInteger("JTNetP2PKits", "vv_port", kits.vv_port));
    kits.tutk_account = reader.Get("JTNetP2PKits", "tutk_account", kits.tutk_account);
    kits.tutk_password = reader.Get("JTNetP2PKits", "tutk_password", kits.tutk_password);
    return log_path;
}

}  // namespace wznet
