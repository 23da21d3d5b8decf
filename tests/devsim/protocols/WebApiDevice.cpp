/*
 * Serves a device's web API over HTTP or HTTPS. WebApiDevice owns the listener and the state its
 * connections share; a Session reads one request, logs it, answers it and then reads the next. A
 * digest login hands out a cookie and a token, and handle demands both for targets outside the
 * login group. Setters may be called from other threads, so shared state is guarded by mu_, while
 * socket work runs on the io_context. mu_ is not recursive: session_valid, fault_of and
 * Session::close take it themselves and must be called without it.
 */
#include "WebApiDevice.h"

#include "WebApiRoutes.h"
#include "hl/http_digest.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <json/json.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>

namespace devsim {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

namespace {

// Gives two characters a byte, so 16 bytes make a 32-character string; a failure of the random
// source gives an empty one.
std::string random_hex(size_t bytes)
{
    std::vector<unsigned char> b(bytes);
    if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1)
        return {};
    return hl::http_auth::detail::to_hex(b.data(), b.size());
}

// The error text is dropped: callers act on the false return, and several treat a bad body as an
// absent one.
bool parse_json(const std::string& text, Json::Value& out)
{
    Json::CharReaderBuilder b;
    std::string errs;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    return reader->parse(text.data(), text.data() + text.size(), &out, &errs);
}

// Targets that answer without a session.
constexpr char kUploadTarget[] = "/API/Maintenance/SystemUpgrade/Upgrade";
constexpr char kTokenTarget[] = "/API/Maintenance/SystemUpgrade/Token";
constexpr char kKeyTarget[] = "/API/Maintenance/TransKey/Get";
constexpr char kRulesTarget[] = "/API/AccountRules/Get";
constexpr char kRebootTarget[] = "/API/Maintenance/DeviceReboot/Set";
constexpr char kUserGetTarget[] = "/API/SystemConfig/User/Get";
constexpr char kUserSetTarget[] = "/API/SystemConfig/User/Set";
// Sent when account_rules is empty. It is just text for the client: whether a new password is
// accepted is decided by cfg_.password_allowed in users, so the two have to be kept in step by
// hand.
constexpr char kDefaultRules[] =
    R"({"result":"success","data":{"password":{"min_length":8,"max_length":16,"not_same_username":true,)"
    R"("character_combinations_num":2,"character_combinations":["ALPHA","alpha","digit","special"],"special":"!@#$%^&*"}}})";

struct MdFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The targets handle serves without a session. They are answered before the fault and fixed-answer
// checks, so set_fault and set_answer do not reach them, while a raw answer or hold_target does.
bool open_target(const std::string& t)
{
    return t == "/API/Login/Range" || t == "/API/Web/Login" || t == "/cgi-bin/mediaport.cgi" ||
           t == "/new-cgi-bin/mediaport.cgi";
}

}  // namespace

// One connection. Pending handlers hold a shared pointer to it, and the device's open_ set holds
// another until close erases it. Requests are handled one after the other, since read is called
// again after an answer has been written.
class WebApiDevice::Session : public std::enable_shared_from_this<WebApiDevice::Session> {
public:
    // stream_ wraps the socket in TLS in both modes; plain HTTP goes to its lowest layer and skips
    // the handshake. dev_ is declared first because the members after it are built from it.
    Session(std::shared_ptr<WebApiDevice> dev, tcp::socket socket, int id)
        : dev_(std::move(dev)), stream_(std::move(socket), *dev_->tls_), timer_(dev_->io_), id_(id)
    {
    }

    void start()
    {
        if (!dev_->cfg_.https) {
            std::function<void(tcp::socket)> taker;
            {
                // Copied under the lock, so a later share_port affects connections that start
                // after it and not this one.
                std::lock_guard<std::mutex> lock(dev_->mu_);
                taker = dev_->media_taker_;
            }
            if (taker)
                return sniff(std::move(taker));
            return read();
        }
        // The shared-port check above is for plain connections; under TLS the first bytes belong
        // to the handshake.
        stream_.async_handshake(boost::asio::ssl::stream_base::server,
                                [self = shared_from_this()](const beast::error_code& ec) {
            if (ec)
                return self->close();
            self->read();
        });
    }

    void close()
    {
        // May be reached from several handlers of one connection, so every call after the first is
        // a no-op.
        if (closed_)
            return;
        closed_ = true;
        // Cancelled waits still run their handlers, which is why those test closed_ or the error
        // before going on.
        timer_.cancel();
        pause_.cancel();
        if (delay_)
            delay_->cancel();
        beast::error_code ignored;
        auto& sock = beast::get_lowest_layer(stream_).socket();
        sock.shutdown(tcp::socket::shutdown_both, ignored);
        sock.close(ignored);
        // Erasing drops the set's reference to this session, so the caller must hold one of its
        // own. The lock also means close cannot be called while mu_ is held.
        std::lock_guard<std::mutex> lock(dev_->mu_);
        dev_->open_.erase(shared_from_this());
    }

    // While its answer is withheld the device still sees the tool close the connection, and
    // closes its end then (a pipelined next request only waits for the answer).
    void watch_peer()
    {
        auto& sock = beast::get_lowest_layer(stream_).socket();
        // Waits for readability without taking bytes, so a next request stays in place for read.
        sock.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const beast::error_code& ec) {
            if (self->closed_)
                return;
            if (ec)
                return self->close();
            // Never a blocking read on the I/O thread: the next request may already have been
            // taken by the session's read.
            char byte = 0;
            const ssize_t n = ::recv(beast::get_lowest_layer(self->stream_).socket().native_handle(), &byte, 1,
                                     MSG_PEEK | MSG_DONTWAIT);
            // A reset shows up as an error from the peek; upload_reset counts it if this
            // connection had begun an upload.
            if (n < 0 && errno == ECONNRESET)
                self->upload_reset();
            // Zero bytes is an orderly close. When nothing is there to peek at, for instance
            // because read took the bytes first, the watch ends and the connection stays open.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
                self->close();
            else if (n > 0)
                self->watch_hangup();
        });
    }

    // Bytes wait unread (a pipelined request, a TLS close alert), so the socket stays readable and
    // says no more: the tool's hang-up is looked for every 50 ms instead.
    void watch_hangup()
    {
        // POLLRDHUP reports the peer's hang-up even with unread bytes queued ahead of it, where a
        // peek would keep returning data. The zero timeout keeps the I/O thread from blocking.
        pollfd p{beast::get_lowest_layer(stream_).socket().native_handle(), POLLRDHUP, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0)
            return close();
        // The same timer holds polls. The two uses do not overlap, because a held poll has cleared
        // waiting_ before its answer can start a watch.
        timer_.expires_after(std::chrono::milliseconds(50));
        timer_.async_wait([self = shared_from_this()](const beast::error_code& ec) {
            if (!ec && !self->closed_)
                self->watch_hangup();
        });
    }

    // An event arrived or the sessions were forgotten: a waiting poll answers now.
    void wake()
    {
        // timer_ also paces watch_hangup. Without this test a wake would cancel that wait and end
        // the hang-up watch.
        if (waiting_)
            timer_.cancel();
    }

