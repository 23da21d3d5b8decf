#include "jt_http_client.h"

#include "jt_common/ssl_context_manager.h"
#include "jt_common/tls_pin_store.h"
#include "net_log.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

namespace wz {

namespace {

class http_err_category_impl : public boost::system::error_category {
public:
    const char* name() const noexcept override { return "http_err_category"; }
    std::string message(int value) const override
    {
        static const char* const texts[] = {
            "operation_success", "operation_fail", "unknown_err",   "scheme_err",        "resolve_err",
            "connect_err",       "connect_timeout", "handshake_err", "write_err",         "write_timeout",
            "read_err",          "read_timeout",   "shutdown_err",  "generate_auth_err", "new_err",
            "app_stopped",       "peer_key_changed",
        };
        if (value > 0 || value < -16)
            return "unknown_err";
        return texts[-value];
    }
};

}  // namespace

const boost::system::error_category& http_err_category()
{
    static const http_err_category_impl category;
    return category;
}

boost::system::error_code make_error(http_err e)
{
    return boost::system::error_code(static_cast<int>(e), http_err_category());
}

namespace http_detail {

int effective_timeout(int32_t seconds, int fallback)
{
    if (seconds <= 0)
        return fallback;
    return std::min<int32_t>(seconds, 3599);
}

bool is_polling_target(const std::string& target)
{
    return target == "/API/Event/Check" || target == "/API/AI/processAlarm/Get";
}

std::string loggable_target(const std::string& target)
{
    const size_t q = target.find('?');
    return q == std::string::npos ? target : target.substr(0, q) + "?...";
}

std::string relay_prefix(const std::string& target, const std::string& dbg_msg)
{
    char text[256];
    std::snprintf(text, sizeof text, "%s, dgb_msg:%s", target.c_str(), dbg_msg.empty() ? "empty" : dbg_msg.c_str());
    const size_t len = strnlen(text, sizeof text - 1);
    const uint32_t n = static_cast<uint32_t>(len + 1);
    std::string out = "WZP2PMSG";
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((n >> (8 * i)) & 0xff);
    out.append(text, len);
    out += '\0';
    return out;
}

std::string host_header(const std::string& host)
{
    if (host.find(':') != std::string::npos && host.front() != '[')
        return "[" + host + "]";
    return host;
}

}  // namespace http_detail

// One TCP (or TLS) connection of a client, kept for the next request while the device keeps it.
template <class ReqBody, class ResBody>
class private_client : public std::enable_shared_from_this<private_client<ReqBody, ResBody>> {
public:
    using client_type = http_client<ReqBody, ResBody>;
    using stream_type = beast::ssl_stream<beast::tcp_stream>;

    private_client(const std::shared_ptr<client_type>& client, const client_info& info, bool post)
        : ioc_(client->ioc_), client_(client), watchdog_(ioc_), target_(info.target), body_(info.body), https_(info.https),
          post_(post), resend_on_close_(info.resend_on_close),
          dbg_msg_(info.dbg_msg[0] ? std::string(info.dbg_msg, strnlen(info.dbg_msg, 255)) : std::string()),
          connect_timeout_(http_detail::effective_timeout(info.connect_timeout, 5)),
          exchange_timeout_(http_detail::effective_timeout(info.exchange_timeout, 15))
    {
    }

    bool live() const { return !closed_; }
    bool https() const { return https_; }

    // A further request on this idle connection.
    void reuse(const client_info& info)
    {
        target_ = info.target;
        body_ = info.body;
        resend_on_close_ = info.resend_on_close;
        reused_ = true;
        begin_request();
        send_request();
    }

