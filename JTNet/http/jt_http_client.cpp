#include "jt_http_client.h"

#include "async_host_lookup.h"
#include "blocking_connection.h"
#include "host_lookup.h"
#include "idle_probe.h"
#include "response_limits.h"

#include "jt_common/ssl_context_manager.h"
#include "jt_common/tls_pin_store.h"
#include "net_log_later.h"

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
            "app_stopped",       "peer_key_changed", "pin_not_stored",
        };
        if (value > 0 || value < -17)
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

http_err peer_refusal(const wznet::tls_peer_check& check)
{
    if (check.pin_mismatch)
        return http_err::peer_key_changed;
    return check.pin_not_stored ? http_err::pin_not_stored : http_err::handshake_err;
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
    // Live and not holding a request another thread wrote whose turn never came.
    bool reusable() const { return !closed_ && !early_pending_; }

    // Whether anything waits on the idle connection that the next request's answer would be
    // taken from. On the I/O thread, or on the thread that holds the connection's lease.
    idle_state idle()
    {
        if (!stream_)
            return idle_state::closed;
        return probe_idle(beast::get_lowest_layer(*stream_).socket().native_handle(),
                          https_ ? stream_->native_handle() : nullptr, buffer_.size());
    }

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

    // On the releasing thread, under the client's lease of this idle plain connection: the request
    // written as far as the socket takes it without blocking. Touches only the request object, the
    // serializer and the socket, none of which the I/O thread uses while the connection is offered.
    void write_early(client_type& client, const client_info& info)
    {
        early_pending_ = true;
        early_ec_ = {};
        try {
            client.compose_request(req_, head_, info.target, info.body);
        } catch (...) {
            // Nothing written: the I/O thread's turn sends the request on a new connection.
            head_.ready = false;
            early_ec_ = boost::asio::error::no_memory;
            return;
        }
        write_plain(early_ec_);
    }

    // On the I/O thread: the exchange of a request write_early began, from where the write stopped.
    void take_over(const client_info& info)
    {
        early_pending_ = false;
        target_ = info.target;
        body_ = info.body;
        resend_on_close_ = info.resend_on_close;
        reused_ = true;
        begin_request();
        busy_write_ = true;
        arm(exchange_timeout_);
        after_plain_write(early_ec_);
    }

    void connect_socket()
    {
        auto client = client_.lock();
        if (!client || closed_)
            return;
        ++connect_count_;
        stream_.emplace(ioc_, ssl_context_g());
        buffer_.clear();
        peer_check_.reset();
        handshaken_ = false;
        head_.ready = false;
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
        auto client = client_.lock();
        if (client)
            client->lease_.withdraw();
        closed_ = true;
        if (client)
            client->detach(this);
        client.reset();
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
        if (!client || !client->loop_running_) {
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
        if (!client || !client->loop_running_)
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
            return fail(http_detail::peer_refusal(*peer_check_), {});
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
        // The connect limit also covered the prefix and the handshake; exchanges have their own.
        if (!head_.ready)
            tcp_stream.expires_never();
        client->compose_request(req_, head_, target_, body_);
        busy_write_ = true;
        arm(exchange_timeout_);
        if (https_)
            return http::async_write(*stream_, req_,
                                     [self = this->shared_from_this()](beast::error_code e, size_t) { self->on_write(e); });
        // In clear text a request fits the socket's buffer: written here, without a turn of the loop
        // before its answer is awaited; only what does not fit waits for the socket.
        beast::error_code ec;
        write_plain(ec);
        after_plain_write(ec);
    }

    // The composed request written to the plain socket as far as it takes it without blocking.
    void write_plain(beast::error_code& ec)
    {
        serializer_.emplace(req_);
        auto& socket = beast::get_lowest_layer(*stream_).socket();
        ec = {};
        socket.non_blocking(true, ec);
        while (!ec && !serializer_->is_done())
            http::write_some(socket, *serializer_, ec);
    }

    // What write_plain left: the rest waits for the socket; otherwise the write has ended.
    void after_plain_write(beast::error_code ec)
    {
        if (ec == boost::asio::error::would_block)
            return http::async_write(beast::get_lowest_layer(*stream_), *serializer_,
                                     [self = this->shared_from_this()](beast::error_code e, size_t) { self->on_write(e); });
        on_write(ec);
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
        interim_bytes_ = 0;
        interim_.emplace();
        read_answer();
    }

    void read_answer()
    {
        busy_read_ = true;
        auto& parser = reader_.start();
        auto handler = [self = this->shared_from_this()](beast::error_code e, size_t n) { self->on_header(e, n); };
        if (https_)
            http::async_read_header(*stream_, buffer_, parser, std::move(handler));
        else
            http::async_read_header(beast::get_lowest_layer(*stream_), buffer_, parser, std::move(handler));
    }

    void on_header(beast::error_code ec, size_t bytes)
    {
        if (closed_) {
            busy_read_ = false;
            return;
        }
        reader_.check_length(ec);
        if (ec || reader_.take_buffered(buffer_, ec))
            return on_read(ec, bytes);
        auto handler = [self = this->shared_from_this(), bytes](beast::error_code e, size_t n) {
            self->on_read(e, bytes + n);
        };
        if (https_)
            http::async_read(*stream_, buffer_, reader_.parser(), std::move(handler));
        else
            http::async_read(beast::get_lowest_layer(*stream_), buffer_, reader_.parser(), std::move(handler));
    }

    void on_read(beast::error_code ec, size_t bytes)
    {
        auto client = resume(busy_read_);
        if (!client)
            return;
        if (ec) {
            if (bytes + interim_bytes_ == 0 && buffer_.size() == 0 && retry_on_fresh_connection(ec))
                return;
            return fail(is_timeout(ec) ? http_err::read_timeout : http_err::read_err, ec);
        }
        res_ = reader_.release();
        if (http_detail::is_interim(res_)) {
            // Read past: the final answer follows, within the same limit, and only as many as a
            // server sends.
            interim_bytes_ += bytes;
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline_) {
                timed_out_ = true;
                return fail(http_err::read_timeout, beast::error::timeout);
            }
            if (!interim_->admit(bytes, now))
                return fail(http_err::read_err, http::error::header_limit);
            return read_answer();
        }
        disarm();
        reused_ = false;
        if (handle_response(*client))
            close();
    }

    // Returns whether to close the connection.
    bool handle_response(client_type& client)
    {
        const bool keep = res_.keep_alive();
        if (res_.result() == http::status::unauthorized) {
            if (!client.answer_challenge(res_, https_, auth_answers_, stale_retry_)) {
                fail(http_err::generate_auth_err, {});
                return true;
            }
            // The answer goes on the same connection only when nothing waits on it.
            if (keep && idle() == idle_state::clean) {
                send_request();
            } else {
                beast::error_code ignored;
                beast::get_lowest_layer(*stream_).socket().close(ignored);
                connect_socket();
            }
            return false;
        }
        const bool ok = res_.result() == http::status::ok;
        // Offered before the callback, which may wake the thread that releases the next request;
        // not when the client was aimed elsewhere meanwhile (its endpoints are gone then).
        if (ok && keep && !https_ && !client.relay() && !client.results_.empty() && client.loop_running_ &&
            client.app_running_)
            client.lease_.offer(this->shared_from_this());
        client.callback_success(target_, res_);
        return !(ok && keep);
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
    typename client_type::head_state head_;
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
    std::optional<http::request_serializer<ReqBody>> serializer_;
    http_detail::limited_response<ResBody> reader_;
    http::response<ResBody> res_;
    size_t interim_bytes_ = 0;  // of the interim answers read before the final one
    std::optional<http_detail::interim_budget> interim_;
    bool busy_read_ = false;
    bool busy_write_ = false;
    bool closed_ = false;
    bool handshaken_ = false;
    bool reused_ = false;
    bool retried_ = false;
    bool stale_retry_ = false;
    // Set by write_early under the lease, read by the I/O thread after the hand-over.
    bool early_pending_ = false;
    beast::error_code early_ec_;
    int auth_answers_ = 0;
    int connect_timeout_;
    int exchange_timeout_;
};

template <class ReqBody, class ResBody>
http_client<ReqBody, ResBody>::http_client(const char* label) : http_client(label, net_context_pool::instance().get_io_context())
{
}

template <class ReqBody, class ResBody>
http_client<ReqBody, ResBody>::http_client(const char* label, wz::io_context& ioc)
    : ioc_(ioc), registry_(std::make_shared<request_registry>(make_error(http_err::app_stopped)))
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
        // What the next request is composed from changes: no thread may be writing one now.
        lease_.withdraw();
        // Aimed at another device: the next request resolves and connects anew (start_in_loop
        // keeps a connection only while endpoints are kept).
        if (p.host != host_ || p.port != port_)
            results_ = {};
        host_ = std::move(p.host);
        port_ = p.port;
        user_ = std::move(p.user);
        password_ = std::move(p.password);
        log_label_ = std::move(p.log_label);
        std::memcpy(options_, p.options, sizeof options_);
        auth_.reset();
        loop_running_ = true;
        app_running_ = true;
    });
}

