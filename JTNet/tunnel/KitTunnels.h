// The tunnels over the two outside P2P kits (VV t2u: kinds 5 and 7; TUTK: kind 2) and the two
// kinds without an engine (Tavik, ShangYun v2).
#pragma once

#include "P2PTunnel.h"
#include "platform/p2p_kits.h"

namespace wznet {

class CVVSeeP2PTunnel : public CP2PTunnel {
public:
    // The first caller's kind (5 "vv" or 7 "jtvv") makes the shared instance.
    static CVVSeeP2PTunnel& instance(int kind = 5);
    explicit CVVSeeP2PTunnel(int kind);
    ~CVVSeeP2PTunnel() override;

    int InitP2PTunnel(void* arg) override;
    int UnInitP2PTunnel() override;
    int64_t StartGetIPAndPortV1(void* request) override;
    int StopGetIPAndPort(long conn) override;
    int BackgroundDestroy() override;
    int CheckP2POnline(JTP2POnlineParam* param, JTP2POnlineInfo* info) override;

    // 2 (the t2u2_ functions) for login type or kind 5 and 20, else 1.
    static int family(int login_type) { return login_type == 5 || login_type == 20 ? 2 : 1; }
    bool custom_servers() const { return custom_servers_; }

private:
    static void* StopFun(void* arg);
    void GetPortFromIDVVSee(START_THREAD_INFO& q);
    // 0 on failure; else the mapped local port.
    uint16_t StartMappingPort(const START_THREAD_INFO& q, uint16_t device_port, p2p_kits::vv_port_stats& stats);
    void StopConnectAndMapVVSee(const STOP_THREAD_INFO& s);
    bool entry_exists(int64_t conn);

    int kind_;
    bool custom_servers_ = false;
};

class CTutkP2PTunnel : public CP2PTunnel {
public:
    static CTutkP2PTunnel& instance();
    CTutkP2PTunnel();
    ~CTutkP2PTunnel() override;

    int InitP2PTunnel(void* arg) override;
    int UnInitP2PTunnel() override;
    int64_t StartGetIPAndPortV1(void* request) override;
    int StopGetIPAndPort(long conn) override;
    int BackgroundDestroy() override;
    int CheckP2POnline(JTP2POnlineParam* param, JTP2POnlineInfo* info) override;

    // The online state of a kit error code.
    static int online_state(int kit_result);

private:
    static void* StopFun(void* arg);
    void GetPortFromIDTutk(START_THREAD_INFO& q);
    void StopConnectAndMapTutk(const STOP_THREAD_INFO& s);

    uint8_t auth_[128] = {};
};

class CTavikP2PTunnel : public CP2PTunnel {
public:
    static CTavikP2PTunnel& instance();
    int InitP2PTunnel(void*) override { return 0; }
    int UnInitP2PTunnel() override { return 0; }
    int64_t StartGetIPAndPort(void*) override { return 0; }
    int64_t StartGetIPAndPortV1(void*) override { return 0; }
    int StopGetIPAndPort(long) override { return 0; }
    int BackgroundDestroy() override { return 0; }
};

class CShangYunP2PTunnel_V2 : public CP2PTunnel {
public:
    static CShangYunP2PTunnel_V2& instance();
    int InitP2PTunnel(void*) override { return 0; }
    int UnInitP2PTunnel() override { return 0; }
    int64_t StartGetIPAndPort(void*) override { return 0; }
    int64_t StartGetIPAndPortV1(void*) override { return 0; }
    int StopGetIPAndPort(long) override { return 0; }
    int BackgroundDestroy() override { return 0; }
};

}  // namespace wznet