    void connect_socket()
    {
        auto client = client_.lock();
        if (!client || closed_)
            return;
        ++connect_count_;
        stream_.emplace(ioc_, ssl_context_g());
        peer_check_.reset();
        handshaken_ = false;
        head_ready_ = false;
        disarm();
        busy_read_ = true;
        auto& tcp_stream = beast::get_lowest_layer(*stream_);
        tcp_stream.expires_after(std::chrono::seconds(connect_timeout_));
        tcp_stream.async_connect(client->results_,
                                 [self = this->shared_from_this()](beast::error_code ec, const tcp::endpoint&) {
                                     self->on_connect(ec);
                                 });
    }

    void start() { begin_request(); connect_socket(); }

    void close()
    {
        if (closed_)
            return;
        closed_ = true;
        if (auto client = client_.lock())
            client->detach(this);
        disarm();
        if (watchdog_pending_) {
            beast::error_code ignored;
            watchdog_.cancel(ignored);
        }
        if (!stream_)
            return;
        auto& tcp_stream = beast::get_lowest_layer(*stream_);
        beast::error_code ignored;
        if (https_ && handshaken_ && !busy_read_ && !busy_write_) {
            // Polite TLS close; its outcome reaches nobody.
            tcp_stream.expires_after(std::chrono::seconds(exchange_timeout_));
            stream_->async_shutdown([self = this->shared_from_this()](beast::error_code) {
                beast::error_code e;
                beast::get_lowest_layer(*self->stream_).socket().close(e);
            });
            return;
        }
        tcp_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        tcp_stream.close();
    }

private:
    static constexpr bool kHasBody = std::is_same<ReqBody, http::string_body>::value;

    void begin_request()
    {
        auth_answers_ = 0;
        stale_retry_ = false;
        retried_ = false;
    }

    bool is_timeout(const beast::error_code& ec) const { return ec == beast::error::timeout || timed_out_; }

    // The limit of one exchange (a request's write and then its answer's read). A request on a
    // kept connection must not cost a timer syscall each way: the deadline is a time stamp, and
    // one watchdog wait, re-armed only when it fires early, closes the socket when it passes.
    void arm(int seconds)
    {
        timed_out_ = false;
        deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        if (watchdog_pending_ && watchdog_.expiry() <= deadline_)
            return;
        watchdog_pending_ = true;
        watchdog_.expires_at(deadline_);
        watchdog_.async_wait([self = this->shared_from_this()](beast::error_code ec) { self->on_watchdog(ec); });
    }

    void disarm() { deadline_ = std::chrono::steady_clock::time_point::max(); }

    void on_watchdog(beast::error_code ec)
    {
        if (ec == boost::asio::error::operation_aborted && watchdog_.expiry() > std::chrono::steady_clock::now())
            return;  // re-armed earlier: the newer wait carries on
        watchdog_pending_ = false;
        if (closed_ || !stream_ || deadline_ == std::chrono::steady_clock::time_point::max())
            return;
        if (std::chrono::steady_clock::now() < deadline_) {
            watchdog_pending_ = true;
            watchdog_.expires_at(deadline_);
            watchdog_.async_wait([self = this->shared_from_this()](beast::error_code e) { self->on_watchdog(e); });
            return;
        }
        // The pending operation ends with an error that is_timeout reads as a time-out.
        timed_out_ = true;
        beast::error_code ignored;
        beast::get_lowest_layer(*stream_).socket().close(ignored);
    }

    // Start of every completion handler: clears the flag of the operation that ended. A closed
    // connection reports nothing more; a stopped client ends the request with app_stopped.
    std::shared_ptr<client_type> resume(bool& busy)
    {
        busy = false;
        if (closed_)
            return nullptr;
        auto client = client_.lock();
        if (!client || !client->app_running_) {
            fail(http_err::app_stopped, {});
            return nullptr;
        }
        return client;
    }

