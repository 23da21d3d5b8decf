// The SDK's asynchronous HTTP(S) client: one device address, one request at a time, the
// connection kept while the device keeps it alive, a 401 answered once, and exactly one result
// per request. Two instances: <string_body, string_body> sends a POST with a body,
// <empty_body, string_body> a GET without one.
//
// Everything runs on one I/O context of the SDK pool. Other threads enter through the
// constructor, set_login_param, stop (both wait for the I/O thread), async_post and post.
//
// The connection and the member functions are compiled once, in jt_http_client.cpp, for the two
// instances: the Beast operations they instantiate are the costliest code of the build.
#pragma once

#include "io_context_pool.h"

#include "hl/http_digest.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>

namespace wz {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

enum class http_err : int {
    operation_success = 0,
    operation_fail = -1,
    unknown_err = -2,
    scheme_err = -3,
    resolve_err = -4,
    connect_err = -5,
    connect_timeout = -6,
    handshake_err = -7,
    write_err = -8,
    write_timeout = -9,
    read_err = -10,
    read_timeout = -11,
    shutdown_err = -12,
    generate_auth_err = -13,
    new_err = -14,
    app_stopped = -15,
    // A device presented a key other than the one pinned for its address.
    peer_key_changed = -16,
};

const boost::system::error_category& http_err_category();
boost::system::error_code make_error(http_err e);

struct client_info {
    std::string target;
    std::string body;
    bool https = false;
    int32_t connect_timeout = 0;   // seconds; 0 selects 5
    int32_t exchange_timeout = 0;  // seconds; 0 selects 15, for the write and again for the read
    // A kept connection the device closed before answering: the request goes once more on a new
    // one (true) or ends with the error (a poll whose owner reports the closed channel).
    bool resend_on_close = true;
    char dbg_msg[256] = {};
};

struct login_param {
    std::string host;
    int32_t port = 0;
    std::string user;
    std::string password;
    std::string log_label;
    uint8_t options[256] = {};  // byte 0: the connection runs through a P2P relay
    bool relay() const { return options[0] != 0; }
};

namespace http_detail {

constexpr uint32_t kHeaderLimit = 8192;
constexpr uint64_t kBodyLimit = 8u * 1024 * 1024;

// 0 or less selects the default; more than 3599 is cut to 3599.
int effective_timeout(int32_t seconds, int fallback);
bool is_polling_target(const std::string& target);
// The target as it may be logged: its query can carry tokens, so only the path is shown.
std::string loggable_target(const std::string& target);
// "WZP2PMSG", the little-endian length of text + NUL, text, NUL; text cut to 255 bytes.
std::string relay_prefix(const std::string& target, const std::string& dbg_msg);
// "Host" value: IPv6 literals in brackets.
std::string host_header(const std::string& host);

}  // namespace http_detail

template <class ReqBody, class ResBody>
class private_client;

template <class ReqBody, class ResBody>
class http_client : public std::enable_shared_from_this<http_client<ReqBody, ResBody>> {
public:
    using response_type = http::response<ResBody>;
    using callback_type = std::function<void(boost::system::error_code, boost::system::error_code, const response_type&)>;
    using conn_type = private_client<ReqBody, ResBody>;

    explicit http_client(const char* label);
    // A client on a given context of the pool, for a worker whose own handlers run there.
    http_client(const char* label, io_context& ioc);
    ~http_client();

    http_client(const http_client&) = delete;
    http_client& operator=(const http_client&) = delete;

    wz::io_context& io_context() { return ioc_; }

    void set_login_param(login_param&& p);

    void async_post(client_info&& info, callback_type&& cb);

    // Blocks until the result callback has run; never on this client's own I/O thread.
    template <class B = ReqBody, class = std::enable_if_t<std::is_same<B, http::string_body>::value>>
    void post(client_info&& info, callback_type&& cb, bool new_resolve)
    {
        post_and_wait(std::move(info), std::move(cb), new_resolve);
    }

    void stop(const char* label, bool drop);

    std::string cookie_;
    std::string csrf_token_;
    std::string burn_token_;
    int32_t order_device_id_ = 0;
    // Runs on the I/O thread each time a connection is up (after its TLS handshake), before the
    // request goes out.
    std::function<void()> on_connected_;

private:
    friend conn_type;
    static constexpr bool kPost = std::is_same<ReqBody, http::string_body>::value;

    bool relay() const { return options_[0] != 0; }
    const char* shown_ip() const { return !log_label_.empty() ? log_label_.c_str() : host_.c_str(); }

    void post_and_wait(client_info&& info, callback_type&& cb, bool new_resolve);
    void run_in_loop(std::shared_ptr<client_info> info, callback_type&& cb, bool new_resolve,
                     std::shared_ptr<std::promise<void>> waiter);
    void log_step(const client_info& info, const char* step);
    void start_in_loop(const std::shared_ptr<client_info>& info);
    void connect_socket(const client_info& info);
    void detach(conn_type* conn);
    void release_waiter();
    void callback_success(const std::string& target, const response_type& res);
    void callback_fail(http_err first, boost::system::error_code second, const std::string& target);

    wz::io_context& ioc_;
    tcp::resolver resolver_;
    tcp::resolver::results_type results_;
    bool app_running_ = false;
    std::string host_;
    int32_t port_ = 0;
    std::string user_;
    std::string password_;
    std::string log_label_;
    uint8_t options_[256] = {};
    callback_type callback_;
    std::shared_ptr<std::promise<void>> waiter_;
    std::shared_ptr<conn_type> conn_;
    response_type empty_response_;
    hl::http_auth::authenticator auth_;
};

// The two instances, compiled in jt_http_client.cpp.
extern template class http_client<http::string_body, http::string_body>;
extern template class http_client<http::empty_body, http::string_body>;

}  // namespace wz
