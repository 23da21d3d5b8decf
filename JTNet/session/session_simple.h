// One-shot probe sessions: resolve one host, connect, optionally write the relay prefix, write one
// request, read one answer, report one result to the owner and close. HTTP over TCP, HTTP over
// TLS (devices checked by their pinned key) and raw bytes over TCP. The HTTP session has a
// long-lived mode for "/StartP2P" that keeps reading answers and sends an event check every 5 s.
// Owners create, start and stop sessions on the I/O context the sessions run on.
#pragma once

#include "async_host_lookup.h"
#include "halt_gate.h"
#include "io_context_pool.h"
#include "jt_common/ssl_context_manager.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wznet {

// Owner kinds (1 to 4) and probe targets (5 to 14) of the one-shot sessions.
enum session_type : int {
    ctx_check_cgi = 1,
    ctx_check_ddns = 2,
    ctx_check_id = 3,
    ctx_session_p2p = 4,
    target_cgi = 5,
    target_ddns = 6,
    target_id = 7,
    target_media = 8,
    target_quenlo = 9,
    target_login_range = 10,
    target_p2p_result = 11,
    target_unused = 12,
    target_auto = 13,
    target_p2p_status = 14,
};

const char* session_type_name(int value);

// The step limit (15 s) and the TCP session's resolve deadline (5 s); tests shorten them.
void set_simple_session_timing_ms(int step_ms, int resolve_ms);

class session_simple_base;

// What an owner receives: the answering session, the endpoint it reached, the target, the error
// (none on success), the status and the answer text (or the failure text), valid during the call.
class simple_session_owner {
public:
    virtual ~simple_session_owner() = default;
    virtual void handle_result(const session_simple_base* session, const boost::asio::ip::tcp::endpoint& remote,
                               int target, const boost::system::error_code& ec, int status,
                               std::string_view text) = 0;
    // The gate the sessions' connects and writes pass (closed when the owner's connection is
    // stopped: nothing more begins, what began may end); none when the owner has no connection.
    virtual halt_gate* gate() const { return nullptr; }
};

class session_simple_base {
public:
    session_simple_base(std::weak_ptr<simple_session_owner> owner, wz::io_context& io, int owner_kind, int target,
                        bool relay);
    virtual ~session_simple_base() = default;
    virtual void stop() = 0;
    int target() const { return target_; }

protected:
    using error_code = boost::system::error_code;
    void report(int target, int status, std::string_view text, bool final_answer);
    void fail(const error_code& ec, const char* text);
    virtual void close_socket() = 0;
    // Stops the session and ends its lookup, if one runs.
    void mark_stopped();
    // Starts one I/O (a connect, a write, a handshake) through the owner's gate; false, and nothing
    // started, once the owner's connection is halted.
    template <class F>
    bool begin(F&& start) const
    {
        const auto owner = owner_.lock();
        return pass_gate(owner ? owner->gate() : nullptr, static_cast<F&&>(start));
    }
    // Looks host:port up, then lets `connect` start the connection (unless stopped meanwhile); a
    // failed lookup fails the session. `connect` gets the addresses and the completion handler
    // that keeps the peer's address and goes on with the derived session's on_connect.
    template <class Self, class Connect>
    static void resolve_then(const std::shared_ptr<Self>& self, const std::string& host, unsigned port,
                             Connect connect);
    // Writes prefix_ to `socket` through the gate, then goes on with `next` (unless stopped
    // meanwhile); a failed write fails the session.
    template <class Self, class Socket, class Next>
    static void write_prefix(const std::shared_ptr<Self>& self, Socket& socket, Next next);

    std::weak_ptr<simple_session_owner> owner_;
    wz::io_context& io_;
    int owner_kind_;
    int target_;
    bool relay_;
    bool stopped_ = false;
    bool reported_ = false;
    std::vector<uint8_t> prefix_;
    boost::asio::ip::tcp::endpoint remote_;
    std::shared_ptr<wz::async_host_lookup> lookup_;
};

class session_simple_http : public session_simple_base,
                            public std::enable_shared_from_this<session_simple_http> {
public:
    session_simple_http(std::weak_ptr<simple_session_owner> owner, wz::io_context& io, int owner_kind, int target,
                        bool relay);
    void start(const std::string& host, unsigned port, const std::string& path, const std::string* body,
               bool build_prefix);
    void stop() override;

private:
    friend class session_simple_base;  // resolve_then goes on with on_connect, write_prefix fails
    void on_connect(const error_code& ec);
    void write_request();
    void on_write(const error_code& ec);
    void read_answer();
    void on_read(const error_code& ec);
    void on_event_timer(const error_code& ec);
    void close_socket() override;

    boost::beast::tcp_stream stream_;
    boost::asio::steady_timer event_timer_;
    bool event_timer_started_ = false;
    bool long_lived_ = false;
    bool writing_ = false;
    std::deque<int> pending_checks_;
    boost::beast::flat_buffer buffer_;
    boost::beast::http::request<boost::beast::http::string_body> request_;
    std::optional<boost::beast::http::response_parser<boost::beast::http::string_body>> parser_;
};

class session_simple_https : public session_simple_base,
                             public std::enable_shared_from_this<session_simple_https> {
public:
    session_simple_https(std::weak_ptr<simple_session_owner> owner, wz::io_context& io, int owner_kind,
                         int target, bool relay);
    ~session_simple_https() override;
    // identity: the device's id where the caller knows it; it keys the device's pin.
    void start(const std::string& host, unsigned port, const std::string& path, const std::string& identity = {});
    void stop() override;

private:
    friend class session_simple_base;  // resolve_then goes on with on_connect, write_prefix fails
    void on_connect(const error_code& ec);
    void handshake();
    void on_handshake(const error_code& ec);
    void on_write(const error_code& ec);
    void close_socket() override;

    std::string host_;
    std::string pin_key_;
    boost::beast::ssl_stream<boost::beast::tcp_stream> stream_;
    std::shared_ptr<tls_peer_check> peer_;
    boost::beast::flat_buffer buffer_;
    boost::beast::http::request<boost::beast::http::empty_body> request_;
    std::optional<boost::beast::http::response_parser<boost::beast::http::string_body>> parser_;
};

class session_simple_tcp : public session_simple_base,
                           public std::enable_shared_from_this<session_simple_tcp> {
public:
    session_simple_tcp(std::weak_ptr<simple_session_owner> owner, wz::io_context& io, int owner_kind, int target,
                       bool relay);
    ~session_simple_tcp() override;
    void start(const std::string& host, unsigned port, std::vector<uint8_t>&& request);
    void stop() override;

private:
    void arm_deadline(std::chrono::milliseconds d);
    void on_deadline(const error_code& ec);
    friend class session_simple_base;  // resolve_then goes on with on_connect, write_prefix fails
    void on_connect(const error_code& ec);
    void write_request();
    void read_answer();
    void close_socket() override;

    boost::asio::ip::tcp::socket socket_;
    boost::asio::steady_timer deadline_;
    std::chrono::steady_clock::time_point deadline_at_;
    bool deadline_waiting_ = false;
    std::vector<uint8_t> request_;
    std::vector<uint8_t> answer_;
    size_t answered_ = 0;
};

}  // namespace wznet
