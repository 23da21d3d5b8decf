/*
 * Runs an HTTP or HTTPS session with a device as a chain of asynchronous steps over two
 * connections. The main one connects, sends a relay prefix, does the TLS handshake if used, and
 * goes through range, login, device info and channel info to repeated event polls. The second
 * carries keep-alives and starts once a login has given a cookie and a token. Handlers carry their
 * stream and drop out when it is no longer the current one. Answers are reported to session_conn;
 * on_fail drops the session and stops, while a stop() from outside still tries to log out.
 */
#include "conn_http_or_https.h"

#include "json_util.h"
#include "jt_common/tls_pin_store.h"
#include "login_request.h"
#include "net_log.h"
#include "session_conn.h"

#include "hl/http_digest.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <json/json.h>

#include <atomic>
#include <cstring>

namespace wznet {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// Shared by the sessions of the process and atomic, since set_http_conn_timing_ms may run while
// they read them. A new value counts from the next time a limit or the timer is set.
std::atomic<int> g_step_ms{15000};
std::atomic<int> g_answer_ms{30000};
std::atomic<int> g_keep_alive_ms{10000};

constexpr uint32_t kHeaderLimit = 8192;
constexpr uint64_t kBodyLimit = 8u * 1024 * 1024;
constexpr auto kLogoutWrite = std::chrono::seconds(3);
// Event-check answers in a row that cannot be read before the session gives up on the device.
constexpr int kUnreadablePollLimit = 3;
// The status of an answer that cannot be read (as for an error answer that does not parse).
constexpr uint32_t kStatusUnreadableAnswer = 155;

std::chrono::milliseconds step_limit() { return std::chrono::milliseconds(g_step_ms.load()); }
std::chrono::milliseconds answer_limit() { return std::chrono::milliseconds(g_answer_ms.load()); }

// The customer editions whose devices expect an "oem_type" number in the login; "default" and
// the one edition without a number send none.
struct oem_entry {
    const char* word;
    int number;  // < 0: none
};
const oem_entry kOemTypes[] = {
    {"standard", 1}, {"retail", 2},   {"project", 3}, {"channel", 4}, {"export", 5},    {"cloud", 6},
    {"neutral", 7},  {"education", 8}, {"traffic", 9}, {"energy", 10}, {"security", 11}, {"plain", -1},
};

// An unknown word and a word with a negative number give the same result: "retail" yields 2, while
// "plain" and a word not in the table yield nothing.
std::optional<int> oem_number(const std::string& word)
{
    for (const auto& e : kOemTypes)
        if (word == e.word)
            return e.number < 0 ? std::nullopt : std::optional<int>(e.number);
    return std::nullopt;
}

bool parse_json(const std::string& text, Json::Value& out) { return jparse(text, out); }

// An answer the parser refused (a length over the limit, a head too long, bytes that are no HTTP)
// as opposed to a connection that ended or timed out.
bool unreadable_answer(const boost::system::error_code& ec)
{
    // Beast's HTTP errors share one category, so this test separates them from socket and TLS
    // errors. The excluded codes belong to that category too, but tell of data that ended early
    // and not of bytes the parser refused.
    return ec.category() == http::make_error_code(http::error::body_limit).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::need_more;
}

std::string write_default(const Json::Value& v)
{
    // The builder's default settings give indented text over several lines; write_compact turns
    // that off and puts the same value on one line.
    Json::StreamWriterBuilder w;
    return Json::writeString(w, v);
}

std::string write_compact(const Json::Value& v)
{
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    w["commentStyle"] = "None";
    return Json::writeString(w, v);
}

bool offers_digest(const std::string& challenge)
{
    // A challenge may list several schemes; one that can be read as Digest is enough.
    for (const auto& c : hl::http_auth::parse_www_authenticate(challenge))
        if (hl::http_auth::to_digest(c))
            return true;
    return false;
}

}  // namespace

// do_connect passes this text to make_relay_prefix, so a changed name can change what is sent
// ahead of the HTTP traffic and not only a log line.
const char* conn_stage_name(int stage)
{
    switch (stage) {
    case stage_unknown: return "unknown";
    case stage_login_range: return "[conn] login_range";
    case stage_login: return "[conn] login_first";
    case stage_device_info: return "[conn] device_info";
    case stage_channel_info: return "[conn] channel_info";
    case stage_event_check: return "[conn] event_check";
    case stage_heart_beat: return "[conn] heart_beat";
    case stage_private_key: return "private_key";
    default: return "stage_unknown";
    }
}

void set_http_conn_timing_ms(int step_ms, int answer_ms, int keep_alive_ms)
{
    // Zero or a negative value brings back the default: the arguments 0, 5000 and -1 give 15000,
    // 5000 and 10000 ms.
    g_step_ms = step_ms > 0 ? step_ms : 15000;
    g_answer_ms = answer_ms > 0 ? answer_ms : 30000;
    g_keep_alive_ms = keep_alive_ms > 0 ? keep_alive_ms : 10000;
}

conn_http_or_https::conn_http_or_https(session_conn* sup, wz::io_context& ioc, bool https)
    : conn_(sup), ioc_(ioc), use_tls_(https), hb_timer_(ioc)
{
    if (gEnableHttpStatus)
        write_module_log(WZ_LOG_INFO, WZ_LOG_HTTP_CLI, "===[ip:null, this:%p]: create conn_http_or_https\n",
                         static_cast<void*>(this));
}

