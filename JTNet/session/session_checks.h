// The prober's helpers: the protocol check on a known address (media-port CGI pages over HTTP and
// HTTPS, a login probe on the media port, the HTTP API version), the device-id directory lookup
// with its race between the local and the public address, and the DDNS lookup. Each works through
// the one-shot sessions and ends in one call on the prober.
#pragma once

#include "io_context_pool.h"
#include "session_simple.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <memory>
#include <string>

namespace wznet {

class session_p2p;

class check_cgi : public simple_session_owner, public std::enable_shared_from_this<check_cgi> {
public:
    check_cgi(session_p2p* owner, wz::io_context& io);
    ~check_cgi() override;
    void start(bool own_tunnel, bool lookup_started, bool version_check, const std::string& address,
               uint32_t http_port, uint32_t media_port, uint32_t oem_type, bool new_cgi);
    // The device's id (not an address) where the login names one: it keys the device's pin.
    void set_identity(const std::string& identity) { identity_ = identity; }
    void stop();
    void handle_result(const session_simple_base* session, const boost::asio::ip::tcp::endpoint& remote, int target,
                       const boost::system::error_code& ec, int status, std::string_view text) override;
    halt_gate* gate() const override;

private:
    using error_code = boost::system::error_code;
    template <class S>
    std::shared_ptr<S> make(int target);
    void start_cgi_pair(const char* path, bool first_pair);
    void wait_then(void (check_cgi::*step)());
    void step_a();
    void step_b();
    void step_c();
    void drop(const session_simple_base* s);
    bool none_left() const;
    bool device_known_tls() const;
    void stop_probes();

    session_p2p* owner_;
    wz::io_context& io_;
    bool stopped_ = false;
    std::string address_;
    std::string identity_;
    uint32_t http_port_ = 0, media_port_ = 0;
    uint32_t oem_type_ = 0;
    bool own_tunnel_ = false, lookup_started_ = false, version_check_ = false, new_cgi_ = false;
    boost::asio::steady_timer timer_;
    bool timer_pending_ = false;
    std::shared_ptr<session_simple_http> cgi_http_, new_cgi_http_;
    std::shared_ptr<session_simple_https> cgi_https_, new_cgi_https_;
    std::shared_ptr<session_simple_tcp> media_tcp_;
    std::array<int32_t, 4> status_404_{};
    std::shared_ptr<session_simple_http> version_http_;
    std::shared_ptr<session_simple_https> version_https_;
};

class check_id : public simple_session_owner, public std::enable_shared_from_this<check_id> {
public:
    check_id(session_p2p* owner, wz::io_context& io);
    ~check_id() override;
    void start(const std::string& server, unsigned port, const std::string& request);
    void stop();
    void handle_result(const session_simple_base* session, const boost::asio::ip::tcp::endpoint& remote, int target,
                       const boost::system::error_code& ec, int status, std::string_view text) override;
    halt_gate* gate() const override;

private:
    using error_code = boost::system::error_code;
    void race(int which);
    void handler_id_connect(int which, const error_code& ec);
    void handle_timer();

    session_p2p* owner_;
    wz::io_context& io_;
    bool stopped_ = false;
    std::string local_ip_, remote_ip_;
    uint16_t http_port_ = 0, media_port_ = 0;
    std::shared_ptr<session_simple_http> http_session_;
    std::shared_ptr<session_simple_tcp> text_session_;
    bool timer_pending_ = false;
    boost::asio::steady_timer timer_;
    boost::asio::ip::tcp::socket local_socket_, remote_socket_;
};

class check_ddns : public simple_session_owner, public std::enable_shared_from_this<check_ddns> {
public:
    check_ddns(session_p2p* owner, wz::io_context& io);
    ~check_ddns() override;
    void start(const std::string& host, unsigned port, const std::string& path, uint32_t login_port);
    void stop();
    void handle_result(const session_simple_base* session, const boost::asio::ip::tcp::endpoint& remote, int target,
                       const boost::system::error_code& ec, int status, std::string_view text) override;
    halt_gate* gate() const override;

private:
    session_p2p* owner_;
    wz::io_context& io_;
    bool stopped_ = false;
    uint32_t login_port_ = 0;
    std::shared_ptr<session_simple_http> http_;
};

// The address and port a DDNS answer's "Location" header names (address empty when none is
// usable: no header, no "http://", a host that is not an IP literal, CR or LF inside).
struct ddns_location {
    std::string address;
    uint32_t port = 0;
};
ddns_location parse_ddns_location(std::string_view text);

// The fields of a directory answer, HTTP form ("<LocalIP>...</LocalIP>") or text form
// ("IP: ...\r\n").
struct directory_answer {
    std::string local_ip, remote_ip;
    uint16_t http_port = 0, media_port = 0;
};
directory_answer parse_directory_answer(std::string_view text, bool text_form);

}  // namespace wznet
