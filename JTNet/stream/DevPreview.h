// The live preview worker: one stream of one device carried to every caller that asked for it
// with equal stream parameters. Its loop runs on a task-pool thread: wait for the login, open,
// receive, hand each frame to every user, report states, and reopen while auto-reconnect is on.
// The stream comes over the private protocol (a blocking socket of its own on the media port) or,
// for HTTP API sessions, through a live client of the JSON media stream protocol.
#pragma once

#include "GetPrivateKey.h"
#include "JTNet.h"
#include "SyncLoginSource.h"
#include "pack_frame.h"
#include "wake_signal.h"
#include "wz_event.h"
#include "hl/callback_gate.h"
#include "workers/reconnect_backoff.h"

#include <atomic>
#include <vector>
#include <memory>
#include <mutex>
#include <string>

namespace wznet {

class WZSyncSocketWrapper;

// The stream id and key of an HTTP API session's stream.
struct preview_stream_key {
    std::string id;
    std::string key;  // 64 hex digits; never logged
    bool encryption_enabled = true;
    int p2p_type = 0;
};

// What the worker needs of its connection.
class preview_conn : public SyncLoginSource {
public:
    virtual wz_event* login_event() = 0;
    virtual bool media_protocol() = 0;
    virtual std::string address() = 0;
    virtual int port() = 0;
    virtual uint32_t user_key() = 0;
    virtual uint8_t worker_msg_mode() = 0;
    virtual int protection_mode() = 0;
    virtual bool login_type_24() = 0;
    virtual std::string log_tag() = 0;
    // A status code for a user without a status callback: the connection's own callbacks.
    virtual void report_to_conn(uint32_t code, void* user) = 0;
    // The stream key of a channel, fetched with the worker's own `fetch` (its stop ends a
    // pending fetch at once); false when the fetch failed.
    virtual bool stream_key(GetPrivateKey& fetch, uint32_t channel, preview_stream_key& out) = 0;
};

struct PreviewUser {
    explicit PreviewUser(const JTNetPreviewParamV1& p, bool late) : param(p), late_join(late) { gate.open(); }
    JTNetPreviewParamV1 param;  // its address is the caller's handle
    std::atomic<bool> wait_key{true};
    std::atomic<bool> late_join;
    // Every callback to this user passes it, with no lock held; the user's stop closes it.
    hl::callback_gate gate;
};

class DevPreview : public std::enable_shared_from_this<DevPreview> {
public:
    explicit DevPreview(std::shared_ptr<preview_conn> conn);
    ~DevPreview();
    DevPreview(const DevPreview&) = delete;
    DevPreview& operator=(const DevPreview&) = delete;

    // Adds a user (starting the worker for the first); its handle, or null when the worker
    // could not be started or its last user has left (it is ending).
    void* Start(const JTNetPreviewParamV1& p);
    enum class stop_result { not_found, removed, removed_last };
    // Removes a user: no callback reaches it once this returns. With the last user the worker
    // ends (waited for, except from inside a callback: it then ends by itself).
    stop_result Stop(void* handle);
    // Removes every user and ends the worker, as Stop does.
    void StopAll();
    bool IsSameParam(const JTNetPreviewParamV1& p) const;
    bool HasUser(void* handle);

private:
    static void* PreviewFun(void* self);
    void Preview();
    bool OpenStream();
    void RecvStream();
    bool waitForStopEvent();
    bool wait_stop(unsigned ms);
    bool logged_in();
    void ReportStatus(uint32_t code, const char* name);
    void HandleFrame(const uint8_t* frame, size_t len, bool pack_way, const uint8_t* look_ahead, bool& lost,
                     uint32_t& last_no);
    void HttpPass();
    static void http_status_callback_fun(const char* text, void* user);
    static bool http_data_callback_fun(const uint8_t* data, int len, void* user);
    void close_socket();
    void EndWorker();
    // Runs fn for every user, through the user's gate and outside the users' lock.
    template <typename F>
    void for_each_user(F&& fn);

    // stream key
    uint32_t protocol_ = 0, channel_ = 0;
    uint8_t stream_type_ = 0, content_ = 0, time_pos_ = 0;
    std::atomic<uint8_t> auto_reconnect_{0};
    reconnect_backoff backoff_;  // the preview thread's only
    bool first_frame_ = false;
    std::mutex users_mu_;
    std::vector<std::shared_ptr<PreviewUser>> users_;
    bool ending_ = false;  // the last user left: nobody joins any more
    wz_event stop_event_{};
    wz_event finished_event_{};
    std::shared_ptr<preview_conn> conn_;
    std::string log_name_;
    std::mutex socket_mu_;
    std::unique_ptr<WZSyncSocketWrapper> socket_;
    wz::wake_signal stop_wake_;  // raised without socket_mu_, which OpenStream holds through a lookup
    uint32_t picture_size_ = 0;
    std::mutex session_mu_;
    std::atomic<bool> stream_open_{false};
    uint32_t session_index_ = 0;
    void* live_ = nullptr;
    bool started_ = false;
    GetPrivateKey key_fetch_;
};

// The preview entry points' body for a connection handle (JTNetStartPreview(V1), JTNetStopPreview).
void* StartPreviewOn(void* conn_handle, const JTNetPreviewParamV1& p);
void StopPreviewOn(void* conn_handle, void** handle);

}  // namespace wznet