conn_http_or_https::~conn_http_or_https()
{
    forget_session_texts();
    // The password is kept until here and not wiped after the login, because a session that
    // expires logs in again with it.
    OPENSSL_cleanse(login_.password.data(), login_.password.size());
    if (gEnableHttpStatus)
        write_module_log(WZ_LOG_INFO, WZ_LOG_HTTP_CLI, "===[ip:null, this:%p]: destroy conn_http_or_https\n",
                         static_cast<void*>(this));
}

std::string conn_http_or_https::pin_key() const
{
    // A login by device id (a directory, DDNS or tunnel road) knows the device's identity.
    const std::string& asked = login_.requested_address;
    // An IP literal is passed as an empty identity, anything else as it stands. The clear-text
    // check, the handshakes and the separate logout use this one key, so they look at the same
    // pin.
    return tls_pin_key(login_.actual_address, static_cast<uint16_t>(login_.actual_port),
                       is_ip_literal(asked) ? std::string() : asked);
}

void conn_http_or_https::forget_session_texts()
{
    // Overwritten before clear(), which only sets the length to 0 and would leave the characters
    // in memory.
    OPENSSL_cleanse(cookie_.data(), cookie_.size());
    OPENSSL_cleanse(csrf_token_.data(), csrf_token_.size());
    cookie_.clear();
    csrf_token_.clear();
}

conn_http_or_https::which_link conn_http_or_https::live(const std::shared_ptr<stream_type>& s)
{
    // Unlike which(), this also closes the socket of a stream that belongs to neither link. The
    // stream must not be null, since closing it dereferences the pointer.
    const which_link w = which(s);
    if (w == neither) {
        // A connection replaced or closed meanwhile: its late completion only closes it.
        error_code ignored;
        beast::get_lowest_layer(*s).socket().close(ignored);
    }
    return w;
}

conn_http_or_https::which_link conn_http_or_https::which(const std::shared_ptr<stream_type>& s) const
{
    if (!s)
        return neither;
    if (s == main_.stream)
        return main_link;
    if (s == hb_.stream)
        return hb_link;
    return neither;
}

void conn_http_or_https::start(login_record&& rec)
{
    login_ = std::move(rec);
    forget_session_texts();
    use_tls_ = login_.protocol == "https";
    // Both links keep one request object for the whole session. The headers that stay the same are
    // set here; set_request later changes the target, the body and the session headers.
    for (link* l : {&main_, &hb_}) {
        l->request = {};
        l->request.method(http::verb::post);
        l->request.version(11);
        l->request.target("");
        l->request.set(http::field::host, login_.actual_address);
        l->request.set(http::field::user_agent, "Boost.Beast/266");
        l->request.set(http::field::content_type, "application/json");
    }
    // The handler holds a shared_ptr to this object, so start() needs an object already owned by
    // one and cannot be called from the constructor.
    lookup_ = wz::async_host_lookup::start(ioc_, login_.actual_address, login_.actual_port,
                                           [self = shared_from_this()](const error_code& ec, auto found) {
        // Dropped before on_resolve runs, so a stop() reached from there finds no lookup left to
        // cancel.
        self->lookup_.reset();
        self->on_resolve(ec, std::move(found));
    });
}

void conn_http_or_https::on_resolve(const error_code& ec, wz::async_host_lookup::endpoints results)
{
    if (stopped_)
        return;
    if (ec)
        return on_fail(ec, "on_resolve err");
    // A device known to speak TLS (it has a pin) never gets a login in clear text.
    if (!use_tls_ && tls_pin_store::instance().pinned(pin_key()))
        return on_fail(make_error_code(boost::system::errc::permission_denied), "device speaks TLS");
    // Kept for the rest of the session: reconnects, the keep-alive connection and the separate
    // logout use these endpoints without a new lookup.
    endpoints_ = std::move(results);
    do_connect(main_link);
}

halt_gate* conn_http_or_https::gate() const { return conn_ ? conn_->gate() : nullptr; }

void conn_http_or_https::do_connect(which_link w)
{
    // Once the connection's Stop has begun, no new connection (the logout has one of its own).
    if (gate_closed(gate()))
        return;
    link& l = of(w);
    // Answers to requests sent on the old connection can no longer arrive. Their stages must go,
    // or the first answer on the new one would be taken for one of them.
    l.pending.clear();
    close_stream(w);
    if (w == hb_link)
        hb_writing_ = false;
    try {
        l.stream = std::make_shared<stream_type>(ioc_, ssl_context_manager::instance().context());
    } catch (...) {
        l.stream.reset();
    }
    if (!l.stream)
        return on_fail({}, "stream is null");
    // Bytes left from the old connection would otherwise be parsed as the start of the next
    // answer.
    l.buffer.clear();
    if (w == main_link) {
        const char* name = stage_ == stage_login && auth_retried_ ? "[conn] login_second" : conn_stage_name(stage_);
        l.prefix = make_relay_prefix(login_.login_type_24, name);
        // Busy covers connecting, the prefix, the handshake and the writing of a request, but not
        // the wait for an answer. logout() relies on this to know whether the main connection can
        // take a request now.
        main_busy_ = true;
    } else {
        l.prefix = make_relay_prefix(login_.login_type_24, "[conn] heart_beat");
    }
    auto& tcp = beast::get_lowest_layer(*l.stream);
    tcp.expires_after(step_limit());
    pass_gate(gate(), [&] {
        tcp.async_connect(endpoints_, [self = shared_from_this(), s = l.stream](const error_code& e,
                                                                                 const boost::asio::ip::tcp::endpoint&) {
            self->on_connect(s, e);
        });
    });
}

