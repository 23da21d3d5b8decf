/*
 * Runs one JSON media stream connection on an I/O context, from host lookup and connect through
 * login and open request to frames handed to the owner's callbacks. The lower class is a state
 * machine of asynchronous steps with deadlines, a send queue and a reconnect; the upper one fills
 * its hooks with the protocol, building requests and dispatching received messages. Starting,
 * stopping and sending post their work to the context, where the handlers run. Failures on the
 * connection lead to one closing routine, which finishes once no operation is outstanding. The
 * owner's record keeps session ids, key and last frame, so they outlast a single connection.
 */
#include "stream_client.h"

#include "jt_frame.h"
#include "le_bytes.h"
#include "net_log.h"
#include "wz_net.h"

#include <json/json.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <openssl/crypto.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <sstream>

namespace wz {

namespace {

// Milliseconds in one "second" of the clients' timers. At 100, a 2-second tick lasts 200 ms;
// timers already armed keep their old expiry.
std::atomic<int> g_second_ms{1000};
// Gives each client its starting sequence number: the third client created starts at 2, so its
// first message carries 3.
std::atomic<uint32_t> g_clients_created{0};
// Room asked for in the receive buffer, at the start and again whenever 65535 bytes or fewer are
// left.
constexpr size_t kRecvStep = 131072;

// One writer per thread, kept: setting a writer up costs more than writing the small texts of a
// message. The text is what Json::writeString gives with the default settings.
std::string json_text(const Json::Value& v)
{
    thread_local const std::unique_ptr<Json::StreamWriter> writer(Json::StreamWriterBuilder().newStreamWriter());
    std::ostringstream out;
    writer->write(v, &out);
    return out.str();
}

}  // namespace

std::string utc_text(uint64_t us)
{
    // Whole seconds only: 1700000000999999 gives 2023-11-14 22:13:20. gmtime_r fills the local
    // struct, so threads share no static buffer.
    const time_t t = static_cast<time_t>(us / 1000000);
    struct tm tmv {};
    gmtime_r(&t, &tmv);
    char out[80];
    std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday,
                  tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
    return out;
}

void set_stream_second_ms(int ms) { g_second_ms.store(ms > 0 ? ms : 1000); }
int stream_second_ms() { return g_second_ms.load(); }

void session_info::wipe_key()
{
    // The bytes are overwritten before clear(), which only sets the length and would leave them in
    // memory.
    if (!key.empty())
        OPENSSL_cleanse(&key[0], key.size());
    if (!key_text.empty())
        OPENSSL_cleanse(&key_text[0], key_text.size());
    key.clear();
    key_text.clear();
}

base_client_wrapper::~base_client_wrapper() { info.wipe_key(); }

int base_client_wrapper::stop_client(const char* why)
{
    // Moving the pointer out first makes a second call find nothing and return -1. The local copy
    // keeps the client alive until it is detached.
    std::shared_ptr<stream_client> c = std::move(client);
    if (!c)
        return -1;
    // On an I/O thread (a handle dropped there) the client cannot be waited for: it stops by
    // itself, and once detached it reaches this record no more.
    if (on_stream_thread())
        c->stop(why);
    else
        c->stop_sync(why);
    // The lambda borrows the local c, so sync_call must have run it before returning.
    c->io().sync_call([&c] { c->detach(); });
    return 0;
}

// ------------------------------------------------------------------------------------------
// tcp_client

tcp_client::tcp_client(io_context& io, int kind)
    : kind_(kind), io_(io), socket_(io), async_timer_(io), rw_timer_(io)
{
    (void)recv_.ensure_writable(kRecvStep);
}

tcp_client::~tcp_client() { log(WZ_LOG_INFO, "<~tcp_client>"); }

std::chrono::milliseconds tcp_client::seconds(int s) const
{
    return std::chrono::milliseconds(int64_t{s} * stream_second_ms());
}

void tcp_client::log(int level, const char* fmt, ...)
{
    char text[512];
    int n = std::snprintf(text, sizeof text, "[%s ch:%d this:%p] ", log_tag_.c_str(), channel_,
                          static_cast<const void*>(this));
    // A prefix that failed or did not fit is given up: the message is then written from the start
    // of the buffer. The whole line is cut at 511 characters.
    if (n < 0 || n >= static_cast<int>(sizeof text))
        n = 0;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text + n, sizeof text - static_cast<size_t>(n), fmt, ap);
    va_end(ap);
    // Passed as an argument, not as the format, so a percent sign in the finished text is not
    // interpreted again.
    write_module_log(level, kind_, "%s", text);
}

