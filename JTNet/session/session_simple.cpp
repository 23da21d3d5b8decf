/*
 * Carries one request to a host over plain HTTP, HTTPS or raw TCP and hands the answer to an owner
 * held by weak pointer. A session runs as a chain of callbacks: look up the host, connect, send
 * the relay prefix if there is one, send the request, read, report, stop. The base class holds the
 * shared steps and the reporting. A plain HTTP session for /StartP2P stays open instead, reading
 * one answer after another while a timer sends event checks. Pending operations keep the session
 * alive, and stopped_ makes their late handlers return without effect.
 */
#include "session_simple.h"

#include "jt_common/tls_pin_store.h"

#include "json_util.h"
#include "login_request.h"
#include "net_log.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <json/json.h>

#include <atomic>

namespace wznet {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

std::atomic<int> g_simple_step_ms{15000};
// Limit for the host lookup of session_simple_tcp, which replaces it with a step once it begins to
// connect.
std::atomic<int> g_resolve_ms{5000};

constexpr uint32_t kSimpleHeaderLimit = 8192;
constexpr uint64_t kSimpleBodyLimit = 1024 * 1024;
// Size of the block in which a target_media answer is reported, however few bytes came in.
constexpr size_t kMediaAnswer = 2048;
constexpr size_t kTextAnswerLimit = 64 * 1024;
constexpr auto kEventCheckPeriod = std::chrono::seconds(5);

std::chrono::milliseconds step() { return std::chrono::milliseconds(g_simple_step_ms.load()); }

// Reads one answer: its head first, whose announced length is checked before any of the body is
// taken in or room is made for it. The handler holds the session, which owns the three.
template <class Stream, class Parser, class Handler>
void read_checked(Stream& stream, beast::flat_buffer& buffer, Parser& parser, Handler handler)
{
    // The three references stay valid only because the handler holds the session, so a handler
    // passed here must own a shared pointer to it.
    http::async_read_header(stream, buffer, parser,
                            [&stream, &buffer, &parser, handler](boost::system::error_code ec, size_t) mutable {
        if (!ec) {
            // An answer sent in chunks announces no length and passes this check; the body limit
            // set on the parser then stops it while the body is read.
            const auto length = parser.content_length();
            if (length && *length > kSimpleBodyLimit)
                ec = http::error::body_limit;
        }
        // An answer without a body is complete after its head, so the handler is called directly.
        // An error takes the same way out, which gives the caller one place to handle both.
        if (ec || parser.is_done())
            return handler(ec, 0);
        http::async_read(stream, buffer, parser, std::move(handler));
    });
}

// Returns the "type" string of a JSON body. An empty body, text that does not parse and a type
// that is missing or not a string all give an empty result, which on_read treats as an ordinary
// final answer.
std::string json_type(const std::string& body)
{
    if (body.empty())
        return {};
    Json::Value v;
    if (!jparse(body, v) || !jmember(v, "type").isString())
        return {};
    return v["type"].asString();
}

}  // namespace

// The sessions pass the name of their target to make_relay_prefix, so these strings are input to
// the prefix that is sent. A value without a case here gives "unknown".
const char* session_type_name(int value)
{
    switch (value) {
    case ctx_check_cgi: return "ctx_check_cgi";
    case ctx_check_ddns: return "ctx_check_ddns";
    case ctx_check_id: return "ctx_check_id";
    case target_cgi: return "target_cgi";
    case target_ddns: return "target_ddns";
    case target_id: return "target_id";
    case target_media: return "target_media";
    case target_quenlo: return "target_quenlo";
    case target_login_range: return "target_login_range";
    case target_auto: return "target_auto";
    default: return "unknown";
    }
}

// Zero or a negative value restores the default: (0, 0) gives 15000 and 5000 again. Running
// sessions pick up a new step length the next time they call step().
void set_simple_session_timing_ms(int step_ms, int resolve_ms)
{
    g_simple_step_ms = step_ms > 0 ? step_ms : 15000;
    g_resolve_ms = resolve_ms > 0 ? resolve_ms : 5000;
}

// ---------------------------------------------------------------------------------------------