template <class ReqBody, class ResBody>
async_request http_client<ReqBody, ResBody>::async_post(client_info&& info, callback_type&& cb)
{
    auto completion = std::make_shared<request_completion>(ioc_, registry_);
    // The completion ends when the callback has gone, whether it ran or was dropped.
    auto mark = std::make_shared<completion_mark>(completion);
    callback_type marked = [cb = std::move(cb), mark](boost::system::error_code first, boost::system::error_code second,
                                                      const response_type& res) {
        mark->note_result(first);
        if (cb)
            cb(first, second, res);
    };
    // The request runs once, on whichever road takes it first; a stop before that ends it.
    auto request = std::make_shared<released_request>();
    request->info = std::move(info);
    completion->set_job([self = this->shared_from_this(), request, marked = std::move(marked)](
                            request_completion::road road, request_record& rec) mutable {
        switch (road) {
        case request_completion::road::io: {
            auto early = std::move(request->early);
            self->run_in_loop(rec, std::shared_ptr<client_info>(request, &request->info), std::move(marked),
                              std::move(early));
            break;
        }
        case request_completion::road::here: self->run_here(rec, std::move(request->info), marked, false); break;
        case request_completion::road::stopped: self->end_stopped(request->info, marked); break;
        }
    });
    if (!request->info.https)
        completion->set_early([self = this->shared_from_this(), request](const request_record& rec) {
            self->send_early(rec, *request);
        });
    completion->enlist();
    // On the I/O thread (a callback chaining its next request) it starts at once, in order.
    if (ioc_.get_executor().running_in_this_thread())
        completion->run_on_io();
    return async_request(std::move(completion));
}

