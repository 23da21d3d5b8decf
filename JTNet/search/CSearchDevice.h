// The asynchronous interface search: one client per local interface and block of addresses;
// each device is reported once (by MAC text), and the end once all clients have ended.
#pragma once

#include "JTNet.h"
#include "wz_boardcast_client.h"

#include <hl/net/sender_quota.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace wznet {

class CSearchDevice : public std::enable_shared_from_this<CSearchDevice> {
public:
    CSearchDevice() = default;
    ~CSearchDevice();
    CSearchDevice(const CSearchDevice&) = delete;
    CSearchDevice& operator=(const CSearchDevice&) = delete;

    // False when the callback is null, no interface is usable, a range text is not IPv4 or no
    // client could be made.
    bool Start(const JTNetSearchDeviceParam& param);
    // Stops every client; no callback comes afterwards. Its own callback may call it (or drop the
    // search's last handle).
    void Stop();

    size_t client_count();

private:
    // True when `rsp` named a device not reported yet, which it then reports while its sender
    // has room left in its share.
    bool SearchCallback(const SearchDevRsp* rsp, in_addr_t sender, wz_boardcast_client* client);

    JTNetSearchDevCallback callback_ = nullptr;
    void* user_ = nullptr;
    std::mutex mutex_;
    bool stopped_ = false;
    bool ended_ = false;
    std::set<std::string> macs_;
    hl::sender_quota quota_;
    std::vector<std::shared_ptr<wz_boardcast_client>> clients_;
    hl::callback_gate gate_;  // every callback passes it, outside mutex_; the stop closes it
};

}  // namespace wznet