session_simple_base::session_simple_base(std::weak_ptr<simple_session_owner> owner, wz::io_context& io,
                                         int owner_kind, int target, bool relay)
    : owner_(std::move(owner)), io_(io), owner_kind_(owner_kind), target_(target), relay_(relay)
{
}

// Hands an answer to the owner with a clear error code. A final answer closes the session for
// further reports, while the answers of a long-lived session pass through here repeatedly. The
// text may be a view of a temporary string or of the session's buffer, so the owner must copy what
// it wants to keep after the call.
void session_simple_base::report(int target, int status, std::string_view text, bool final_answer)
{
    if (stopped_ || reported_)
        return;
    if (final_answer)
        reported_ = true;
    // An owner kind outside this range gets no call, yet a final answer has already been marked as
    // reported.
    if (owner_kind_ < ctx_check_cgi || owner_kind_ > ctx_session_p2p)
        return;
    if (auto owner = owner_.lock())
        owner->handle_result(this, remote_, target, error_code(), status, text);
}

// Ends the session on an error. The owner hears of it only if no final answer or failure was
// reported before, but the session is stopped in either case.
void session_simple_base::fail(const error_code& ec, const char* text)
{
    if (stopped_)
        return;
    if (!reported_) {
        reported_ = true;
        if (owner_kind_ >= ctx_check_cgi && owner_kind_ <= ctx_session_p2p) {
            // A clear error code is replaced by io_error, so that the owner can tell a failure
            // from an answer by the code alone.
            if (auto owner = owner_.lock())
                owner->handle_result(this, remote_, target_, ec ? ec : make_error_code(boost::system::errc::io_error),
                                     0, text);
        }
    }
    // The owner may have stopped the session from inside handle_result, so the flag is read again
    // here.
    if (!stopped_)
        stop();
}

// The flag must be set before anything is cancelled or closed: the aborted operations still run
// their handlers, which check it first and then return without reporting. Dropping the owner also
// ends reports for good.
void session_simple_base::mark_stopped()
{
    stopped_ = true;
    owner_.reset();
    // The lookup is taken out of the member before the cancel, so the member is already empty if
    // the lookup's callback runs meanwhile.
    if (auto lookup = std::move(lookup_))
        lookup->cancel();
    close_socket();
}

// ---------------------------------------------------------------------------------------------

session_simple_http::session_simple_http(std::weak_ptr<simple_session_owner> owner, wz::io_context& io,
                                         int owner_kind, int target, bool relay)
    : session_simple_base(std::move(owner), io, owner_kind, target, relay), stream_(io), event_timer_(io)
{
}

// Looks up the host, then calls connect with the endpoints and a completion that records the
// remote address and goes on to the session's own on_connect. The captured self keeps the session
// alive through both steps.
template <class Self, class Connect>
void session_simple_base::resolve_then(const std::shared_ptr<Self>& self, const std::string& host, unsigned port,
                                       Connect connect)
{
    self->lookup_ = wz::async_host_lookup::start(self->io_, host, port, [self, connect](const error_code& ec,
                                                                                          wz::async_host_lookup::endpoints r) {
        self->lookup_.reset();
        if (self->stopped_)
            return;
        if (ec)
            return self->fail(ec, "resolve err");
        // The callable captures locals by reference, so begin has to run it before returning; it
        // must not be stored or posted for later.
        self->begin([&] {
            connect(r, [self](const error_code& e, const boost::asio::ip::tcp::endpoint& ep) {
                if (!e)
                    self->remote_ = ep;
                self->on_connect(e);
            });
        });
    });
}

// Sends the relay prefix on the bare TCP socket and calls next once all of it is written. For
// HTTPS this means the prefix goes out ahead of the TLS handshake. The buffer points into prefix_,
// which must not change until the write ends.
template <class Self, class Socket, class Next>
void session_simple_base::write_prefix(const std::shared_ptr<Self>& self, Socket& socket, Next next)
{
    self->begin([&] {
        boost::asio::async_write(socket, boost::asio::buffer(self->prefix_),
                                 [self, next](const error_code& e, size_t) {
            if (self->stopped_)
                return;
            if (e)
                return self->fail(e, "write p2p_wz_dbg_msg err");
            next();
        });
    });
}