std::string tcp_client::reason(const error_code& ec, const char* what) const
{
    // Without an error code, as when a stop was found by a handler that had succeeded, the text
    // reads "null<--->send error".
    std::string r = (ec ? ec.message() : std::string("null")) + "<--->" + what;
    if (r.size() > 255)
        r.resize(255);
    return r;
}

void tcp_client::set_connection(const std::string& host, int port, int channel, bool auto_reconnect,
                                const std::string& log_tag)
{
    // Plain assignments with no lock, so they belong before start().
    host_ = host;
    port_ = port;
    channel_ = channel;
    auto_reconnect_ = auto_reconnect;
    log_tag_ = log_tag;
}

void tcp_client::start()
{
    log(WZ_LOG_INFO, "<start>");
    // The posted job holds a shared pointer, so the client has to be owned by one already and
    // lives at least until the job has run.
    boost::asio::post(io_, [self = shared_from_this()] { self->start_in_loop(); });
}

void tcp_client::stop(const char* why)
{
    log(WZ_LOG_INFO, "<stop_async> begin, msg:%s", why ? why : "null");
    // Both flags are raised on the caller's thread, so a handler that runs before the posted job
    // already sees the stop. stop_requested_ is the one that survives reset_connection and rules
    // out a reconnect.
    stop_requested_ = true;
    app_stopped_ = true;
    boost::asio::post(io_, [self = shared_from_this()] { self->stop_in_loop(nullptr); });
}

void tcp_client::stop_sync(const char* why)
{
    log(WZ_LOG_INFO, "<stop_sync> begin, msg:%s", why ? why : "null");
    stop_requested_ = true;
    app_stopped_ = true;
    bool done = false;
    boost::asio::post(io_, [self = shared_from_this(), &done] {
        {
            std::lock_guard<std::mutex> lock(self->m_);
            // Registered before stop_in_loop runs: with nothing outstanding, that very call raises
            // the flag. Otherwise the handler of the last pending operation does.
            self->e_ = &done;
        }
        self->stop_in_loop(nullptr);
    });
    std::unique_lock<std::mutex> lock(m_);
    // Must not be called on the thread that has to run the posted job, since it would wait for
    // itself; stop_client picks stop() there. The predicate covers a flag raised before the wait
    // began.
    cv_.wait(lock, [&done] { return done; });
    // done lives on this stack frame, so the pointer is taken back under the lock before the frame
    // goes away.
    e_ = nullptr;
    log(WZ_LOG_INFO, "<stop_sync> end");
}

void tcp_client::arm_async(int secs)
{
    async_timer_.expires_after(seconds(secs));
    // Marks a wait whose handler is still to come; stop_in_loop does not finish while it is set.
    async_armed_ = true;
    async_timer_.async_wait([self = shared_from_this()](const error_code& ec) { self->handle_async_timer(ec); });
}

void tcp_client::start_in_loop()
{
    // A stop may have come between the post in start() and this job, or during the wait for a
    // reconnect.
    if (app_stopped_) {
        stop_in_loop("<start_in_loop> but app_stopped_");
        return;
    }
    // Each attempt may report its closing once.
    closed_reported_ = false;
    arm_async(resolve_timeout_);
    resolving_ = true;
    handle_connect_status(1);
    // on_resolve clears resolving_, and stop_in_loop waits for that, so the lookup has to call
    // back even after a cancel.
    lookup_ = async_host_lookup::start(io_, host_, port_, [self = shared_from_this()](const error_code& ec, auto found) {
        self->lookup_.reset();
        self->on_resolve(ec, std::move(found));
    });
}

void tcp_client::on_resolve(const error_code& ec, async_host_lookup::endpoints results)
{
    resolving_ = false;
    if (ec || app_stopped_) {
        stop_in_loop(reason(ec, "resolve error").c_str());
        return;
    }
    connecting_ = true;
    async_timer_.expires_after(seconds(connect_timeout_));  // the pending wait re-arms itself
    handle_connect_status(msg::st_start_open);
    boost::asio::async_connect(socket_, results,
                               [self = shared_from_this()](const error_code& e, const boost::asio::ip::tcp::endpoint&) {
                                   self->start_session(e, -1);
                               });
}