template <class ReqBody, class ResBody>
void http_client<ReqBody, ResBody>::post(client_info&& info, callback_type&& cb, bool new_resolve)
{
    request_record rec;
    registry_->enlist_here(rec);
    request_scope scope(*registry_, rec);
    run_here(rec, std::move(info), cb, new_resolve);
}

template <class ReqBody, class ResBody>
void http_client<ReqBody, ResBody>::run_here(const request_record& rec, client_info&& info, callback_type& cb,
                                             bool new_resolve)
{
    typename blocking_type::outcome out;
    response_type res;
    {
        std::lock_guard<std::mutex> lock(blocking_mutex_);
        // Stopped before its turn: it must not reach the socket, even on a client set running again.
        if (!app_running_ || rec.stopped()) {
            log_stopped(info);
            out.first = http_err::app_stopped;
        } else {
            try {
                if (!blocking_)
                    blocking_ = std::make_unique<blocking_type>(*this);
                out = blocking_->exchange(info, new_resolve, rec.stop_flag());
                if (out.first == http_err::operation_success)
                    res = std::move(blocking_->response());
            } catch (...) {
                if (blocking_)
                    blocking_->close();
                out = {http_err::new_err, {}};
            }
        }
    }
    // Called without the lock, so the callback may stop this client; a stop meanwhile waits for it.
    const bool send = cb && registry_->may_call_back(rec);
    if (out.first == http_err::operation_success) {
        if (send)
            cb(make_error(http_err::operation_success), {}, res);
        log_success(info.target, res, send);
    } else {
        if (send)
            cb(make_error(out.first), out.second, empty_response_);
        log_fail(out.first, out.second, info.target, send);
    }
}