private:
    // Looks at the first bytes without taking them: a media stream message or a relay preamble
    // goes to the media side with the socket; anything else is HTTP.
    void sniff(std::function<void(tcp::socket)> taker)
    {
        auto& sock = beast::get_lowest_layer(stream_).socket();
        sock.async_wait(tcp::socket::wait_read, [self = shared_from_this(), taker](const beast::error_code& ec) {
            if (ec || self->closed_)
                return self->close();
            auto& s = beast::get_lowest_layer(self->stream_).socket();
            char first[8] = {};
            beast::error_code peek_ec;
            // A peek, so whichever side gets the socket still reads the stream from its first
            // byte.
            const size_t n = s.receive(boost::asio::buffer(first), tcp::socket::message_peek, peek_ec);
            if (peek_ec || n == 0)
                return self->close();
            // Compares as much as has arrived: two bytes "MP" match so far and lead to another
            // wait, while "GE" fails at once and goes to HTTP.
            const bool media = std::memcmp(first, "MPTg", std::min<size_t>(n, 4)) == 0 ||
                               std::memcmp(first, "WZP2PMSG", std::min<size_t>(n, 8)) == 0;
            if (media && n < 4)
                return self->sniff(taker);  // too few bytes yet to tell
            if (!media)
                return self->read();
            // Marked closed and taken out of open_ before the socket is moved, so that stop or
            // drop_connections does not act on a connection the media side now owns.
            self->closed_ = true;
            {
                std::lock_guard<std::mutex> lock(self->dev_->mu_);
                self->dev_->open_.erase(self);
            }
            taker(std::move(s));
        });
    }

    // Reads a request's head first: an upload's body is taken in pieces and hashed as it arrives,
    // every other body whole (up to the body limit).
    void read()
    {
        if (closed_)
            return;
        // A parser handles one message, so each request gets a new one. buffer_ is kept, since it
        // may already hold the start of this request.
        head_.emplace();
        head_->header_limit(8192);
        // The larger upload limit applies here because the target is not known yet, and Beast
        // tests Content-Length against the limit while it parses the head. on_head sets the
        // ordinary limit for the other targets.
        head_->body_limit(dev_->cfg_.upload_limit);
        auto handler = [self = shared_from_this()](const beast::error_code& ec, size_t) { self->on_head(ec); };
        if (dev_->cfg_.https)
            http::async_read_header(stream_, buffer_, *head_, std::move(handler));
        else
            http::async_read_header(beast::get_lowest_layer(stream_), buffer_, *head_, std::move(handler));
    }

    void on_head(const beast::error_code& ec)
    {
        if (closed_)
            return;
        if (ec)
            return close();
        // Decided before any body is parsed, because a parser can change its body type just until
        // then.
        if (head_->get().target() == kUploadTarget)
            return begin_upload();
        parser_.emplace(std::move(*head_));
        parser_->body_limit(dev_->cfg_.body_limit);
        auto handler = [self = shared_from_this()](const beast::error_code& e, size_t) { self->on_request(e); };
        if (dev_->cfg_.https)
            http::async_read(stream_, buffer_, *parser_, std::move(handler));
        else
            http::async_read(beast::get_lowest_layer(stream_), buffer_, *parser_, std::move(handler));
    }

    // Handles an upload from its head: logs it, checks the session and picks the fault, then
    // starts one of two body readers. Both end in upload_done, or in close when the body breaks
    // off.
    void begin_upload()
    {
        upload_.emplace(std::move(*head_));
        upload_->body_limit(dev_->cfg_.upload_limit);
        const auto& h = upload_->get();
        // The head as a request of its own, for the log and the checks.
        req_ = {};
        // note, session_valid and reply read req_, so the head is copied there; its body stays
        // empty, and so does the body in the log.
        req_.method(h.method());
        req_.target(h.target());
        req_.version(h.version());
        for (const auto& f : h)
            req_.set(f.name_string(), f.value());
        WebUpload up;
        {
            std::lock_guard<std::mutex> lock(dev_->mu_);
            // Looked up now, but a refusal waits until upload_done.
            up.token_ok = dev_->upgrade_tokens_.count(std::string(h["X-Upgrade-Token"])) != 0;
        }
        const std::string target(h.target());
        note(target);
        if (!session_valid())
            return challenge();
        const auto fault = fault_of(target);
        if (fault.first == WebFault::stall)
            return;  // the body is never read: the sender's window fills and stays full
        // A new context for each upload; take_body feeds it and record_upload finishes it.
        md_.reset(EVP_MD_CTX_new());
        if (!md_ || EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr) != 1)
            return close();
        // A fault is answered once the body is in, as a refused token is: closing on unread bytes
        // would reset the connection, and the sender might see the reset before the answer.
        upload_fault_.reset();
        if (fault.first != WebFault::none)
            upload_fault_ = fault;
        upload_state_ = up;
        // Plain HTTP alone, since the slow reader takes bytes straight from the socket and under
        // TLS those would be ciphertext.
        if (dev_->cfg_.slow_read_bytes > 0 && !dev_->cfg_.https)
            return begin_slow_upload();
        read_upload();
    }

    // The body read by hand at the device's pace: what the head's read took of it first, then a
    // read of at most slow_read_bytes every slow_read_ms, each with the kernel's receive time.
    void begin_slow_upload()
    {
        // The reader counts down a known length, so an upload without Content-Length, such as a
        // chunked one, is closed.
        const auto length = upload_->content_length();
        if (!length)
            return close();
        upload_left_ = *length;
        // Capped at the body length so that bytes of a following request stay in buffer_: with
        // 5000 bytes buffered and a 3000-byte body, 3000 are taken.
        const size_t early = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), upload_left_));
        // flat_buffer keeps its bytes in one run, so a single pointer covers them. They are
        // stamped with the current time, as the head's read recorded no arrival time.
        take_body(static_cast<const char*>(buffer_.data().data()), early, std::chrono::system_clock::now());
        buffer_.consume(early);
        upload_left_ -= early;
        read_slowly();
    }

    void read_slowly()
    {
        // An empty body, or one that came whole with the head, is finished without touching the
        // socket.
        if (upload_left_ == 0)
            return upload_done();
        auto& sock = beast::get_lowest_layer(stream_).socket();
        sock.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const beast::error_code& ec) {
            if (self->closed_)
                return;
            // The smallest of the pace, the rest of the body and chunk_: a pace of 100000 still
            // reads 65536 at most, and the last read stops where the body ends.
            const size_t want = static_cast<size_t>(
                std::min<uint64_t>({self->dev_->cfg_.slow_read_bytes, self->upload_left_, self->chunk_.size()}));
            std::chrono::system_clock::time_point at;
            const ssize_t n = ec ? -1
                                 : read_stamped(beast::get_lowest_layer(self->stream_).socket().native_handle(),
                                                self->chunk_.data(), want, at);
            // The socket was reported readable yet gave nothing; wait again. errno is consulted
            // just when the read was really made.
            if (!ec && n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                return self->read_slowly();
            if (n <= 0) {
                if (!ec && n < 0 && errno == ECONNRESET)
                    self->upload_reset();
                // A broken upload is recorded too, marked incomplete, with the bytes and hash it
                // got so far.
                self->record_upload(false);
                return self->close();
            }
            self->take_body(self->chunk_.data(), static_cast<size_t>(n), at);
            self->upload_left_ -= static_cast<size_t>(n);
            // The pause follows the last piece as well, so the answer comes one slow_read_ms after
            // the body's end.
            self->pause_.expires_after(std::chrono::milliseconds(self->dev_->cfg_.slow_read_ms));
            self->pause_.async_wait([self](const beast::error_code& e) {
                if (!e && !self->closed_)
                    self->read_slowly();
            });
        });
    }

    // The one place where body bytes are accounted for. Both readers pass through it, so hash,
    // byte count and arrival log cover the same bytes.
    void take_body(const char* p, size_t n, std::chrono::system_clock::time_point at)
    {
        if (n == 0)
            return;
        EVP_DigestUpdate(md_.get(), p, n);
        upload_state_.bytes += n;
        dev_->upload_arrivals_.note(at, n);
    }

    void upload_reset()
    {
        // A reset on a connection that never began an upload is not counted.
        if (!upload_)
            return;
        std::lock_guard<std::mutex> lock(dev_->mu_);
        ++dev_->upload_resets_;
    }

    void read_upload()
    {
        // buffer_body writes into the memory it is pointed at, so chunk_ is offered anew before
        // every read.
        auto& body = upload_->get().body();
        body.data = chunk_.data();
        body.size = chunk_.size();
        body.more = true;
        auto handler = [self = shared_from_this()](beast::error_code ec, size_t) {
            // need_buffer means that chunk_ is full, not that the read failed.
            if (ec == http::error::need_buffer)
                ec = {};
            if (self->closed_)
                return;
            if (ec) {
                if (ec == boost::asio::error::connection_reset)
                    self->upload_reset();
                // An upload under a fault other than mute leaves no record, whether it breaks off
                // here or completes.
                if (!self->upload_fault_)
                    self->record_upload(false);
                return self->close();
            }
            // Beast leaves the unused room in size: 65536 offered and 15536 left means 50000 bytes
            // came.
            const size_t n = self->chunk_.size() - self->upload_->get().body().size;
            self->take_body(self->chunk_.data(), n, std::chrono::system_clock::now());
            if (!self->upload_->is_done())
                return self->read_upload();
            self->upload_done();
        };
        if (dev_->cfg_.https)
            http::async_read(stream_, buffer_, *upload_, std::move(handler));
        else
            http::async_read(beast::get_lowest_layer(stream_), buffer_, *upload_, std::move(handler));
    }

    // The whole body is in: the device's answer.
    void upload_done()
    {
        // Recorded as complete and then left without an answer; the connection is still watched
        // for the sender's hang-up.
        if (upload_fault_ && upload_fault_->first == WebFault::mute) {
            record_upload(true);
            return watch_peer();
        }
        if (upload_fault_)
            return answer_fault(*upload_fault_);
        // Recorded before the answer goes out, so a caller that has seen the answer finds the
        // upload in uploads().
        record_upload(true);
        // A token the device never handed out is refused once the body is in, so the sender
        // reads the answer rather than a reset.
        if (!upload_state_.token_ok)
            return reply(403, R"({"result":"token_invalid"})");
        // A fixed answer replaces the success below and also skips the phase change and the
        // restart.
        std::optional<std::pair<int, std::string>> fixed;
        {
            std::lock_guard<std::mutex> lock(dev_->mu_);
            auto it = dev_->answers_.find(kUploadTarget);
            if (it != dev_->answers_.end())
                fixed = it->second;
        }
        if (fixed)
            return reply(fixed->first, fixed->second);
        {
            std::lock_guard<std::mutex> lock(dev_->mu_);
            dev_->state_["upgrade_phase"] = "flash";
        }
        // With a restart configured the answer also closes the connection, since the device is
        // about to go away.
        reply(200, R"({"result":"success","data":{}})", dev_->cfg_.restart_ms > 0);
        if (dev_->cfg_.restart_ms > 0)
            dev_->restart_after_flash();
    }

    // Finishes the hash over whatever arrived, which for an incomplete upload is the part
    // received. The context is dropped afterwards, as a finished one cannot take more data.
    void record_upload(bool complete)
    {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (md_ && EVP_DigestFinal_ex(md_.get(), md, &len) == 1)
            upload_state_.sha256 = hl::http_auth::detail::to_hex(md, len);
        md_.reset();
        upload_state_.complete = complete;
        std::lock_guard<std::mutex> lock(dev_->mu_);
        dev_->uploads_.push_back(upload_state_);
    }

    // Returns a copy, so the caller can act on the fault without the lock while a test changes it.
    std::pair<WebFault, std::string> fault_of(const std::string& target) const
    {
        std::lock_guard<std::mutex> lock(dev_->mu_);
        auto it = dev_->faults_.find(target);
        if (it != dev_->faults_.end())
            return it->second;
        return {WebFault::none, {}};
    }

    void answer_fault(const std::pair<WebFault, std::string>& fault)
    {
        // none, stall and mute write nothing, so a plain request under mute stays unanswered.
        // Callers deal with stall before they get here.
        switch (fault.first) {
        case WebFault::none:
        case WebFault::stall:
        case WebFault::mute:
            return;
        case WebFault::status500:
            return reply(500, R"({"result":"internal_error"})");
        // Refused within a normal 200 answer: the fault's argument becomes the result code.
        case WebFault::refuse: {
            Json::Value v(Json::objectValue);
            v["result"] = fault.second;
            return reply(200, compact(v));
        }
        case WebFault::not_json:
            return reply(200, "<html>not json</html>");
        case WebFault::redirect:
            // reply turns this into the Location header and clears it, so it does not leak into
            // the next answer.
            location_ = fault.second;
            return reply(302, "");
        }
    }

    // The request as the device logs it.
    void note(const std::string& target)
    {
        // Logged before any answer is chosen, so held, stalled and refused requests show up in
        // requests() and count() as well.
        WebApiRequest seen;
        seen.method = std::string(req_.method_string());
        seen.target = target;
        seen.body = req_.body();
        seen.cookie = req_.count(http::field::cookie) != 0;
        seen.token = req_.count("X-csrftoken") != 0;
        seen.authorization = req_.count(http::field::authorization) != 0;
        // Takes mu_, so it has to run before the lock further down.
        seen.session_valid = session_valid();
        seen.connection = id_;
        seen.at = std::chrono::steady_clock::now();
        for (const auto& f : req_)
            seen.headers[std::string(f.name_string())] = std::string(f.value());
        std::lock_guard<std::mutex> lock(dev_->mu_);
        dev_->requests_.push_back(std::move(seen));
    }

    // Bytes that are no HTTP request (a private-protocol probe) get no answer at all.
    void on_request(const beast::error_code& ec)
    {
        if (closed_)
            return;
        if (ec)
            return close();
        req_ = parser_->release();
        handle();
    }

    // Both headers must be there, and the token must belong to that cookie. The whole Cookie
    // header is the key: "session=ab; x=1" does not match a stored "session=ab".
    bool session_valid() const
    {
        const auto cookie = req_[http::field::cookie];
        const auto token = req_["X-csrftoken"];
        if (cookie.empty() || token.empty())
            return false;
        std::lock_guard<std::mutex> lock(dev_->mu_);
        auto it = dev_->sessions_.find(std::string(cookie));
        return it != dev_->sessions_.end() && it->second == std::string(token);
    }

    // The order of the checks decides what a test can override. hold_target and raw answers come
    // first, then the open targets, the session check, faults, fixed answers and the key exchange,
    // and last the routes and built-in answers.
    void handle()
    {
        const std::string target(req_.target());
        // Cleared so that a password set cannot pick up the secret of an earlier request on this
        // connection.
        request_secret_.clear();
        note(target);
        // Taken once, so one verdict holds for the whole request even if the sessions expire
        // meanwhile.
        const bool valid_session = session_valid();
        const auto& cfg = dev_->cfg_;
        if (!cfg.hold_target.empty() && target == cfg.hold_target)
            return watch_peer();
        std::optional<std::pair<int, std::string>> fixed;
        std::optional<std::string> raw;
        {
            std::lock_guard<std::mutex> lock(dev_->mu_);
            auto it = dev_->answers_.find(target);
            if (it != dev_->answers_.end())
                fixed = it->second;
            auto r = dev_->raw_answers_.find(target);
            // Without the session test, a request about to be challenged would use up one of the
            // raw answers.
            if (r != dev_->raw_answers_.end() && (open_target(target) || valid_session)) {
                raw = r->second.first;
                // The count goes down with each use: 2 serves two requests and then removes the
                // entry. The text is copied out first, since the erase destroys it.
                if (--r->second.second <= 0)
                    dev_->raw_answers_.erase(r);
            }
        }
        if (raw)
            return write_raw(std::move(*raw));
        if (target == "/cgi-bin/mediaport.cgi" || target == "/new-cgi-bin/mediaport.cgi") {
            // The first-login probe reads the 16 characters from "FirstLoginFlag" on.
            const std::string flag = cfg.cgi_first_login ? "\nFirstLoginFlag=1" : "";
            if (cfg.cgi_media_port)
                return reply(200, "<port>" + std::to_string(cfg.cgi_media_port) + "</port>" + flag);
            // Without a port in front, the flag's leading newline is cut off.
            if (cfg.cgi_first_login)
                return reply(200, flag.substr(1));
            return reply(404, "not found");
        }
        if (target == "/API/Login/Range") {
            Json::Value v(Json::objectValue);
            Json::Value& d = v["data"];
            if (cfg.api_version)
                d["http_api_version"] = "1.0";
            // With a live password, the device waits for its first login until it has one.
            d["first_login_flag"] = cfg.first_login || (cfg.current_password && dev_->password().empty());
            d["default_username"] = cfg.user;
            d["password_enc"] = false;
            d["support_recover_password"] = true;
            return reply(200, compact(v));
        }
        if (target == "/API/Web/Login")
            return login();
        if (!open_target(target) && !valid_session)
            return challenge();
        // A stalled request is held as a held target is: the device still sees the tool close it.
        if (target == cfg.stall_target)
            return watch_peer();
        const auto fault = fault_of(target);
        if (fault.first == WebFault::stall)
            return watch_peer();
        if (fault.first != WebFault::none)
            return answer_fault(fault);
        if (fixed)
            return reply(fixed->first, fixed->second);
        // reply runs with the lock held here, in users and in the key exchange's refusals alike it
        // depends on one rule: reply itself must not take mu_.
        if (target == kKeyTarget) {
            std::lock_guard<std::mutex> lock(dev_->mu_);
            return reply(200, dev_->keys_.answer(req_.body()));
        }
        // Applies to every target below this point and leaves the opened secret in request_secret_
        // for users.
        if (!secured_ok())
            return reply(200, R"({"result":"secondary_authentication_failed"})");
        if (target == kRulesTarget)
            return reply(200, cfg.account_rules.empty() ? std::string(kDefaultRules) : cfg.account_rules);
        if (target == kUserGetTarget || target == kUserSetTarget)
            return users(target);
        if (target == kTokenTarget) {
            // The token request names the file and carries its first 1,024 bytes.
            Json::Value body;
            // The tests run from the outside in because jsoncpp throws when a value that is
            // neither an object nor null is indexed by name.
            const bool described = parse_json(req_.body(), body) && body.isObject() && body["data"].isObject() &&
                                   body["data"]["file_name"].isString() && body["data"]["file_size"].isIntegral() &&
                                   body["data"]["upgrade_head"].isArray() &&
                                   body["data"]["upgrade_head"].size() == 1024;
            if (!described)
                return reply(200, R"({"result":"invalid_param"})");
            // begin_upload looks for this value in X-Upgrade-Token. Tokens are not removed after
            // use, so one token can serve several uploads.
            const std::string token = random_hex(16);
            {
                std::lock_guard<std::mutex> lock(dev_->mu_);
                dev_->upgrade_tokens_.insert(token);
                dev_->state_["upgrade_phase"] = "token";
                dev_->state_["upgrade_file"] = body["data"]["file_name"];
                dev_->state_["upgrade_size"] = body["data"]["file_size"];
                dev_->state_["upgrade_head"] = body["data"]["upgrade_head"];
            }
            return reply(200, R"({"result":"success","data":{"upgrade_token":")" + token + "\"}}");
        }
        if (auto route = route_of(target)) {
            Json::Value request;
            // A body that is not JSON reaches the route as a null value instead of being refused
            // here.
            if (!parse_json(req_.body(), request))
                request = Json::Value();
            std::pair<int, std::string> answer;
            Json::Value state;
            {
                // The route runs with mu_ held so that it can change state_ in place. It must not
                // call device methods that lock, such as state() or set_state(), or it would
                // deadlock.
                std::lock_guard<std::mutex> lock(dev_->mu_);
                answer = (*route)(request, dev_->state_);
                if (dev_->cfg_.on_state)
                    state = dev_->state_;
            }
            // Called on a copy and without the lock, so the callback may call back into the
            // device.
            if (dev_->cfg_.on_state)
                dev_->cfg_.on_state(state);
            // An accepted reboot: the device restarts after its answer, as after a flash.
            const bool restart = target == kRebootTarget && dev_->cfg_.restart_ms > 0 &&
                                 answer.second.find("\"success\"") != std::string::npos;
            // restart was worked out above because this call moves the answer's text away.
            reply(answer.first, std::move(answer.second), restart);
            if (restart)
                dev_->restart_after_flash();
            return;
        }
        if (target == "/API/Login/DeviceInfo/Get") {
            Json::Value v(Json::objectValue);
            Json::Value& d = v["data"];
            d["channel_num"] = cfg.channels;
            d["analog_channel_num"] = cfg.analog_channels;
            d["sys_channel_num"] = cfg.channels;
            // The cast picks jsoncpp's unsigned 64-bit type, so a large value is kept whole.
            d["dev_type"] = Json::UInt64(cfg.dev_type);
            d["mac_addr"] = cfg.mac;
            d["enable_encryption"] = true;
            d["support_new_schedule"] = true;
            d["dev_play_backcap"] = 3;
            d["support_backward_play"] = true;
            return reply(200, compact(v), cfg.close_after_device_info);
        }
        if (target == "/API/Login/ChannelInfo/Get") {
            Json::Value v(Json::objectValue);
            Json::Value& items = v["data"]["channel_param"]["items"];
            // Set to an array explicitly, so that a device with no channels answers [] and not
            // null. Names count from one: index 0 is "CH1".
            items = Json::Value(Json::arrayValue);
            for (uint32_t i = 0; i < cfg.channels; ++i)
                items[i]["channel"] = "CH" + std::to_string(i + 1);
            return reply(200, compact(v));
        }
        if (target == "/API/Event/Check" || target == "/API/switch/Event/Check")
            return poll();
        if (target == "/API/AI/processAlarm/Get")
            return alarm_poll();
        if (target == "/API/Login/Heartbeat") {
            if (cfg.heartbeat_404)
                return reply(404, "");
            return reply(200, R"({"data":{}})");
        }
        if (target == "/API/SystemConfig/General/Get")
            return reply(200, R"({"data":{"device_name":"devsim"}})");
        if (target == "/API/Web/Logout") {
            // Ends the session of this cookie; the connection itself stays open. The answer below
            // is the common one, which any other target not matched above gets too.
            std::lock_guard<std::mutex> lock(dev_->mu_);
            dev_->sessions_.erase(std::string(req_[http::field::cookie]));
            ++dev_->logouts_;
        }
        return reply(200, R"({"data":{}})");
    }

    // The account list: "/API/SystemConfig/User/Get" answers the "ADMIN" account of the state
    // ("users"), "/API/SystemConfig/User/Set" with a protected field (the new password) that
    // opened stores the account and makes the field the password of the next login.
    void users(const std::string& target)
    {
        Json::Value body;
        // Held to the end of the method, callbacks included: password_allowed and on_password must
        // not call device methods that lock.
        std::lock_guard<std::mutex> lock(dev_->mu_);
        Json::Value& list = dev_->state_["users"];
        // Seeds the account on first use, and again if a test has replaced "users" with something
        // of another shape.
        if (!list.isObject() || !list["ADMIN"].isObject()) {
            list = Json::Value(Json::objectValue);
            list["ADMIN"]["username"] = dev_->cfg_.user;
            list["ADMIN"]["level"] = "administrator";
        }
        if (target == kUserGetTarget) {
            Json::Value v(Json::objectValue);
            v["result"] = "success";
            v["data"]["user_info"] = list;
            return reply(200, compact(v));
        }
        const bool described = parse_json(req_.body(), body) && body.isObject() && body["data"].isObject() &&
                               body["data"]["type"] == "SavePassword" && body["data"]["user_info"].isObject() &&
                               body["data"]["user_info"]["ADMIN"].isObject() &&
                               body["data"]["base_secondary_authentication"].isObject();
        // request_secret_ was filled by secured_ok for this request. It is empty when the request
        // carried no protected password, and then the set is refused.
        if (!described || request_secret_.empty())
            return reply(200, R"({"result":"invalid_param"})");
        if (dev_->cfg_.password_allowed && !dev_->cfg_.password_allowed(request_secret_))
            return reply(200, R"({"result":"password_rule_not_met"})");
        Json::Value admin = body["data"]["user_info"]["ADMIN"];
        // The stored account is what a later Get returns, so the encrypted password is taken out
        // of it first.
        admin.removeMember("base_enc_password");
        // Replaces the whole account: a member the request leaves out, the level for instance, is
        // gone afterwards.
        list["ADMIN"] = admin;
        dev_->cfg_.password = request_secret_;
        if (dev_->cfg_.on_password)
            dev_->cfg_.on_password(request_secret_);
        // Counted twice: in state_, where routes and state() see it, and in the counter behind
        // password_changes().
        dev_->state_["password_changes"] = dev_->state_.get("password_changes", 0).asInt() + 1;
        ++dev_->password_changes_;
        return reply(200, R"({"result":"success"})");
    }

    // A request that carries the key exchange's protections must pass them; one without passes.
    bool secured_ok()
    {
        request_secret_.clear();
        Json::Value body;
        // A body that is empty, not JSON or without a "data" object has nothing to check and
        // passes.
        if (req_.body().empty() || !parse_json(req_.body(), body) || !body.isObject() || !body["data"].isObject())
            return true;
        std::lock_guard<std::mutex> lock(dev_->mu_);
        std::string secret;
        // check and password_locked both run under the lock taken above; secret receives the
        // opened field if there was one.
        const auto verdict = dev_->keys_.check(body["data"], dev_->password_locked(), &secret);
        if (verdict == WebApiKeys::Verdict::none)
            return true;
        if (verdict != WebApiKeys::Verdict::ok) {
            ++dev_->secured_bad_;
            return false;
        }
        ++dev_->secured_ok_;
        // last_secret_ keeps the latest secret that was not empty, whereas request_secret_ follows
        // this request even when it had none.
        if (!secret.empty())
            dev_->last_secret_ = secret;
        request_secret_ = secret;
        return true;
    }

    std::optional<WebRoute> route_of(const std::string& target) const
    {
        {
            // Routes set by a test win over the built-in table. Because handle asks here before
            // its own answers, a route can also replace one of those, such as the device info.
            std::lock_guard<std::mutex> lock(dev_->mu_);
            auto it = dev_->routes_.find(target);
            if (it != dev_->routes_.end())
                return it->second;
        }
        const auto& table = web_routes();
        auto it = table.find(target);
        if (it != table.end())
            return it->second;
        return std::nullopt;
    }

    void challenge()
    {
        // reply sends this as WWW-Authenticate and clears it. The realm must match the one
        // check_digest compares and hashes.
        res_extra_ = "Digest realm=\"devsim\", qop=\"auth\", algorithm=MD5, nonce=\"" + dev_->nonce() + "\"";
        reply(401, "");
    }

    void login()
    {
        const auto auth = req_[http::field::authorization];
        if (auth.empty() || !dev_->check_digest(std::string(auth), std::string(req_.method_string())))
            return challenge();
        // Stored with its "session=" prefix, since session_valid looks up the header as the client
        // sends it back. Earlier sessions stay valid next to the new one.
        const std::string cookie = "session=" + random_hex(16);
        const std::string token = random_hex(16);
        {
            std::lock_guard<std::mutex> lock(dev_->mu_);
            dev_->sessions_[cookie] = token;
            ++dev_->logins_;
        }
        // Kept for the next reply, which sends them as Set-Cookie and X-csrftoken.
        cookie_out_ = cookie;
        token_out_ = token;
        reply(200, R"({"data":{}})");
    }

    void poll()
    {
        Json::Value in;
        int reader = 0, after = 0;
        if (parse_json(req_.body(), in) && in.isObject() && in["data"].isObject()) {
            const Json::Value& d = in["data"];
            // A value that is absent or not an integer counts as 0, which means a new reader or a
            // start from the first event.
            reader = d["reader_id"].isInt() ? d["reader_id"].asInt() : 0;
            after = d["sequence"].isInt() ? d["sequence"].asInt() : 0;
        }
        // A client without a number gets the next free one, and answer_poll sends it back for
        // later polls.
        if (reader == 0) {
            std::lock_guard<std::mutex> lock(dev_->mu_);
            reader = ++dev_->readers_;
        }
        // Kept in the session because a held poll is answered long after this request's JSON is
        // gone.
        reader_ = reader;
        after_ = after;
        if (!answering_polls())
            return watch_peer();  // read and never answered; the tool closing it is still seen
        // Events the client has not seen are sent at once; otherwise the request is held until a
        // wake or the time limit.
        if (has_events())
            return answer_poll();
        hold([](Session& s) { s.answer_poll(); });
    }

    // Holds the request up to the poll limit or a wake, then answers it while the session stands.
    template <typename Answer>
    void hold(Answer answer)
    {
        waiting_ = true;
        timer_.expires_after(std::chrono::milliseconds(dev_->cfg_.poll_wait_ms));
        // The error code is ignored on purpose: running out and being cancelled by wake both mean
        // that the answer is due. A closed connection is told apart by closed_.
        timer_.async_wait([self = shared_from_this(), answer](const beast::error_code&) {
            self->waiting_ = false;
            if (self->closed_)
                return;
            // expire_sessions wakes held polls, and they end here with a 401.
            if (!self->session_valid())
                return self->challenge();
            answer(*self);
        });
    }

    // Hands out the oldest alarm and removes it, so an alarm reaches one poll, while events stay
    // stored and are picked by sequence number.
    std::optional<std::string> take_alarm()
    {
        std::lock_guard<std::mutex> lock(dev_->mu_);
        if (dev_->alarms_.empty())
            return std::nullopt;
        std::string body = std::move(dev_->alarms_.front());
        dev_->alarms_.pop_front();
        return body;
    }

    void alarm_poll()
    {
        if (auto body = take_alarm())
            return reply(200, std::move(*body));
        // push_alarm wakes every held poll. With two waiting and one alarm, the first takes it and
        // the second answers with empty data.
        hold([](Session& s) {
            auto body = s.take_alarm();
            s.reply(200, body ? std::move(*body) : std::string(R"({"result":"success","data":{}})"));
        });
    }

    bool answering_polls() const
    {
        std::lock_guard<std::mutex> lock(dev_->mu_);
        return dev_->answer_polls_;
    }

    bool has_events() const
    {
        std::lock_guard<std::mutex> lock(dev_->mu_);
        // Sequence numbers count from 1, so the newest one equals the size: with three events, a
        // client at 2 has news and one at 3 has none.
        return static_cast<int>(dev_->events_.size()) > after_;
    }

    void answer_poll()
    {
        Json::Value v(Json::objectValue);
        Json::Value& d = v["data"];
        d["reader_id"] = reader_;
        d["lap_number"] = 0;
        // Each pushed event is one entry of the alarm list (its "system_alarm" and
        // "channel_alarm" members as pushed), tagged with its sequence number.
        Json::Value& list = d["alarm_list"];
        list = Json::Value(Json::arrayValue);
        // With nothing new the client gets its own number back and goes on from the same place.
        int last = after_;
        {
            std::lock_guard<std::mutex> lock(dev_->mu_);
            // Index i carries sequence i + 1, so starting at after_ skips what was seen: with four
            // events and after_ 2, numbers 3 and 4 are sent. A negative number starts at the
            // beginning.
            for (size_t i = static_cast<size_t>(std::max(after_, 0)); i < dev_->events_.size(); ++i) {
                Json::Value item;
                // Text that is not a JSON object is still delivered, wrapped as the "event"
                // member.
                if (!parse_json(dev_->events_[i], item) || !item.isObject()) {
                    item = Json::Value(Json::objectValue);
                    item["event"] = dev_->events_[i];
                }
                item["seq"] = static_cast<int>(i + 1);
                list.append(item);
                last = static_cast<int>(i + 1);
            }
        }
        d["sequence"] = last;
        reply(200, compact(v));
    }

    // Bytes as the test made them; then the next request is read as usual.
    void write_raw(std::string raw)
    {
        // A member, since the bytes must outlive this call until the write has finished. Raw
        // answers also bypass reply, so the answer delay does not apply to them.
        raw_out_ = std::move(raw);
        auto done = [self = shared_from_this()](const beast::error_code& ec, size_t) {
            if (ec)
                return self->close();
            self->read();
        };
        if (dev_->cfg_.https)
            boost::asio::async_write(stream_, boost::asio::buffer(raw_out_), std::move(done));
        else
            boost::asio::async_write(beast::get_lowest_layer(stream_).socket(), boost::asio::buffer(raw_out_),
                                     std::move(done));
    }

    // Builds the answer from the body and the values left in location_, res_extra_ and the cookie
    // pair, clears those, and writes now or after the delay. Some callers hold mu_, so it must not
    // be locked here.
    void reply(int status, std::string body, bool close_after = false)
    {
        res_ = {};
        res_.version(11);
        res_.result(static_cast<unsigned>(status));
        res_.set(http::field::server, "devsim");
        res_.set(http::field::content_type, "application/json");
        if (!res_extra_.empty())
            res_.set(http::field::www_authenticate, res_extra_);
        if (!location_.empty())
            res_.set(http::field::location, location_);
        location_.clear();
        if (!cookie_out_.empty()) {
            res_.set(http::field::set_cookie, cookie_out_);
            res_.set("X-csrftoken", token_out_);
        }
        res_extra_.clear();
        cookie_out_.clear();
        token_out_.clear();
        res_.body() = std::move(body);
        // The client's own wish decides unless the caller wants the connection closed.
        res_.keep_alive(req_.keep_alive() && !close_after);
        res_.prepare_payload();
        // A login takes the longer of the two delays: 100 ms in general and 500 ms for logins
        // makes 500 ms.
        const int delay = req_.target() == "/API/Web/Login" ? std::max(dev_->answer_delay_ms_.load(), dev_->cfg_.login_delay_ms)
                                                            : dev_->answer_delay_ms_.load();
        if (delay > 0) {
            if (!delay_)
                delay_ = std::make_unique<boost::asio::steady_timer>(dev_->io_);
            delay_->expires_after(std::chrono::milliseconds(delay));
            delay_->async_wait([self = shared_from_this()](const beast::error_code& ec) {
                // A cancelled delay comes from close, and calling close again does nothing.
                if (ec || self->closed_)
                    return self->close();
                self->write_reply();
            });
            // No read is pending during the delay, so the peer's hang-up has to be watched for
            // separately.
            watch_peer();
            return;
        }
        write_reply();
    }

    void write_reply()
    {
        // Read before the write and carried in the handler, which either closes the connection or
        // starts the next read. res_ must stay untouched until then.
        const bool keep = res_.keep_alive();
        auto handler = [self = shared_from_this(), keep](const beast::error_code& ec, size_t) {
            if (ec || !keep)
                return self->close();
            self->read();
        };
        if (dev_->cfg_.https)
            http::async_write(stream_, res_, std::move(handler));
        else
            http::async_write(beast::get_lowest_layer(stream_), res_, std::move(handler));
    }

    // Device and session refer to each other through this pointer and open_; close breaks the
    // cycle.
    std::shared_ptr<WebApiDevice> dev_;
    boost::asio::ssl::stream<beast::tcp_stream> stream_;
    boost::asio::steady_timer timer_;
    // Lives as long as the connection, since a read may bring in bytes of the next request.
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::empty_body>> head_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<http::request_parser<http::buffer_body>> upload_;
    // Piece buffer of both upload readers; the body is not kept as a whole.
    std::array<char, 64 * 1024> chunk_{};
    uint64_t upload_left_ = 0;  // body bytes the slow reader has still to read
    boost::asio::steady_timer pause_{dev_->io_};
    std::unique_ptr<EVP_MD_CTX, MdFree> md_;
    WebUpload upload_state_;
    std::string location_;
    http::request<http::string_body> req_;
    http::response<http::string_body> res_;
    std::string res_extra_, cookie_out_, token_out_, raw_out_;
    bool closed_ = false;
    std::optional<std::pair<WebFault, std::string>> upload_fault_;  // answered after the body
    // True while a poll is held on timer_, which tells wake that a cancel is wanted.
    bool waiting_ = false;
    std::string request_secret_;  // the protected field the current request carried, opened
    std::unique_ptr<boost::asio::steady_timer> delay_;
    int reader_ = 0, after_ = 0;
    int id_;
};