void session_simple_http::start(const std::string& host, unsigned port, const std::string& path,
                                const std::string* body, bool build_prefix)
{
    prefix_ = build_prefix ? make_relay_prefix(relay_, session_type_name(target_)) : std::vector<uint8_t>();
    request_.version(11);
    // This path is sent as POST even without a body; for other paths a body makes the request a
    // POST and its absence a GET.
    if (path == "/API/Login/Range")
        request_.method(http::verb::post);
    else
        request_.method(body ? http::verb::post : http::verb::get);
    // Only this path makes the session keep reading after its first answer.
    long_lived_ = path == "/StartP2P";
    request_.target(path);
    request_.set(http::field::host, host);
    request_.set(http::field::user_agent, "Boost.Beast/266");
    if (body) {
        request_.body() = *body;
        request_.prepare_payload();
    }
    auto self = shared_from_this();
    resolve_then(self, host, port, [self](const wz::async_host_lookup::endpoints& r, auto done) {
        self->stream_.expires_after(step());
        self->stream_.async_connect(r, done);
    });
}

void session_simple_http::on_connect(const error_code& ec)
{
    if (stopped_)
        return;
    if (ec)
        return fail(ec, "connect err");
    // This deadline covers the whole first answer, head and body together, since read_checked does
    // not renew it.
    stream_.expires_after(step());
    // Reading starts before the request is written, so an early answer or a closed connection is
    // noticed while the write is still under way.
    read_answer();
    // Set for the prefix and the request together, so that the event timer cannot start a second
    // write between them.
    writing_ = true;
    // The read already pending keeps the deadline it began with; this call sets the one for the
    // write.
    stream_.expires_after(step());
    if (prefix_.empty())
        return write_request();
    auto self = shared_from_this();
    write_prefix(self, stream_.socket(), [self] {
        self->stream_.expires_after(step());
        self->write_request();
    });
}

void session_simple_http::write_request()
{
    begin([&] {
        http::async_write(stream_, request_,
                          [self = shared_from_this()](const error_code& e, size_t) { self->on_write(e); });
    });
}

// Ends one write and, if an event check came due meanwhile, sends it at once. It does not touch
// the reading side, which runs by itself.
void session_simple_http::on_write(const error_code& ec)
{
    if (stopped_)
        return;
    writing_ = false;
    if (ec)
        return fail(ec, "write err");
    if (!pending_checks_.empty()) {
        pending_checks_.pop_front();
        // Only the target changes: the check goes out with the method, headers and body of the
        // first request. request_ may be altered here because no write is using it any more.
        request_.target("/EventCheck");
        writing_ = true;
        stream_.expires_after(step());
        write_request();
    }
}

// Each answer needs a new parser, as a finished one cannot take a second message. buffer_ is kept,
// because it may already hold the first bytes of the next answer.
void session_simple_http::read_answer()
{
    parser_.emplace();
    parser_->header_limit(kSimpleHeaderLimit);
    parser_->body_limit(kSimpleBodyLimit);
    read_checked(stream_, buffer_, *parser_,
                 [self = shared_from_this()](const error_code& e, size_t) { self->on_read(e); });
}

// Sorts one complete answer, then either stops or reads the next. A Location header is looked at
// first, and its value is put before the body: "/a" with an empty body is reported as "location:
// /a" and a blank line. On a long-lived session such an answer is not final.
void session_simple_http::on_read(const error_code& ec)
{
    if (stopped_)
        return;
    if (ec)
        return fail(ec, "read err");
    auto res = parser_->release();
    parser_.reset();
    const int status = static_cast<int>(res.result_int());
    const auto location = res.find(http::field::location);
    if (location != res.end()) {
        const std::string value(location->value());
        if (value.empty())
            report(target_, status, res.body(), !long_lived_);
        else
            report(target_, status, "location: " + value + "\r\n\r\n" + res.body(), !long_lived_);
    } else if (long_lived_) {
        // On a long-lived session the type decides. "p2p_result" and "p2p_status" are reported and
        // reading goes on, "heartbeat" is passed over in silence, and anything else, a body
        // without a type included, is the final answer and ends the session.
        const std::string type = json_type(res.body());
        if (type == "p2p_result") {
            report(target_, status, res.body(), false);
            // The checks start with the first p2p_result and only once, so a repeated result does
            // not add a second timer chain. The owner may have stopped the session during the
            // report, and then no timer may be started.
            if (!event_timer_started_ && !stopped_) {
                event_timer_started_ = true;
                event_timer_.expires_after(kEventCheckPeriod);
                event_timer_.async_wait([self = shared_from_this()](const error_code& e) { self->on_event_timer(e); });
            }
        } else if (type == "p2p_status") {
            report(target_p2p_status, status, res.body(), false);
        } else if (type != "heartbeat") {
            long_lived_ = false;
            report(target_, status, res.body(), true);
        }
    } else {
        report(target_, status, res.body(), true);
    }
    if (stopped_)
        return;
    if (!long_lived_)
        return stop();
    // Every answer, a heartbeat too, gives the next one a full step to arrive; a longer silence
    // fails the session with "read err".
    stream_.expires_after(step());
    read_answer();
}