    void on_connect(beast::error_code ec)
    {
        auto client = resume(busy_read_);
        if (!client)
            return;
        if (ec)
            return fail(is_timeout(ec) ? http_err::connect_timeout : http_err::connect_err, ec);
        if (client->relay() && !target_.empty()) {
            prefix_ = http_detail::relay_prefix(target_, dbg_msg_);
            busy_write_ = true;
            boost::asio::async_write(beast::get_lowest_layer(*stream_).socket(), boost::asio::buffer(prefix_),
                                     [self = this->shared_from_this()](beast::error_code e, size_t) {
                                         self->busy_write_ = false;
                                         if (self->closed_)
                                             return;
                                         if (e)
                                             return self->fail(http_err::write_err, e);
                                         self->after_prefix();
                                     });
            return;
        }
        after_prefix();
    }

    void after_prefix()
    {
        auto client = client_.lock();
        if (!client || !client->app_running_)
            return fail(http_err::app_stopped, {});
        if (!https_) {
            connected(*client);
            return send_request();
        }
        // A device's pin is kept per address and port: two devices behind one address keep two.
        const bool port_ok = client->port_ > 0 && client->port_ <= 0xFFFF;
        peer_check_ = wznet::prepare_tls_peer(
            *stream_, client->host_,
            port_ok ? wznet::tls_pin_key(client->host_, static_cast<uint16_t>(client->port_)) : std::string());
        busy_read_ = true;
        stream_->async_handshake(boost::asio::ssl::stream_base::client,
                                 [self = this->shared_from_this()](beast::error_code ec) { self->on_handshake(ec); });
    }

    void on_handshake(beast::error_code ec)
    {
        if (!resume(busy_read_))
            return;
        if (peer_check_ && peer_check_->pin_mismatch)
            return fail(http_err::peer_key_changed, ec);
        if (ec)
            return fail(http_err::handshake_err, ec);
        if (peer_check_ && !peer_check_->commit())
            return fail(peer_check_->pin_mismatch ? http_err::peer_key_changed : http_err::handshake_err, {});
        handshaken_ = true;
        if (auto client = client_.lock())
            connected(*client);
        send_request();
    }

    void connected(client_type& client)
    {
        if (client.on_connected_)
            client.on_connected_();
    }

    void send_request()
    {
        auto client = client_.lock();
        if (!client || closed_)
            return;
        auto& tcp_stream = beast::get_lowest_layer(*stream_);
        if (!head_ready_) {
            // The connect limit also covered the prefix and the handshake; exchanges have their own.
            tcp_stream.expires_never();
            req_ = {};
            req_.version(11);
            req_.set(http::field::host, http_detail::host_header(client->host_));
            req_.set(http::field::user_agent, "Boost.Beast/266");
            req_.set(http::field::content_type, "application/json");
            sent_cookie_.clear();
            sent_token_.clear();
            sent_burn_.clear();
            sent_order_ = 0;
            head_ready_ = true;
        }
        // Only what changed from the last request on this connection is rewritten.
        req_.method(post_ ? http::verb::post : http::verb::get);
        req_.target(target_);
        if constexpr (kHasBody) {
            req_.body() = body_;
            req_.prepare_payload();
        }
        const bool session = !client->cookie_.empty() && !client->csrf_token_.empty();
        if (!session && !sent_cookie_.empty()) {
            req_.erase(http::field::cookie);
            req_.erase("X-csrftoken");
            sent_cookie_.clear();
            sent_token_.clear();
        } else if (session && (sent_cookie_ != client->cookie_ || sent_token_ != client->csrf_token_)) {
            req_.set(http::field::cookie, client->cookie_);
            req_.set("X-csrftoken", client->csrf_token_);
            sent_cookie_ = client->cookie_;
            sent_token_ = client->csrf_token_;
        }
        if (sent_burn_ != client->burn_token_) {
            if (client->burn_token_.empty())
                req_.erase("x-burn-token");
            else
                req_.set("x-burn-token", client->burn_token_);
            sent_burn_ = client->burn_token_;
        }
        if (sent_order_ != client->order_device_id_) {
            if (client->order_device_id_ == 0)
                req_.erase("x_order_device_id");
            else
                req_.set("x_order_device_id", std::to_string(client->order_device_id_));
            sent_order_ = client->order_device_id_;
        }
        // A server that challenged this client before gets its answer up front, with the nonce
        // count moved on (a replayed header would be refused).
        req_.erase(http::field::authorization);
        if (client->auth_.current() != hl::http_auth::authenticator::scheme::none) {
            auto value = client->auth_.authorization(client->user_, client->password_,
                                                     post_ ? "POST" : "GET", target_, kHasBody ? body_ : std::string());
            if (value)
                req_.set(http::field::authorization, *value);
        }
        busy_write_ = true;
        arm(exchange_timeout_);
        auto handler = [self = this->shared_from_this()](beast::error_code e, size_t) { self->on_write(e); };
        if (https_)
            http::async_write(*stream_, req_, std::move(handler));
        else
            http::async_write(tcp_stream, req_, std::move(handler));
    }

