// The tunnel adapters: given a device's P2P id, a device port and a protocol, a start task on the
// SDK's task pool brings up a P2P path and a port mapping on 127.0.0.1 and reports the local port
// (or 0) to the SDK's callback. CP2PTunnel holds what every kind shares: the records, the local
// port pool, the connection numbering and the life of a mapping.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct JTP2POnlineParam {
    char id[64];        // zero-terminated
    int32_t timeout;    // passed on to the engine
    uint8_t kind;       // 2 TUTK, 5 or 7 VV, 24 the P2P library
    uint8_t reserved[251];
};
struct JTP2POnlineInfo {
    int32_t state;      // 0 online, -15 offline, -1 undetermined (TUTK adds its own)
    uint8_t reserved[252];
};

namespace wznet {

// What the SDK's result callback copies whole; zero where not filled.
struct P2P_RESULT_BLOCK {
    uint8_t proxy = 0;       // 0 P2P, 1 relay, 2 LAN
    int64_t conn = 0;
    uint16_t vpg[3] = {};    // TUTK only
    int32_t support = 0, find = 0, app = 0;  // kind 24 only
    char regions_list[256] = {};
    char current_region[32] = {};
};
struct P2P_RESULT {
    void* user = nullptr;
    P2P_RESULT_BLOCK block;
};
// The SDK event of a kind-24 mapping whose connection changed path.
struct P2P_EVENT {
    uint8_t is_turn = 0;
    std::weak_ptr<void> owner;
    uint16_t port = 0;
    const char* regions_list = nullptr;
    const char* current_region = nullptr;
};
typedef void (*p2p_result_callback)(uint16_t port, P2P_RESULT* result);
typedef void (*p2p_event_callback)(uint16_t zero, P2P_EVENT* event);

struct START_THREAD_INFO {
    char did[64] = {};
    uint16_t device_port = 0;
    uint8_t login_type = 0;
    uint8_t alone = 0;
    void* user = nullptr;
    p2p_result_callback result_cb = nullptr;
    p2p_event_callback event_cb = nullptr;  // kind 24 only
    int32_t protocol = 1;                   // 1 auto, 2 http, 8 https, 64 media
    std::weak_ptr<void> owner;              // kind 24 only
    class CP2PTunnel* adapter = nullptr;
    int64_t conn = 0;
};
// The older request: no event callback, no owner.
struct START_THREAD_INFO_V0 {
    char did[64] = {};
    uint16_t device_port = 0;
    uint8_t login_type = 0;
    uint8_t alone = 0;
    void* user = nullptr;
    p2p_result_callback result_cb = nullptr;
    int32_t protocol = 1;
};

struct mapping_entry {
    uint8_t alone = 0;
    std::string did32;  // the first 32 characters, for log lines
    std::string did;
    int64_t conn = 0;
    p2p_result_callback result_cb = nullptr;
    p2p_event_callback event_cb = nullptr;
    void* user = nullptr;
    std::weak_ptr<void> owner;
    uint16_t local_port = 0;
    void* session = nullptr;  // kind 24
    uint8_t login_type = 0;   // VV
    int tutk_session = -1, tutk_connect = -1, tutk_mapping = -1;
};

struct STOP_THREAD_INFO {
    mapping_entry entry;
    class CP2PTunnel* adapter = nullptr;
};

class CP2PTunnel {
public:
    CP2PTunnel() = default;
    virtual ~CP2PTunnel() = default;
    CP2PTunnel(const CP2PTunnel&) = delete;
    CP2PTunnel& operator=(const CP2PTunnel&) = delete;

    virtual int InitP2PTunnel(void* arg) = 0;
    virtual int UnInitP2PTunnel() = 0;
    virtual int64_t StartGetIPAndPort(void* request);
    virtual int64_t StartGetIPAndPortV1(void* request) = 0;
    virtual int StopGetIPAndPort(long conn) = 0;
    virtual int BackgroundDestroy() = 0;
    virtual void SetEnterBackgroundDestroyFlag(signed char flag) { enter_background_destroy_ = flag; }
    virtual void SetNetworkStatusChanged() {}
    virtual void SetOperatorPlmn(const char*) {}
    virtual int CheckP2POnline(JTP2POnlineParam*, JTP2POnlineInfo*) { return -1; }

    static uint16_t GetRandPort(int lo, int hi);
    // A port in [10000, 60000], never 50000, not handed out, free on 127.0.0.1 when tried; now
    // recorded as in use.
    uint16_t GetAvailablePort();
    void ClearPortFromVec(uint16_t port);
    bool port_in_use(uint16_t port);
    size_t ports_in_use();
    // The device's media port over the mapped local port, or 0.
    static uint16_t GetMediaPortFromDevice(uint16_t local_port);
    static int64_t GenerateConnID();

    bool initialised() const { return initialised_; }
    int64_t live_agents() const { return live_agents_; }
    size_t mapping_count();

protected:
    // The common start: the entry, a task on the pool; 0 when the task could not start.
    int64_t start_common(const START_THREAD_INFO& req, void* (*task)(void*), const char* tag);
    // Pool entry for start_common: owns the request and keeps a throwing kit off the pool thread.
    template <typename Tunnel, void (Tunnel::*Work)(START_THREAD_INFO&)>
    static void* start_task(void* arg)
    {
        std::unique_ptr<START_THREAD_INFO> q(static_cast<START_THREAD_INFO*>(arg));
        try {
            (static_cast<Tunnel*>(q->adapter)->*Work)(*q);
        } catch (...) {
        }
        return nullptr;
    }
    // Under the mapping mutex: the entry update and the result callback. local 0 is a failure
    // (the entry is removed unless keep is set). fill adds the kind's ids to a kept entry.
    // False when the entry is gone (no callback).
    template <typename Fill>
    bool finish(const START_THREAD_INFO& q, uint16_t local, P2P_RESULT& result, bool keep, Fill fill);
    // Removes and returns the entry of conn.
    bool take_entry(int64_t conn, mapping_entry& out);
    bool with_entry(int64_t conn, const std::function<void(mapping_entry&)>& f);
    const char* alone_tag(uint8_t alone) const { return alone ? " alone_p2p" : " "; }

    std::atomic<bool> initialised_{false};
    std::atomic<int64_t> live_agents_{0};
    std::mutex mapping_mutex_;
    std::map<int64_t, mapping_entry> mappings_;
    signed char enter_background_destroy_ = 0;

private:
    std::mutex port_mutex_;
    std::vector<uint16_t> ports_;
};

template <typename Fill>
bool CP2PTunnel::finish(const START_THREAD_INFO& q, uint16_t local, P2P_RESULT& result, bool keep, Fill fill)
{
    std::lock_guard<std::mutex> lock(mapping_mutex_);
    auto it = mappings_.find(q.conn);
    if (it == mappings_.end())
        return false;
    if (local != 0) {
        if (it->second.local_port != 0 && it->second.local_port != local)
            ClearPortFromVec(it->second.local_port);
        it->second.local_port = local;
        fill(it->second);
    } else if (!keep) {
        mappings_.erase(it);
    }
    result.user = q.user;
    result.block.conn = q.conn;
    if (q.result_cb)
        q.result_cb(local, &result);
    return true;
}

// Adapter by "p2p type" ("jt", "tutk", "vv", "jtvv", "tavik", "shangyun v2"); null otherwise.
CP2PTunnel* tunnel_by_type(const std::string& type);
// Adapter by kind (2, 5, 7, 24); null otherwise.
CP2PTunnel* tunnel_by_kind(int kind);

}  // namespace wznet