void tcp_client::start_session(const error_code& ec, long bytes)
{
    // Serves as the completion of both the connect (bytes is -1) and every read. read_state_ is 0
    // on a new connection, 267 once a read was issued, and -1 when the loop has ended.
    if (bytes == -1) {
        connecting_ = false;
        // Switches the connect deadline off without ending the wait: the aborted handler finds an
        // expiry in the far future and waits again, so the timer stays armed until the client
        // stops.
        async_timer_.expires_at(boost::asio::steady_timer::time_point::max());
        open_ = !ec;
    }
    // Cleared before any stop_in_loop below, which would otherwise wait for the read that has just
    // completed.
    reading_ = false;
    read_elapsed_ = 0;
    if (ec || app_stopped_) {
        // Set before the call, because stop_in_loop may finish at once and put the state back to 0
        // for the next attempt.
        read_state_ = -1;
        stop_in_loop(reason(ec, "start session error").c_str());
        return;
    }
    if (read_state_ == 0) {
        handle_connect_status(3);
        buffer login;
        if (packer(login) != 0) {
            read_state_ = -1;
            stop_in_loop("packer error");
            return;
        }
        if (login.readable())
            queue(std::move(login), false);
        arm_read_write();
        log(WZ_LOG_INFO, "begin while, stopped:%d, socket_open:%d", app_stopped_ ? 1 : 0, socket_.is_open() ? 1 : 0);
    } else if (read_state_ == 267) {
        // Bytes of any kind prove the peer alive, not just an answer to a heartbeat.
        outstanding_heartbeats_ = 0;
        recv_.update_write_index(static_cast<size_t>(bytes));
        if (unpacker(recv_) != 0) {
            read_state_ = -1;
            stop_in_loop("unpacker error");
            return;
        }
    }
    // No stop_in_loop is needed for a requested stop, which has posted its own.
    if (app_stopped_ || !socket_.is_open()) {
        log(WZ_LOG_INFO, "end while, stopped:%d, socket_open:%d", app_stopped_ ? 1 : 0, socket_.is_open() ? 1 : 0);
        read_state_ = -1;
        return;
    }
    // Grown while no read is pending, since growing may move the storage that write_ptr points
    // into.
    if (recv_.writable() <= 65535 && recv_.ensure_writable(kRecvStep) != 0) {
        read_state_ = -1;
        stop_in_loop("resize recv buffer error");
        return;
    }
    reading_ = true;
    read_state_ = 267;
    socket_.async_read_some(boost::asio::buffer(recv_.write_ptr(), recv_.writable()),
                            [self = shared_from_this()](const error_code& e, size_t n) {
                                self->start_session(e, static_cast<long>(n));
                            });
}

void tcp_client::queue(buffer&& message, bool heartbeat)
{
    send_buffer_.push_back({std::move(message), heartbeat});
    // One write at a time: a second async_write on the socket could mix its bytes into the first.
    // handle_send starts the next one.
    if (!sending_)
        write_front();
}

void tcp_client::write_front()
{
    if (send_buffer_.empty() || !socket_.is_open())
        return;
    sending_ = true;
    // The message stays at the front of the queue until handle_send removes it, so the pointer
    // given to the write stays valid while others are added behind.
    buffer& b = send_buffer_.front().data;
    boost::asio::async_write(socket_, boost::asio::buffer(b.read_ptr(), b.readable()),
                             [self = shared_from_this()](const error_code& ec, size_t n) { self->handle_send(ec, n); });
}

void tcp_client::handle_send(const error_code& ec, size_t)
{
    sending_ = false;
    write_elapsed_ = 0;
    if (ec || app_stopped_ || !socket_.is_open()) {
        stop_in_loop(reason(ec, "send error").c_str());
        return;
    }
    if (!send_buffer_.empty()) {
        // A heartbeat counts as outstanding once it is written, not when it is queued, so time
        // spent in the queue is not held against the peer.
        if (send_buffer_.front().heartbeat) {
            ++outstanding_heartbeats_;
            heartbeat_written_ = true;
        }
        send_buffer_.pop_front();
    }
    write_front();
}

void tcp_client::arm_read_write()
{
    rw_timer_.expires_after(seconds(2));
    rw_armed_ = true;
    rw_timer_.async_wait([self = shared_from_this()](const error_code& ec) { self->handle_read_write_timer(ec); });
}