// Nothing is listening yet: accept needs shared_from_this, which does not work in a constructor,
// so that is left to start.
WebApiDevice::WebApiDevice(boost::asio::io_context& io, WebApiConfig cfg)
    : io_(io), cfg_(std::move(cfg)), acceptor_(io), nonce_(random_hex(16))
{
    answer_polls_ = cfg_.answer_polls;
    keys_.set_iterations(cfg_.iterations);
    for (const std::string& kind : cfg_.factory_types)
        state_["factory_types"].append(kind);
}

WebApiDevice::~WebApiDevice() = default;

bool WebApiDevice::start(const std::string& host, uint16_t port)
{
    try {
        // Made without https too, because every Session builds its TLS stream on it. Certificate
        // and key are loaded for https alone.
        tls_ = std::make_unique<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
        if (cfg_.https) {
            tls_->use_certificate_chain_file(cfg_.cert_file);
            tls_->use_private_key_file(cfg_.key_file, boost::asio::ssl::context::pem);
        }
    } catch (const std::exception&) {
        return false;
    }
    host_ = host;
    if (!listen(host, port))
        return false;
    accept();
    return true;
}

// Used for the first start, a move and a restart. The acceptor must be closed beforehand; on
// failure it is closed again, so another attempt can open it.
bool WebApiDevice::listen(const std::string& host, uint16_t port)
{
    try {
        const tcp::endpoint ep(boost::asio::ip::make_address(host), port);
        acceptor_.open(ep.protocol());
        // Lets a restart bind the same port while old connections linger in TIME_WAIT.
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        // Set on the listener, so each connection's window is offered from its first segment.
        if (cfg_.slow_read_bytes > 0 && cfg_.slow_receive_buffer > 0)
            acceptor_.set_option(boost::asio::socket_base::receive_buffer_size(cfg_.slow_receive_buffer));
        acceptor_.bind(ep);
        acceptor_.listen();
        // Stores the real port. After a start on port 0 the restart thereby returns to the port
        // the clients know.
        port_ = acceptor_.local_endpoint().port();
    } catch (const std::exception&) {
        beast::error_code ignored;
        acceptor_.close(ignored);
        return false;
    }
    return true;
}

