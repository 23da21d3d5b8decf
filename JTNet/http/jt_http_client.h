// The SDK's HTTP(S) client: one device address, one request at a time, the connection kept while
// the device keeps it alive, a 401 answered once, and exactly one result per request. Two
// instances: <string_body, string_body> sends a POST with a body, <empty_body, string_body> a GET
// without one.
//
// Two roads, the same rules (request head, Digest answers, read limits, time-outs, TLS pins):
// - async_post runs the exchange on one I/O context of the SDK pool and calls back there, unless
//   the caller waits on the handle it returns before dropping it: the waiting thread then runs the
//   exchange itself as post does (see request_completion.h). A released request whose client keeps
//   an idle plain connection is written by the releasing thread, and the I/O thread, woken while
//   the device works, reads the answer (see connection_lease.h);
// - post runs it on the caller's own thread over a kept connection of its own and calls back
//   before it returns. A caller that waits for each result takes this road: the hop to the I/O
//   thread and back cost more than the exchange itself.
// Other threads enter through the constructor, set_login_param, stop (they wait for the I/O
// thread), async_post and post.
//
// stop reaches every request issued before it, on either road and however async_post's handle is
// held (see request_registry.h): none starts afterwards, a thread that runs one ends its exchange
// (a name lookup included) at once, and each callback has run before stop returns, or never when
// stop drops them.
//
// The connections and the member functions are compiled once, in jt_http_client.cpp and
// blocking_connection.cpp, for the two instances: the Beast operations they instantiate are the
// costliest code of the build.
#pragma once

#include "io_context_pool.h"

#include "connection_lease.h"
#include "deadline_socket.h"
#include "request_completion.h"
#include "hl/http_digest.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

namespace wznet {
struct tls_peer_check;
}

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
    // A device seen for the first time: its key could not be kept in the pin file.
    pin_not_stored = -17,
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
// The error of a handshake whose device the peer check refused after it (its commit()).
http_err peer_refusal(const wznet::tls_peer_check& check);

}  // namespace http_detail

class async_host_lookup;
template <class ReqBody, class ResBody>
class private_client;
template <class ReqBody, class ResBody>
class blocking_connection;

template <class ReqBody, class ResBody>
class http_client : public std::enable_shared_from_this<http_client<ReqBody, ResBody>> {
public:
    using response_type = http::response<ResBody>;
    using callback_type = std::function<void(boost::system::error_code, boost::system::error_code, const response_type&)>;
    using conn_type = private_client<ReqBody, ResBody>;
    using blocking_type = blocking_connection<ReqBody, ResBody>;

    explicit http_client(const char* label);
    // A client on a given context of the pool, for a worker whose own handlers run there.
    http_client(const char* label, io_context& ioc);
    ~http_client();

    http_client(const http_client&) = delete;
    http_client& operator=(const http_client&) = delete;

    wz::io_context& io_context() { return ioc_; }

    void set_login_param(login_param&& p);

    // The request's handle: dropped at once, the request starts on the I/O thread; a caller that
    // waits for the result waits on it and so runs the exchange on its own thread.
    async_request async_post(client_info&& info, callback_type&& cb);

    // The exchange on the calling thread; the callback runs on it before this returns. With
    // new_resolve the host is resolved again and a new connection made. stop from another thread
    // ends a waiting exchange at once with app_stopped.
    void post(client_info&& info, callback_type&& cb, bool new_resolve = false);

    // Ends every request issued before it, on either road, with app_stopped (drop: without their
    // callbacks) and closes the connections. Returns once no callback of those requests can run
    // any more: one that a waiting thread is running is waited for, unless it is the caller's own.
    void stop(const char* label, bool drop);

    std::string cookie_;
    std::string csrf_token_;
    std::string burn_token_;
    int32_t order_device_id_ = 0;
    // Runs on the thread of the exchange (the I/O thread, or post's caller) each time a connection
    // is up (after its TLS handshake), before the request goes out.
    std::function<void()> on_connected_;

private:
    friend conn_type;
    friend blocking_type;
    static constexpr bool kPost = std::is_same<ReqBody, http::string_body>::value;