void tcp_client::handle_read_write_timer(const error_code& ec)
{
    rw_armed_ = false;
    if (app_stopped_) {
        stop_in_loop("read_write_timer stopped");
        return;
    }
    if (!ec) {
        // Time is counted in ticks of 2, and the tests below ask for more than the limit: a limit
        // of 10 trips at 12, on the sixth tick.
        if (reading_)
            read_elapsed_ += 2;
        if (sending_)
            write_elapsed_ += 2;
        if (heartbeat_on_)
            heartbeat_elapsed_ += 2;
        if (read_elapsed_ > read_timeout_) {
            read_elapsed_ = 0;
            // A silent peer is tolerated for another full read timeout while at most two
            // heartbeats are unanswered. heartbeat_written_ is needed because a count of 0 would
            // also fit a connection that has sent none.
            if (reading_ && tolerate_ && heartbeat_written_ && outstanding_heartbeats_ <= 2) {
                if (outstanding_heartbeats_ == 2)
                    log(WZ_LOG_WARN, "<handle_read_deadline_timer>, recevie timeout:%d", 2);
            } else {
                stop_in_loop("read timer time out");
                return;
            }
        }
        if (write_elapsed_ > write_timeout_) {
            write_elapsed_ = 0;
            stop_in_loop("write timer time out");
            return;
        }
        if (heartbeat_elapsed_ > heartbeat_interval_) {
            heartbeat_elapsed_ = 0;
            // Queued messages make a heartbeat needless, so it is skipped and the next one is
            // tried a full interval later.
            if (send_buffer_.empty()) {
                buffer hb;
                if (packer_heartbeat(hb) != 0) {
                    stop_in_loop("heat_beat timer packer error");
                    return;
                }
                // Empty before the session is ready: send_small_msg then reports success without
                // building anything.
                if (hb.readable())
                    queue(std::move(hb), true);
            }
        }
    } else {
        log(WZ_LOG_WARN, "<handle_read_deadline_timer>, time out");
    }
    // The paths that stopped have returned before this, since a newly armed timer would hold up
    // the closing.
    arm_read_write();
}

void tcp_client::handle_async_timer(const error_code&)
{
    async_armed_ = false;
    if (app_stopped_) {
        stop_in_loop("async_timer stopped");
        return;
    }
    // The error code is ignored and the expiry decides. When on_resolve moves the deadline, the
    // old wait comes back aborted, finds the expiry still ahead and waits on with the new one.
    if (async_timer_.expiry() <= boost::asio::steady_timer::clock_type::now()) {
        stop_in_loop("handle_async_timer time_out");
        return;
    }
    async_armed_ = true;
    async_timer_.async_wait([self = shared_from_this()](const error_code& e) { self->handle_async_timer(e); });
}

void tcp_client::handle_reconnect(const error_code& ec)
{
    async_armed_ = false;
    reconnect_wait_ = false;
    if (app_stopped_) {
        stop_in_loop("reconnect timer stopped");
        return;
    }
    // Goes on only when the delay has really run out; a wait that was cancelled early ends in
    // stop_in_loop again.
    if (ec || async_timer_.expiry() > boost::asio::steady_timer::clock_type::now()) {
        stop_in_loop("handle_reconnect canceled");
        return;
    }
    log(WZ_LOG_INFO, "<handle_reconnect>");
    start_in_loop();
}

void tcp_client::stop_in_loop(const char* message)
{
    log(WZ_LOG_INFO, "<stop_in_loop>, message:%s", message ? message : "null");
    // Meant to be called repeatedly. The first call closes the socket and cancels what is pending;
    // each aborted handler clears its own flag and calls again, and the call that finds no flag
    // set finishes. Stopping an idle connected client takes four calls: the first, then one each
    // for the read and the two timers.
    app_stopped_ = true;
    open_ = false;
    error_code ig;
    if (socket_.is_open()) {
        socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ig);
        socket_.close(ig);
    }
    // Moved out, so a repeated call does not cancel the same lookup again.
    if (auto lookup = std::move(lookup_))
        lookup->cancel();
    if (async_armed_)
        async_timer_.cancel();
    if (rw_armed_)
        rw_timer_.cancel();
    // Pending handlers still use the socket and both buffers, so nothing may be reset before they
    // have come back.
    if (resolving_ || connecting_ || reading_ || sending_ || async_armed_ || rw_armed_)
        return;
    // A stop during the reconnect wait passes here a second time; the flag keeps that closing from
    // being reported twice.
    if (!closed_reported_) {
        closed_reported_ = true;
        handle_connect_status(msg::st_network_closed);
    }
    reset_connection();
    reset_stream();
    {
        std::lock_guard<std::mutex> lock(m_);
        // Raised after the closing report and the resets, so stop_sync does not return before the
        // last status callback has run.
        if (e_ != nullptr) {
            *e_ = true;
            cv_.notify_all();
        } else if (stop_requested_) {
            log(WZ_LOG_INFO, "<stop_async> end");
        }
    }
    if (stop_requested_) {
        app_stopped_ = true;  // a stopped client stays stopped; only a new start clears it
        return;
    }
    if (auto_reconnect_) {
        // The async timer is free here, as its wait has ended, and now serves the reconnect delay.
        reconnect_wait_ = true;
        async_timer_.expires_after(seconds(reconnect_delay_));
        async_armed_ = true;
        async_timer_.async_wait([self = shared_from_this()](const error_code& ec) { self->handle_reconnect(ec); });
    }
}

