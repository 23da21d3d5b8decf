// The device object behind a device handle: one login at a time, the tasks started on it, and
// the callbacks of the remote tests and the management platform.
#pragma once

#include "base_instance.h"
#include "jt_sdk_wrapper.h"
#include "login_context.h"

#include <json/json.h>

#include <atomic>
#include <functional>

#include <map>
#include <memory>
#include <mutex>
#include <string>

class CParamRemoteTest;
namespace jtapi {
class record_search_state;
}
namespace jtparam {
class device_pages;
}

class CWZDevice {
public:
    CWZDevice();
    ~CWZDevice();
    CWZDevice(const CWZDevice&) = delete;
    CWZDevice& operator=(const CWZDevice&) = delete;

    // Handles: registered in the one handle table; a handle that is not live finds nothing.
    static void* add_device(std::shared_ptr<CWZDevice> device);
    static std::shared_ptr<CWZDevice> get_device(const void* handle);
    static std::shared_ptr<CWZDevice> take_device(const void* handle);
    // The live device whose task list holds `task`; null for a stale or made-up pointer.
    static std::shared_ptr<CWZDevice> find_session_device(const void* task);
    // Logs every live device object out (the end of the API).
    static void logout_all();

    int login(const device_login_param& param);
    int logout();
    // No callback of the login or of a listed task begins after this; at once, from any thread.
    void shut();
    // Nothing of the current login begins any more (JTNetConnectionHalt), a login that is just
    // starting included; any thread, at once.
    void halt();

    // Tasks.
    int add_session(std::unique_ptr<base_instance> task, void** handle_out);
    int stop_session(base_instance* task);
    int is_session_exist(const base_instance* task);
    // The listed task, held for the caller's use (null when not listed).
    std::shared_ptr<base_instance> session(const base_instance* task);
    void remote_self_from_device_list(const base_instance* task);
    // Whether a task of `kind` is listed, and an insert refused while one is.
    bool has_session_of_kind(int kind);
    int add_session_if_none_of_kind(std::unique_ptr<base_instance> task, void** handle_out);
    // Runs fn on the task while it is in the list, else `missing`. The task is held for the call,
    // not the list's lock: fn may wait for the task's callbacks, which may stop the task or log
    // the device out; a stop meanwhile leaves the task to go when fn is done.
    int call_session(const base_instance* task, const std::function<int(base_instance&)>& fn, int missing);

    int reset_connection();
    int send_simple_command(const simple_command_param& param);
    int set_even_check_data(const char* text);
    void set_cms_callback(jt_message_callback callback, void* user);
    void set_remote_test_callback(jt_message_callback callback, void* user);
    int remote_test(uint32_t type, const char* json, jt_message_callback callback, void* user);

    void SendMsgToWeb(uint32_t number, int kind, const Json::Value& value);
    void SendMsgToWeb(uint32_t number, int kind);

    int device_type();
    int channel_number();
    int analogy_channel_number();
    int get_login_rsp(char* buffer, int length);
    int has_authority(const char* json);
    int has_ability(const char* json);
    void get_channel_status_rpt(int channel, jtapi::RemoteChnStatusRpt* out);
    uint8_t get_device_playback_capability();

    std::string log_name();
    void* connection();
    jtapi::login_context& context() { return *ctx_; }
    // The per-channel record-search caches of the current login.
    std::shared_ptr<jtapi::record_search_state> record_state() const { return record_state_; }
    // What this device's parameter queries left for its saves.
    jtparam::device_pages& param_pages() { return *param_pages_; }
    // Whether `text` is the password of the last login (compared in constant time).
    bool login_password_is(const std::string& text);

    // The JSON parameter exchange of the device SDK on this device's connection; 0 without one.
    uint32_t start_async_query_json(const void* param);
    uint32_t start_async_set_json(const void* param);
    int stop_async_json(uint32_t task);

private:
    void stop_connection();

    std::string password_copy_;
    std::string search_address_;
    int32_t search_port_ = 0;
    std::shared_ptr<jtapi::login_context> ctx_;
    bool halt_starting_ = false;  // under ctx_->mu: a halt came while a login was starting
    std::shared_ptr<jtapi::record_search_state> record_state_;
    std::mutex task_lock_;
    std::map<base_instance*, std::shared_ptr<base_instance>> tasks_;
    std::unique_ptr<CParamRemoteTest> remote_test_;
    std::unique_ptr<jtparam::device_pages> param_pages_;
    std::mutex callback_lock_;
    jt_message_callback remote_test_callback_ = nullptr;
    void* remote_test_user_ = nullptr;
    jt_message_callback cms_callback_ = nullptr;
    void* cms_user_ = nullptr;
};