    // What the request object of a connection carries already, so a request on a kept connection
    // rewrites only what changed.
    struct head_state {
        bool ready = false;
        std::string cookie, token, burn;
        int32_t order = 0;
    };

    // A released request as its job holds it: early is the idle connection the releasing thread
    // wrote it on, for the I/O thread to take over.
    struct released_request {
        client_info info;
        std::shared_ptr<conn_type> early;
    };

    bool relay() const { return options_[0] != 0; }
    const char* shown_ip() const { return !log_label_.empty() ? log_label_.c_str() : host_.c_str(); }

    void run_in_loop(const request_record& rec, std::shared_ptr<client_info> info, callback_type&& cb,
                     std::shared_ptr<conn_type> early);
    // The releasing thread's write of a request on the idle kept connection, when one is offered.
    void send_early(const request_record& rec, released_request& req);
    // The exchange of a request on the calling thread, its callback included (both roads).
    void run_here(const request_record& rec, client_info&& info, callback_type& cb, bool new_resolve);
    // A request a stop ended before it started.
    void end_stopped(const client_info& info, callback_type& cb);
    void end_queued(request_registry::stop_mark& mark, bool drop);
    void log_step(const client_info& info, const char* step);
    void log_stopped(const client_info& info);
    // The request head for target and body on a connection's request object (both roads).
    void compose_request(http::request<ReqBody>& req, head_state& head, const std::string& target,
                         const std::string& body);
    // Takes a 401's challenges into auth_; false when the request is to end. Without TLS only a
    // Digest challenge is answered.
    bool answer_challenge(const response_type& res, bool tls, int& answers, bool& stale_retry);
    void start_in_loop(const std::shared_ptr<client_info>& info);
    void connect_socket(const client_info& info);
    void detach(conn_type* conn);
    void callback_success(const std::string& target, const response_type& res);
    void callback_fail(http_err first, boost::system::error_code second, const std::string& target);
    void log_success(const std::string& target, const response_type& res, bool sent);
    void log_fail(http_err first, boost::system::error_code second, const std::string& target, bool sent);

    wz::io_context& ioc_;
    // Shared with the handles of async_post, which may outlive the client.
    std::shared_ptr<request_registry> registry_;
    // The device's endpoints, kept once looked up; the lookup while one runs on the I/O thread.
    std::vector<tcp::endpoint> results_;
    std::shared_ptr<async_host_lookup> lookup_;
    // Written by set_login_param and stop; stop clears it from its own thread at once, for the
    // exchanges on callers' threads.
    std::atomic<bool> app_running_{false};
    // The same as the I/O thread sees it: changed only there, within set_login_param and stop, so
    // a handler never meets a stop half done (a stop that drops callbacks, its drop not yet made).
    bool loop_running_ = false;
    std::string host_;
    int32_t port_ = 0;
    std::string user_;
    std::string password_;
    std::string log_label_;
    uint8_t options_[256] = {};
    callback_type callback_;
    std::shared_ptr<conn_type> conn_;
    // conn_ while it is idle and plain, for the thread that releases the next request.
    connection_lease<conn_type> lease_;
    response_type empty_response_;
    // Used by one request at a time, whichever road it takes.
    hl::http_auth::authenticator auth_;

    // The caller-thread road: its connection, held by post for one exchange and by stop to close it.
    // wake_ outlives the connection whose waits it ends.
    wake_signal wake_;
    std::mutex blocking_mutex_;
    std::unique_ptr<blocking_type> blocking_;
};

// The two instances, compiled in jt_http_client.cpp.
extern template class http_client<http::string_body, http::string_body>;
extern template class http_client<http::empty_body, http::string_body>;

}  // namespace wz