void tcp_client::reset_connection()
{
    // Lets the next attempt run; stop_in_loop raises it again when the stop was requested.
    app_stopped_ = false;
    outstanding_heartbeats_ = 0;
    read_elapsed_ = write_elapsed_ = heartbeat_elapsed_ = 0;
    heartbeat_written_ = false;
    recv_.clear();
    (void)recv_.ensure_writable(kRecvStep);
    // Unsent messages belong to the closed connection and are dropped, not carried over.
    send_buffer_.clear();
    read_state_ = 0;
}

// ------------------------------------------------------------------------------------------
// stream_client

stream_client::stream_client(io_context& io, base_client_wrapper* handle, int kind)
    : tcp_client(io, kind), handle_(handle), seq_(g_clients_created.fetch_add(1))
{
}

stream_client::~stream_client()
{
    // This copy is separate from the one in the owner's record, so wiping the record does not
    // reach it.
    if (!keyed_with_.empty())
        OPENSSL_cleanse(&keyed_with_[0], keyed_with_.size());
}

msg::session_cipher stream_client::cipher()
{
    msg::session_cipher c;
    c.v1 = handle_ && handle_->info.v1;
    if (handle_ && handle_->info.key.size() == 32) {
        // The cipher is keyed again only when the record's key differs from the one in use, which
        // spares the key set-up on each message. The old copy is wiped before it is replaced.
        if (!gcm_.keyed() || keyed_with_ != handle_->info.key) {
            if (!keyed_with_.empty())
                OPENSSL_cleanse(&keyed_with_[0], keyed_with_.size());
            keyed_with_ = handle_->info.key;
            if (!gcm_.set_key(reinterpret_cast<const uint8_t*>(keyed_with_.data())))
                keyed_with_.clear();
        }
        c.gcm = &gcm_;
    }
    return c;
}

int stream_client::finish(buffer& out, const Json::Value& head, const Json::Value& body, const uint8_t* payload,
                          size_t len, bool with_preamble)
{
    // Callers have checked handle_ already. A message without payload gets an encryption limit of
    // 0.
    const std::string pre = with_preamble ? msg::preamble(kind(), handle_->info.channel) : std::string();
    return msg::build(out, json_text(head), json_text(body), payload, len, payload ? encrypt_limit_ : 0, cipher(),
                      pre);
}

int stream_client::packer(buffer& out)
{
    if (!handle_)
        return -1;
    base_client_wrapper& h = *handle_;
    // Called twice per connection: start_session gets the login here, and the login's reply makes
    // dispatch_msg call again for the open request. reset_stream turns it back for the next
    // connection.
    if (!login_built_) {
        login_built_ = true;
        dropped_ = 0;
        // A playback or download that has already taken frames resumes: media_frame then drops
        // frames until one lies beyond the mark. Otherwise the mark starts afresh.
        if ((kind() == msg::kind_playback || kind() == msg::kind_download) && h.last.number != 0 &&
            h.last.last_key_time != 0) {
            h.last.check_done = false;
            h.last.rewind();
        } else
            h.last.reset();
        if (h.info.id.empty() && h.session_id.empty()) {
            log(WZ_LOG_ERR, "<packer> first err, id or session_id is empty");
            return -1;
        }
        // A session id kept from an earlier connection takes the place of the key id.
        const bool use_session = !h.session_id.empty();
        Json::Value head(Json::objectValue), body(Json::objectValue);
        if (use_session)
            head["session_id"] = h.session_id;
        else
            head["key_id"] = h.info.id;
        head["msg_type"] = static_cast<int>(msg::t_login);
        body["seq"] = ++seq_;
        const int rc = finish(out, head, body, nullptr, 0, h.info.relay);
        if (rc == 0)
            log(WZ_LOG_INFO, "<packer> first success, use_session_id:%d, version:%d", use_session ? 1 : 0,
                h.info.v1 ? 1 : 0);
        else
            log(WZ_LOG_ERR, "<packer> first err, %s, use_session_id:%d, version:%d", msg::error_text(rc),
                use_session ? 1 : 0, h.info.v1 ? 1 : 0);
        return rc;
    }
    // Both come from earlier replies, stored by dispatch_msg, so this request cannot precede the
    // login's answer.
    if (h.session_id.empty() || h.check_id.empty()) {
        log(WZ_LOG_ERR, "<packer> second err, session_id or check_id is empty");
        return -1;
    }
    Json::Value head(Json::objectValue), body(Json::objectValue);
    head["session_id"] = h.session_id;
    packer_json_head(head);
    body["check_id"] = h.check_id;
    body["seq"] = ++seq_;
    packer_json_body(body);
    const int rc = finish(out, head, body, nullptr, 0, false);
    if (rc == 0)
        log(WZ_LOG_INFO, "<packer> second success");
    else
        log(WZ_LOG_ERR, "<packer> second err, %s", msg::error_text(rc));
    return rc;
}