void conn_http_or_https::on_connect(std::shared_ptr<stream_type> s, const error_code& ec)
{
    if (stopped_)
        return;
    const which_link w = live(s);
    if (w == neither)
        return;
    if (w == main_link) {
        main_busy_ = false;
        error_code local_ec;
        const auto local = beast::get_lowest_layer(*s).socket().local_endpoint(local_ec);
        // Only a connection that stands is registered, with its own local port; stop() takes the
        // entry out again.
        if (conn_ && !ec && !local_ec)
            conn_->register_p2p_mode_listen(this, local.port(), true);
    }
    if (ec)
        return on_fail(ec, "on_connect err");
    link& l = of(w);
    if (l.prefix.empty())
        return after_prefix(s, w);
    if (w == main_link)
        main_busy_ = true;
    beast::get_lowest_layer(*s).expires_after(step_limit());
    pass_gate(gate(), [&] {
        // The prefix goes over the bare socket, ahead of the TLS handshake and of the first HTTP
        // byte. The buffer only refers to the bytes, which is why they are kept in the link and
        // not in a local.
        boost::asio::async_write(beast::get_lowest_layer(*s).socket(), boost::asio::buffer(l.prefix),
                                 [self = shared_from_this(), s](const error_code& e, size_t) {
            if (self->stopped_)
                return;
            const which_link w2 = self->which(s);
            if (w2 == main_link)
                self->main_busy_ = false;
            if (w2 == neither)
                return;
            if (e)
                return self->on_fail(e, "write p2p_wz_dbg_msg err");
            self->after_prefix(s, w2);
        });
    });
}

void conn_http_or_https::after_prefix(std::shared_ptr<stream_type> s, which_link w)
{
    if (use_tls_) {
        if (w == main_link)
            main_busy_ = true;
        // Devices are checked by their pinned key: verification is never off.
        of(w).peer = prepare_tls_peer(*s, login_.actual_address, pin_key());
        beast::get_lowest_layer(*s).expires_after(step_limit());
        pass_gate(gate(), [&] {
            s->async_handshake(boost::asio::ssl::stream_base::client,
                               [self = shared_from_this(), s](const error_code& e) { self->on_handshake(s, e); });
        });
        return;
    }
    // Without TLS the first request follows at once; with TLS, on_handshake makes the same choice
    // between the two links.
    if (w == main_link)
        build_login_request();
    else
        send_request(hb_link, true);
}

void conn_http_or_https::on_handshake(std::shared_ptr<stream_type> s, const error_code& ec)
{
    if (stopped_)
        return;
    const which_link w = live(s);
    if (w == neither)
        return;
    if (w == main_link)
        main_busy_ = false;
    auto peer = of(w).peer;
    const auto denied = make_error_code(boost::system::errc::permission_denied);
    // Tested before ec, so that a changed key is reported with its own reason even when the
    // handshake failed too.
    if (peer && peer->pin_mismatch)
        return on_fail(ec ? ec : denied, kPeerKeyChanged, kPeerKeyChanged);
    if (ec)
        return on_fail(ec, "on_handshake err");
    // commit() comes after a handshake that succeeded and before the first request, so no login
    // data goes to a device it turns down.
    if (peer && !peer->commit()) {
        const char* why = peer->refusal();
        return why ? on_fail(denied, why, why) : on_fail(denied, "on_handshake err");
    }
    if (w == hb_link)
        send_request(hb_link, true);
    else
        build_login_request();
}

void conn_http_or_https::set_request(link& l, const std::string& target, std::string body)
{
    set_request(l.request, target, std::move(body));
}

void conn_http_or_https::set_request(request_type& request, const std::string& target, std::string body) const
{
    request.target(target);
    request.body() = std::move(body);
    // Has to follow the body, as the Content-Length is derived from its size.
    request.prepare_payload();
    // Cookie and token are sent together or not at all. With both, the session replaces
    // Authorization; without them, an Authorization header set by make_authorization stays in
    // place for the login request.
    if (!cookie_.empty() && !csrf_token_.empty()) {
        request.set(http::field::cookie, cookie_);
        request.set("X-csrftoken", csrf_token_);
        request.erase(http::field::authorization);
    } else {
        request.erase(http::field::cookie);
        request.erase("X-csrftoken");
    }
}