template <class ReqBody, class ResBody>
void http_client<ReqBody, ResBody>::end_stopped(const client_info& info, callback_type& cb)
{
    log_stopped(info);
    if (cb)
        cb(make_error(http_err::app_stopped), {}, empty_response_);
    log_fail(http_err::app_stopped, {}, info.target, static_cast<bool>(cb));
}

template <class ReqBody, class ResBody>
void http_client<ReqBody, ResBody>::end_queued(request_registry::stop_mark& mark, bool drop)
{
    auto queued = std::move(mark.queued);
    for (auto& r : queued)
        r->end_stopped(!drop);
}

template <class ReqBody, class ResBody>
void http_client<ReqBody, ResBody>::stop(const char* label, bool drop)
{
    write_module_log(WZ_LOG_INFO, WZ_LOG_HTTP_CLI, "===[ip:null, this:%p]: stop http client, msg:%s\n",
                     static_cast<void*>(this), label ? label : "null");
    // From here no request issued before starts, and the exchanges on callers' threads (their
    // name lookups included) end at once.
    auto mark = registry_->mark_stopped(drop);
    app_running_ = false;
    // A releasing thread that read neither mark has finished its write when this returns.
    lease_.withdraw();
    wake_.raise();
    const bool ran = ioc_.sync_call([this, drop, &mark] {
        lease_.withdraw();
        if (drop)
            callback_ = nullptr;
        loop_running_ = false;
        callback_fail(http_err::app_stopped, {}, "null");
        if (conn_) {
            auto conn = std::move(conn_);
            conn->close();
        }
        if (lookup_) {
            lookup_->cancel();
            lookup_.reset();
        }
        end_queued(mark, drop);
    });
    // No thread runs the context: the requests queued behind their handles end here.
    if (!ran)
        end_queued(mark, drop);
    registry_->wait_ended(mark);
    {
        std::lock_guard<std::mutex> lock(blocking_mutex_);
        if (blocking_)
            blocking_->close();
        wake_.clear();
    }
}

template <class ReqBody, class ResBody>
void http_client<ReqBody, ResBody>::run_in_loop(const request_record& rec, std::shared_ptr<client_info> info,
                                                callback_type&& cb, std::shared_ptr<conn_type> early)
{
    // On the I/O thread: the hand-over's handler, or async_post called there. A stop under way
    // has marked it: it must not start, and ends as that stop says.
    if (rec.stopped()) {
        if (registry_->may_call_back(rec))
            end_stopped(*info, cb);
        return;
    }
    callback_ = std::move(cb);
    if (loop_running_) {
        // Written by the releasing thread on the connection that is still the client's: only its
        // answer is left (and the rest of the request, when the socket took only part of it).
        if (early && early == conn_ && conn_->live()) {
            early->take_over(*info);
            log_step(*info, "send_request");
            return;
        }
        // A stop closed the connection it went out on: it is not sent a second time.
        if (early) {
            log_stopped(*info);
            return callback_fail(http_err::app_stopped, {}, info->target);
        }
        start_in_loop(info);
        return;
    }
    log_stopped(*info);
    callback_fail(http_err::app_stopped, {}, info->target);
}

template <class ReqBody, class ResBody>
void http_client<ReqBody, ResBody>::send_early(const request_record& rec, released_request& req)
{
    lease_.use([&](std::shared_ptr<conn_type>& idle) {
        // A stop that marked the request, or began before it was issued, keeps it off the wire;
        // a stop that marks it later waits for this write (it withdraws the lease).
        if (!idle || rec.stopped() || !app_running_.load(std::memory_order_acquire))
            return;
        // A connection something waits on is left to the I/O thread's turn, which closes it.
        if (idle->idle() != idle_state::clean)
            return;
        req.early = std::move(idle);
        req.early->write_early(*this, req.info);
    });
}