int stream_client::unpacker(buffer& in)
{
    // One read may bring several messages or part of one. Whole ones are dispatched in turn, and a
    // partial one stays in the buffer for the next read.
    while (in.readable() >= msg::kHeadSize) {
        msg::head h;
        int rc = msg::read_head(in.read_ptr(), h);
        if (rc == 0) {
            const size_t whole = size_t{h.total_size} + msg::kHeadSize;
            if (in.readable() < whole) {
                // Room for the rest of this message at once, instead of growing read by read.
                if (in.writable() < whole - in.readable() && in.ensure_writable(whole - in.readable()) != 0)
                    rc = msg::alloc_error;
                else
                    break;
            } else {
                rc = dispatch_msg(in.read_ptr(), whole);
                if (rc == 0) {
                    // Consumed only after the dispatch, which works on the bytes in the receive
                    // buffer itself.
                    in.update_read_index(whole);
                    continue;
                }
            }
        }
        log(WZ_LOG_ERR, "<unpacker> err, %s", msg::error_text(rc));
        return rc;
    }
    return 0;
}

int stream_client::dispatch_msg(uint8_t* m, size_t len)
{
    if (!handle_)
        return -1;
    base_client_wrapper& h = *handle_;
    msg::opened o;
    msg::reading r;
    uint8_t* frame = nullptr;
    size_t frame_len = 0;
    // A non-zero return from here on passes through unpacker to start_session, which stops the
    // connection.
    const int rc0 = msg::parse(m, len, cipher(), kind() == msg::kind_live, reader_, r, o, &frame, &frame_len);
    if (rc0 == msg::fail)
        log(WZ_LOG_ERR, "<parse_json> err, not found \"msg_type\" or \"check_id\" or \"result\"");
    // Values read before a later step failed still count, as they do when read one by one.
    if (r.check_id)
        h.check_id = *r.check_id;
    if (r.session_id)
        h.session_id = *r.session_id;
    if (r.index_time)
        h.index_time = *r.index_time;
    if (rc0 != 0)
        return rc0;
    // Reports the opening once per connection. session_ready_ also lets send_small_msg start
    // building messages, heartbeats included.
    if (r.open_result && !session_ready_) {
        session_ready_ = true;
        handle_connect_status(r.result == 200 ? msg::st_open_success : msg::st_open_failed);
    }
    int rc = 0;
    if (r.result != 200) {
        if (const int st = msg::status_of_result(r.result))
            handle_connect_status(st);
        log(WZ_LOG_ERR, "<parse_json> err, result(%d) is not equal to 200", r.result);
        // A refused talk is not tried again; other kinds keep their reconnect setting.
        if (kind() == msg::kind_talk)
            auto_reconnect_ = false;
        return -1;
    }
    switch (r.msg_type) {
    case msg::t_wait_request:
        device_awaits_ = true;
        handle_request_more(false);
        break;
    case msg::t_heartbeat:
        handle_request_more(false);
        break;
    case msg::t_no_data:
    case msg::t_file_end: {
        // With no frame delivered yet, the user still gets a control record before the end is
        // told.
        if (!first_frame_)
            deliver_control(1, nullptr);
        handle_connect_status(r.msg_type == msg::t_no_data ? msg::st_record_no_data : msg::st_file_end);
        // With number at 0 the next login resets the mark, so a finished stream is not resumed.
        h.last.time = 0;
        h.last.number = 0;
        if (h.data_cb && !h.data_cb(nullptr, 0, h.user))
            refused_ = true;
        break;
    }
    case msg::t_frame:
        rc = media_frame(frame, frame_len, r.encrypt_length != 0);
        if (rc != 0)
            return rc;
        break;
    case msg::t_login: {
        buffer open_request;
        rc = packer(open_request);
        if (rc != 0)
            return rc;
        if (open_request.readable())
            queue(std::move(open_request), false);
        break;
    }
    case msg::t_talk:
        // The reply decides whether outgoing payloads are encrypted: the limit is either beyond
        // any length used here or 0 for none.
        encrypt_limit_ = r.encrypt_length != 0 ? 0x7FFFFFFFu : 0;
        // A half-duplex talk reports the arrival here; media_frame leaves it out for that case.
        if (half_duplex_)
            handle_connect_status(msg::st_frame_arrived);
        break;
    default:
        break;
    }
    if (r.msg_type == msg::t_heartbeat) {
        if (gEnableHttpStreamHeartBeatStatus)
            log(WZ_LOG_INFO, "<recv_heat_beat>, type:%u, head size:%zu, body size:%zu, result:%d", r.msg_type,
                o.head_text.size(), o.body_text.size(), r.result);
    } else if (r.msg_type != msg::t_frame) {
        log(WZ_LOG_INFO, "<dispatch_msg>, type:%u, head size:%zu, body size:%zu, result:%d", r.msg_type,
            o.head_text.size(), o.body_text.size(), r.result);
    }
    return 0;
}

