/*
 * Works out the address, port and protocol for a device login and reports them to the supervising
 * session_conn. The constructor parses the JSON login text, and start() then branches on the
 * connection type. A direct address passes through handle_ip_callback and start_cgi, which either
 * uses the protocol already known or has a check_cgi send a login request and wait for an answer.
 * Both routes meet in handle_cgi_callback, which ends in on_success or on_fail. Once stop() has
 * set stopped_, late callbacks return without reporting.
 */
#include "session_p2p.h"

#include "login_request.h"
#include "net_log.h"
#include "session_conn.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <json/json.h>

#include <algorithm>

namespace wznet {

namespace {

constexpr auto kResolveDeadline = std::chrono::seconds(5);
constexpr auto kStepDeadline = std::chrono::seconds(15);
constexpr size_t kMediaAnswer = 2048;

// Names accepted in "p2p type", matched exactly and with case. A new name also needs a branch in
// start(), or it falls through to the tunnel case there.
const char* const kP2PTypes[] = {"ip",  "id",   "tutk", "tavik",    "K23", "vv",  "jtvv",        "quenlo",
                                 "K17", "halvo hv", "QX4", "lumo", "ddns", "shangyun v2", "jt"};

bool one_of(const std::string& s, std::initializer_list<const char*> list)
{
    return std::any_of(list.begin(), list.end(), [&](const char* w) { return s == w; });
}

}  // namespace

// ---------------------------------------------------------------------------------------------

check_cgi::check_cgi(session_p2p* owner, wz::io_context& io)
    : owner_(owner), io_(io), resolver_(io), socket_(io), deadline_(io)
{
}

// Setting a new expiry cancels the earlier wait, whose handler then gets an error and does
// nothing. Each step so gets its own limit: 5 s to resolve, then 15 s each to connect, write and
// read, 50 s at the longest.
void check_cgi::arm_deadline(std::chrono::milliseconds d)
{
    deadline_.expires_after(d);
    deadline_.async_wait([self = shared_from_this()](const error_code& ec) {
        if (!ec && !self->stopped_)
            self->probe_done(false);
    });
}

// Runs resolve, connect, write and read as a chain of handlers. Each one holds self, so the object
// outlives the session's own pointer, and tests stopped_ before touching anything. The object must
// already be owned by a shared_ptr when this is called.
void check_cgi::start(bool, bool, bool, const std::string& address, uint32_t http_port,
                      uint32_t media_port, uint32_t oem_type, bool)
{
    address_ = address;
    http_port_ = http_port;
    media_port_ = media_port;
    auto req = make_login_request(0, static_cast<int>(oem_type), 0, {}, {}, true);
    if (!req) {
        probe_done(false);
        return;
    }
    request_ = std::move(*req);
    // Sets the low two bits of the first byte to 2 and keeps the rest, so 0x41 becomes 0x42. Bytes
    // 2 to 15 and the bytes from 16 on are then encoded as two separate runs, while bytes 0 and 1
    // stay readable. The request must be at least 16 bytes long for the second length to hold.
    request_[0] = static_cast<uint8_t>((request_[0] & 0xFC) | 2);
    msg_head_encode(request_.data() + 2, 14);
    msg_head_encode(request_.data() + 16, request_.size() - 16);
    const uint32_t port = media_port_ ? media_port_ : http_port_;
    arm_deadline(kResolveDeadline);
    resolver_.async_resolve(address_, std::to_string(port),
                            [self = shared_from_this()](const error_code& ec, auto results) {
        if (self->stopped_)
            return;
        if (ec) {
            self->probe_done(false);
            return;
        }
        self->arm_deadline(kStepDeadline);
        boost::asio::async_connect(self->socket_, results, [self](const error_code& e, const auto&) {
            if (self->stopped_)
                return;
            if (e) {
                self->probe_done(false);
                return;
            }
            self->arm_deadline(kStepDeadline);
            boost::asio::async_write(self->socket_, boost::asio::buffer(self->request_),
                                     [self](const error_code& we, size_t) {
                if (self->stopped_)
                    return;
                if (we) {
                    self->probe_done(false);
                    return;
                }
                self->arm_deadline(kStepDeadline);
                // The buffer needs its full size before the read, because async_read_some fills
                // existing elements. One successful read of any length counts as an answer; the
                // content is not examined.
                self->answer_.assign(kMediaAnswer, 0);
                self->socket_.async_read_some(boost::asio::buffer(self->answer_),
                                              [self](const error_code& re, size_t) {
                    if (!self->stopped_)
                        self->probe_done(!re);
                });
            });
        });
    });
}

// The first outcome wins: closing the socket makes a pending operation complete with an error, and
// that handler's call ends at reported_. Failure is passed on as port 0 with kind 2, either of
// which handle_cgi_callback turns into on_fail.
void check_cgi::probe_done(bool answered)
{
    if (stopped_ || reported_)
        return;
    reported_ = true;
    error_code ignored;
    deadline_.cancel();
    socket_.close(ignored);
    // Copied to a local because the callback can lead back into stop(), which clears owner_.
    session_p2p* owner = owner_;
    if (!owner)
        return;
    const uint32_t port = media_port_ ? media_port_ : http_port_;
    if (answered)
        owner->handle_cgi_callback(address_, port, false, 1, "media", true);
    else
        owner->handle_cgi_callback(address_, 0, false, 2, "auto", true);
}

void check_cgi::stop()
{
    // Set before the cancellations so that the handlers they release return at once. owner_ is a
    // raw pointer and is dropped here because those handlers may run after the session is gone.
    stopped_ = true;
    owner_ = nullptr;
    error_code ignored;
    resolver_.cancel();
    deadline_.cancel();
    if (socket_.is_open()) {
        socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }
}

// ---------------------------------------------------------------------------------------------

session_p2p::session_p2p(std::weak_ptr<session_conn> sup, std::string login_text,
                         wz::io_context& io, DevConnection* owner, std::string name)
    : sup_(std::move(sup)), login_text_(std::move(login_text)), io_(io), owner_(owner),
      name_(std::move(name))
{
    if (gEnableHttpStatus)
        write_module_log(WZ_LOG_INFO, WZ_LOG_HTTP_CLI, "===[ip:null, this:%p]: create session_p2p\n",
                         static_cast<void*>(this));
    parse_login_param();
}

session_p2p::~session_p2p()
{
    // Pending handlers can keep the probe alive beyond this object, so its pointer back here has
    // to be cut now.
    if (cgi_)
        cgi_->stop();
    if (gEnableHttpStatus)
        write_module_log(WZ_LOG_INFO, WZ_LOG_HTTP_CLI, "===[ip:null, this:%p]: destroy session_p2p\n",
                         static_cast<void*>(this));
}

// Fills the fields from the login text and sets parsed_ only after all checks pass; start() does
// nothing without it. Failures at this stage are reported as small JSON texts, while later ones
// use plain text.
bool session_p2p::parse_login_param()
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errs;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    if (!reader->parse(login_text_.data(), login_text_.data() + login_text_.size(), &v, &errs) ||
        !v.isObject()) {
        on_fail("{\"error_code\":\"parse json failed\"}");
        return false;
    }
    // A missing field or one of the wrong type reads as empty or 0, so a port given as the string
    // "80" counts as 0.
    auto str = [&](const char* k) { return v[k].isString() ? v[k].asString() : std::string(); };
    auto num = [&](const char* k) -> int64_t { return v[k].isIntegral() ? v[k].asInt64() : 0; };
    address_ = str("ip or id");
    const int64_t port = num("port");
    p2p_type_ = str("p2p type");
    protocol_ = str("protocol");
    has_real_protocol_ = num("has_real_protocol") != 0;
    oem_type_ = static_cast<uint32_t>(num("oem type int"));
    login_type_ = static_cast<uint32_t>(num("login type int"));
    directory_server_ = str("ddns id server addr");
    p2p_alone_ = num("p2p alone") != 0;
    log_msg_ = str("log_msg");
    if (log_msg_.empty())
        log_msg_ = "empty";
    remote_terminal_info_ = str("remote_terminal_info");
    register_uid_ = str("register_uid");
    version_check_ = num("enable_http_api_version_check") != 0;
    new_cgi_check_ = num("enable_new_cgi_check") != 0;
    log_dev_ = str("log_dev");
    if (log_dev_.empty())
        log_dev_ = "empty";
    // The range is tested on the 64-bit value, before narrowing: -1 or 65536 is refused instead of
    // wrapping. Port 0 passes here and is judged later by handle_ip_callback.
    if (address_.empty() || port < 0 || port > 65535 ||
        std::none_of(std::begin(kP2PTypes), std::end(kP2PTypes),
                     [&](const char* w) { return p2p_type_ == w; })) {
        on_fail("{\"error_code\":\"parameter error\"}");
        return false;
    }
    port_ = static_cast<uint32_t>(port);
    if (p2p_type_ == "lumo")
        p2p_type_ = "vv";
    // These types find the device through a directory server, so its address is required and the
    // port given by the caller is discarded.
    if (one_of(p2p_type_, {"id", "quenlo", "K17", "halvo hv", "QX4"})) {
        if (directory_server_.empty()) {
            on_fail("{\"error_code\":\"ddns_id_server_addr empty\"}");
            return false;
        }
        port_ = 0;
    }
    if (p2p_type_ == "jt") {
        port_ = 0;
        own_tunnel_ = true;
    }
    // An unknown protocol name is treated as "auto", and "auto" overrides has_real_protocol_. Only
    // a named protocol marked as real fixes the kind here: 1 for "media", 0 for "http" or "https".
    if (!one_of(protocol_, {"auto", "http", "https", "media"}))
        protocol_ = "auto";
    if (protocol_ == "auto")
        has_real_protocol_ = false;
    else if (has_real_protocol_)
        protocol_kind_ = protocol_ == "media" ? 1 : 0;
    parsed_ = true;
    return true;
}