// The flash is written: the device goes silent (no listener, every session gone) and comes back
// on the same address and port after the configured time.
void WebApiDevice::restart_after_flash()
{
    auto self = shared_from_this();
    // The answer to the upload goes out first.
    auto settle = std::make_shared<boost::asio::steady_timer>(io_, std::chrono::milliseconds(200));
    // The lambda holds the timer itself; otherwise it would be destroyed on return and the wait
    // cancelled.
    settle->async_wait([self, settle](const beast::error_code&) {
        beast::error_code ignored;
        // The pending accept ends with an error, which stops the accept loop until accept is
        // called again.
        self->acceptor_.close(ignored);
        if (self->cfg_.on_restart)
            self->cfg_.on_restart(true);
        std::set<std::shared_ptr<Session>> open;
        {
            std::lock_guard<std::mutex> lock(self->mu_);
            self->sessions_.clear();
            // A copy, because close locks mu_ and erases from open_: looping over the set itself
            // would deadlock under the lock and lose its iterator without it.
            open = self->open_;
        }
        for (auto& s : open)
            s->close();
        auto timer = std::make_shared<boost::asio::steady_timer>(self->io_);
        timer->expires_after(std::chrono::milliseconds(self->cfg_.restart_ms));
        timer->async_wait([self, timer](const beast::error_code&) {
            // If the port cannot be bound again the device stays down and restarts_ does not
            // change.
            if (!self->listen(self->host_, self->port_))
                return;
            {
                std::lock_guard<std::mutex> lock(self->mu_);
                ++self->restarts_;
                self->state_["upgrade_phase"] = "restarted";
            }
            if (self->cfg_.on_restart)
                self->cfg_.on_restart(false);
            self->accept();
        });
    });
}

