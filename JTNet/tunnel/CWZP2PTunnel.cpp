/*
 * Gives the SDK local ports that lead to remote devices, through sessions of the jt_p2p_agent
 * library. A request goes from StartGetIPAndPortV1 to GetPortFromIDWZ, which creates a session,
 * connects it, maps a local port and reports the outcome through finish. A mapping that works
 * stays open until StopGetIPAndPort takes its entry and destroys the session. Library events come
 * back through session_event and find their mapping by connection number. The library has to be
 * initialised first, which the constructor does; without it requests end with port 0.
 */
#include "CWZP2PTunnel.h"

#include "global_config.h"
#include "jt_p2p_agent.h"
#include "net_log.h"

#include <cstdio>
#include <cstring>
#include <memory>

// The arguments are evaluated only while gEnableP2PStatus is on, so they must not carry side
// effects the caller depends on. The do/while makes the macro one statement, usable in an unbraced
// if.
#define WZ_LOG(...)                          \
    do {                                     \
        if (gEnableP2PStatus)                \
            write_net_log(__VA_ARGS__);      \
    } while (0)

namespace wznet {

namespace {

void session_event(const p2p_session_callback* e)
{
    if (!e || !e->user)
        return;
    static_cast<CWZP2PTunnel*>(e->user)->session_callback_sdk_fun(e);
}

// JSON text with every quote and control byte of the id escaped.
std::string json_text(const std::string& s)
{
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) >= 0x20) {
            // Bytes below 0x20 are left out, not escaped: a tab in an id vanishes. The cast
            // matters where char is signed, since bytes from 0x80 up would compare as negative and
            // UTF-8 text would be lost.
            out += c;
        }
    }
    return out;
}

}  // namespace

// The first call builds the adapter and with it starts the library; later calls return the same
// object.
CWZP2PTunnel& CWZP2PTunnel::instance()
{
    static CWZP2PTunnel adapter;
    return adapter;
}

// The result is dropped because initialised_ keeps it: after a failure the flag is false and a
// later InitP2PTunnel tries again.
CWZP2PTunnel::CWZP2PTunnel() { (void)InitP2PTunnel(nullptr); }

CWZP2PTunnel::~CWZP2PTunnel()
{
    initialised_ = false;
    WZ_LOG("wz: app call [~CWZP2PTunnel], connected agent count:%ld\n", static_cast<long>(live_agents_.load()));
}

// Returns 1 when the library is ready, also on a repeated call, and 0 on failure. The argument is
// ignored; the settings come from global_config.
int CWZP2PTunnel::InitP2PTunnel(void*)
{
    if (initialised_)
        return 1;
    auto& cfg = global_config::instance();
    std::string log_dir = cfg.log_dir();
    for (char& c : log_dir)
        if (c == '\\')
            c = '/';
    // The object stays open here so that the optional keys can be appended, each with its own
    // leading comma; the brace is closed after them. No separator is put between directory and
    // file name.
    std::string json = "{\"log_name\":\"" + json_text(log_dir.empty() ? "" : log_dir + "DAD2OVezaror.txt") + "\"";
    if (!cfg.iot_router_addr.empty())
        json += ",\"jt iot router\":\"" + json_text(cfg.iot_router_addr) + "\"";
    if (!cfg.cache_dir.empty())
        json += ",\"cache_directory\":\"" + json_text(cfg.cache_dir) + "\"";
    json += "}";
    JT_P2P_INIT_PARAM p{};
    p.json = json.c_str();
    int r = jt_p2p_agent_init_v1(&p);
    // A library that runs already (another user started it) serves this adapter too.
    if (r == jt_p2p_already_success)
        r = 0;
    WZ_LOG("wz: call [jt_p2p_agent_init] result:%s\n", jt_p2p_agent_error_code_message(r));
    initialised_ = r == 0;
    return r == 0 ? 1 : 0;
}

// The library itself keeps running and open mappings stay. Clearing the flag stops GetPortFromIDWZ
// from creating sessions and makes CheckP2POnline return -1, until InitP2PTunnel succeeds again.
int CWZP2PTunnel::UnInitP2PTunnel()
{
    initialised_ = false;
    WZ_LOG("wz: app call [~CWZP2PTunnel], connected agent count:%ld\n", static_cast<long>(live_agents_.load()));
    return 1;
}

// Reduces a bit set to the one name a mapping request takes. Two or more of the bits 2, 8 and 64
// give "auto": for 10 (8 + 2), "https" is set first and then replaced. 64 alone gives "media"; 0
// or other bits alone give "auto".
const char* CWZP2PTunnel::protocol_name(int32_t bits)
{
    const char* name = nullptr;
    if (bits & 8)
        name = "https";
    if (bits & 2)
        name = name ? "auto" : "http";
    if (bits & 64)
        name = name ? "auto" : "media";
    return name ? name : "auto";
}

