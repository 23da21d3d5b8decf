// The connection supervisor of one login: lets the prober find the path, opens the login session
// the protocol names, watches both with a one-second tick, reports every state to the user's
// callbacks and reconnects after a loss.
#pragma once

#include "MsgHeadWrap.h"
#include "conn_http_or_https.h"
#include "halt_gate.h"
#include "conn_media.h"
#include "io_context_pool.h"
#include "login_record.h"
#include "session_p2p.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <climits>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace wznet {

class DevConnection;
class session_conn;

// Holds the login session itself, while session_conn decides when it runs. It can be started and
// stopped many times for one login.
class session_conn_impl {
public:
    session_conn_impl(session_conn* sup, wz::io_context& io) : sup_(sup), io_(io) {}
    void start();
    void stop();
    void _QuerySet(result_promise promise, const void* request, unsigned msg_type,
                   timeout_task_type type, unsigned value);
    void _RemoteTestStop(unsigned seq, const JTNetRemoteTestParam* test);
    void SetCheckEven(const std::string& text);
    // Gives write access on purpose: session_conn sets the whole record before start() and adds
    // the user key after a media login.
    login_record& record() { return rec_; }

private:
    // A plain back pointer, as session_conn owns this object and stops it in its own stop().
    session_conn* sup_;
    wz::io_context& io_;
    login_record rec_;
    // start() opens one of these two, chosen by the protocol; stop() clears both.
    std::shared_ptr<conn_media> media_;
    std::shared_ptr<conn_http_or_https> http_;
    // Event position that outlives the HTTP session, so a reconnect resumes there.
    std::string event_cursor_;
};

// Must be owned by a shared_ptr before start(), since the timer and the posted handlers hold
// references to it.
class session_conn : public std::enable_shared_from_this<session_conn> {
public:
    session_conn(DevConnection* owner, wz::io_context& io, std::string login_text,
                 const login_record& rec);
    ~session_conn();

    void start();
    void stop();
    bool stopped() const { return stopped_; }
    // The gate of the connection's I/O (DevConnection::Halt closes it); none once stopped.
    halt_gate* gate() const;

    void on_success(const char* text, const ip_info& info, bool cgi_media);
    void on_fail(const char* text);

    // The general reporter.
    void LoginStatusFunc(uint32_t code, const boost::system::error_code& ec, const char* msg,
                         const void* data);
    // The media session's login result.
    void LoginStatusFunc(uint32_t code, const uint8_t* body, int length, int digest_type);
    // The HTTP API session's answers; false ends its login.
    bool LoginStatusFunc(int http_status, std::string_view body, int stage, const std::string& cookie,
                         const std::string& csrf_token, bool& use_switch_event_check);

    void register_p2p_mode_listen(const void* key, uint16_t port, bool enabled);
    void unregister_p2p_mode_listen(const void* key);
    void on_wz_p2p_msg(uint16_t port, int mode, std::string regions, std::string current);
    void ProcessAlarmReport(const MsgHeadWrap& head, const uint8_t* body);
    bool GetDevInfoEx(void* buffer, unsigned capacity) const;

    void _QuerySet(result_promise promise, const void* request, unsigned msg_type,
                   timeout_task_type type, unsigned value);
    void _RemoteTestStop(unsigned seq, const JTNetRemoteTestParam* test);
    void SetCheckEven(const std::string& text);

    const login_record& record() const { return rec_; }
    bool first_login() const { return first_login_; }
    uint32_t login_state() const { return login_state_; }

private:
    void arm_timer();
    void handle_timer(const boost::system::error_code& ec);
    void start_session_conn();
    void stop_session_conn();
    void start_session_p2p();
    void stop_session_p2p();
    void report_path_mode(int mode, uint32_t port, uint16_t vid, uint16_t pid, uint16_t gid,
                          const std::string& regions, const std::string& current);
    void deliver(uint32_t code, const void* data);
    void log_important(const char* what);
    // Stage answers of the HTTP API login; false ends the login.
    bool on_login_range(const std::string& body);
    bool on_device_info(const std::string& body, bool& use_switch_event_check);
    bool on_channel_info(const std::string& body);
    void report_http_error(int http_status, const std::string& body);
    template <typename F>
    void on_io(F&& f);

    // Not owned. Cleared by stop(), so it is tested before use.
    DevConnection* owner_;
    bool stopped_ = false;
    wz::io_context& io_;
    std::string login_text_;
    login_record rec_;
    std::shared_ptr<session_p2p> prober_;
    std::shared_ptr<session_conn_impl> impl_;
    // Counts on_success and start_session_conn calls together; only reaching the limit sets it
    // back to 0.
    uint32_t connect_attempts_ = 0;
    boost::asio::steady_timer timer_;
    // Each flag below belongs to the counter that follows it; the counter moves only while the
    // flag is on, and both are reset together.
    bool probe_on_ = false;
    uint32_t probe_secs_ = 0;
    bool connect_on_ = false;
    uint32_t connect_secs_ = 0;
    bool reconnect_on_ = false;
    uint32_t reconnect_secs_ = 0;
    // Decides what a reconnect does: true reopens the session, false starts a new probe.
    bool address_known_ = false;
    // 0 while trying, 1 logged in, 2 closed or failed. These are not the numbers passed to the
    // owner's SetLoginState, where 0 means closed and 2 a first login.
    uint32_t login_state_ = 0;
    // Raw device information. Only the first dev_info_len_ bytes are meaningful.
    uint8_t dev_info_[2048] = {};
    uint32_t dev_info_len_ = 0;
    // Maps a listener's key to its port and whether it is enabled. Touched through io_.
    std::map<const void*, std::pair<uint16_t, bool>> listeners_;
    // Last known path. INT_MAX stands for unknown and matches no real mode.
    int path_mode_ = INT_MAX;
    std::string regions_, current_region_;
    // True once the path of the current connection has been reported; a close clears it.
    bool path_mode_reported_ = false;
    std::string dev_info_text_;
    // Set when the device asks for its first login; not cleared afterwards.
    bool first_login_ = false;
};

}  // namespace wznet
