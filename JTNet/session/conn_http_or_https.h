// The login and keep-alive session of one device over its HTTP(S) JSON web API: a main
// connection that walks the login stages and then polls for events without end, and a heart-beat
// connection that sends a keep-alive every ten seconds. Everything runs on the supervisor's I/O
// context; only set_event_check_data may come from another thread.
#pragma once

#include "async_host_lookup.h"
#include "io_context_pool.h"
#include "jt_common/ssl_context_manager.h"
#include "halt_gate.h"
#include "login_record.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <json/value.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wznet {

class session_conn;

// The stage of an HTTP API login request.
enum conn_stage : int {
    stage_unknown = 0,
    stage_login_range = 1,
    stage_login = 2,
    stage_device_info = 3,
    stage_channel_info = 4,
    stage_event_check = 5,
    stage_heart_beat = 6,
    stage_private_key = 7,
};

const char* conn_stage_name(int stage);

// The session's step and answer limits (15 s and 30 s) and the keep-alive period (10 s); tests
// shorten them. Zero or less restores the default.
void set_http_conn_timing_ms(int step_ms, int answer_ms, int keep_alive_ms);

class conn_http_or_https : public std::enable_shared_from_this<conn_http_or_https> {
public:
    using stream_type = boost::beast::ssl_stream<boost::beast::tcp_stream>;

    conn_http_or_https(session_conn* sup, wz::io_context& ioc, bool https);
    ~conn_http_or_https();
    conn_http_or_https(const conn_http_or_https&) = delete;
    conn_http_or_https& operator=(const conn_http_or_https&) = delete;

    void start(login_record&& rec);
    void stop();
    // The gate its connects, handshakes and requests pass (closed when the connection is halted;
    // the logout passes none).
    halt_gate* gate() const;
    void set_event_check_data(const std::string& text);
    // The body of the next event check once a poll has been answered (names the reader and the
    // last event seen), else empty; a later session of the same login starts from it so that no
    // event is lost or repeated across a reconnect.
    std::string event_cursor();
    void resume_events(const std::string& cursor);

private:
    using error_code = boost::system::error_code;
    using request_type = boost::beast::http::request<boost::beast::http::string_body>;
    using response_type = boost::beast::http::response<boost::beast::http::string_body>;

    // One of the two persistent connections.
    struct link {
        std::shared_ptr<stream_type> stream;
        std::deque<int> pending;
        request_type request;
        std::optional<boost::beast::http::response_parser<boost::beast::http::string_body>> parser;
        response_type response;
        boost::beast::flat_buffer buffer;
        std::vector<uint8_t> prefix;
        std::shared_ptr<tls_peer_check> peer;
    };
    enum which_link { neither = 0, main_link = 1, hb_link = 2 };

    which_link which(const std::shared_ptr<stream_type>& s) const;
    which_link live(const std::shared_ptr<stream_type>& s);
    link& of(which_link w) { return w == main_link ? main_ : hb_; }

    void on_resolve(const error_code& ec, wz::async_host_lookup::endpoints results);
    void do_connect(which_link w);
    void on_connect(std::shared_ptr<stream_type> s, const error_code& ec);
    void after_prefix(std::shared_ptr<stream_type> s, which_link w);
    void on_handshake(std::shared_ptr<stream_type> s, const error_code& ec);
    void build_login_request();
    void send_request(which_link w, bool read_after);
    void set_request(link& l, const std::string& target, std::string body);
    // The same on a request of no link (the logout sent apart).
    void set_request(request_type& request, const std::string& target, std::string body) const;
    void write(which_link w, bool read_after);
    void on_write(std::shared_ptr<stream_type> s, bool read_after, const error_code& ec);
    void read(which_link w);
    void on_header(std::shared_ptr<stream_type> s, error_code ec);
    void on_read(std::shared_ptr<stream_type> s, const error_code& ec);
    // A poll answer that cannot be read: reported, and the poll asked again (on a new connection
    // unless this one is usable); a few in a row end the session.
    void poll_unreadable(bool connection_usable, const error_code& ec);
    void handle_main_answer(int answered);
    void handle_heart_beat_answer(int answered);
    bool report_answer(int status, const std::string& body, int answered);
    [[nodiscard]] bool make_authorization(const std::string& challenge);
    void on_heart_beat_timer();
    void logout();
    void send_logout();
    // The logout of a session still logging in whose main connection is taken (an answer
    // awaited): on a connection of its own, written and closed without reading the answer.
    void send_logout_apart();
    void close_stream(which_link w);
    // `reason`, when given, reaches the user with the close status as its data (a text).
    void on_fail(const error_code& ec, const char* text, const char* reason = nullptr);
    void forget_session_texts();
    std::string pin_key() const;
    std::string next_event_body(const Json::Value& answer);

    session_conn* conn_;
    wz::io_context& ioc_;
    bool stopped_ = false;
    bool use_tls_;
    std::shared_ptr<wz::async_host_lookup> lookup_;
    wz::async_host_lookup::endpoints endpoints_;
    link main_, hb_;
    bool main_busy_ = false;
    bool hb_writing_ = false;
    bool main_writing_ = false;
    bool logout_deferred_ = false;
    int stage_ = stage_login_range;
    login_record login_;
    std::string cookie_, csrf_token_;
    bool use_switch_event_check_ = false;
    bool auth_retried_ = false;
    int unreadable_polls_ = 0;
    // A login succeeded since the last time an expired cookie led to a fresh login.
    bool relogin_allowed_ = false;
    bool logout_started_ = false;
    // The login's answers have all been reported, so its user knows the session (and logs it out
    // itself); until then a stop logs out a session the device has opened.
    bool handed_over_ = false;
    int hb_mode_ = 2;
    bool hb_timer_started_ = false;
    bool hb_timer_pending_ = false;
    boost::asio::steady_timer hb_timer_;
    std::mutex event_mutex_;  // guards the three below
    std::string event_ext_data_;
    std::string event_body_;
    bool rebuild_event_body_ = true;
};

}  // namespace wznet