void conn_http_or_https::build_login_request()
{
    // Saved before the switch moves stage_ on. After a range request is built, stage_ already says
    // stage_login, while the pending list has to say stage_login_range for the answer to be read
    // correctly.
    const int built_for = stage_;
    switch (stage_) {
    case stage_login_range:
        // While first_login() holds, stage_ is not moved on: handle_main_answer ends the
        // connection after the answer to this one request.
        if (conn_ && conn_->first_login())
            set_request(main_, "/API/Login/Heartbeat", R"({"data":{"keep_alive":true}})");
        else {
            set_request(main_, "/API/Login/Range", {});
            stage_ = stage_login;
        }
        break;
    case stage_login: {
        Json::Value data(Json::objectValue);
        if (auto n = oem_number(login_.customer); n && login_.customer != "default")
            data["oem_type"] = *n;
        if (!login_.remote_terminal_info.empty())
            data["remote_terminal_info"] = login_.remote_terminal_info;
        if (!login_.register_digest.empty())
            data["register_uid"] = login_.register_digest;
        Json::Value body(Json::objectValue);
        // With no login fields to send, data is written as JSON null and not as an empty object.
        body["data"] = data.empty() ? Json::Value() : data;
        set_request(main_, "/API/Web/Login", write_default(body));
        stage_ = stage_device_info;
        break;
    }
    case stage_device_info: {
        std::string body;
        // Without support_new_schedule the request goes out with an empty body.
        if (login_.support_new_schedule) {
            Json::Value v(Json::objectValue);
            v["data"]["support_new_schedule"] = true;
            v["version"] = "1.0";
            body = write_default(v);
        }
        set_request(main_, "/API/Login/DeviceInfo/Get", std::move(body));
        stage_ = stage_channel_info;
        break;
    }
    case stage_channel_info:
        set_request(main_, "/API/Login/ChannelInfo/Get", {});
        stage_ = stage_event_check;
        break;
    // stage_ stays as it is here, so each further call builds another event poll.
    default: {
        std::string body;
        {
            std::lock_guard<std::mutex> lock(event_mutex_);
            // Until an answer has supplied a cursor, the body is built anew for each poll and
            // picks up the current event text. After that the stored body is sent as it is.
            if (rebuild_event_body_) {
                Json::Value v(Json::objectValue);
                v["data"] = event_ext_data_;
                v["version"] = "1.0";
                event_body_ = write_compact(v);
            }
            // Copied while the lock is held, because resume_events may replace the body from
            // outside this chain of handlers.
            body = event_body_;
        }
        set_request(main_, use_switch_event_check_ ? "/API/switch/Event/Check" : "/API/Event/Check",
                     std::move(body));
        break;
    }
    }
    // Queued before the write starts, so the entry is there when on_read asks which request the
    // answer belongs to.
    main_.pending.push_back(built_for);
    write(main_link, true);
}

// read_after is true only for the first request on a new keep-alive connection. The timer passes
// false, because after each accepted answer a read is already waiting, and a second one would
// overlap it.
void conn_http_or_https::send_request(which_link w, bool read_after)
{
    link& l = of(w);
    if (!l.stream)
        return;
    // Mode 2 uses the heartbeat route. A 404 to it lowers the mode to 1, and from then on an
    // ordinary settings request serves as the keep-alive.
    if (hb_mode_ == 2)
        set_request(l, "/API/Login/Heartbeat", R"({"data":{"keep_alive":true}})");
    else
        set_request(l, "/API/SystemConfig/General/Get", {});
    l.pending.push_back(stage_heart_beat);
    write(w, read_after);
}

void conn_http_or_https::write(which_link w, bool read_after)
{
    link& l = of(w);
    // The handler keeps its own pointer, so the stream lives until the write completes, and
    // on_write can tell whether it is still the current one.
    auto s = l.stream;
    // Once the connection's Stop has begun, no request, poll or keep-alive begins.
    pass_gate(gate(), [&] {
        beast::get_lowest_layer(*s).expires_after(step_limit());
        if (w == main_link)
            main_busy_ = main_writing_ = true;
        else
            hb_writing_ = true;
        auto handler = [self = shared_from_this(), s, read_after](const error_code& e, size_t) {
            self->on_write(s, read_after, e);
        };
        // The stream type always contains the TLS layer; without TLS the message is written to the
        // TCP stream beneath it.
        if (use_tls_)
            http::async_write(*s, l.request, std::move(handler));
        else
            http::async_write(beast::get_lowest_layer(*s), l.request, std::move(handler));
    });
}

void conn_http_or_https::on_write(std::shared_ptr<stream_type> s, bool read_after, const error_code& ec)
{
    // Cleared before the test of stopped_, since a stop that arrived during this write has left
    // the rest of its work to this handler.
    if (s == main_.stream)
        main_writing_ = false;
    if (stopped_) {
        // stop() came while the request was being written, and logout() left the stream open for
        // this moment. After a good write the logout follows on the same connection; after a
        // failed one there is nothing left to send it on.
        if (logout_deferred_ && s == main_.stream) {
            logout_deferred_ = false;
            main_busy_ = false;
            if (ec)
                close_stream(main_link);
            else
                send_logout();
        }
        return;
    }
    const which_link w = live(s);
    if (w == neither)
        return;
    if (w == main_link)
        main_busy_ = false;
    else
        hb_writing_ = false;
    if (ec)
        return on_fail(ec, "on_write err");
    if (read_after)
        read(w);
}