    // A kept connection the device closed while idle: the request goes once more on a new one.
    bool retry_on_fresh_connection(const beast::error_code& ec)
    {
        if (!reused_ || retried_ || !resend_on_close_ || is_timeout(ec))
            return false;
        retried_ = true;
        reused_ = false;
        beast::error_code ignored;
        beast::get_lowest_layer(*stream_).socket().close(ignored);
        connect_socket();
        return true;
    }

    void on_write(beast::error_code ec)
    {
        if (!resume(busy_write_))
            return;
        if (ec) {
            if (retry_on_fresh_connection(ec))
                return;
            return fail(is_timeout(ec) ? http_err::write_timeout : http_err::write_err, ec);
        }
        busy_read_ = true;
        parser_.emplace();
        parser_->header_limit(http_detail::kHeaderLimit);
        parser_->body_limit(http_detail::kBodyLimit);
        // The library's own body limit lets a Content-Length above it through; every length is
        // checked here before any of the body is taken in.
        chunk_total_ = 0;
        chunk_guard_ = [this](std::uint64_t size, beast::string_view, beast::error_code& ec) {
            if (size > http_detail::kBodyLimit || chunk_total_ + size > http_detail::kBodyLimit)
                ec = http::error::body_limit;
            else
                chunk_total_ += size;
        };
        parser_->on_chunk_header(chunk_guard_);
        auto handler = [self = this->shared_from_this()](beast::error_code e, size_t n) { self->on_header(e, n); };
        if (https_)
            http::async_read_header(*stream_, buffer_, *parser_, std::move(handler));
        else
            http::async_read_header(beast::get_lowest_layer(*stream_), buffer_, *parser_, std::move(handler));
    }

    void on_header(beast::error_code ec, size_t bytes)
    {
        if (closed_) {
            busy_read_ = false;
            return;
        }
        if (!ec) {
            const auto length = parser_->content_length();
            if (length && *length > http_detail::kBodyLimit)
                ec = http::error::body_limit;
        }
        if (ec || parser_->is_done())
            return on_read(ec, bytes);
        auto handler = [self = this->shared_from_this(), bytes](beast::error_code e, size_t n) {
            self->on_read(e, bytes + n);
        };
        if (https_)
            http::async_read(*stream_, buffer_, *parser_, std::move(handler));
        else
            http::async_read(beast::get_lowest_layer(*stream_), buffer_, *parser_, std::move(handler));
    }

    void on_read(beast::error_code ec, size_t bytes)
    {
        auto client = resume(busy_read_);
        if (!client)
            return;
        if (ec) {
            if (bytes == 0 && buffer_.size() == 0 && retry_on_fresh_connection(ec))
                return;
            return fail(is_timeout(ec) ? http_err::read_timeout : http_err::read_err, ec);
        }
        disarm();
        res_ = parser_->release();
        parser_.reset();
        reused_ = false;
        if (handle_response(*client))
            close();
    }

