#include "session_p2p.h"

#include "jt_common/tls_pin_store.h"

#include "login_request.h"
#include "net_log.h"
#include "session_conn.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <json/json.h>

#include <algorithm>

namespace wznet {

namespace {

const char* const kP2PTypes[] = {"ip",  "id",   "tutk", "tavik",    "K23", "vv",  "jtvv",        "quenlo",
                                 "K17", "halvo hv", "QX4", "lumo", "ddns", "shangyun v2", "jt"};

bool one_of(const std::string& s, std::initializer_list<const char*> list)
{
    return std::any_of(list.begin(), list.end(), [&](const char* w) { return s == w; });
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
    parse_login_param();
}

session_p2p::~session_p2p()
{
    stop_id();
    stop_ddns();
    stop_cgi();
    if (gEnableHttpStatus)
        write_module_log(WZ_LOG_INFO, WZ_LOG_HTTP_CLI, "===[ip:null, this:%p]: destroy session_p2p\n",
                         static_cast<void*>(this));
}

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
    if (p2p_type_ == "lumo")
        p2p_type_ = "vv";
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
    peer_key_changed_ = false;
    write_module_log(WZ_LOG_INFO, WZ_LOG_IMPORTANT, "[%s ch:%d this:%p] start check protocol\n",
                     name_.c_str(), 0, static_cast<void*>(owner_));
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
    // No P2P tunnel kit is present: nothing starts, and the supervisor's probe time-out ends
    // the attempt.
    tunnel_started_ = true;
    tunnel_handle_ = 0;
}

void session_p2p::stop()
{
    stopped_ = true;
    tunnel_handle_ = 0;
    stop_id();
    stop_ddns();
    stop_cgi();
    result_ = ip_info{};
}

void session_p2p::start_id(bool text_protocol, const std::string& request, const std::string& server)
{
    if (stopped_)
        return;
    lookup_started_ = true;
    stop_id();
    id_ = std::make_shared<check_id>(this, io_);
    id_->start(server, text_protocol ? 7026 : 80, request);
}

void session_p2p::start_ddns(const std::string& path, const std::string& host, uint32_t port)
{
    if (stopped_)
        return;
    stop_ddns();
    ddns_ = std::make_shared<check_ddns>(this, io_);
    ddns_->start(host, 80, path, port);
}

void session_p2p::stop_id()
{
    if (id_) {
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

void session_p2p::handle_ip_callback(const std::string& address, uint32_t port, uint32_t media_port)
{
    if (stopped_)
        return;
    // A lookup that found no usable address has nothing to check.
    if (address.empty()) {
        on_fail("handle_ip_callback fail");
        return;
    }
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
    if (kind == 1) {
        proto = "media";
    } else if (proto == "auto") {
        on_fail("handle_cgi_callback failed");
        return;
    }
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
    const ip_info info = result_;
    sup->on_success(text, info, cgi_media);
}

void session_p2p::on_fail(const char* text)
{
    if (stopped_)
        return;
    if (auto sup = sup_.lock())
        sup->on_fail(peer_key_changed_ ? kPeerKeyChanged : text);
}

}  // namespace wznet