void stream_client::deliver_control(uint32_t code, const uint8_t* announced)
{
    if (!handle_ || !handle_->data_cb)
        return;
    __JT_FRAME_S__ a;
    const bool have = announced && wznet::jt_frame_head_decode(announced, wznet::kJtFrameHeadSize, a);
    const __JT_FRAME_S__ c = wznet::jt_control_frame(code, have ? &a : nullptr);
    uint8_t rec[wznet::kJtFrameHeadSize];
    // The callback gets a length of 0 although the pointer leads to a full frame head, so it has
    // to tell control records by the head itself.
    wznet::jt_frame_head_encode(c, rec);
    (void)handle_->data_cb(rec, 0, handle_->user);
}

int stream_client::media_frame(uint8_t* frame, size_t len, bool encrypted)
{
    base_client_wrapper& h = *handle_;
    // A frame shows that the device is sending and no longer waits for a request.
    device_awaits_ = false;
    const char type = static_cast<char>(frame[4]);
    const uint32_t number = wznet::load_le32(frame + 8);
    const uint64_t time = wznet::load_le64(frame + 16);
    if (!first_frame_) {
        first_frame_ = true;
        if (!half_duplex_)
            handle_connect_status(msg::st_frame_arrived);
        const std::string when = utc_text(time);
        log(WZ_LOG_INFO, "receive first cur_type:%c, cur_time:%s, cur_no:%u, recv A01 encrypt_frame:%d", type,
            when.c_str(), number, encrypted ? 1 : 0);
        // The two notices live in the record and are spent once each, while first_frame_ starts
        // anew with each connection. A first frame with neither notice set gets code 2.
        if (h.first_notice) {
            h.first_notice = false;
            deliver_control(0, frame);
        } else if (h.second_notice) {
            h.second_notice = false;
            deliver_control(1, frame);
        } else {
            deliver_control(2, nullptr);
        }
    }
    // The callbacks above run the user's code, so the handle is looked at again before h is used.
    if (!handle_)
        return 0;
    if (!h.last.check_done) {
        // Counted before the test and taken back on a pass: after three dropped frames the fourth
        // makes it 4, then 3 for the log.
        ++dropped_;
        bool pass = false;
        if (h.last.number == 0 || h.last.time == 0) {
            pass = true;
        } else if (kind() == msg::kind_playback) {
            // Playback goes on only at a 'V' or 'I' frame. With the last time at 5000, one at 5200
            // passes; under a negative speed_control one at 4800 does.
            if (type == 'V' || type == 'I')
                pass = h.speed_control < 0 ? time < h.last.time : time > h.last.time;
        } else if (kind() == msg::kind_download) {
            pass = h.last.is_new(static_cast<uint8_t>(type), number, time);
        } else {
            log(WZ_LOG_ERR, "<dispatch_msg> err, need check last frame but type is not right");
        }
        if (!pass)
            return 0;
        h.last.check_done = true;
        --dropped_;
        log(WZ_LOG_INFO, "receive right cur_type:%c, cur_no:%u, last_type:%c, last_no:%u, drop:%d", type, number,
            h.last.type, h.last.number, dropped_);
    }
    h.last.taken(static_cast<uint8_t>(type), number, time);
    // A refusal does not bring the frame back; it withholds the next request for more until the
    // user asks.
    if (!deliver(frame, len))
        refused_ = true;
    return 0;
}

bool stream_client::deliver(const uint8_t* frame, size_t len)
{
    if (!handle_ || !handle_->data_cb)
        return true;
    return handle_->data_cb(frame, static_cast<int>(len), handle_->user);
}