template <class ReqBody, class ResBody>
void http_client<ReqBody, ResBody>::log_stopped(const client_info& info)
{
    if (!http_detail::is_polling_target(info.target))
        write_module_log(WZ_LOG_INFO, WZ_LOG_HTTP_CLI,
                         "===[ip:%s, this:%p]: start post(%d):%s, dbg_msg:%s, result:closed because app stopped\n",
                         shown_ip(), static_cast<void*>(this), info.https ? 1 : 0,
                         http_detail::loggable_target(info.target).c_str(), info.dbg_msg[0] ? info.dbg_msg : "empty");
}

template <class ReqBody, class ResBody>
void http_client<ReqBody, ResBody>::compose_request(http::request<ReqBody>& req, head_state& head,
                                                    const std::string& target, const std::string& body)
{
    if (!head.ready) {
        req = {};
        req.version(11);
        req.set(http::field::host, http_detail::host_header(host_));
        req.set(http::field::user_agent, "Boost.Beast/266");
        req.set(http::field::content_type, "application/json");
        head = head_state{};
        head.ready = true;
    }
    // Only what changed from the last request on this connection is rewritten.
    req.method(kPost ? http::verb::post : http::verb::get);
    req.target(target);
    if constexpr (kPost) {
        req.body() = body;
        req.prepare_payload();
    }
    const bool session = !cookie_.empty() && !csrf_token_.empty();
    if (!session && !head.cookie.empty()) {
        req.erase(http::field::cookie);
        req.erase("X-csrftoken");
        head.cookie.clear();
        head.token.clear();
    } else if (session && (head.cookie != cookie_ || head.token != csrf_token_)) {
        req.set(http::field::cookie, cookie_);
        req.set("X-csrftoken", csrf_token_);
        head.cookie = cookie_;
        head.token = csrf_token_;
    }
    if (head.burn != burn_token_) {
        if (burn_token_.empty())
            req.erase("x-burn-token");
        else
            req.set("x-burn-token", burn_token_);
        head.burn = burn_token_;
    }
    if (head.order != order_device_id_) {
        if (order_device_id_ == 0)
            req.erase("x_order_device_id");
        else
            req.set("x_order_device_id", std::to_string(order_device_id_));
        head.order = order_device_id_;
    }
    // A server that challenged this client before gets its answer up front, with the nonce
    // count moved on (a replayed header would be refused).
    req.erase(http::field::authorization);
    if (auth_.current() != hl::http_auth::authenticator::scheme::none) {
        auto value = auth_.authorization(user_, password_, kPost ? "POST" : "GET", target, kPost ? body : std::string());
        if (value)
            req.set(http::field::authorization, *value);
    }
}

// A request is answered once; a second 401 ends it, unless it only says the nonce went stale (the
// password was right), which is answered once more.
template <class ReqBody, class ResBody>
bool http_client<ReqBody, ResBody>::answer_challenge(const response_type& res, bool tls, int& answers,
                                                     bool& stale_retry)
{
    if (user_.empty() || password_.empty())
        return false;
    std::string challenges;
    for (const auto& field : res) {
        if (field.name() != http::field::www_authenticate)
            continue;
        if (!challenges.empty())
            challenges += ", ";
        challenges.append(field.value().data(), field.value().size());
    }
    // In clear text only Digest is answered: Basic would hand the password to anyone on the path.
    if (!auth_.on_challenge(challenges) || (!tls && auth_.current() != hl::http_auth::authenticator::scheme::digest)) {
        auth_.reset();
        return false;
    }
    if (answers > 0) {
        if (!auth_.stale() || stale_retry) {
            auth_.reset();
            return false;
        }
        stale_retry = true;
    }
    ++answers;
    return true;
}