void conn_http_or_https::read(which_link w)
{
    link& l = of(w);
    auto s = l.stream;
    l.response = {};
    // A parser serves a single message, so each answer gets a new one. The buffer is kept, because
    // it may already hold the beginning of the next answer.
    l.parser.emplace();
    l.parser->header_limit(kHeaderLimit);
    l.parser->body_limit(kBodyLimit);
    beast::get_lowest_layer(*s).expires_after(answer_limit());
    auto handler = [self = shared_from_this(), s](const error_code& e, size_t) { self->on_header(s, e); };
    if (use_tls_)
        http::async_read_header(*s, l.buffer, *l.parser, std::move(handler));
    else
        http::async_read_header(beast::get_lowest_layer(*s), l.buffer, *l.parser, std::move(handler));
}

void conn_http_or_https::on_header(std::shared_ptr<stream_type> s, error_code ec)
{
    // A stopped or replaced connection goes to on_read, which handles these endings for both
    // reading steps.
    if (stopped_ || which(s) == neither)
        return on_read(s, ec);
    link& l = of(which(s));
    // The announced length is checked before any of the body is taken in or room is made for it.
    if (!ec) {
        const auto length = l.parser->content_length();
        // A length of 8388608 still passes; 8388609 becomes body_limit, the error the parser uses
        // for a body that is too long, so on_read treats both the same way.
        if (length && *length > kBodyLimit)
            ec = http::error::body_limit;
    }
    // An answer without a body is complete after its header, so there is nothing more to read.
    if (ec || l.parser->is_done())
        return on_read(s, ec);
    auto handler = [self = shared_from_this(), s](const error_code& e, size_t) { self->on_read(s, e); };
    if (use_tls_)
        http::async_read(*s, l.buffer, *l.parser, std::move(handler));
    else
        http::async_read(beast::get_lowest_layer(*s), l.buffer, *l.parser, std::move(handler));
}

void conn_http_or_https::on_read(std::shared_ptr<stream_type> s, const error_code& ec)
{
    if (stopped_)
        return;
    const which_link w = live(s);
    if (w == neither)
        return;
    link& l = of(w);
    int answered = stage_unknown;
    // HTTP/1.1 answers come in the order of their requests, so the oldest entry belongs to this
    // one. An answer nobody asked for stays stage_unknown.
    if (!l.pending.empty()) {
        answered = l.pending.front();
        l.pending.pop_front();
    }
    if (ec) {
        // A poll answer that cannot be read ends that poll, not the session; in a login stage it
        // ends the login at once.
        if (w == main_link && answered == stage_event_check && unreadable_answer(ec))
            return poll_unreadable(false, ec);
        return on_fail(ec, "on_read err");
    }
    // release() moves the message out, which leaves the parser spent; read() creates the next one.
    l.response = l.parser->release();
    l.parser.reset();
    if (w == main_link)
        handle_main_answer(answered);
    else
        handle_heart_beat_answer(answered);
}

bool conn_http_or_https::report_answer(int status, const std::string& body, int answered)
{
    if (!conn_)
        return true;
    // False means that the session_conn wants no more of this session; both callers then close the
    // connection without a reconnect and end in on_fail.
    return conn_->LoginStatusFunc(status, body, answered, cookie_, csrf_token_, use_switch_event_check_);
}

void conn_http_or_https::handle_main_answer(int answered)
{
    const response_type& res = main_.response;
    const int status = static_cast<int>(res.result_int());
    // The branches below settle whether to drop this connection, whether to open another
    // afterwards and whether to report the answer. If it is kept, the next request goes out on it;
    // if it is dropped without a reconnect, the session ends through on_fail.
    bool close_after = status != 200 || !res.keep_alive();
    bool report = conn_ != nullptr;
    bool reconnect = false;
    const char* text = "";
    const bool had_session = !cookie_.empty() && !csrf_token_.empty();

    if (status == 401 && had_session && relogin_allowed_ && answered != stage_login) {
        // The device no longer knows the cookie (its session expired): log in afresh instead of
        // reading the refusal as a wrong password. Once per successful login, so a device that
        // refuses every new cookie still ends the session.
        relogin_allowed_ = false;
        auth_retried_ = false;
        handed_over_ = false;
        forget_session_texts();
        main_.request.erase(http::field::authorization);
        // The keep-alive connection still uses the old cookie; the next successful login opens a
        // new one.
        close_stream(hb_link);
        if (hb_timer_pending_)
            hb_timer_.cancel();
        stage_ = stage_login;
        close_after = true;
        reconnect = true;
        report = false;
    } else if (status == 401 && !auth_retried_ &&
               make_authorization(std::string(res[http::field::www_authenticate]))) {
        // A challenge is answered once per login. After a 401 to the range request, the
        // Authorization header waits in main_.request, this connection is closed and the login
        // goes out on a new one. A second 401 falls to the branch below, is reported and ends the
        // session.
        auth_retried_ = true;
        stage_ = stage_login;
        reconnect = true;
        report = false;
    } else if (status != 200) {
        reconnect = false;
    } else if (answered == stage_login) {
        const auto cookie = res[http::field::set_cookie];
        const auto token = res["X-csrftoken"];
        if (cookie.empty() || token.empty()) {
            text = "cookie or token empty";
            close_after = true;
            // Not reported as an answer: on_fail passes the text on instead, so the failure is
            // told once.
            report = false;
        } else {
            cookie_.assign(cookie.data(), cookie.size());
            csrf_token_.assign(token.data(), token.size());
            // A later 401 challenge is a new login, not this one's second try.
            auth_retried_ = false;
            relogin_allowed_ = true;
            main_.request.erase(http::field::authorization);
            close_stream(hb_link);
            // The keep-alive connection starts only now, because its requests need the cookie and
            // the token just stored.
            do_connect(hb_link);
            // do_connect can fail at once and end the session through on_fail, and then nothing
            // more may be started here.
            if (stopped_)
                return;
            reconnect = true;
        }
    } else if (answered == stage_event_check) {
        if (res.body().empty()) {
            text = "event_check empty";
            close_after = true;
            report = false;
        } else {
            Json::Value parsed;
            if (!parse_json(res.body(), parsed))
                return poll_unreadable(!close_after, {});
            // The limit counts unreadable answers in a row, so one readable answer starts the
            // count afresh.
            unreadable_polls_ = 0;
            const std::string next = next_event_body(parsed);
            // An empty text means that no new body could be built; the poll then repeats the one
            // stored before.
            if (!next.empty()) {
                std::lock_guard<std::mutex> lock(event_mutex_);
                event_body_ = next;
                rebuild_event_body_ = false;
            }
            reconnect = true;
        }
    } else {
        reconnect = true;
    }

    if (conn_ && conn_->first_login()) {
        reconnect = false;
        close_after = true;
    } else if (report) {
        const std::string body = res.body();
        // The report may itself have called stop(). The streams are then already dealt with, and
        // going on would open a connection for a session that has ended.
        if (!report_answer(status, body, answered) || stopped_) {
            if (stopped_)
                return;
            reconnect = false;
            close_after = true;
        } else if (answered == stage_channel_info) {
            // From here on logout() uses the main connection only; the separate logout connection
            // is for sessions that end before this point.
            handed_over_ = true;
        }
    }
    if (!close_after) {
        build_login_request();
        return;
    }
    close_stream(main_link);
    if (reconnect)
        do_connect(main_link);
    else
        on_fail({}, text);
}

