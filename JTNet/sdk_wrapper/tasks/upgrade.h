// The firmware upgrade task: starts the device SDK's extended remote upgrade on the device's
// connection and turns every status code of its worker into a JSON report for the client.
#pragma once

#include "base_instance.h"
#include "jt_sdk_wrapper.h"

#include <json/json.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace jtapi {

// Channel masks of the camera-through-recorder variants: word 0 channels 0..31, word k channels
// 32k..32k+31, k = 1..8.
using upgrade_masks = std::array<uint32_t, 9>;
constexpr int kMaxUpgradeChannel = 287;

// The masks of a "channel" text (numbers separated by single blanks; an empty piece is channel
// 0); nothing for an empty text, "all", or a channel outside 0..287.
std::optional<upgrade_masks> upgrade_channel_masks(const std::string& text);

// The report of one status code; `value` is the per cent of 394 and points to a
// JTNetUpgradeChannelProgress for 402.
Json::Value upgrade_report(uint32_t code, uintptr_t value);

class upgrade : public base_instance {
public:
    upgrade(CWZDevice* device, void* connection, const std::string& log_name);
    ~upgrade() override;

    int start(const char* json, jt_upgrade_callback callback, void* user);
    void stop() override;

private:
    static void WZNetRemoteUpgradeCallbackFun(uint32_t code, uintptr_t value, void* user);

    void* connection_;
    void* handle_ = nullptr;
    jt_upgrade_callback callback_ = nullptr;
    void* user_ = nullptr;
};

}  // namespace jtapi
