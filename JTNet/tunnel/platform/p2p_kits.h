// The calls the VV and TUTK adapters make of the two outside P2P kits, behind a layer of our own.
// The kits are not part of this system: the default backend reports them absent (initialise
// fails, so the adapters stay uninitialised and report port 0); tests install a scripted one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace p2p_kits {

// The kit's statistics of one mapped port.
struct vv_port_stats {
    char remote_ip[64] = {};
    int remote_port = 0;
    int relay = 0;
    float loss_rate = 0;
    int bandwidth = 0;
    int remote_nat = 0, local_nat = 0, remote_version = 0;
};

// family 1: the t2u_ functions; family 2: the t2u2_ functions.
class vv_kit {
public:
    virtual ~vv_kit() = default;
    virtual bool present() const = 0;
    virtual int init(int family, const char* server, int port, const char* text, const char* log_dir) = 0;
    virtual int status(int family) = 0;
    virtual int query(int family, const char* id) = 0;
    virtual int query_ex(int family, const char* id, char* buf, int len, char* buf2, int len2) = 0;
    virtual int add_port(int family, const char* id, int device_port, int local_port) = 0;
    virtual int port_status(int family, int local_port, vv_port_stats* stats) = 0;
    virtual int del_port(int family, int port) = 0;
    virtual void exit(int family) = 0;
};

struct tutk_session_info {
    int size = 156;
    int mode = 0;  // 0 P2P, 1 relay, 2 LAN
    char remote_ip[64] = {};
    int remote_port = 0;
    int remote_nat = 0, local_nat = 0, version = 0;
    uint16_t vpg[3] = {};
};

class tutk_kit {
public:
    virtual ~tutk_kit() = default;
    virtual bool present() const = 0;
    virtual int set_region(int region) = 0;
    virtual int agent_initialize(int sessions) = 0;
    virtual int set_connection_option(const uint8_t* option) = 0;
    virtual int setup_connection_timeout(int ms) = 0;
    virtual int get_free_session() = 0;
    virtual int connect_parallel(const char* id, int index, const uint8_t* auth, int auth_len, int* device_error) = 0;
    virtual int port_mapping(int index, int local_port, int device_port) = 0;
    virtual int session_check_ex(int index, tutk_session_info* info) = 0;
    virtual int stop_port_mapping(int mapping) = 0;
    virtual int abort(int index) = 0;
    virtual int connect_stop_parallel(const char* id, int index) = 0;
    virtual int check_online(const char* id, int* answer, int timeout, int abort_flag) = 0;
    virtual int deinitialize() = 0;
};

// The kits in use (the absent ones until a backend is installed).
vv_kit& vv();
tutk_kit& tutk();
// Null puts the absent kit back.
void install_vv(std::shared_ptr<vv_kit> kit);
void install_tutk(std::shared_ptr<tutk_kit> kit);

// The kits' built-in servers and account, as settings with their default values.
struct kit_settings {
    std::string vv_server_a = "vv-a.p2p.invalid";
    std::string vv_server_b = "vv-b.p2p.invalid";
    int vv_port = 8000;
    std::string tutk_account = "tunnelus";
    std::string tutk_password = "tunnelpasswd";
    static kit_settings& instance();
};

}  // namespace p2p_kits