std::string conn_http_or_https::next_event_body(const Json::Value& v)
{
    if (!v.isObject())
        return {};
    // The position in the event stream is echoed from the answer, and a missing or non-integer
    // value counts as 0: with reader_id 3 and sequence 12 alone, the next poll asks with 3, 12 and
    // lap_number 0.
    const Json::Value& d = jmember(v, "data");
    auto as_int = [&](const char* k) {
        const Json::Value& n = jmember(d, k);
        return n.isInt() ? n.asInt() : 0;
    };
    Json::Value data(Json::objectValue);
    data["reader_id"] = as_int("reader_id");
    data["sequence"] = as_int("sequence");
    data["lap_number"] = as_int("lap_number");
    data["plus_eventchk"] = "eventAiPushPic";
    data["subscribe_record_sign"] = true;
    data["subscribe_intelligence"] = true;
    std::string ext;
    {
        std::lock_guard<std::mutex> lock(event_mutex_);
        // Copied so that the parsing below runs without the lock.
        ext = event_ext_data_;
    }
    if (ext.empty()) {
        Json::Value e(Json::objectValue);
        // The indexing creates the missing levels: ext_data becomes
        // {"subscribe_type":[{"event":["all"]}]}.
        e["subscribe_type"][0]["event"][0] = "all";
        data["ext_data"] = e;
    } else {
        Json::Value parsed;
        if (!parse_json(ext, parsed))
            return {};
        // Only the ext_data member of the configured text is taken over; its other members do not
        // reach the device.
        if (!jmember(parsed, "ext_data").empty())
            data["ext_data"] = parsed["ext_data"];
    }
    Json::Value body(Json::objectValue);
    body["data"] = data;
    body["version"] = "1.0";
    return write_compact(body);
}

void conn_http_or_https::poll_unreadable(bool connection_usable, const error_code& ec)
{
    write_module_log(WZ_LOG_WARN, WZ_LOG_IMPORTANT, "[%s ch:%d this:%p] event_check answer unreadable (%s)\n",
                     login_.log_tag.c_str(), 0, static_cast<void*>(this),
                     ec ? ec.message().c_str() : "not JSON or nested too deep");
    // Three unreadable answers in a row are tolerated and the fourth ends the session.
    if (++unreadable_polls_ > kUnreadablePollLimit) {
        close_stream(main_link);
        return on_fail(ec, "event_check unreadable");
    }
    // The cursor stays as it was, so the next poll asks for the same events again.
    if (conn_) {
        // The callback's result is not used here, but it may have stopped the session, hence the
        // test that follows.
        conn_->LoginStatusFunc(kStatusUnreadableAnswer, ec, "event_check unreadable", nullptr);
        if (stopped_)
            return;
    }
    // An answer that was read to its end but is not JSON leaves the connection in step, so it can
    // carry the next poll. After a parser error, unread bytes may remain, and a new connection is
    // needed.
    if (connection_usable) {
        build_login_request();
        return;
    }
    close_stream(main_link);
    do_connect(main_link);
}