int WebApiDevice::restarts() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return restarts_;
}

void WebApiDevice::accept()
{
    acceptor_.async_accept([self = shared_from_this()](const beast::error_code& ec, tcp::socket s) {
        // An error ends the loop. That is how closing the acceptor stops it, and listen followed
        // by accept starts it anew.
        if (ec)
            return;
        // The kernel notes when each segment arrives: a slow read reports the time of its last.
        if (self->cfg_.slow_read_bytes > 0)
            stamp_arrivals(s.native_handle());
        std::shared_ptr<Session> session;
        {
            std::lock_guard<std::mutex> lock(self->mu_);
            // Sessions are numbered in the order they are accepted, and the log carries that
            // number as the connection.
            session = std::make_shared<Session>(self, std::move(s), ++self->accepted_);
            self->open_.insert(session);
        }
        // Outside the lock, since start takes mu_ for the media taker.
        session->start();
        self->accept();
    });
}

void WebApiDevice::move_to(const std::string& host, uint16_t port)
{
    // Done on the I/O thread, where the acceptor is used. Open connections stay; new ones are
    // taken at the new address if it can be bound.
    boost::asio::post(io_, [self = shared_from_this(), host, port] {
        beast::error_code ignored;
        self->acceptor_.close(ignored);
        self->host_ = host;
        if (self->listen(host, port))
            self->accept();
    });
}