// The error code can be ignored: the wait is cancelled by close_socket, and by then stopped_ is
// set.
void session_simple_http::on_event_timer(const error_code&)
{
    if (stopped_)
        return;
    // Two writes must not overlap on one stream, and request_ must not change under a write. While
    // one is running the check is queued for on_write, and at most one is kept: two periods
    // passing during a slow write still lead to a single check.
    if (!writing_) {
        request_.target("/EventCheck");
        writing_ = true;
        stream_.expires_after(step());
        write_request();
    } else if (pending_checks_.empty()) {
        pending_checks_.push_back(1);
    }
    event_timer_.expires_after(kEventCheckPeriod);
    event_timer_.async_wait([self = shared_from_this()](const error_code& e) { self->on_event_timer(e); });
}

// Errors are ignored since the socket may never have been connected. Closing it makes the pending
// read and write complete with an error, which releases their hold on the session.
void session_simple_http::close_socket()
{
    error_code ignored;
    event_timer_.cancel();
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
}

void session_simple_http::stop() { mark_stopped(); }

// ---------------------------------------------------------------------------------------------

session_simple_https::session_simple_https(std::weak_ptr<simple_session_owner> owner, wz::io_context& io,
                                           int owner_kind, int target, bool relay)
    : session_simple_base(std::move(owner), io, owner_kind, target, relay),
      stream_(io, ssl_context_manager::instance().context())
{
    if (gEnableHttpStatus)
        write_module_log(WZ_LOG_INFO, WZ_LOG_HTTP_CLI, "===[ip:null, this:%p]: create session_simple_https\n",
                         static_cast<void*>(this));
}

session_simple_https::~session_simple_https()
{
    if (gEnableHttpStatus)
        write_module_log(WZ_LOG_INFO, WZ_LOG_HTTP_CLI, "===[ip:null, this:%p]: destroy session_simple_https\n",
                         static_cast<void*>(this));
}

// Prepares a GET and the key under which the device's pin is kept, made from host, port and
// identity. Both host_ and pin_key_ must be set before handshake() uses them.
void session_simple_https::start(const std::string& host, unsigned port, const std::string& path,
                                 const std::string& identity)
{
    host_ = host;
    pin_key_ = tls_pin_key(host, static_cast<uint16_t>(port), identity);
    prefix_ = make_relay_prefix(relay_, session_type_name(target_));
    request_.version(11);
    request_.method(http::verb::get);
    request_.target(path);
    request_.set(http::field::host, host);
    request_.set(http::field::user_agent, "Boost.Beast/266");
    auto self = shared_from_this();
    resolve_then(self, host, port, [self](const wz::async_host_lookup::endpoints& r, auto done) {
        auto& tcp_stream = beast::get_lowest_layer(self->stream_);
        tcp_stream.expires_after(step());
        tcp_stream.async_connect(r, done);
    });
}

void session_simple_https::on_connect(const error_code& ec)
{
    if (stopped_)
        return;
    if (ec)
        return fail(ec, "connect err");
    if (prefix_.empty())
        return handshake();
    // The prefix is written below the TLS layer, in plain bytes, and the handshake may begin only
    // after it has gone out whole.
    auto& tcp_stream = beast::get_lowest_layer(stream_);
    tcp_stream.expires_after(step());
    auto self = shared_from_this();
    write_prefix(self, tcp_stream.socket(), [self] { self->handshake(); });
}

