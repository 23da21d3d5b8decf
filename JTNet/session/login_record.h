// The login record of one connection, the numbering of timed requests and the tick that paces
// the connection's timers.
#pragma once

#include "JTNet.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace wznet {

struct login_record {
    std::string requested_address;
    int32_t requested_port = 0;
    std::string log_tag;
    std::string actual_address;
    int32_t actual_port = 0;
    std::string user;
    std::string password;
    std::string protocol;   // "media", "http", "https" or "auto"
    std::string protocol2;
    std::string customer;
    int32_t oem_type = 0;
    int32_t login_flags = 0;
    bool auto_reconnect = true;
    std::string remote_terminal_info;
    std::string register_digest;
    bool enable_http_api_version_check = false;
    bool enable_new_cgi_check = false;
    bool disable_media_in_auto_mode = false;
    bool media_refused = false;
    bool login_type_24 = false;
    bool support_new_schedule = false;
    uint8_t reserved0[8] = {};
    int32_t reserved1 = 0;
    void* user_data = nullptr;
    JTNetMessageCallback message_callback = nullptr;
    JTNetStatusCallback status_callback = nullptr;
    JTNetHttpLoginCallback http_callback = nullptr;
    JTNetStatusCallbackEx status_callback_ex = nullptr;
    // Learned at login.
    uint32_t user_key = 0;
    uint8_t worker_msg_mode = 0;
    uint32_t protection_mode = 0;
    std::string session_text1;
    std::string session_text2;
    bool enable_encryption = false;
    bool password_enc = false;
    std::string default_username;
    bool support_recover_password = false;
    bool use_recover_password = false;
    int32_t channel_num = 0;
    int32_t analog_channel_num = 0;
    std::string event_check_ext_data;
    bool activation_pwd = false;
    bool syn_activation_pwd_enable = false;
    bool bHas_default_connect_pwd = false;
    bool bHas_system_default_pwd = false;
    bool recover_password_need_authentication = false;
    bool set_recover_password_flag = false;
    bool set_recover_password_enable = false;
};

enum class timeout_task_type : int {
    ptz_control = 1,
    simple_cmd = 2,
    req_control = 3,
    remote_test = 4,
    query_or_del_picture = 5,
    query_param = 6,
    query_param_ex = 7,
    query_temporary_param = 8,
    query_record = 9,
    query_record_ex = 10,
    new_query_record_ex = 11,
    async_query_record = 12,
    async_query_record_ex = 13,
    set_param = 14,
    set_param_ex = 15,
    query_param_json = 16,
    set_param_json = 17,
    async_query_param_json = 18,
    async_set_param_json = 19,
    sync_record_by_month = 20,
    sync_record_by_day = 21,
    async_record_by_month = 22,
    async_record_by_day = 23,
};

// True for the kinds whose caller waits for the device's answer.
bool is_answer_awaited(timeout_task_type t);

// The one-second tick of the supervisor and the media session (probe, connect and receive
// time-outs, heartbeats and reconnect waits are counted in it). Tests shorten it.
std::chrono::milliseconds conn_tick();
void set_conn_tick_ms(int ms);

}  // namespace wznet