bool conn_http_or_https::make_authorization(const std::string& challenge)
{
    // An Authorization header already in the request means that the credentials were sent and
    // refused, so the same challenge is not answered again. Without a user there is nothing to
    // answer with.
    if (login_.user.empty() || main_.request.count(http::field::authorization) != 0)
        return false;
    // In clear text only Digest is answered: Basic would hand the password to anyone on the path.
    if (!use_tls_ && !offers_digest(challenge))
        return false;
    std::string value;
    if (!hl::http_auth::build_authorization(login_.user, login_.password, challenge, "POST",
                                            std::string(main_.request.target()), value))
        return false;
    // The request keeps its own copy until the login succeeds or starts afresh. The local text is
    // wiped because a Basic value contains the password, merely encoded in Base64.
    main_.request.set(http::field::authorization, value);
    OPENSSL_cleanse(value.data(), value.size());
    return true;
}

void conn_http_or_https::handle_heart_beat_answer(int answered)
{
    const response_type& res = hb_.response;
    const int status = static_cast<int>(res.result_int());
    bool close_after = status != 200 || !res.keep_alive();
    bool reconnect = false;
    bool report = true;
    if (status == 200) {
        reconnect = true;
        // Started by the first good answer only; after that the timer handler renews it.
        if (!hb_timer_started_) {
            hb_timer_started_ = hb_timer_pending_ = true;
            hb_timer_.expires_after(std::chrono::milliseconds(g_keep_alive_ms.load()));
            hb_timer_.async_wait([self = shared_from_this()](const error_code&) { self->on_heart_beat_timer(); });
        }
    } else if (status == 404 && hb_mode_ == 2 && answered == stage_heart_beat) {
        // The device does not know the heartbeat route. That is no failure of the session, so it
        // is not reported, and a new connection tries the request of mode 1.
        hb_mode_ = 1;
        reconnect = true;
        report = false;
    } else if (status == 401 && relogin_allowed_) {
        // An expired cookie: the main connection logs in again and restarts this connection.
        close_stream(hb_link);
        return;
    }
    if (report && conn_) {
        if (!report_answer(status, res.body(), answered) || stopped_) {
            if (stopped_)
                return;
            reconnect = false;
            close_after = true;
        }
    }
    if (!close_after) {
        // Nothing is sent here: this read waits for the answer to the keep-alive that the timer
        // will write later.
        read(hb_link);
        return;
    }
    close_stream(hb_link);
    if (reconnect)
        do_connect(hb_link);
    else
        on_fail({}, "");
}

void conn_http_or_https::on_heart_beat_timer()
{
    hb_timer_pending_ = false;
    // The wait's error code is ignored, so a cancelled wait arrives here as well. Both places that
    // cancel the timer have first set stopped_ or closed the keep-alive stream, which ends the
    // chain at this test.
    if (stopped_ || !hb_.stream || gate_closed(gate()))
        return;
    // A keep-alive still being written (a slow link) is not joined by a second one.
    if (!hb_writing_)
        send_request(hb_link, false);
    // Set again even when this round was skipped, so a slow write delays the keep-alives but does
    // not end them.
    hb_timer_pending_ = true;
    hb_timer_.expires_after(std::chrono::milliseconds(g_keep_alive_ms.load()));
    hb_timer_.async_wait([self = shared_from_this()](const error_code&) { self->on_heart_beat_timer(); });
}

void conn_http_or_https::logout()
{
    // The device gets one logout at most, however often the session is stopped.
    if (logout_started_)
        return;
    logout_started_ = true;
    const bool session = !cookie_.empty() && !csrf_token_.empty();
    // Mid-login the main connection may await an answer the device holds back: a logout queued
    // behind it would wait as long, and be lost when the connection closes.
    const bool behind_answer = !handed_over_ && !main_.pending.empty();
    // With a session, the logout goes out on the main connection if that is idle, or follows the
    // request being written. Otherwise the connection is closed, and a session not yet handed over
    // is logged out on a separate one.
    if (main_.stream && session && !behind_answer) {
        if (main_writing_) {
            // A request is being written: the logout follows it instead of being dropped, so the
            // device does not keep a session nobody uses.
            logout_deferred_ = true;
            return;
        }
        // Busy without writing means that connecting, the prefix or the handshake is still under
        // way, so no request can be sent on this connection and it is closed below.
        if (!main_busy_)
            return send_logout();
    }
    close_stream(main_link);
    // Stopped mid-login, the device's session known to nobody else: it gets its one logout.
    if (session && !handed_over_)
        send_logout_apart();
}

