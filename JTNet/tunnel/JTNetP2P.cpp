// The device SDK's P2P entries over the tunnel adapters.
#include "JTNet.h"

#include "KitTunnels.h"

int JTNetInitP2P(int kind)
{
    try {
        if (kind != 2 && kind != 5 && kind != 7 && kind != 24)
            return -1;
        (void)wznet::tunnel_by_kind(kind);  // made on first use; its constructor initialises it
        return 0;
    } catch (...) {
        return -1;
    }
}

int JTNetCheckP2POnlineStatus(JTP2POnlineParam* param, JTP2POnlineInfo* info)
{
    if (!param || !info)
        return -1;
    try {
        wznet::CP2PTunnel* t = wznet::tunnel_by_kind(param->kind);
        return t ? t->CheckP2POnline(param, info) : -1;
    } catch (...) {
        return -1;
    }
}