void WebApiDevice::stop()
{
    auto close_all = [self = shared_from_this()] {
        beast::error_code ignored;
        self->acceptor_.close(ignored);
        std::set<std::shared_ptr<Session>> open;
        {
            std::lock_guard<std::mutex> lock(self->mu_);
            open = self->open_;
        }
        for (auto& s : open)
            s->close();
    };
    // From another thread the closing is posted, so stop may return before the connections are
    // gone.
    if (io_.get_executor().running_in_this_thread())
        close_all();
    else
        boost::asio::post(io_, close_all);
}

// Recomputes the digest response from the configured user and the current password. password()
// locks mu_, so the caller must not hold it.
bool WebApiDevice::check_digest(const std::string& authorization, const std::string& method) const
{
    // The parser for the challenge header fits here because Authorization has the same form, a
    // scheme followed by parameters.
    const auto parsed = hl::http_auth::parse_www_authenticate(authorization);
    if (parsed.size() != 1 || !hl::http_auth::detail::iequals(parsed[0].scheme, "Digest"))
        return false;
    const auto& c = parsed[0];
    if (c.param("username") != cfg_.user || c.param("nonce") != nonce_ || c.param("realm") != "devsim")
        return false;
    using parse_details::md5;
    const std::string ha1 = md5(cfg_.user + ":devsim:" + password());
    const std::string ha2 = md5(method + ":" + c.param("uri"));
    const std::string want = md5(ha1 + ":" + nonce_ + ":" + c.param("nc") + ":" + c.param("cnonce") + ":" +
                                 c.param("qop") + ":" + ha2);
    // The value above includes the nc and cnonce parts, which belong to the qop form, so a
    // response without qop=auth is refused.
    return c.param("qop") == "auth" && c.param("response") == want;
}

