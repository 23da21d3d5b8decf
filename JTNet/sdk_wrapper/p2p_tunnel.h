// The P2P entries of the JSON device API: the tunnel task (`p2p_tunnel`), which asks the device
// SDK for a tunnel to a device named by address or P2P id and reports its state as JSON, the
// online check of a P2P id and the manual creation of a tunnel adapter. They translate JSON into
// the device SDK's records; the device SDK of this system has no tunnel yet, so a start fails.
#pragma once

#include "base_instance.h"
#include "jt_sdk_wrapper.h"

#include <json/value.h>

#include <cstdint>
#include <string>

namespace jtapi {

struct p2p_tunnel_report;
using p2p_tunnel_callback = void (*)(const p2p_tunnel_report* report);

// The tunnel request given to JTNetStartP2PTunnel, fields in the order the device SDK reads.
struct p2p_tunnel_request {
    const char* ip_or_id;
    int32_t port;
    int32_t p2p_type;
    const char* ddns_id_server;  // null when empty
    p2p_tunnel_callback callback;
    void* user;
    uint8_t oem_type;
    uint8_t transport_mask;
    uint8_t enable_http_api_version_check;
    uint8_t reserved[253];
};

// The tunnel report (JTNetP2PReport): the fields that are read; the texts may be null.
struct p2p_tunnel_report {
    int32_t status;
    void* user;
    const char* real_ip_or_id;
    uint32_t real_port;
    const char* protocol;
    const char* ip;
    uint32_t port;
    uint8_t reserved[256];
};

// The online-check records (JTP2POnlineParam, JTP2POnlineInfo).
struct p2p_online_param {
    char p2p_id[64];
    uint32_t timeout;
    int32_t p2p_type;
    uint8_t reserved[248];
};
struct p2p_online_info {
    int32_t status;
    uint8_t reserved[252];
};

// The JSON of a tunnel report: "connecting" (0), "close" (2 to 4), "success" (101, with "info"),
// the empty text for any other status.
std::string p2p_tunnel_report_json(const p2p_tunnel_report& report);

// P2P type number of the online check and the manual initialisation: the login's table without
// "shangyun v2".
int p2p_check_type_number(const std::string& word);

}  // namespace jtapi

class p2p_tunnel : public base_instance {
public:
    static constexpr int kKind = 13;
    p2p_tunnel();
    ~p2p_tunnel() override;

    // 0, -1 when the device SDK gives no tunnel, -3 for bad JSON.
    int start(const char* json, jt_json_callback callback, void* user);
    void stop() override;

    static void WZNetP2PTunnelCallbackFunction(const jtapi::p2p_tunnel_report* report);

private:
    int start_parsed(Json::Value& parsed, jt_json_callback callback, void* user);

    intptr_t tunnel_ = 0;
    int32_t port_ = 0;
    jt_json_callback callback_ = nullptr;
    void* user_ = nullptr;
};