void session_simple_https::handshake()
{
    // The probe checks the device like every other TLS connection: its key is pinned on first use.
    peer_ = prepare_tls_peer(stream_, host_, pin_key_);
    beast::get_lowest_layer(stream_).expires_after(step());
    begin([&] {
        stream_.async_handshake(boost::asio::ssl::stream_base::client,
                                [self = shared_from_this()](const error_code& ec) { self->on_handshake(ec); });
    });
}

// Sends the request only once the peer has been accepted, so nothing of it reaches a device whose
// key was refused.
void session_simple_https::on_handshake(const error_code& ec)
{
    if (stopped_)
        return;
    // The order matters: commit() is reached only after a successful handshake without a pin
    // mismatch, and a commit that fails refuses the device as well.
    if (ec || (peer_ && (peer_->pin_mismatch || !peer_->commit()))) {
        // The refusal text, where there is one, goes to the owner in place of the general
        // "handshake err", so the owner can name the cause. With no error from the handshake
        // itself the code is permission_denied.
        const char* why = peer_ ? peer_->refusal() : nullptr;
        return fail(ec ? ec : make_error_code(boost::system::errc::permission_denied),
                    why ? why : "handshake err");
    }
    beast::get_lowest_layer(stream_).expires_after(step());
    begin([&] {
        http::async_write(stream_, request_,
                          [self = shared_from_this()](const error_code& e, size_t) { self->on_write(e); });
    });
}

// Unlike the plain HTTP session, this one reads only after the request is written, and takes a
// single answer, which is always final. An empty Location header counts as none.
void session_simple_https::on_write(const error_code& ec)
{
    if (stopped_)
        return;
    if (ec)
        return fail(ec, "write err");
    parser_.emplace();
    parser_->header_limit(kSimpleHeaderLimit);
    parser_->body_limit(kSimpleBodyLimit);
    beast::get_lowest_layer(stream_).expires_after(step());
    read_checked(stream_, buffer_, *parser_, [self = shared_from_this()](const error_code& re, size_t) {
        if (self->stopped_)
            return;
        if (re)
            return self->fail(re, "read err");
        auto res = self->parser_->release();
        const auto location = res.find(http::field::location);
        const int status = static_cast<int>(res.result_int());
        if (location != res.end() && !location->value().empty())
            self->report(self->target_, status, "location: " + std::string(location->value()) + "\r\n\r\n" + res.body(),
                         true);
        else
            self->report(self->target_, status, res.body(), true);
        if (!self->stopped_)
            self->stop();
    });
}