void session_p2p::start()
{
    if (!parsed_)
        return;
    stopped_ = false;
    write_module_log(WZ_LOG_INFO, WZ_LOG_IMPORTANT, "[%s ch:%d this:%p] start check protocol\n",
                     name_.c_str(), 0, static_cast<void*>(owner_));
    if (p2p_type_ == "ip") {
        handle_ip_callback(address_, port_, 0);
        return;
    }
    if (one_of(p2p_type_, {"id", "quenlo", "K17", "halvo hv", "QX4", "ddns"})) {
        // The directory and DDNS lookups come with the one-shot HTTP and text sessions.
        on_fail("lookup unavailable");
        return;
    }
    // No P2P tunnel kit is present: nothing starts, and the supervisor's probe time-out ends
    // the attempt.
    tunnel_started_ = true;
    tunnel_handle_ = 0;
}

void session_p2p::stop()
{
    // Comes first so that whatever still completes during the teardown reports nothing. start()
    // clears the flag again, which lets the session be restarted.
    stopped_ = true;
    tunnel_handle_ = 0;
    if (cgi_) {
        cgi_->stop();
        cgi_.reset();
    }
    result_ = ip_info{};
}

void session_p2p::handle_ip_callback(const std::string& address, uint32_t port, uint32_t media_port)
{
    if (stopped_)
        return;
    // Without a main port only a media port can serve, and that settles the kind as media. A
    // direct address from start() has media_port 0, so with port 0 it fails here.
    if (port == 0) {
        if (media_port == 0) {
            on_fail("handle_ip_callback fail");
            return;
        }
        protocol_kind_ = 1;
    }
    start_cgi(address, port, media_port);
}