void stream_client::handle_request_more(bool ask)
{
    if (ask)
        asked_more_ = true;
    // Sends only while the device waits, and then at once unless the user refused data. After a
    // refusal it takes a call with ask set; an ask that comes early is remembered until the device
    // waits.
    if (!device_awaits_ || !(asked_more_ || !refused_))
        return;
    buffer out;
    const int rc = send_small_msg(out, msg::t_request_more, nullptr, 0);
    log(WZ_LOG_INFO, "<handle_request_more>, result:%s", msg::error_text(rc));
    if (rc == 0 && out.readable())
        queue(std::move(out), false);
    device_awaits_ = asked_more_ = refused_ = false;
}

int stream_client::send_small_msg(buffer& out, uint32_t type, const uint8_t* payload, size_t len)
{
    // Success with an empty buffer, so callers test readable() before they queue.
    if (!session_ready_ || !handle_)
        return 0;
    base_client_wrapper& h = *handle_;
    if (h.session_id.empty() || h.check_id.empty()) {
        log(WZ_LOG_ERR, "<send_small_msg> err, session_id or check_id is empty");
        return -1;
    }
    Json::Value head(Json::objectValue), body(Json::objectValue);
    head["session_id"] = h.session_id;
    head["msg_type"] = static_cast<int>(type);
    body["check_id"] = h.check_id;
    body["seq"] = ++seq_;
    if (payload) {
        // Has to agree with the limit finish() applies: 1000 bytes under the large limit announce
        // 1000 plus kSealOverhead, and a limit of 0 announces 0.
        const size_t sealed = std::min<size_t>(len, encrypt_limit_);
        body["encrypt_length"] = static_cast<Json::UInt>(sealed ? sealed + msg::kSealOverhead : 0);
        if (!a01_logged_) {
            a01_logged_ = true;
            log(WZ_LOG_INFO, "<send_from_out>, send A01 encrypt_frame:%d", encrypt_limit_ ? 1 : 0);
        }
    }
    const int rc = finish(out, head, body, payload, len, false);
    if (rc != 0) {
        log(WZ_LOG_ERR, "<send_small_msg> err, %s", msg::error_text(rc));
        return -1;
    }
    if (type == msg::t_heartbeat && gEnableHttpStreamHeartBeatStatus)
        log(WZ_LOG_INFO, "<send_heat_beat>, type:%u, head size:%zu, body size:%zu", type, size_t{0}, size_t{0});
    return 0;
}

int stream_client::packer_heartbeat(buffer& out) { return send_small_msg(out, msg::t_heartbeat, nullptr, 0); }

int stream_client::send_from_out(buffer& payload)
{
    buffer out;
    if (send_small_msg(out, msg::t_frame, payload.read_ptr(), payload.readable()) == 0 && out.readable())
        queue(std::move(out), false);
    return 0;
}

int stream_client::send_from_outside(const uint8_t* data, size_t len)
{
    if (app_stopped_ || !socket_open())
        return -1;
    // The data is copied because the caller's memory need not last until the posted job runs. A
    // return of 0 means handed over, not sent.
    auto b = std::make_shared<buffer>();
    const int rc = b->append(data, len);
    if (rc != 0)
        return rc;
    auto self = std::static_pointer_cast<stream_client>(shared_from_this());
    boost::asio::post(io(), [self, b] {
        // Tested again because a stop may have come after the post.
        if (!self->app_stopped_)
            self->send_from_out(*b);
    });
    return 0;
}

void stream_client::handle_connect_status(int status_kind)
{
    if (!handle_ || !handle_->status_cb)
        return;
    const char* t = msg::status_text(status_kind);
    if (!t)
        return;
    char text[32];
    std::snprintf(text, sizeof text, "%s", t);
    char json[128];
    if (handle_->info.session_index != 0)
        std::snprintf(json, sizeof json, "{\"status\":\"%s\",\"session_index\":%d}", text,
                      static_cast<int>(handle_->info.session_index));
    else
        std::snprintf(json, sizeof json, "{\"status\":\"%s\"}", text);
    // The text lies on this stack frame, so the callback has to copy what it wants to keep.
    handle_->status_cb(json, handle_->user);
    log(WZ_LOG_INFO, "<handle_connect_status>, %s", json);
}

void stream_client::reset_stream()
{
    // What belongs to one connection is cleared; the notices and the last-frame mark stay in the
    // record, so a reconnect can resume.
    login_built_ = session_ready_ = first_frame_ = a01_logged_ = device_awaits_ = asked_more_ = refused_ = false;
    encrypt_limit_ = 0;
}

}  // namespace wz