    // Returns whether to close the connection.
    bool handle_response(client_type& client)
    {
        const bool keep = res_.keep_alive();
        if (res_.result() == http::status::unauthorized) {
            if (!generate_authorization(client)) {
                fail(http_err::generate_auth_err, {});
                return true;
            }
            if (keep) {
                send_request();
            } else {
                beast::error_code ignored;
                beast::get_lowest_layer(*stream_).socket().close(ignored);
                connect_socket();
            }
            return false;
        }
        const bool ok = res_.result() == http::status::ok;
        client.callback_success(target_, res_);
        return !(ok && keep);
    }

    // Takes the 401's challenges into the client's authenticator. A request is answered once;
    // a second 401 ends it, unless it only says the nonce went stale (the password was right),
    // which is answered once more.
    bool generate_authorization(client_type& client)
    {
        if (client.user_.empty() || client.password_.empty())
            return false;
        std::string challenges;
        for (const auto& field : res_) {
            if (field.name() != http::field::www_authenticate)
                continue;
            if (!challenges.empty())
                challenges += ", ";
            challenges.append(field.value().data(), field.value().size());
        }
        if (!client.auth_.on_challenge(challenges)) {
            client.auth_.reset();
            return false;
        }
        if (auth_answers_ > 0) {
            if (!client.auth_.stale() || stale_retry_) {
                client.auth_.reset();
                return false;
            }
            stale_retry_ = true;
        }
        ++auth_answers_;
        return true;
    }

    void fail(http_err first, beast::error_code second)
    {
        if (!closed_) {
            if (auto client = client_.lock())
                client->callback_fail(first, second, target_);
        }
        close();
    }

    friend client_type;

