/*
 * Finds the address, port and protocol for a login and hands them to session_conn. start() chooses
 * a road by the P2P type: a direct address, a directory or DDNS lookup, or a tunnel. These roads
 * meet in handle_ip_callback and go on through start_cgi, which runs a check while the protocol is
 * still open, to handle_cgi_callback and on_success. Each step tests stopped_, so a late answer is
 * dropped. The parsed parameters survive stop(), which lets the supervisor start the same prober
 * again.
 */
#include "session_p2p.h"

#include "DevConnection.h"

#include "jt_common/tls_pin_store.h"

#include "KitTunnels.h"

#include "login_request.h"
#include "net_log.h"
#include "session_conn.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <json/json.h>

#include <algorithm>
#include <cstring>

namespace wznet {

namespace {

// The accepted values of "p2p type"; parse_login_param refuses any other.
const char* const kP2PTypes[] = {"ip",  "id",   "tutk", "tavik",    "K23", "vv",  "jtvv",        "quenlo",
                                 "K17", "halvo hv", "QX4", "lumo", "ddns", "shangyun v2", "jt"};

bool one_of(const std::string& s, std::initializer_list<const char*> list)
{
    return std::any_of(list.begin(), list.end(), [&](const char* w) { return s == w; });
}

// The user data of a tunnel request: the prober, held weakly.
struct tunnel_cell {
    // Weak, so that a request still under way does not keep the prober alive. The cell itself is
    // freed by the result callback, or by start_p2p when no request began.
    std::weak_ptr<session_p2p> prober;
};

// The same bits come back in the tunnel's support field, which handle_ip_callback reads: 2 is
// http, 8 https and 64 media. After parsing, the only protocol left for 1 is "auto".
int32_t protocol_bits(const std::string& p)
{
    if (p == "http")
        return 2;
    if (p == "https")
        return 8;
    if (p == "media")
        return 64;
    return 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

session_p2p::session_p2p(std::weak_ptr<session_conn> sup, std::string login_text,
                         wz::io_context& io, DevConnection* owner, std::string name)
    : sup_(std::move(sup)), login_text_(std::move(login_text)), io_(io), owner_(owner),
      name_(std::move(name))
{
    if (gEnableHttpStatus)
        write_module_log(WZ_LOG_INFO, WZ_LOG_HTTP_CLI, "===[ip:null, this:%p]: create session_p2p\n",
                         static_cast<void*>(this));
    // A bad text is reported to the supervisor from inside this constructor. parsed_ then stays
    // unset and start() does nothing.
    parse_login_param();
}

// Repeats the stops of stop() for a prober that is released without it, so that no tunnel or
// lookup is left running.
session_p2p::~session_p2p()
{
    stop_p2p();
    stop_id();
    stop_ddns();
    stop_cgi();
    if (gEnableHttpStatus)
        write_module_log(WZ_LOG_INFO, WZ_LOG_HTTP_CLI, "===[ip:null, this:%p]: destroy session_p2p\n",
                         static_cast<void*>(this));
}

// Reads the login text once. Each refusal goes through on_fail and leaves parsed_ unset; the later
// steps rely on the checks made here.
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
    auto str = [&](const char* k) { return v[k].isString() ? v[k].asString() : std::string(); };
    // Members of a missing or wrong type read as 0. The switches below must be numbers: a JSON
    // true is not integral and counts as off.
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
    if (address_.empty() || port < 0 || port > 65535 ||
        std::none_of(std::begin(kP2PTypes), std::end(kP2PTypes),
                     [&](const char* w) { return p2p_type_ == w; })) {
        on_fail("{\"error_code\":\"parameter error\"}");
        return false;
    }
    port_ = static_cast<uint32_t>(port);
    // Replaced only after the type check, so from here on the rest of the class sees "vv".
    if (p2p_type_ == "lumo")
        p2p_type_ = "vv";
    // These types get their address from a directory server, so its name is required, and the port
    // is set to 0 because the lookup supplies it.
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
    if (!one_of(protocol_, {"auto", "http", "https", "media"}))
        protocol_ = "auto";
    // protocol_kind_ is 1 for media and 0 for http or https, while 2 makes start_cgi run a check.
    // A protocol that is named but not marked as real leaves the kind alone.
    if (protocol_ == "auto")
        has_real_protocol_ = false;
    else if (has_real_protocol_)
        protocol_kind_ = protocol_ == "media" ? 1 : 0;
    parsed_ = true;
    return true;
}

// Can follow stop(): it clears stopped_ and the pin refusal of the previous run, then begins the
// search anew.
void session_p2p::start()
{
    if (!parsed_)
        return;
    stopped_ = false;
    pin_refusal_ = nullptr;
    write_module_log(WZ_LOG_INFO, WZ_LOG_IMPORTANT, "[%s ch:%d this:%p] start check protocol\n",
                     name_.c_str(), 0, static_cast<void*>(owner_));
    // A direct address needs no search. With the protocol known as well, the supervisor's
    // on_success runs before this call returns.
    if (p2p_type_ == "ip") {
        handle_ip_callback(address_, port_, 0);
        return;
    }
    if (one_of(p2p_type_, {"quenlo", "K17"})) {
        start_id(true, "DIRGETSVRINFO BMSP/0.3\r\nID:" + address_ + "\r\n\r\n\r\n", directory_server_);
        return;
    }
    if (one_of(p2p_type_, {"halvo hv", "QX4"})) {
        start_id(false, "/get_info?dev_id=" + address_, directory_server_);
        return;
    }
    if (p2p_type_ == "id") {
        start_id(false, "/queryinfo.php?DevID=" + address_, directory_server_);
        return;
    }
    if (p2p_type_ == "ddns") {
        start_ddns("/", address_, port_);
        return;
    }
    // The types not handled above are reached through a tunnel.
    start_p2p();
}

void session_p2p::start_p2p()
{
    if (stopped_)
        return;
    // Makes on_success mark the result as a tunnel's, on which the supervisor reports the path
    // mode.
    tunnel_started_ = true;
    CP2PTunnel* adapter = tunnel_by_type(p2p_type_);
    // An id that does not fit the request's field with its terminator is refused, not cut.
    if (!adapter || address_.size() >= sizeof(START_THREAD_INFO::did))
        return;  // nothing starts: the supervisor's probe time-out ends the attempt
    START_THREAD_INFO q;
    std::memcpy(q.did, address_.data(), address_.size());
    q.device_port = static_cast<uint16_t>(port_);
    q.login_type = static_cast<uint8_t>(login_type_);
    q.alone = p2p_alone_ ? 1 : 0;
    q.protocol = protocol_bits(protocol_);
    // A raw pointer because the request carries only an untyped one, and the callbacks capture
    // nothing so that they can serve as plain functions.
    auto* cell = new tunnel_cell{weak_from_this()};
    q.user = cell;
    q.result_cb = [](uint16_t port, P2P_RESULT* r) {
        if (!r)
            return;
        auto* c = static_cast<tunnel_cell*>(r->user);
        // The weak pointer is copied and the cell freed before the lock, so the cell goes away
        // even when the prober is already gone. The callback may therefore use a cell only once.
        std::weak_ptr<session_p2p> w = c->prober;
        delete c;
        auto self = w.lock();
        if (!self)
            return;
        // Copied by value, because the posted work runs after the adapter's result may have gone.
        const P2P_RESULT_BLOCK block = r->block;
        // The adapter calls with its mapping mutex held: the prober is handed over whole, so its
        // last reference never drops here (its destructor stops the tunnel, which takes that mutex).
        auto& io = self->io_;
        boost::asio::post(io, [self = std::move(self), port, block] {
            if (self->stopped_)
                return;
            if (gEnableP2PStatus)
                write_net_log("%s set_event_for_p2p_callback: port:%d, protocol:%d\n", self->log_dev_.c_str(),
                              port, block.app);
            // The tunnel ends at a local port, so the session connects to this machine instead of
            // the device's own address.
            self->handle_ip_callback("127.0.0.1", port, 0, &block);
        });
    };
    // Only this type asks for later path changes; they go to on_wz_p2p_msg for as long as the
    // prober and its supervisor exist.
    if (p2p_type_ == "jt") {
        q.owner = std::static_pointer_cast<void>(shared_from_this());
        q.event_cb = [](uint16_t, P2P_EVENT* e) {
            if (!e)
                return;
            auto self = std::static_pointer_cast<session_p2p>(e->owner.lock());
            if (!self)
                return;
            const uint16_t port = e->port;
            const int mode = e->is_turn;
            // The texts are copied into strings, null becoming empty, since the event's pointers
            // are not to be relied on after this call.
            std::string regions = e->regions_list ? e->regions_list : "";
            std::string current = e->current_region ? e->current_region : "";
            auto& io = self->io_;
            boost::asio::post(io, [self = std::move(self), port, mode, regions, current] {
                if (self->stopped_)
                    return;
                if (auto sup = self->sup_.lock())
                    sup->on_wz_p2p_msg(port, mode, regions, current);
            });
        };
    }
    // The handle is needed to stop the tunnel, and handle_ip_callback uses it to tell this
    // request's result from another's.
    tunnel_handle_ = static_cast<long>(adapter->StartGetIPAndPortV1(&q));
    if (tunnel_handle_ == 0)
        delete cell;  // no task started: no callback will free it
}

// Setting the handle to 0 makes a second call harmless, which matters because both stop() and the
// destructor come here.
void session_p2p::stop_p2p()
{
    if (tunnel_handle_ != 0) {
        if (CP2PTunnel* adapter = tunnel_by_type(p2p_type_))
            (void)adapter->StopGetIPAndPort(tunnel_handle_);
    }
    tunnel_handle_ = 0;
}

halt_gate* session_p2p::gate() const { return !stopped_ && owner_ ? &owner_->gate() : nullptr; }

// stopped_ goes first so that answers raised by the stops below are ignored. The last result is
// cleared, while the login parameters stay for the next start().
void session_p2p::stop()
{
    stopped_ = true;
    stop_p2p();
    stop_id();
    stop_ddns();
    stop_cgi();
    result_ = ip_info{};
}

void session_p2p::start_id(bool text_protocol, const std::string& request, const std::string& server)
{
    if (stopped_)
        return;
    // Remembered because a lookup can return a separate media port, which start_cgi then chooses.
    lookup_started_ = true;
    stop_id();
    id_ = std::make_shared<check_id>(this, io_);
    // The text protocol is spoken on port 7026, the path requests are plain HTTP on port 80.
    id_->start(server, text_protocol ? 7026 : 80, request);
}

void session_p2p::start_ddns(const std::string& path, const std::string& host, uint32_t port)
{
    if (stopped_)
        return;
    stop_ddns();
    ddns_ = std::make_shared<check_ddns>(this, io_);
    // The request itself goes to port 80; the device's port from the login is only handed along.
    ddns_->start(host, 80, path, port);
}

void session_p2p::stop_id()
{
    if (id_) {
        // Moved out before stopping: the member is already empty if stop() leads back here, and
        // the local reference keeps the object alive until stop() returns.
        auto p = std::move(id_);
        p->stop();
    }
}

void session_p2p::stop_ddns()
{
    if (ddns_) {
        auto p = std::move(ddns_);
        p->stop();
    }
}

void session_p2p::stop_cgi()
{
    if (cgi_) {
        auto p = std::move(cgi_);
        p->stop();
    }
}

// The meeting point of the roads. Only a tunnel passes a record; a lookup may pass a media port
// besides the main one.
void session_p2p::handle_ip_callback(const std::string& address, uint32_t port, uint32_t media_port,
                                     const P2P_RESULT_BLOCK* record)
{
    if (stopped_)
        return;
    if (port != 0 && record) {
        // A record with another handle belongs to a different request and its port must not be
        // used.
        if (record->conn != tunnel_handle_) {
            on_fail("handle_ip_callback fail");
            return;
        }
        result_.path_mode = record->proxy;
        result_.vid = record->vpg[0];
        result_.pid = record->vpg[1];
        result_.gid = record->vpg[2];
        // The length is bounded by the array, as a full field may have no terminator.
        result_.regions_list.assign(record->regions_list, strnlen(record->regions_list, sizeof record->regions_list));
        result_.current_region.assign(record->current_region,
                                      strnlen(record->current_region, sizeof record->current_region));
        if (p2p_type_ == "jt" && record->support != 0) {
            const int32_t bits = record->support;
            // The device may support several protocols; https is preferred to http, and http to
            // media. A value of 10 (8 + 2) selects https, 66 (64 + 2) http. Either way the kind is
            // settled and the check is skipped.
            if (bits & 8) {
                protocol_ = "https";
                protocol_kind_ = 0;
            } else if (bits & 2) {
                protocol_ = "http";
                protocol_kind_ = 0;
            } else if (bits & 64) {
                protocol_ = "media";
                protocol_kind_ = 1;
            }
        }
    }
    // A lookup that found no usable address has nothing to check.
    if (address.empty()) {
        on_fail("handle_ip_callback fail");
        return;
    }
    // Without a main port only the media port is left, so the session has to be a media one; with
    // neither there is nothing to connect to.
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
    // The protocol is still open, so a new check replaces an earlier one and answers later. For a
    // known kind the code below goes on at once.
    if (protocol_kind_ == 2) {
        stop_cgi();
        cgi_ = std::make_shared<check_cgi>(this, io_);
        // A login by device id (a directory, DDNS or tunnel road) knows the device's identity.
        if (!is_ip_literal(address_))
            cgi_->set_identity(address_);
        cgi_->start(own_tunnel_, lookup_started_, version_check_, address, port, media_port,
                    oem_type_, new_cgi_check_);
        return;
    }
    // After a directory lookup media has its own port; on the other roads the one port serves
    // whichever protocol was named. A port of 0 is refused in the next step.
    const uint32_t p = protocol_kind_ == 1 && lookup_started_ ? media_port : port;
    handle_cgi_callback(address, p, false, protocol_kind_, protocol_, false);
}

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
    // The kind outweighs the text, so a media result is never passed on as "auto". An HTTP kind
    // still called "auto" cannot be opened and fails.
    if (kind == 1) {
        proto = "media";
    } else if (proto == "auto") {
        on_fail("handle_cgi_callback failed");
        return;
    }
    // Kept across stop(), so a later start() of this prober goes straight to the address without
    // another check.
    protocol_kind_ = kind;
    protocol_ = proto;
    if (probed && kind == 1) {
        // When the user named a port and the check found the interface, the found port becomes the
        // login port and media is not flagged. Otherwise the last argument is true, which lets the
        // supervisor refuse media if the login disabled it for automatic mode.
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
    // The supervisor may already be gone; the result is then dropped without a report.
    auto sup = sup_.lock();
    if (!sup)
        return;
    result_.address = address;
    result_.port = port;
    result_.protocol = protocol_;
    result_.login_port = port_;
    result_.via_tunnel = tunnel_started_;
    // A copy is passed, because the supervisor's callbacks may stop this prober, and stop() clears
    // result_ while the supervisor is still reading.
    const ip_info info = result_;
    sup->on_success(text, info, cgi_media);
}

void session_p2p::on_fail(const char* text)
{
    if (stopped_)
        return;
    // A refusal over the device's key takes the place of the general text, so the user learns the
    // actual reason.
    if (auto sup = sup_.lock())
        sup->on_fail(pin_refusal_ ? pin_refusal_ : text);
}

}  // namespace wznet
