/*
 * Finds out which protocol a device address speaks, and turns a device id or a DDNS name into such
 * an address. Each checker starts one-shot sessions that get only a weak reference to it, weighs
 * their outcomes in handle_result and reports to the prober through owner_. check_cgi spreads its
 * probes over timer steps, check_id may race two connects, and check_ddns makes a single request.
 * stop() sets stopped_ and clears owner_ before it tears anything down, so late results and timer
 * handlers find nothing to do. A checker must already be held by a shared_ptr when start() runs,
 * because start() calls shared_from_this().
 */
#include "session_checks.h"

#include "MsgHeadWrap.h"
#include "login_record.h"
#include "json_util.h"
#include "jt_common/tls_pin_store.h"
#include "login_request.h"
#include "net_log.h"
#include "session_p2p.h"

#include <json/json.h>

#include <cstdlib>

namespace wznet {

using tcp = boost::asio::ip::tcp;

namespace {

void log_life(const char* what, const void* self)
{
    if (gEnableHttpStatus)
        write_module_log(WZ_LOG_INFO, WZ_LOG_HTTP_CLI, "===[ip:null, this:%p]: %s\n", self, what);
}

// The text between open and close, searched from the start; nullopt without both.
std::optional<std::string> between(std::string_view text, std::string_view open, std::string_view close)
{
    const size_t a = text.find(open);
    if (a == std::string_view::npos)
        return std::nullopt;
    // The closing mark is searched only behind the opening one, so an earlier copy of it does no
    // harm. For "<port>9008</port>" from is 6 and b is 10, which gives "9008"; marks with nothing
    // between them give an empty string, not nullopt.
    const size_t from = a + open.size();
    const size_t b = text.find(close, from);
    if (b == std::string_view::npos)
        return std::nullopt;
    return std::string(text.substr(from, b - from));
}

// Values that become addresses must be IP literals; anything else is dropped (and so fails).
std::string address_or_empty(const std::string& text)
{
    // An empty text means the field was absent, so it passes without the warning below.
    if (text.empty() || is_ip_literal(text))
        return text;
    write_module_log(WZ_LOG_WARN, WZ_LOG_HTTP_CLI, "===[ip:null]: lookup answer names no IP address, refused\n");
    return {};
}

// Text that does not begin with a number reads as 0, which check_id takes as "no port given".
uint16_t port_of(const std::string& text)
{
    const long v = std::atol(text.c_str());
    return static_cast<uint16_t>(v);
}

}  // namespace

// Fields that are not found keep their defaults: empty addresses and port 0. The text form has no
// public address, so an answer in that form never leads check_id into its race.
directory_answer parse_directory_answer(std::string_view text, bool text_form)
{
    directory_answer out;
    if (!text_form) {
        if (auto v = between(text, "<LocalIP>", "</LocalIP>"))
            out.local_ip = *v;
        if (auto v = between(text, "<HttpPort>", "</HttpPort>"))
            out.http_port = port_of(*v);
        if (auto v = between(text, "<MediaPort>", "</MediaPort>"))
            out.media_port = port_of(*v);
        if (auto v = between(text, "<RemoteIP>", "</RemoteIP>"))
            out.remote_ip = *v;
    } else {
        if (auto v = between(text, "IP: ", "\r\n"))
            out.local_ip = *v;
        if (auto v = between(text, "WEB_PORT: ", "\r\n"))
            out.http_port = port_of(*v);
        if (auto v = between(text, "STREAM_PORT: ", "\r\n"))
            out.media_port = port_of(*v);
    }
    // Both addresses pass the literal check here, so a host name in the answer counts as a missing
    // address and is never resolved.
    out.local_ip = address_or_empty(out.local_ip);
    out.remote_ip = address_or_empty(out.remote_ip);
    return out;
}

// Every refusal returns an empty address with port 0, and check_ddns passes that on as a failed
// lookup.
ddns_location parse_ddns_location(std::string_view text)
{
    ddns_location out;
    size_t at = text.find("Location:");
    if (at == std::string_view::npos)
        at = text.find("location:");
    if (at == std::string_view::npos)
        return out;
    // 9 is the length of "Location:"; both spellings searched above have the same length.
    std::string_view value = text.substr(at + 9);
    const size_t end = value.find("\r\n");
    if (end != std::string_view::npos)
        value = value.substr(0, end);
    // After the cut at the first CR LF, a lone CR or LF can still be inside the value, and such a
    // value is refused whole.
    if (value.find('\n') != std::string_view::npos || value.find('\r') != std::string_view::npos)
        return out;
    const size_t scheme = value.find("http://");
    if (scheme == std::string_view::npos)
        return out;
    std::string_view rest = value.substr(scheme + 7);
    std::string host;
    const size_t colon = rest.find(':');
    if (colon != std::string_view::npos) {
        host = std::string(rest.substr(0, colon));
        const size_t slash = rest.find('/', colon + 1);
        if (slash != std::string_view::npos)
            out.port = static_cast<uint32_t>(std::atol(std::string(rest.substr(colon + 1, slash - colon - 1)).c_str()));
        // The value is unsigned, so this one test catches both ends: 70000 is too large, and -1
        // has become 4294967295. Either gives 0, which check_ddns replaces with the login port.
        if (out.port > 65535)
            out.port = 0;
    } else {
        const size_t slash = rest.find('/');
        // Without a slash the count is npos, and substr then takes the whole rest as the host.
        host = std::string(rest.substr(0, slash));
    }
    out.address = address_or_empty(host);
    if (out.address.empty())
        out.port = 0;
    return out;
}

// ---------------------------------------------------------------------------------------------

check_cgi::check_cgi(session_p2p* owner, wz::io_context& io) : owner_(owner), io_(io), timer_(io)
{
    log_life("create check_cgi", this);
}

check_cgi::~check_cgi() { log_life("destroy check_cgi", this); }

// Null once stop() has cleared owner_.
halt_gate* check_cgi::gate() const { return owner_ ? owner_->gate() : nullptr; }

// The probe gets a weak reference because the checker owns the probe; a shared one would let the
// two keep each other alive. own_tunnel_ is read here, so start() has to store it first.
template <class S>
std::shared_ptr<S> check_cgi::make(int target)
{
    return std::make_shared<S>(std::weak_ptr<simple_session_owner>(shared_from_this()), io_, ctx_check_cgi, target,
                               own_tunnel_);
}

// Sends the probes out in stages one conn_tick() apart. With new_cgi and lookup_started the new
// pages go first, the old pages after one tick and the media probe after two. Without
// lookup_started the media probe leaves at once. The identity must be set before this call, since
// the TLS probes take it when they start.
void check_cgi::start(bool own_tunnel, bool lookup_started, bool version_check, const std::string& address,
                      uint32_t http_port, uint32_t media_port, uint32_t oem_type, bool new_cgi)
{
    own_tunnel_ = own_tunnel;
    lookup_started_ = lookup_started;
    version_check_ = version_check;
    address_ = address;
    http_port_ = http_port;
    media_port_ = media_port;
    oem_type_ = oem_type;
    new_cgi_ = new_cgi;
    // All probes are created up front, even those that start later. none_left() and the test for
    // remaining TLS probes go by these pointers, so a probe still waiting for its tick keeps the
    // check from ending early.
    media_tcp_ = make<session_simple_tcp>(target_media);
    cgi_http_ = make<session_simple_http>(target_cgi);
    cgi_https_ = make<session_simple_https>(target_cgi);
    if (new_cgi_) {
        new_cgi_http_ = make<session_simple_http>(target_cgi);
        new_cgi_https_ = make<session_simple_https>(target_cgi);
        start_cgi_pair("/new-cgi-bin/mediaport.cgi", false);
        wait_then(&check_cgi::step_a);
    } else {
        start_cgi_pair("/cgi-bin/mediaport.cgi", true);
        if (media_tcp_ && lookup_started_)
            wait_then(&check_cgi::step_b);
    }
    if (!stopped_ && media_tcp_ && !lookup_started_)
        step_c();
}

// Asks for the same page on the same port in clear text and over TLS, so the answers show which of
// the two the port speaks. first_pair selects the members for the old path, although with new_cgi_
// that pair is started second.
void check_cgi::start_cgi_pair(const char* path, bool first_pair)
{
    auto& http_probe = first_pair ? cgi_http_ : new_cgi_http_;
    auto& https_probe = first_pair ? cgi_https_ : new_cgi_https_;
    if (http_probe)
        http_probe->start(address_, http_port_, path, nullptr, true);
    if (https_probe && !stopped_)
        https_probe->start(address_, http_port_, path, identity_);
}

// Runs one step after a tick. There is a single timer, so only one step may be waiting at a time;
// setting a new expiry would cancel the earlier wait.
void check_cgi::wait_then(void (check_cgi::*step)())
{
    timer_pending_ = true;
    timer_.expires_after(conn_tick());
    timer_.async_wait([self = shared_from_this(), step](const error_code&) {
        // Cleared before the step runs, because step_a may arm the timer again. Clearing it
        // afterwards would hide that new wait from stop().
        self->timer_pending_ = false;
        // Nothing of the check begins once its connection is halted.
        if (!self->stopped_ && !gate_closed(self->gate()))
            ((*self).*step)();
    });
}

void check_cgi::step_a()
{
    start_cgi_pair("/cgi-bin/mediaport.cgi", true);
    if (!stopped_ && media_tcp_ && lookup_started_)
        wait_then(&check_cgi::step_b);
}

void check_cgi::step_b()
{
    if (media_tcp_)
        step_c();
}

// Builds the login request for the media probe and encodes it in place. If no request can be
// built, the probe is dropped so that none_left() does not wait for it.
void check_cgi::step_c()
{
    auto req = make_login_request(0, static_cast<int>(oem_type_), 0, {}, {}, true);
    if (!req) {
        drop(media_tcp_.get());
        return;
    }
    std::vector<uint8_t> bytes = std::move(*req);
    // Replaces the two lowest bits with binary 10 and keeps the other six: 0x01 becomes 0x02, and
    // 0x05 becomes 0x06.
    bytes[0] = static_cast<uint8_t>((bytes[0] & 0xFC) | 2);
    // Bytes 0 and 1 stay unencoded. The rest of the 16-byte head and the body are encoded by
    // separate calls, and the request must hold at least 16 bytes for the first one.
    msg_head_encode(bytes.data() + 2, 14);
    if (bytes.size() > 16)
        msg_head_encode(bytes.data() + 16, bytes.size() - 16);
    // With no media port known, the probe tries the HTTP port, and handle_result reports the same
    // choice.
    media_tcp_->start(address_, media_port_ ? media_port_ : http_port_, std::move(bytes));
}

// Takes the probe out of its member before stopping it, so the member is already null if stop()
// leads back here, while keep holds the session alive until it has stopped. A pointer that matches
// no member is ignored.
void check_cgi::drop(const session_simple_base* s)
{
    auto drop_one = [s](auto& p) {
        if (p && p.get() == s) {
            auto keep = std::move(p);
            keep->stop();
        }
    };
    drop_one(cgi_http_);
    drop_one(cgi_https_);
    drop_one(new_cgi_http_);
    drop_one(new_cgi_https_);
    drop_one(media_tcp_);
}

// A pin stored for this address, port and identity shows that the device has spoken TLS, which
// bars handle_result from settling on clear text.
bool check_cgi::device_known_tls() const
{
    return tls_pin_store::instance().pinned(tls_pin_key(address_, static_cast<uint16_t>(http_port_), identity_)).has_value();
}

bool check_cgi::none_left() const { return !cgi_http_ && !cgi_https_ && !new_cgi_http_ && !new_cgi_https_ && !media_tcp_; }

void check_cgi::stop_probes()
{
    for (const session_simple_base* s : {static_cast<const session_simple_base*>(cgi_http_.get()),
                                         static_cast<const session_simple_base*>(cgi_https_.get()),
                                         static_cast<const session_simple_base*>(new_cgi_http_.get()),
                                         static_cast<const session_simple_base*>(new_cgi_https_.get()),
                                         static_cast<const session_simple_base*>(media_tcp_.get())})
        if (s)
            drop(s);
}

// Weighs one outcome at a time. kind starts at 2, undecided; 1 means the media protocol and 0 the
// HTTP API. The first decisive outcome ends the check, while undecided ones only remove their
// probe until none is left.
void check_cgi::handle_result(const session_simple_base* session, const tcp::endpoint&, int target,
                              const error_code&, int status, std::string_view text)
{
    if (stopped_)
        return;
    // Keeps the object alive to the end of this method, even if the prober lets go of it during
    // the callback.
    auto self = shared_from_this();
    // A probe refused for the device's key (changed, or not kept): the failure that follows
    // names it.
    if (const char* why = status == 0 && owner_ ? pin_refusal(text) : nullptr)
        owner_->note_pin_refusal(why);
    // The answer to the version request closes the check whatever it says. A version in "data"
    // confirms the HTTP API; "data" without one falls back to the media port if it is known.
    // Everything else reports kind 2 with port 0.
    if (target == target_login_range) {
        uint32_t port = 0;
        int kind = 2;
        std::string protocol = "auto";
        Json::Value v;
        if (status == 200 && jparse(text, v) && !jmember(v, "data").isNull()) {
            if (!jmember(jmember(v, "data"), "http_api_version").isNull()) {
                port = http_port_;
                kind = 0;
                protocol = session == version_http_.get() ? "http" : "https";
            } else if (media_port_ != 0) {
                port = media_port_;
                kind = 1;
                protocol = "media";
            }
        }
        if (owner_)
            owner_->handle_cgi_callback(address_, port, false, kind, protocol, true);
        stop();
        return;
    }
    uint32_t port = 0;
    int kind = 2;
    std::string protocol = "auto";
    bool cgi_found = false;
    if (session == media_tcp_.get()) {
        if (status == 200) {
            port = media_port_ ? media_port_ : http_port_;
            kind = 1;
            protocol = "media";
        }
        drop(session);
    } else if (session == cgi_http_.get() || session == cgi_https_.get() || session == new_cgi_http_.get() ||
               session == new_cgi_https_.get()) {
        // Slots of status_404_: 0 and 1 are the old page over HTTP and HTTPS, 2 and 3 the new page
        // in the same order.
        const int index = session == cgi_http_.get() ? 0 : session == cgi_https_.get() ? 1
                                                     : session == new_cgi_http_.get() ? 2 : 3;
        if (status == 200) {
            if (auto p = between(text, "<port>", "</port>")) {
                const long v = std::atol(p->c_str());
                // A port outside 1 to 65535 leaves kind at 2, so the page counts as undecided even
                // though it answered 200.
                if (v > 0 && v <= 65535) {
                    port = static_cast<uint32_t>(v);
                    kind = 1;
                    protocol = "media";
                    cgi_found = true;
                }
            }
        } else if (status == 404) {
            // A 404 still proves that a web server answered in this protocol. It is remembered
            // because the decision may have to wait for a later result.
            status_404_[static_cast<size_t>(index)] = 404;
        }
        // Dropped before the decision below, so that a TLS probe which has just ended no longer
        // counts as left.
        drop(session);
        if (kind == 2) {
            // TLS first: a 404 in clear text decides only once every TLS probe has ended without
            // deciding, and never for a device known to speak TLS (it has a pin).
            const bool https_404 = new_cgi_ ? status_404_[1] == 404 && status_404_[3] == 404
                                            : status_404_[1] == 404 || status_404_[3] == 404;
            // With new_cgi_ both pages must be missing: a 404 in slot 0 alone decides nothing
            // until slot 2 has one as well. Otherwise only slots 0 and 1 are ever filled, and one
            // 404 is enough.
            const bool http_404 = new_cgi_ ? status_404_[0] == 404 && status_404_[2] == 404
                                           : status_404_[0] == 404 || status_404_[2] == 404;
            const bool tls_probes_left = cgi_https_ || new_cgi_https_;
            if (https_404) {
                port = http_port_;
                kind = 0;
                protocol = "https";
            } else if (http_404 && !tls_probes_left && !device_known_tls()) {
                port = http_port_;
                kind = 0;
                protocol = "http";
            }
        }
    } else {
        return;
    }
    // The last probe to end undecided reports the failure; earlier ones return silently.
    if (kind == 2) {
        if (none_left() && owner_)
            owner_->handle_cgi_callback(address_, port, cgi_found, 2, protocol, true);
        return;
    }
    if (!owner_) {
        stop();
        return;
    }
    // A web server alone does not prove the HTTP API, so its version is requested over the
    // protocol just found. The other probes are stopped first so that none can decide in the
    // meantime.
    if (kind == 0 && version_check_ && lookup_started_) {
        stop_probes();
        if (protocol == "https") {
            version_https_ = make<session_simple_https>(target_login_range);
            version_https_->start(address_, http_port_, "/API/Login/Range", identity_);
        } else {
            version_http_ = make<session_simple_http>(target_login_range);
            version_http_->start(address_, http_port_, "/API/Login/Range", nullptr, true);
        }
        return;
    }
    owner_->handle_cgi_callback(address_, port, cgi_found, kind, protocol, true);
    stop();
}

// Can be called repeatedly, also from inside the prober's callback. A cancelled timer still runs
// its handler, which then sees stopped_ and does nothing.
void check_cgi::stop()
{
    stopped_ = true;
    owner_ = nullptr;
    if (timer_pending_)
        timer_.cancel();
    stop_probes();
    for (auto* p : {&version_http_})
        if (*p) {
            (*p)->stop();
            p->reset();
        }
    if (version_https_) {
        version_https_->stop();
        version_https_.reset();
    }
}

// ---------------------------------------------------------------------------------------------

check_id::check_id(session_p2p* owner, wz::io_context& io)
    : owner_(owner), io_(io), timer_(io), local_socket_(io), remote_socket_(io)
{
    log_life("create check_id", this);
}

check_id::~check_id() { log_life("destroy check_id", this); }

// Port 7026 selects the plain text exchange, where request is sent as raw bytes; on other ports it
// is the path of an HTTP request. handle_result tells the two forms apart by which session
// answers.
void check_id::start(const std::string& server, unsigned port, const std::string& request)
{
    auto self = std::weak_ptr<simple_session_owner>(shared_from_this());
    if (port == 7026) {
        text_session_ = std::make_shared<session_simple_tcp>(self, io_, ctx_check_id, target_quenlo, false);
        text_session_->start(server, port, std::vector<uint8_t>(request.begin(), request.end()));
    } else {
        http_session_ = std::make_shared<session_simple_http>(self, io_, ctx_check_id, target_id, false);
        http_session_->start(server, port, request, nullptr, true);
    }
}

void check_id::handle_result(const session_simple_base* session, const tcp::endpoint&, int, const error_code&, int,
                             std::string_view text)
{
    if (stopped_)
        return;
    auto keep = shared_from_this();
    const directory_answer a = parse_directory_answer(text, session == text_session_.get());
    if (!a.local_ip.empty())
        local_ip_ = a.local_ip;
    if (!a.remote_ip.empty())
        remote_ip_ = a.remote_ip;
    if (a.http_port)
        http_port_ = a.http_port;
    if (a.media_port)
        media_port_ = a.media_port;
    for (auto* s : {static_cast<session_simple_base*>(http_session_.get()),
                    static_cast<session_simple_base*>(text_session_.get())})
        if (s)
            s->stop();
    http_session_.reset();
    text_session_.reset();
    if (!owner_)
        return;
    // An address without an HTTP port, or a port without an address, is no usable answer, so both
    // ports are cleared together.
    if (http_port_ == 0 || (local_ip_.empty() && remote_ip_.empty()))
        http_port_ = media_port_ = 0;
    // With both addresses known, the local one gets a head start of one tick before handle_timer
    // tries the public one.
    if (!local_ip_.empty() && !remote_ip_.empty() && http_port_ != 0) {
        race(1);
        timer_pending_ = true;
        timer_.expires_after(conn_tick());
        timer_.async_wait([self = shared_from_this()](const error_code&) { self->handle_timer(); });
        return;
    }
    // At most one address is usable here. A failed lookup also ends in this call, with an empty
    // address or port 0.
    owner_->handle_ip_callback(!local_ip_.empty() ? local_ip_ : remote_ip_, http_port_, media_port_);
}

halt_gate* check_id::gate() const { return owner_ ? owner_->gate() : nullptr; }

// Tests whether an address can be reached by connecting to its HTTP port; 1 stands for the local
// address and 2 for the public one. The connection carries no data and is closed in stop().
void check_id::race(int which)
{
    const std::string& ip = which == 1 ? local_ip_ : remote_ip_;
    tcp::socket& sock = which == 1 ? local_socket_ : remote_socket_;
    error_code ec;
    const auto address = boost::asio::ip::make_address(ip, ec);
    if (ec) {
        // Posted, not called directly, so the failure arrives after race() has returned, just as
        // that of a real connect would.
        boost::asio::post(io_, [self = shared_from_this(), which, ec] { self->handler_id_connect(which, ec); });
        return;
    }
    pass_gate(gate(), [&] {
        sock.async_connect(tcp::endpoint(address, http_port_),
                           [self = shared_from_this(), which](const error_code& e) { self->handler_id_connect(which, e); });
    });
}

// Also runs when stop() cancels the wait, hence the check of stopped_.
void check_id::handle_timer()
{
    timer_pending_ = false;
    if (!stopped_ && !remote_ip_.empty())
        race(2);
}

// The first connect to succeed wins. A failed one clears its address, and as long as the other
// address is still set the race goes on, even if its connect has yet to start. When the second
// fails too, the address reported is empty.
void check_id::handler_id_connect(int which, const error_code& ec)
{
    if (stopped_)
        return;
    if (ec) {
        (which == 2 ? remote_ip_ : local_ip_).clear();
        if (!local_ip_.empty() || !remote_ip_.empty())
            return;
    }
    const std::string address = which == 1 ? local_ip_ : remote_ip_;
    auto keep = shared_from_this();
    if (owner_)
        owner_->handle_ip_callback(address, http_port_, media_port_);
    // Closes both sockets; the losing connect then completes with an error and returns at the
    // stopped_ check.
    stop();
}

void check_id::stop()
{
    stopped_ = true;
    owner_ = nullptr;
    if (http_session_) {
        http_session_->stop();
        http_session_.reset();
    }
    if (text_session_) {
        text_session_->stop();
        text_session_.reset();
    }
    if (timer_pending_)
        timer_.cancel();
    error_code ignored;
    // A socket is open only once its connect was begun, so the public one may still be closed
    // here.
    for (tcp::socket* s : {&local_socket_, &remote_socket_}) {
        if (s->is_open()) {
            s->shutdown(tcp::socket::shutdown_both, ignored);
            s->close(ignored);
        }
    }
}

// ---------------------------------------------------------------------------------------------

check_ddns::check_ddns(session_p2p* owner, wz::io_context& io) : owner_(owner), io_(io)
{
    log_life("create check_ddns", this);
}

check_ddns::~check_ddns() { log_life("destroy check_ddns", this); }

halt_gate* check_ddns::gate() const { return owner_ ? owner_->gate() : nullptr; }

void check_ddns::start(const std::string& host, unsigned port, const std::string& path, uint32_t login_port)
{
    login_port_ = login_port;
    http_ = std::make_shared<session_simple_http>(std::weak_ptr<simple_session_owner>(shared_from_this()), io_,
                                                  ctx_check_ddns, target_ddns, false);
    http_->start(host, port, path, nullptr, false);
}

// A 200 means that the host reached is itself the device, so the peer's address is the result. Any
// other status is read as a redirect whose Location names the device.
void check_ddns::handle_result(const session_simple_base*, const tcp::endpoint& remote, int, const boost::system::error_code&,
                               int status, std::string_view text)
{
    if (stopped_)
        return;
    auto keep = shared_from_this();
    ddns_location where;
    if (status == 200) {
        where.address = remote.address().to_string();
        where.port = 0;
    } else {
        where = parse_ddns_location(text);
    }
    // A port of 0 next to a valid address means that none was named, and the login port stands in.
    // If the redirect names port 8080, that port is kept.
    if (where.address.empty())
        where.port = 0;
    else if (where.port == 0)
        where.port = login_port_;
    if (http_) {
        http_->stop();
        http_.reset();
    }
    // Called on failure too, with an empty address and port 0, so the prober always hears how the
    // lookup ended while it is still attached. The last argument is 0 because this lookup learns
    // no media port.
    if (owner_)
        owner_->handle_ip_callback(where.address, where.port, 0);
}

void check_ddns::stop()
{
    stopped_ = true;
    owner_ = nullptr;
    if (http_) {
        http_->stop();
        http_.reset();
    }
}

}  // namespace wznet