// On the device's thread: `change` under the lock, then `act` on every open session.
void WebApiDevice::post_to_sessions(std::function<void()> change, void (Session::*act)())
{
    boost::asio::post(io_, [self = shared_from_this(), change = std::move(change), act] {
        std::set<std::shared_ptr<Session>> open;
        {
            std::lock_guard<std::mutex> lock(self->mu_);
            if (change)
                change();
            // Copied after the change, and the method is called without the lock, because close
            // takes it.
            open = self->open_;
        }
        for (auto& s : open)
            ((*s).*act)();
    });
}

void WebApiDevice::push_event(const std::string& json)
{
    // The event is stored before the sessions are woken, so a held poll finds it when it answers.
    // The bare this is covered by the shared pointer in the posted closure.
    post_to_sessions([this, json] { events_.push_back(json); }, &Session::wake);
}

void WebApiDevice::push_alarm(const std::string& body)
{
    post_to_sessions([this, body] { alarms_.push_back(body); }, &Session::wake);
}

// Registers a session without a login. The cookie has to be the full header value that the client
// will send.
void WebApiDevice::add_session(const std::string& cookie, const std::string& token)
{
    std::lock_guard<std::mutex> lock(mu_);
    sessions_[cookie] = token;
}

void WebApiDevice::expire_sessions()
{
    {
        std::lock_guard<std::mutex> lock(mu_);
        // Takes effect at once for new requests; the wake that follows brings held polls to their
        // 401.
        sessions_.clear();
    }
    post_to_sessions(nullptr, &Session::wake);
}

