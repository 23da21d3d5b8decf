// What a login hands to the device SDK and what turns the SDK's reports into JSON messages.
// Every function here is called with `ctx.mu` held, except the three callbacks, which take it
// themselves and deliver the outbox afterwards.
#pragma once

#include "login_context.h"

#include <json/json.h>

#include <cstdint>
#include <string>

namespace connection {

using jtapi::login_context;

// The device SDK's callbacks; `user` is the login_context.
void WZNetConnectionCallbackFun(uint32_t code, void* data, void* user);
void WZNetHttpConnectionCallbackFun(uint32_t code, const char* device_info, const char* channel_info, void* user);
void WZNetAlarmRptCallbackFun(uint16_t type, void* data, uint32_t length, void* user);

// One connection status: `mode` is the path-mode record of the codes that carry one, `text` the
// reply text of the others; `http` marks the HTTP callback with its two information texts.
void process_status(login_context& ctx, uint32_t code, const JTNetP2PModeInfo* mode, const char* text, bool http,
                    const char* device_info, const char* channel_info);
// Reads the device information after a success; answers whether status messages wait for the
// first channel status report.
bool login_step(login_context& ctx, bool auto_requests);
Json::Value login_response(const uint8_t* dev_info, size_t size);

// Private-protocol reports.
void convert_alarm_report(login_context& ctx, uint16_t type, const uint8_t* data, uint32_t length);
Json::Value all_status_to_json(const uint8_t* record);
Json::Value channel_status_to_json(const uint8_t* record);

// Channel alarm state.
void update_alarm_state(login_context& ctx, uint16_t type, const Json::Value& value);
void set_smart_subtypes(login_context& ctx, int channel, uint32_t bits);
void send_alarm_status(login_context& ctx, const std::string* error_code = nullptr,
                       const std::string* reason = nullptr, const std::string* type = nullptr);

// Channel online tables.
void update_online_state(login_context& ctx, uint16_t type, const uint8_t* data, uint32_t length);
void update_online_state_ex(login_context& ctx, uint16_t type, const Json::Value& value);
int32_t channel_online_value(login_context& ctx, int channel, int32_t state);
// "JTSDKChannelStatusEx" of the given values with its log line; queued when not empty.
void send_channel_status_ex(login_context& ctx, const int32_t* values, int count);

// HTTP login reports (65500 device information, 65501 channel information, 65502 events).
void parse_http_report(login_context& ctx, uint16_t type, const char* text, size_t length);
int find_http_channel(login_context& ctx, const std::string& name);

// Sends a simple command (two codes, no body) through the connection.
void send_simple(login_context& ctx, uint32_t main_type, uint32_t sub_type);

}  // namespace connection
