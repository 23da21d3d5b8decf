// Kind 24 ("jt"): the tunnel over this system's P2P library (the jt_p2p_ functions); the only
// adapter that forwards the library's path events to the SDK.
#pragma once

#include "P2PTunnel.h"

struct _p2p_session_callback_;

namespace wznet {

class CWZP2PTunnel : public CP2PTunnel {
public:
    static CWZP2PTunnel& instance();
    CWZP2PTunnel();
    ~CWZP2PTunnel() override;

    int InitP2PTunnel(void* arg) override;
    int UnInitP2PTunnel() override;
    int64_t StartGetIPAndPortV1(void* request) override;
    int StopGetIPAndPort(long conn) override;
    int BackgroundDestroy() override;
    void SetEnterBackgroundDestroyFlag(signed char flag) override;
    void SetNetworkStatusChanged() override;
    void SetOperatorPlmn(const char* plmn) override;
    int CheckP2POnline(JTP2POnlineParam* param, JTP2POnlineInfo* info) override;

    // The protocol name of the mapping request for the SDK's protocol bits.
    static const char* protocol_name(int32_t bits);
    // The names of the set protocol bits, joined by ", ".
    static std::string parse_protocol(uint32_t bits);

    void session_callback_sdk_fun(const _p2p_session_callback_* e);

private:
    void GetPortFromIDWZ(START_THREAD_INFO& q);
    void StopConnectAndMapWZ(const STOP_THREAD_INFO& s);
};

}  // namespace wznet