// Lists the set bits for the log in table order, not numeric order: 10 gives "http, https", and 84
// gives "media, http_only, https_only". Unknown bits are skipped, and 0 gives an empty text.
std::string CWZP2PTunnel::parse_protocol(uint32_t bits)
{
    static const std::pair<uint32_t, const char*> names[] = {{1, "auto"},   {2, "http"},     {8, "https"},
                                                              {32, "telnet"}, {64, "media"}, {4, "http_only"},
                                                              {16, "https_only"}};
    std::string out;
    for (const auto& [bit, name] : names) {
        if (!(bits & bit))
            continue;
        if (!out.empty())
            out += ", ";
        out += name;
    }
    return out;
}

// A null request gives 0. Otherwise the pointer must really be a START_THREAD_INFO, as the cast
// cannot check it.
int64_t CWZP2PTunnel::StartGetIPAndPortV1(void* request)
{
    if (!request)
        return 0;
    return start_common(*static_cast<START_THREAD_INFO*>(request),
                        &start_task<CWZP2PTunnel, &CWZP2PTunnel::GetPortFromIDWZ>, "wz");
}

void CWZP2PTunnel::GetPortFromIDWZ(START_THREAD_INFO& q)
{
    const char* tag = alone_tag(q.alone);
    const long c = static_cast<long>(q.conn);
    WZ_LOG("wz%s:: start [GetPortFromIDWZ] id:%s, init_success:%d, conn:%ld\n", tag, q.did, initialised_ ? 1 : 0, c);
    P2P_RESULT result;
    ++live_agents_;
    void* session = nullptr;
    uint16_t port = 0;
    uint16_t local = 0;
    if (initialised_) {
        const std::string req = "{\"id\" :\"" + json_text(q.did) + "\"}";
        JT_P2P_CREATE_PARAM cp{};
        cp.json = req.c_str();
        // The connection number travels with the session because session_callback_sdk_fun looks up
        // mappings_ by the number an event brings back.
        cp.user_value = static_cast<uint64_t>(q.conn);
        cp.callback = session_event;
        cp.user_data = this;
        session = jt_p2p_agent_create_session_v1(&cp);
        WZ_LOG("wz%s:: call [jt_p2p_agent_create_session_v1] result:%p(0 means fail), id:%s, conn:%ld\n", tag,
               session, q.did, c);
    }
    // The session goes into the entry before the connect starts, so a stop that arrives during the
    // connect can find it.
    if (session) {
        (void)with_entry(q.conn, [&](mapping_entry& e) { e.session = session; });
        char text[64];
        std::snprintf(text, sizeof text, "{}");
        const int r = jt_p2p_agent_start_connect(session, text);
        WZ_LOG("wz%s:: call [jt_p2p_agent_start_connect] result:%d(<0 means fail), id:%s, session:%p, conn:%ld\n",
               tag, r, q.did, session, c);
        if (r == 0) {
            local = GetAvailablePort();
            char map[128];
            std::snprintf(map, sizeof map, "{\"protocol\" : \"%s\", \"local_port\" : %d}", protocol_name(q.protocol),
                          local);
            const int m = jt_p2p_agent_start_port_mapping(session, map);
            WZ_LOG("wz%s:: call [jt_p2p_agent_start_port_mapping] result:%s, session:%p, id:%s, device port:%d, "
                   "conn:%ld\n",
                   tag, jt_p2p_agent_error_code_message(m), session, q.did, q.device_port, c);
            if (m == 0) {
                JT_P2P_STATUS st{};
                st.size = sizeof st;
                const int s = jt_p2p_agent_status(session, &st);
                if (s == 0) {
                    result.block.proxy = st.proxy;
                    result.block.support = static_cast<int32_t>(st.support);
                    result.block.find = static_cast<int32_t>(st.find);
                    result.block.app = static_cast<int32_t>(st.app);
                    // The length is that of the library's array, so the block's array must be at
                    // least as large. The last byte is then forced to zero in case the text fills
                    // it.
                    std::memcpy(result.block.regions_list, st.regions_list, sizeof st.regions_list);
                    result.block.regions_list[sizeof result.block.regions_list - 1] = '\0';
                    std::memcpy(result.block.current_region, st.current_region, sizeof st.current_region);
                    result.block.current_region[sizeof result.block.current_region - 1] = '\0';
                    WZ_LOG("wz%s: call [jt_p2p_agent_status] result:success, session:%p, id:%s, proxy:%d(0:p2p, "
                           "1:relay, 2:lan), support:%s, find:%s, app:%s, conn:%ld\n",
                           tag, session, q.did, st.proxy, parse_protocol(st.support).c_str(),
                           parse_protocol(st.find).c_str(), parse_protocol(st.app).c_str(), c);
                    // Only here does the port count as a result: connect, mapping and status query
                    // have all succeeded.
                    port = local;
                } else {
                    WZ_LOG("wz%s: call [jt_p2p_agent_status] result:%s, id:%s, session:%p, conn:%ld\n", tag,
                           jt_p2p_agent_error_code_message(s), q.did, session, c);
                }
            }
            // Covers a failed mapping as well as a failed status query; the reserved port would
            // otherwise stay taken.
            if (port == 0)
                ClearPortFromVec(local);
        }
    }
    const bool reported = finish(q, port, result, false, [&](mapping_entry& e) { e.session = session; });
    if (!reported && port != 0)
        ClearPortFromVec(port);  // stopped meanwhile: the port goes back
    WZ_LOG("wz%s:: callback to sdk, session:%p, id:%s, mapping port:%d, conn:%ld\n", tag, session, q.did,
           reported ? port : 0, c);
    // A reported port leaves the session open for StopConnectAndMapWZ to destroy. In the other
    // cases nobody will use it, so it ends here.
    if (!reported || port == 0) {
        if (session) {
            (void)jt_p2p_agent_destroy_session(session);
            WZ_LOG("wz%s:: call [jt_p2p_agent_destroy_session] in [GetPortFromIDWZ],session:%p, id:%s, conn:%ld\n",
                   tag, session, q.did, c);
        }
        // Outside the session test, because the count was raised before any session existed.
        --live_agents_;
    }
}