template <class ReqBody, class ResBody>
void http_client<ReqBody, ResBody>::log_step(const client_info& info, const char* step)
{
    // The switch is tested first so that a request builds no log text while the log is off.
    if (!gEnableHttpStatus || http_detail::is_polling_target(info.target))
        return;
    wznet::write_module_log_later(WZ_LOG_INFO, WZ_LOG_HTTP_CLI, "===[ip:%s, this:%p]: start post(%d):%s, dbg_msg:%s, %s\n",
                     shown_ip(), static_cast<void*>(this), info.https ? 1 : 0,
                     http_detail::loggable_target(info.target).c_str(), info.dbg_msg[0] ? info.dbg_msg : "empty",
                     step);
}

template <class ReqBody, class ResBody>
void http_client<ReqBody, ResBody>::start_in_loop(const std::shared_ptr<client_info>& info)
{
    lease_.withdraw();
    if (!results_.empty() && conn_ && conn_->reusable() && conn_->https() == info->https) {
        switch (conn_->idle()) {
        case idle_state::clean:
            // The request is on its way before its line is made; the line's writes happen on the
            // log's own thread (write_module_log_later), not on this I/O thread.
            conn_->reuse(*info);
            log_step(*info, "send_request");
            return;
        case idle_state::closed:
            if (!info->resend_on_close) {
                // Its owner reports the closed channel itself; nothing was sent.
                auto closed = std::move(conn_);
                closed->close();
                return callback_fail(http_err::read_err, boost::asio::error::eof, info->target);
            }
            break;
        case idle_state::bytes:
            break;
        }
        // Not used again: the request goes out on a new connection (connect_socket closes it).
    }
    if (!results_.empty()) {
        log_step(*info, "connect_socket");
        connect_socket(*info);
        return;
    }
    log_step(*info, "async_resolve");
    beast::error_code ec;
    if (!port_in_range(port_, ec))
        return callback_fail(http_err::resolve_err, ec, info->target);
    const auto port = static_cast<uint16_t>(port_);
    try {
        if (auto literal = address_literal(host_, port)) {
            results_.assign(1, *literal);
            connect_socket(*info);
            return;
        }
        // A stop has answered this request already, and the callback now may be a later request's.
        const uint64_t generation = registry_->generation();
        lookup_ = async_host_lookup::start(
            ioc_, host_, port,
            [self = this->shared_from_this(), info, generation](beast::error_code e, std::vector<tcp::endpoint> found) {
                if (self->registry_->generation() != generation)
                    return;
                self->lookup_.reset();
                if (!self->loop_running_)
                    return self->callback_fail(http_err::app_stopped, {}, info->target);
                if (e)
                    return self->callback_fail(http_err::resolve_err, e, info->target);
                self->results_ = std::move(found);
                self->connect_socket(*info);
            });
    } catch (...) {
        callback_fail(http_err::new_err, {}, info->target);
    }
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
void http_client<ReqBody, ResBody>::callback_success(const std::string& target, const response_type& res)
{
    bool sent = false;
    if (callback_) {
        auto cb = std::move(callback_);
        callback_ = nullptr;
        cb(make_error(http_err::operation_success), {}, res);
        sent = true;
    }
    log_success(target, res, sent);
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
    log_fail(first, second, target, sent);
}

template <class ReqBody, class ResBody>
void http_client<ReqBody, ResBody>::log_success(const std::string& target, const response_type& res, bool sent)
{
    const int status = static_cast<int>(res.result_int());
    if (status == 200) {
        if (gEnableHttpStatus && !http_detail::is_polling_target(target))
            wznet::write_module_log_later(WZ_LOG_INFO, WZ_LOG_HTTP_CLI,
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
void http_client<ReqBody, ResBody>::log_fail(http_err first, boost::system::error_code second, const std::string& target,
                                             bool sent)
{
    write_module_log(WZ_LOG_ERR, WZ_LOG_HTTP_CLI,
                     "===[ip:%s, this:%p]: stop post:%s, callback fail:%s===<%d-%s>, send_to_app:%d\n", shown_ip(),
                     static_cast<void*>(this), http_detail::loggable_target(target).c_str(),
                     make_error(first).message().c_str(), second.value(), second.message().c_str(), sent ? 1 : 0);
}

template class http_client<http::string_body, http::string_body>;
template class http_client<http::empty_body, http::string_body>;

}  // namespace wz