    wz::io_context& ioc_;
    std::weak_ptr<client_type> client_;
    boost::asio::steady_timer watchdog_;
    std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
    bool watchdog_pending_ = false;
    bool timed_out_ = false;
    bool head_ready_ = false;
    std::string sent_cookie_, sent_token_, sent_burn_;
    int32_t sent_order_ = 0;
    std::string target_;
    std::string body_;
    bool https_;
    bool post_;
    bool resend_on_close_;
    std::string dbg_msg_;
    std::string prefix_;
    int connect_count_ = 0;
    std::optional<stream_type> stream_;
    std::shared_ptr<wznet::tls_peer_check> peer_check_;
    beast::flat_buffer buffer_;
    http::request<ReqBody> req_;
    std::optional<http::response_parser<ResBody>> parser_;
    std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> chunk_guard_;
    std::uint64_t chunk_total_ = 0;
    http::response<ResBody> res_;
    bool busy_read_ = false;
    bool busy_write_ = false;
    bool closed_ = false;
    bool handshaken_ = false;
    bool reused_ = false;
    bool retried_ = false;
    bool stale_retry_ = false;
    int auth_answers_ = 0;
    int connect_timeout_;
    int exchange_timeout_;
};

template <class ReqBody, class ResBody>
http_client<ReqBody, ResBody>::http_client(const char* label) : http_client(label, net_context_pool::instance().get_io_context())
{
}

template <class ReqBody, class ResBody>
http_client<ReqBody, ResBody>::http_client(const char* label, wz::io_context& ioc) : ioc_(ioc), resolver_(ioc_)
{
    empty_response_.version(11);
    empty_response_.result(http::status::ok);
    write_module_log(WZ_LOG_INFO, WZ_LOG_HTTP_CLI, "===[ip:null, this:%p]: create http_client, msg:%s\n",
                     static_cast<void*>(this), label ? label : "null");
}

template <class ReqBody, class ResBody>
http_client<ReqBody, ResBody>::~http_client()
{
    write_module_log(WZ_LOG_INFO, WZ_LOG_HTTP_CLI, "===[ip:%s, this:%p]: destroy http_client\n", shown_ip(),
                     static_cast<void*>(this));
}

template <class ReqBody, class ResBody>
void http_client<ReqBody, ResBody>::set_login_param(login_param&& p)
{
    ioc_.sync_call([this, &p] {
        host_ = std::move(p.host);
        port_ = p.port;
        user_ = std::move(p.user);
        password_ = std::move(p.password);
        log_label_ = std::move(p.log_label);
        std::memcpy(options_, p.options, sizeof options_);
        auth_.reset();
        app_running_ = true;
    });
}

template <class ReqBody, class ResBody>
void http_client<ReqBody, ResBody>::async_post(client_info&& info, callback_type&& cb)
{
    run_in_loop(std::make_shared<client_info>(std::move(info)), std::move(cb), false, nullptr);
}

template <class ReqBody, class ResBody>
void http_client<ReqBody, ResBody>::post_and_wait(client_info&& info, callback_type&& cb, bool new_resolve)
{
    auto waiter = std::make_shared<std::promise<void>>();
    auto done = waiter->get_future();
    run_in_loop(std::make_shared<client_info>(std::move(info)), std::move(cb), new_resolve, waiter);
    done.wait();
}

template <class ReqBody, class ResBody>
void http_client<ReqBody, ResBody>::stop(const char* label, bool drop)
{
    write_module_log(WZ_LOG_INFO, WZ_LOG_HTTP_CLI, "===[ip:null, this:%p]: stop http client, msg:%s\n",
                     static_cast<void*>(this), label ? label : "null");
    ioc_.sync_call([this, drop] {
        if (drop)
            callback_ = nullptr;
        app_running_ = false;
        callback_fail(http_err::app_stopped, {}, "null");
        if (conn_) {
            auto conn = std::move(conn_);
            conn->close();
        }
        resolver_.cancel();
    });
}

template <class ReqBody, class ResBody>
void http_client<ReqBody, ResBody>::run_in_loop(std::shared_ptr<client_info> info, callback_type&& cb, bool new_resolve,
                                                 std::shared_ptr<std::promise<void>> waiter)
{
    auto self = this->shared_from_this();
    auto run = [self, info, cb = std::move(cb), new_resolve, waiter]() mutable {
        self->waiter_ = std::move(waiter);
        self->callback_ = std::move(cb);
        if (new_resolve && !self->results_.empty())
            self->results_ = {};
        if (self->app_running_) {
            self->start_in_loop(info);
            return;
        }
        if (!http_detail::is_polling_target(info->target))
            write_module_log(WZ_LOG_INFO, WZ_LOG_HTTP_CLI,
                             "===[ip:%s, this:%p]: start post(%d):%s, dbg_msg:%s, result:closed because app stopped\n",
                             self->shown_ip(), static_cast<void*>(self.get()), info->https ? 1 : 0,
                             http_detail::loggable_target(info->target).c_str(),
                             info->dbg_msg[0] ? info->dbg_msg : "empty");
        self->callback_fail(http_err::app_stopped, {}, info->target);
    };
    if (ioc_.get_executor().running_in_this_thread())
        run();
    else
        boost::asio::post(ioc_, std::move(run));
}

template <class ReqBody, class ResBody>
void http_client<ReqBody, ResBody>::log_step(const client_info& info, const char* step)
{
    // The switch is tested first so that a request builds no log text while the log is off.
    if (!gEnableHttpStatus || http_detail::is_polling_target(info.target))
        return;
    write_module_log(WZ_LOG_INFO, WZ_LOG_HTTP_CLI, "===[ip:%s, this:%p]: start post(%d):%s, dbg_msg:%s, %s\n",
                     shown_ip(), static_cast<void*>(this), info.https ? 1 : 0,
                     http_detail::loggable_target(info.target).c_str(), info.dbg_msg[0] ? info.dbg_msg : "empty",
                     step);
}

template <class ReqBody, class ResBody>
void http_client<ReqBody, ResBody>::start_in_loop(const std::shared_ptr<client_info>& info)
{
    if (!results_.empty() && conn_ && conn_->live() && conn_->https() == info->https) {
        log_step(*info, "send_request");
        conn_->reuse(*info);
        return;
    }
    if (!results_.empty()) {
        log_step(*info, "connect_socket");
        connect_socket(*info);
        return;
    }
    log_step(*info, "async_resolve");
    resolver_.async_resolve(host_, std::to_string(port_),
                            [self = this->shared_from_this(), info](beast::error_code ec, tcp::resolver::results_type r) {
                                if (!self->app_running_)
                                    return self->callback_fail(http_err::app_stopped, {}, info->target);
                                if (ec)
                                    return self->callback_fail(http_err::resolve_err, ec, info->target);
                                self->results_ = std::move(r);
                                self->connect_socket(*info);
                            });
}

template <class ReqBody, class ResBody>
void http_client<ReqBody, ResBody>::connect_socket(const client_info& info)
{
    if (conn_) {
        auto old = std::move(conn_);
        old->close();
    }
    try {
        conn_ = std::make_shared<conn_type>(this->shared_from_this(), info, kPost);
    } catch (...) {
        return callback_fail(http_err::new_err, {}, info.target);
    }
    conn_->start();
}

template <class ReqBody, class ResBody>
void http_client<ReqBody, ResBody>::detach(conn_type* conn)
{
    if (conn_.get() == conn)
        conn_.reset();
}

template <class ReqBody, class ResBody>
void http_client<ReqBody, ResBody>::release_waiter()
{
    if (waiter_) {
        waiter_->set_value();
        waiter_.reset();
    }
}

template <class ReqBody, class ResBody>
void http_client<ReqBody, ResBody>::callback_success(const std::string& target, const response_type& res)
{
    bool sent = false;
    if (callback_) {
        auto cb = std::move(callback_);
        callback_ = nullptr;
        cb(make_error(http_err::operation_success), {}, res);
        sent = true;
    }
    release_waiter();
    const int status = static_cast<int>(res.result_int());
    if (status == 200) {
        if (gEnableHttpStatus && !http_detail::is_polling_target(target))
            write_module_log(WZ_LOG_INFO, WZ_LOG_HTTP_CLI,
                             "===[ip:%s, this:%p]: stop post:%s, callback data:%d===<%d>, send_to_app:%d\n",
                             shown_ip(), static_cast<void*>(this), http_detail::loggable_target(target).c_str(),
                             status, static_cast<int>(res.body().size()), sent ? 1 : 0);
    } else {
        const std::string body = res.body().empty() ? "empty body" : res.body().substr(0, 255);
        write_module_log(WZ_LOG_ERR, WZ_LOG_HTTP_CLI,
                         "===[ip:%s, this:%p]: stop post:%s, callback data:%d===<%s>, send_to_app:%d\n", shown_ip(),
                         static_cast<void*>(this), http_detail::loggable_target(target).c_str(), status,
                         body.c_str(), sent ? 1 : 0);
    }
}

template <class ReqBody, class ResBody>
void http_client<ReqBody, ResBody>::callback_fail(http_err first, boost::system::error_code second, const std::string& target)
{
    bool sent = false;
    if (callback_) {
        auto cb = std::move(callback_);
        callback_ = nullptr;
        cb(make_error(first), second, empty_response_);
        sent = true;
    }
    release_waiter();
    write_module_log(WZ_LOG_ERR, WZ_LOG_HTTP_CLI,
                     "===[ip:%s, this:%p]: stop post:%s, callback fail:%s===<%d-%s>, send_to_app:%d\n", shown_ip(),
                     static_cast<void*>(this), http_detail::loggable_target(target).c_str(),
                     make_error(first).message().c_str(), second.value(), second.message().c_str(), sent ? 1 : 0);
}

template class http_client<http::string_body, http::string_body>;
template class http_client<http::empty_body, http::string_body>;

}  // namespace wz