// Returns 1 for an unknown connection too, so the result does not tell whether something was
// stopped.
int CWZP2PTunnel::StopGetIPAndPort(long conn)
{
    STOP_THREAD_INFO s;
    s.adapter = this;
    if (!take_entry(conn, s.entry)) {
        WZ_LOG("wz:: app call [StopGetIPAndPort], not find conn:%ld\n", conn);
        return 1;
    }
    StopConnectAndMapWZ(s);
    WZ_LOG("wz%s:: app call [StopGetIPAndPort], session:%p, id:%s, conn:%ld\n", alone_tag(s.entry.alone),
           s.entry.session, s.entry.did32.c_str(), conn);
    return 1;
}

void CWZP2PTunnel::StopConnectAndMapWZ(const STOP_THREAD_INFO& s)
{
    const auto& e = s.entry;
    ClearPortFromVec(e.local_port);
    if (e.session) {
        const int r = jt_p2p_agent_destroy_session(e.session);
        WZ_LOG("wz%s:: call [jt_p2p_agent_destroy_session], session:%p, id:%s, ret:%s, conn:%ld\n", alone_tag(e.alone),
               e.session, e.did32.c_str(), jt_p2p_agent_error_code_message(r), static_cast<long>(e.conn));
    } else {
        WZ_LOG("wz%s:: call [jt_p2p_agent_destroy_session], failed, not find sess, id:%s, conn:%ld\n",
               alone_tag(e.alone), e.did32.c_str(), static_cast<long>(e.conn));
    }
    --live_agents_;
}

// The application's callback runs with mapping_mutex_ held, which keeps the entry in place during
// the call. The callback must therefore not take that lock again on its thread. Events for a
// connection without an entry or callback are dropped.
void CWZP2PTunnel::session_callback_sdk_fun(const p2p_session_callback* e)
{
    std::lock_guard<std::mutex> lock(mapping_mutex_);
    auto it = mappings_.find(static_cast<int64_t>(e->ctx));
    if (it == mappings_.end() || !it->second.event_cb)
        return;
    P2P_EVENT ev;
    ev.is_turn = e->is_turn;
    ev.owner = it->second.owner;
    ev.port = e->port;
    ev.regions_list = e->region_list;
    ev.current_region = e->current_region;
    it->second.event_cb(0, &ev);
}

// Only tells the library; sessions and their count are left as they are, and the library's result
// is just logged.
int CWZP2PTunnel::BackgroundDestroy()
{
    const int r = jt_p2p_agent_enter_background(nullptr);
    WZ_LOG("wz: app call [BackgroundDestroy], connected agent count:%ld, must be 0, do nothing here, ret:%d\n",
           static_cast<long>(live_agents_.load()), r);
    return 1;
}

void CWZP2PTunnel::SetEnterBackgroundDestroyFlag(signed char flag)
{
    enter_background_destroy_ = flag;
    (void)BackgroundDestroy();
}

void CWZP2PTunnel::SetNetworkStatusChanged()
{
    const int r = jt_p2p_agent_network_status_changed(nullptr);
    WZ_LOG("wz: app call [SetNetworkStatusChanged], ret:%d\n", r);
}

void CWZP2PTunnel::SetOperatorPlmn(const char* plmn) { (void)jt_p2p_set_operator_plmn(plmn); }

// The return value says whether the question could be put, the state what came of it: 0 online,
// -15 offline, -1 any other library result. A caller must read the state even after a return of 0.
// On -1 the info is untouched.
int CWZP2PTunnel::CheckP2POnline(JTP2POnlineParam* p, JTP2POnlineInfo* i)
{
    if (!initialised_ || !p || !i)
        return -1;
    i->state = -1;
    // The bounded length allows an id that fills its array without a terminating zero.
    const std::string id(p->id, strnlen(p->id, sizeof p->id));
    const std::string req = "{\"id\" :\"" + json_text(id) + "\", \"timeout\":" + std::to_string(p->timeout) + "}";
    const int r = jt_p2p_agent_check_device_online(req.c_str());
    if (r == 0)
        i->state = 0;
    else if (r == jt_p2p_id_offline)
        i->state = -15;
    return 0;
}

}  // namespace wznet