void conn_http_or_https::send_logout_apart()
{
    std::shared_ptr<stream_type> s;
    try {
        s = std::make_shared<stream_type>(ioc_, ssl_context_manager::instance().context());
    } catch (...) {
        return;
    }
    // A copy of the main request, so host and common headers are already set. The later handlers
    // hold what they need by value or shared_ptr, since this object may be gone once the
    // connection is made.
    auto request = std::make_shared<request_type>(main_.request);
    set_request(*request, "/API/Web/Logout", {});
    auto prefix = std::make_shared<std::vector<uint8_t>>(make_relay_prefix(login_.login_type_24, "[conn] logout"));
    // A shared slot, because the peer check is created only when the handshake begins, while the
    // handlers hold copies of the lambdas made earlier.
    auto peer = std::make_shared<std::shared_ptr<tls_peer_check>>();
    const bool tls = use_tls_;
    const std::string host = login_.actual_address;
    const std::string key = pin_key();
    auto close = [s] {
        error_code ignored;
        beast::get_lowest_layer(*s).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(*s).socket().close(ignored);
    };
    // The answer is not read: the write ends the connection either way.
    auto write = [s, request, tls, close] {
        auto done = [s, request, close](const error_code&, size_t) { close(); };
        if (tls)
            http::async_write(*s, *request, std::move(done));
        else
            http::async_write(beast::get_lowest_layer(*s), *request, std::move(done));
    };
    auto secure = [s, tls, host, key, peer, write, close] {
        if (!tls)
            return write();
        // The device is checked by its pinned key, as for every other request.
        *peer = prepare_tls_peer(*s, host, key);
        s->async_handshake(boost::asio::ssl::stream_base::client, [peer, write, close](const error_code& e) {
            // The logout carries the cookie, so it is dropped when the handshake fails or the
            // device's key is not accepted.
            if (e || !*peer || (*peer)->pin_mismatch || !(*peer)->commit())
                return close();
            write();
        });
    };
    auto& tcp = beast::get_lowest_layer(*s);
    // Set once and not renewed by the later steps, so connecting, the handshake and the request
    // share the one deadline of three seconds.
    tcp.expires_after(kLogoutWrite);
    // The session stays until the connection is made: the endpoints are its own.
    tcp.async_connect(endpoints_, [self = shared_from_this(), s, prefix, secure, close](
                                      const error_code& e, const boost::asio::ip::tcp::endpoint&) {
        if (e)
            return close();
        if (prefix->empty())
            return secure();
        boost::asio::async_write(beast::get_lowest_layer(*s).socket(), boost::asio::buffer(*prefix),
                                 [prefix, secure, close](const error_code& w, size_t) {
            if (w)
                return close();
            secure();
        });
    });
}

void conn_http_or_https::send_logout()
{
    // Does not pass through pass_gate like other requests, because it has to go out after the Stop
    // has begun. Callers make sure that the main stream exists and that no write is running on it.
    set_request(main_, "/API/Web/Logout", {});
    auto s = main_.stream;
    beast::get_lowest_layer(*s).expires_after(kLogoutWrite);
    main_busy_ = true;
    // The answer is not read; the write ends the connection either way.
    auto done = [self = shared_from_this(), s](const error_code&, size_t) {
        self->main_busy_ = false;
        error_code ignored;
        beast::get_lowest_layer(*s).socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(*s).socket().close(ignored);
        // The member is cleared only while it still refers to this stream, so a newer one would
        // not be lost.
        if (self->main_.stream == s)
            self->main_.stream.reset();
    };
    if (use_tls_)
        http::async_write(*s, main_.request, std::move(done));
    else
        http::async_write(beast::get_lowest_layer(*s), main_.request, std::move(done));
}

void conn_http_or_https::close_stream(which_link w)
{
    link& l = of(w);
    if (!l.stream)
        return;
    // Errors do not matter here, as the other side may have closed the connection already.
    error_code ignored;
    auto& sock = beast::get_lowest_layer(*l.stream).socket();
    sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
    // Without this, which() would still count the stream as current, and late handlers would go on
    // working on a closed connection.
    l.stream.reset();
}

void conn_http_or_https::on_fail(const error_code& ec, const char* text, const char* reason)
{
    if (stopped_)
        return;
    // Dropped before stop(), so logout() finds no session and only closes the connections.
    forget_session_texts();
    if (conn_)
        conn_->LoginStatusFunc(3, ec, text, reason);
    // The report above may already have stopped the session; this second call then returns at its
    // first test.
    stop();
}

void conn_http_or_https::stop()
{
    // Both conditions together mean that an earlier stop() has already let go of the session_conn.
    if (stopped_ && !conn_)
        return;
    stopped_ = true;
    if (conn_)
        conn_->unregister_p2p_mode_listen(this);
    // Cleared after the entry is removed, so late handlers no longer reach the session_conn.
    // gate() returns null from here on.
    conn_ = nullptr;
    // Moved into a local first, so the member is already empty while cancel() runs.
    if (auto lookup = std::move(lookup_))
        lookup->cancel();
    logout();
    // The keep-alive connection needs no farewell and is closed at once, while the main one may
    // stay open until its logout is written.
    close_stream(hb_link);
    if (hb_timer_pending_)
        hb_timer_.cancel();
}

std::string conn_http_or_https::event_cursor()
{
    std::lock_guard<std::mutex> lock(event_mutex_);
    // Empty as long as no answer has given a cursor; resume_events ignores an empty text, so the
    // result can be passed on unchecked.
    return rebuild_event_body_ ? std::string() : event_body_;
}

void conn_http_or_https::resume_events(const std::string& cursor)
{
    if (cursor.empty())
        return;
    std::lock_guard<std::mutex> lock(event_mutex_);
    // Takes the text that event_cursor() returned, so polling goes on from that position. It
    // affects polls built from now on, so call it before the first one if no event is to be asked
    // for twice.
    event_body_ = cursor;
    rebuild_event_body_ = false;
}

void conn_http_or_https::set_event_check_data(const std::string& text)
{
    std::lock_guard<std::mutex> lock(event_mutex_);
    // Cleared before the parse, so a text that is not JSON also removes the earlier one, and
    // next_event_body falls back to subscribing to "all". Once a cursor exists, a new text takes
    // effect with the body built from the next answer.
    event_ext_data_.clear();
    Json::Value v;
    if (parse_json(text, v))
        event_ext_data_ = text;
}

}  // namespace wznet