void session_simple_https::close_socket()
{
    error_code ignored;
    auto& sock = beast::get_lowest_layer(stream_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
}

void session_simple_https::stop() { mark_stopped(); }

// ---------------------------------------------------------------------------------------------

session_simple_tcp::session_simple_tcp(std::weak_ptr<simple_session_owner> owner, wz::io_context& io,
                                       int owner_kind, int target, bool relay)
    : session_simple_base(std::move(owner), io, owner_kind, target, relay), socket_(io), deadline_(io)
{
    if (gEnableHttpStatus)
        write_module_log(WZ_LOG_INFO, WZ_LOG_HTTP_CLI, "===[ip:null, this:%p]: create session_simple_tcp\n",
                         static_cast<void*>(this));
}

session_simple_tcp::~session_simple_tcp()
{
    if (gEnableHttpStatus)
        write_module_log(WZ_LOG_INFO, WZ_LOG_HTTP_CLI, "===[ip:null, this:%p]: destroy session_simple_tcp\n",
                         static_cast<void*>(this));
}

// Moves the deadline of the running step while keeping a single wait on the timer. With the
// defaults, a lookup started at 0 s waits until 5 s; if connecting begins at 1 s the deadline
// becomes 16 s, and the wake at 5 s only sets a new wait until 16 s.
void session_simple_tcp::arm_deadline(std::chrono::milliseconds d)
{
    deadline_at_ = std::chrono::steady_clock::now() + d;
    if (deadline_waiting_)
        return;  // the waiting check sees the new deadline when it wakes
    deadline_waiting_ = true;
    deadline_.expires_at(deadline_at_);
    deadline_.async_wait([self = shared_from_this()](const error_code& ec) { self->on_deadline(ec); });
}

void session_simple_tcp::on_deadline(const error_code&)
{
    deadline_waiting_ = false;
    if (stopped_)
        return;
    // Waking up does not by itself mean a timeout: the deadline may have been moved on since this
    // wait was set.
    if (std::chrono::steady_clock::now() >= deadline_at_)
        return fail(make_error_code(boost::system::errc::timed_out), "timeout");
    deadline_waiting_ = true;
    deadline_.expires_at(deadline_at_);
    deadline_.async_wait([self = shared_from_this()](const error_code& ec) { self->on_deadline(ec); });
}

void session_simple_tcp::start(const std::string& host, unsigned port, std::vector<uint8_t>&& request)
{
    prefix_ = make_relay_prefix(relay_, session_type_name(target_));
    request_ = std::move(request);
    arm_deadline(std::chrono::milliseconds(g_resolve_ms.load()));
    auto self = shared_from_this();
    resolve_then(self, host, port, [self](const wz::async_host_lookup::endpoints& r, auto done) {
        self->arm_deadline(step());
        // The endpoints are tried in turn, and all the attempts share the one step.
        boost::asio::async_connect(self->socket_, r, done);
    });
}

void session_simple_tcp::on_connect(const error_code& ec)
{
    if (stopped_)
        return;
    if (ec)
        return fail(ec, "connect err");
    // Without a prefix the request is written in what is left of the connect step; after a prefix
    // it gets a step of its own.
    if (prefix_.empty())
        return write_request();
    auto self = shared_from_this();
    write_prefix(self, socket_, [self] {
        self->arm_deadline(step());
        self->write_request();
    });
}

void session_simple_tcp::write_request()
{
    begin([&] {
        boost::asio::async_write(socket_, boost::asio::buffer(request_),
                                 [self = shared_from_this()](const error_code& e, size_t) {
            if (self->stopped_)
                return;
            if (e)
                return self->fail(e, "write err");
            self->arm_deadline(step());
            self->read_answer();
        });
    });
}

// Reads one answer, in one of two ways depending on the target. Raw TCP has no status line that is
// looked at here, so 200 is passed to the owner simply to mean that an answer came.
void session_simple_tcp::read_answer()
{
    if (target_ == target_media) {
        // A media answer is whatever the first read brings. The whole block is reported, so 100
        // received bytes arrive at the owner as 2048, the last 1948 of them zero.
        answer_.assign(kMediaAnswer, 0);
        socket_.async_read_some(boost::asio::buffer(answer_), [self = shared_from_this()](const error_code& e, size_t) {
            if (self->stopped_)
                return;
            if (e)
                return self->fail(e, "read err");
            self->report(self->target_, 200,
                         std::string_view(reinterpret_cast<const char*>(self->answer_.data()), self->answer_.size()),
                         true);
            if (!self->stopped_)
                self->stop();
        });
        return;
    }
    // The buffer must be empty, as async_read_until would count old content as part of the answer.
    // Reading ends at the first blank line; if 64 KiB come without one, the session fails with
    // "read err". Bytes received after the blank line are reported too.
    answer_.clear();
    boost::asio::async_read_until(socket_, boost::asio::dynamic_buffer(answer_, kTextAnswerLimit), "\r\n\r\n",
                                  [self = shared_from_this()](const error_code& e, size_t) {
        if (self->stopped_)
            return;
        if (e)
            return self->fail(e, "read err");
        self->report(self->target_, 200,
                     std::string_view(reinterpret_cast<const char*>(self->answer_.data()), self->answer_.size()), true);
        if (!self->stopped_)
            self->stop();
    });
}

// Cancelling the timer lets its handler run at once and give up its hold on the session, which
// would otherwise last until the deadline.
void session_simple_tcp::close_socket()
{
    error_code ignored;
    deadline_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

void session_simple_tcp::stop() { mark_stopped(); }

}  // namespace wznet