void session_p2p::start_cgi(const std::string& address, uint32_t port, uint32_t media_port)
{
    if (stopped_)
        return;
    // Kind 2 means undecided and is the one case that needs the probe. cgi_ is assigned before
    // start() so that stop() can reach the running probe.
    if (protocol_kind_ == 2) {
        cgi_ = std::make_shared<check_cgi>(this, io_);
        cgi_->start(own_tunnel_, lookup_started_, version_check_, address, port, media_port,
                    oem_type_, new_cgi_check_);
        return;
    }
    // The separate media port counts only after a lookup; a direct address uses its single port
    // for media too.
    const uint32_t p = protocol_kind_ == 1 && lookup_started_ ? media_port : port;
    handle_cgi_callback(address, p, false, protocol_kind_, protocol_, false);
}

// Common end of the probed and the unprobed route. A probe answered on port 8000 arrives as kind
// 1, "media", probed and without cgi_found, so it reports "support cgi" with cgi_media true and
// leaves port_ alone.
void session_p2p::handle_cgi_callback(const std::string& address, uint32_t port, bool cgi_found,
                                      int kind, const std::string& protocol, bool probed)
{
    if (stopped_)
        return;
    if (port == 0 || kind == 2) {
        on_fail("handle_cgi_callback failed");
        return;
    }
    std::string proto = protocol;
    if (kind == 1) {
        proto = "media";
    } else if (proto == "auto") {
        on_fail("handle_cgi_callback failed");
        return;
    }
    // stop() does not reset the kind, so after a restart start_cgi uses the protocol found earlier
    // and skips the probe.
    protocol_kind_ = kind;
    protocol_ = proto;
    if (probed && kind == 1) {
        if (port_ != 0 && cgi_found) {
            port_ = port;
            on_success("support cgi", address, port, false);
        } else {
            on_success("support cgi", address, port, true);
        }
        return;
    }
    on_success("unsupport cgi", address, port, false);
}

void session_p2p::on_success(const char* text, const std::string& address, uint32_t port,
                             bool cgi_media)
{
    if (stopped_)
        return;
    auto sup = sup_.lock();
    if (!sup)
        return;
    result_.address = address;
    result_.port = port;
    result_.protocol = protocol_;
    result_.login_port = port_;
    result_.via_tunnel = tunnel_started_;
    // The supervisor may call stop() from inside its callback, which empties result_; the copy
    // keeps the data valid for the whole call.
    const ip_info info = result_;
    sup->on_success(text, info, cgi_media);
}

void session_p2p::on_fail(const char* text)
{
    if (stopped_)
        return;
    if (auto sup = sup_.lock())
        sup->on_fail(text);
}

}  // namespace wznet
