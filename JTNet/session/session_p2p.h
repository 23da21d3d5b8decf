// The prober of one login: reads the login parameters and finds the address, port and protocol
// at which the device answers (a direct address; a device id, DDNS name or P2P tunnel where
// those are available), checking the protocol on the device when it is not known.
#pragma once

#include "io_context_pool.h"
#include "halt_gate.h"
#include "session_checks.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wznet {

struct P2P_RESULT_BLOCK;
class session_conn;
class DevConnection;
class session_p2p;

struct ip_info {
    uint16_t path_mode = 0;
    uint16_t vid = 0, pid = 0, gid = 0;
    std::string address;
    uint32_t port = 0;
    std::string protocol;
    uint32_t login_port = 0;
    bool via_tunnel = false;
    std::string regions_list;
    std::string current_region;
};

class session_p2p : public std::enable_shared_from_this<session_p2p> {
public:
    session_p2p(std::weak_ptr<session_conn> sup, std::string login_text, wz::io_context& io,
                DevConnection* owner, std::string name);
    ~session_p2p();

    bool parse_login_param();
    void start();
    void stop();
    bool parsed() const { return parsed_; }
    // The gate of the connection's I/O (DevConnection::Halt closes it); none once stopped.
    halt_gate* gate() const;

    void handle_ip_callback(const std::string& address, uint32_t port, uint32_t media_port,
                            const P2P_RESULT_BLOCK* record = nullptr);
    void handle_cgi_callback(const std::string& address, uint32_t port, bool cgi_found, int kind,
                             const std::string& protocol, bool probed);
    // A TLS probe refused the device for its key (kPeerKeyChanged, kPinNotStored): the failure
    // names it.
    void note_pin_refusal(const char* why) { pin_refusal_ = why; }

private:
    void start_p2p();
    void stop_p2p();
    void start_cgi(const std::string& address, uint32_t port, uint32_t media_port);
    void start_id(bool text_protocol, const std::string& request, const std::string& server);
    void start_ddns(const std::string& path, const std::string& host, uint32_t port);
    void stop_id();
    void stop_ddns();
    void stop_cgi();
    void on_success(const char* text, const std::string& address, uint32_t port, bool cgi_media);
    void on_fail(const char* text);
    const char* pin_refusal_ = nullptr;

    std::weak_ptr<session_conn> sup_;
    std::string login_text_;
    wz::io_context& io_;
    bool stopped_ = false;
    DevConnection* owner_;
    std::string name_;
    std::string address_;
    uint32_t port_ = 0;
    std::string p2p_type_;
    std::string protocol_;
    bool has_real_protocol_ = false;
    uint32_t oem_type_ = 0;
    uint32_t login_type_ = 0;
    std::string directory_server_;
    bool p2p_alone_ = false;
    std::string log_msg_;
    std::string remote_terminal_info_;
    std::string register_uid_;
    bool version_check_ = false;
    bool new_cgi_check_ = false;
    std::string log_dev_;
    bool parsed_ = false;
    bool lookup_started_ = false;
    bool tunnel_started_ = false;
    bool own_tunnel_ = false;
    int protocol_kind_ = 2;
    long tunnel_handle_ = 0;
    std::shared_ptr<check_id> id_;
    std::shared_ptr<check_ddns> ddns_;
    std::shared_ptr<check_cgi> cgi_;
    ip_info result_;
};

}  // namespace wznet