// Closes the connections but leaves the sessions, so a client can reconnect with the cookie it
// has.
void WebApiDevice::drop_connections() { post_to_sessions(nullptr, &Session::close); }

// Stays in force until clear_answer and applies to requests with a valid session.
void WebApiDevice::set_answer(const std::string& target, int status, const std::string& body)
{
    std::lock_guard<std::mutex> lock(mu_);
    answers_[target] = {status, body};
}

// Served for the given number of requests and then dropped; clear_answer does not touch it.
void WebApiDevice::set_raw_answer(const std::string& target, const std::string& raw, int times)
{
    std::lock_guard<std::mutex> lock(mu_);
    raw_answers_[target] = {raw, times};
}

void WebApiDevice::clear_answer(const std::string& target)
{
    std::lock_guard<std::mutex> lock(mu_);
    answers_.erase(target);
}

// Read by plain HTTP connections as they start; an empty function switches the hand-over off.
void WebApiDevice::share_port(std::function<void(tcp::socket)> take)
{
    std::lock_guard<std::mutex> lock(mu_);
    media_taker_ = std::move(take);
}

void WebApiDevice::set_answer_polls(bool on)
{
    std::lock_guard<std::mutex> lock(mu_);
    answer_polls_ = on;
}

void WebApiDevice::set_fault(const std::string& target, WebFault fault, const std::string& arg)
{
    std::lock_guard<std::mutex> lock(mu_);
    // Setting none removes the entry, so the target answers normally again.
    if (fault == WebFault::none)
        faults_.erase(target);
    else
        faults_[target] = {fault, arg};
}

void WebApiDevice::set_route(const std::string& target, WebRoute route)
{
    std::lock_guard<std::mutex> lock(mu_);
    routes_[target] = std::move(route);
}

Json::Value WebApiDevice::state() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return state_;
}

void WebApiDevice::set_state(const std::string& member, const Json::Value& value)
{
    std::lock_guard<std::mutex> lock(mu_);
    state_[member] = value;
}

void WebApiDevice::set_salt(const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(mu_);
    keys_.set_salt(bytes);
}

std::array<uint8_t, 32> WebApiDevice::public_key() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return keys_.public_key();
}

std::string WebApiDevice::last_secret() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return last_secret_;
}

int WebApiDevice::secured_accepted() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return secured_ok_;
}

int WebApiDevice::password_changes() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return password_changes_;
}

// The locking form of password_locked, which code already holding mu_ uses directly.
std::string WebApiDevice::password() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return password_locked();
}

int WebApiDevice::secured_refused() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return secured_bad_;
}

std::vector<WebUpload> WebApiDevice::uploads() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return uploads_;
}

int WebApiDevice::upload_resets() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return upload_resets_;
}

std::vector<WebApiRequest> WebApiDevice::requests() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

// Compares the full target, so a request with a query string counts under its own text.
int WebApiDevice::count(const std::string& target) const
{
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& r : requests_)
        n += r.target == target;
    return n;
}

int WebApiDevice::logins() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return logins_;
}

int WebApiDevice::logouts() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return logouts_;
}

// Connections open now, not those accepted so far; sockets handed to the media side have left the
// set.
int WebApiDevice::connections() const
{
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(open_.size());
}

}  // namespace devsim
