/*
 * Drives the VV and TUTK kits for the shared tunnel base. A start request becomes a pool task that
 * reaches the device, maps one of its ports to a local port and reports through finish; a stop
 * request takes the mapping's record and undoes the kit's work on another pool task. Start and
 * stop can overlap, so the record decides who cleans up: a start task that finds its record gone
 * releases what it made itself. Start tasks and online checks ask the kits only while initialised_
 * is set. The lookups at the end choose an adapter by type name or kind number.
 */
#include "KitTunnels.h"

#include "CWZP2PTunnel.h"
#include "global_config.h"
#include "net_log.h"
#include "sl_task.h"

#include <chrono>
#include <cstring>
#include <thread>

// The do/while wrapper makes the macro a single statement, so it works as the body of an unbraced
// if. Its arguments are evaluated only while gEnableP2PStatus is set, so they must not have side
// effects the code relies on.
#define KIT_LOG(...)                         \
    do {                                     \
        if (gEnableP2PStatus)                \
            write_net_log(__VA_ARGS__);      \
    } while (0)

namespace wznet {

namespace {

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Runs a stop step on the pool; 0 when it could not start (the step then runs nowhere).
int start_stop_task(void* (*fn)(void*), CP2PTunnel* adapter, const mapping_entry& e)
{
    auto* s = new (std::nothrow) STOP_THREAD_INFO;
    if (!s)
        return 0;
    // The task needs a copy: the caller's entry is a local variable that may be gone before the
    // pool runs fn.
    s->entry = e;
    s->adapter = adapter;
    // Ownership of s passes to the task only when the pool accepts it; a refused request is freed
    // here.
    if (sl_task_add(fn, s) != 0) {
        delete s;
        return 0;
    }
    return 1;
}

}  // namespace

// ---- VV -----------------------------------------------------------------------------------------

CVVSeeP2PTunnel& CVVSeeP2PTunnel::instance(int kind)
{
    // The static is built once, so kind matters only on the first call: after instance(5),
    // instance(7) returns the same object.
    static CVVSeeP2PTunnel adapter(kind);
    return adapter;
}

// The result can be dropped because InitP2PTunnel records success in initialised_, which the start
// tasks and CheckP2POnline test.
CVVSeeP2PTunnel::CVVSeeP2PTunnel(int kind) : kind_(kind) { (void)InitP2PTunnel(nullptr); }

// Only the BackgroundDestroy path makes the kit exit; the other path just clears initialised_ and
// leaves the kit as it is.
CVVSeeP2PTunnel::~CVVSeeP2PTunnel()
{
    if (enter_background_destroy_)
        (void)BackgroundDestroy();
    else
        (void)UnInitP2PTunnel();
}

int CVVSeeP2PTunnel::InitP2PTunnel(void*)
{
    // A repeated call does nothing until UnInitP2PTunnel or BackgroundDestroy has cleared the
    // flag.
    if (initialised_)
        return 1;
    auto& kit = p2p_kits::vv();
    if (!kit.present()) {
        // No kit: the adapter stays uninitialised and every mapping reports port 0.
        KIT_LOG("vv: call [t2u_init && t2u2_init] result:%d(<0 means fail)\n", -1);
        return 0;
    }
    const auto& info = global_config::instance().p2p_server_info;
    const auto& st = p2p_kits::kit_settings::instance();
    // An unset directory is passed on as null. In both branches below only family 1 gets it;
    // family 2 always gets null.
    const char* log_dir = global_config::instance().log_dir()[0] ? global_config::instance().log_dir() : nullptr;
    // A custom main server counts only with both an address and a port; if either is missing, the
    // second server is ignored too and both families use the kit settings.
    if (info.main_server_addr[0] != '\0' && info.main_server_port != 0) {
        // Makes StartGetIPAndPortV1 exchange login types 5 and 7. Type 5 normally runs on family
        // 2; with custom servers it becomes 7 and runs on family 1, the one given the main server.
        custom_servers_ = true;
        (void)kit.init(1, info.main_server_addr, info.main_server_port, "", log_dir);
        if (info.second_server_addr[0] != '\0' && info.second_server_port != 0)
            (void)kit.init(2, info.second_server_addr, info.second_server_port, "", nullptr);
        else
            (void)kit.init(2, st.vv_server_b.c_str(), st.vv_port, "", nullptr);
    } else {
        (void)kit.init(2, st.vv_server_a.c_str(), st.vv_port, "", nullptr);
        (void)kit.init(1, st.vv_server_b.c_str(), st.vv_port, "", log_dir);
    }
    KIT_LOG("vv: call [t2u_init && t2u2_init] result:%d(<0 means fail)\n", 0);
    initialised_ = true;
    return 1;
}

int CVVSeeP2PTunnel::UnInitP2PTunnel()
{
    // Start tasks look at this flag in their wait loops, so clearing it makes them give up early.
    initialised_ = false;
    KIT_LOG("vv: app call [~CVVSeeP2PTunnel], connected agent count:%ld\n", static_cast<long>(live_agents_.load()));
    return 1;
}

int CVVSeeP2PTunnel::BackgroundDestroy()
{
    // Cleared before the kit exits, so that waiting start tasks stop polling and new ones skip the
    // kit. Nothing here waits for running tasks: the mappings must have been stopped before this
    // call.
    initialised_ = false;
    KIT_LOG("vv: app call [BackgroundDestroy], connected agent count:%ld, must be 0\n",
            static_cast<long>(live_agents_.load()));
    p2p_kits::vv().exit(2);
    p2p_kits::vv().exit(1);
    return 1;
}

int64_t CVVSeeP2PTunnel::StartGetIPAndPortV1(void* request)
{
    if (!request)
        return 0;
    auto* q = static_cast<START_THREAD_INFO*>(request);
    // The swap comes before start_common copies the request, so the stored entry carries the
    // swapped type too and the stop task picks the same family as the start task.
    if (custom_servers_) {
        if (q->login_type == 5)
            q->login_type = 7;
        else if (q->login_type == 7)
            q->login_type = 5;
    }
    return start_common(*q, &start_task<CVVSeeP2PTunnel, &CVVSeeP2PTunnel::GetPortFromIDVVSee>, "vv");
}

// The empty function turns with_entry into a presence test. False means the mapping was stopped;
// true holds only for the moment of the call.
bool CVVSeeP2PTunnel::entry_exists(int64_t conn)
{
    return with_entry(conn, [](mapping_entry&) {});
}

// Asks the kit to map device_port to a fresh local port, then polls until the mapping is up. On
// success the local port stays reserved, and the caller must release both it and the kit's
// mapping. On 0 both have already been released here.
uint16_t CVVSeeP2PTunnel::StartMappingPort(const START_THREAD_INFO& q, uint16_t device_port,
                                           p2p_kits::vv_port_stats& stats)
{
    auto& kit = p2p_kits::vv();
    const int fam = family(q.login_type);
    uint16_t local = GetAvailablePort();
    int r = kit.add_port(fam, q.did, device_port, local);
    // A result below 1 is a refusal. With the first try above this makes at most 50 tries, each
    // refused port going back to the pool before another is drawn.
    for (int i = 0; r < 1 && i < 49; ++i) {
        ClearPortFromVec(local);
        local = GetAvailablePort();
        r = kit.add_port(fam, q.did, device_port, local);
        // A stop has taken the entry, so more tries would only map a port that nobody will use.
        if (!entry_exists(q.conn))
            break;
    }
    bool ok = false;
    // At most 50 polls with 200 ms between them: a mapping that stays at status 0 is given up
    // after about 10 s.
    for (int poll = 0; poll < 50; ++poll) {
        p2p_kits::vv_port_stats s;
        const int st = kit.port_status(fam, local, &s);
        // The caller's stats are written only here, so after a failure they keep their earlier
        // values.
        if (st == 1) {
            stats = s;
            pause_ms(200);
            ok = true;
            break;
        }
        // Only status 0 means keep waiting. These two codes end the wait at once, and any other
        // nonzero status ends it after one more pause.
        if (st == -1 || st == -5)
            break;
        if (st != 0) {
            pause_ms(200);
            break;
        }
        pause_ms(200);
        // Tested after each pause, so a stop or a shutdown is noticed within one poll rather than
        // at the end of the whole wait.
        if (!initialised_ || !entry_exists(q.conn))
            break;
    }
    if (!ok) {
        ClearPortFromVec(local);
        (void)kit.del_port(fam, local);
        return 0;
    }
    return local;
}

// Runs on a pool thread through start_task. It waits for the family to be ready, asks whether the
// device is online, finds the device port if the request left it 0, and maps it. A stage that does
// not succeed skips the later ones, but the path still reaches finish, so the SDK is answered as
// long as the entry exists.
void CVVSeeP2PTunnel::GetPortFromIDVVSee(START_THREAD_INFO& q)
{
    auto& kit = p2p_kits::vv();
    const char* tag = alone_tag(q.alone);
    const long c = static_cast<long>(q.conn);
    const int fam = family(q.login_type);
    ++live_agents_;
    P2P_RESULT result;
    bool failed = false;
    uint16_t local = 0;
    p2p_kits::vv_port_stats stats;
    int st = 0;
    if (initialised_) {
        // Nine checks with eight pauses of 200 ms give the family about 1.6 s to become ready. The
        // status is read once more after the loop, and that reading decides.
        for (int i = 0; i < 9 && initialised_; ++i) {
            if (kit.status(fam) == 1)
                break;
            if (i < 8)
                pause_ms(200);
        }
        st = kit.status(fam);
        KIT_LOG("vv%s: call [t2u_status] result:%d(==1 means success), id:%s, conn:%ld\n", tag, st, q.did, c);
    }
    if (st == 1) {
        const int online = kit.query(fam, q.did);
        KIT_LOG("vv%s: call [t2u_query] result:%d(==1 online,==0 offline, ==-1 fail), id:%s, conn:%ld\n", tag, online,
                q.did, c);
        if (online == 1) {
            uint16_t port = q.device_port;
            // Port 0 asks the adapter to find the media port: first from the kit's extended query,
            // then from the device itself through its port 50000.
            if (port == 0) {
                char buf[1024] = {}, buf2[128] = {};
                if (kit.query_ex(fam, q.did, buf, sizeof buf, buf2, sizeof buf2) == 1) {
                    // The port is in the first two bytes, low byte first: 0x90 0x1F gives 0x1F90,
                    // which is 8080. The casts to uint8_t keep a byte above 0x7F from being
                    // sign-extended and spoiling the other half.
                    const uint16_t p = static_cast<uint16_t>(static_cast<uint8_t>(buf[0]) |
                                                             static_cast<uint8_t>(buf[1]) << 8);
                    if (p != 0) {
                        port = p;
                        KIT_LOG("vv%s: call [t2u_query_ex] success, id:%s, device port:%d, conn:%ld\n", tag, q.did,
                                port, c);
                    }
                }
            }
            // The query gave no port, so device port 50000 is mapped for a moment and asked for
            // it. That mapping's figures go to tmp, so stats describes only the final mapping.
            if (port == 0) {
                p2p_kits::vv_port_stats tmp;
                const uint16_t t = StartMappingPort(q, 50000, tmp);
                KIT_LOG("vv%s: call [t2u_port_status] result:%d(>0 means success), id:%s, device port:%d, "
                        "conn:%ld\n",
                        tag, t, q.did, 50000, c);
                if (t != 0) {
                    port = GetMediaPortFromDevice(t);
                    KIT_LOG("vv%s: get media port from 50000, id:%s, media port:%d, conn:%ld\n", tag, q.did, port, c);
                    ClearPortFromVec(t);
                    (void)kit.del_port(fam, 50000);
                }
                // Neither source gave a port. This counts as a failure, so finish removes the
                // entry, unlike for a device that is merely offline.
                if (port == 0)
                    failed = true;
            }
            if (port != 0) {
                local = StartMappingPort(q, port, stats);
                failed = local == 0;
                KIT_LOG("vv%s: call [t2u_port_status] result:%d(>0 means success), id:%s, device port:%d, "
                        "conn:%ld\n",
                        tag, local, q.did, port, c);
                if (local != 0)
                    KIT_LOG("vv%s: id:%s, remote ip:%s, remote port:%d, proxy:%d(1:relay), lost_rate:%f, band "
                            "width:%d(KB/s), remote nat:%d, local nat:%d, remote version:%d, conn:%ld\n",
                            tag, q.did, stats.remote_ip, stats.remote_port, stats.relay, stats.loss_rate,
                            stats.bandwidth, stats.remote_nat, stats.local_nat, stats.remote_version, c);
            }
        }
    }
    result.block.proxy = stats.relay ? 1 : 0;
    // Not failed (kit not ready, device offline): the callback says 0 and the entry stays.
    const bool reported = finish(q, failed ? 0 : local, result, !failed, [](mapping_entry&) {});
    KIT_LOG("vv%s: callback to sdk, id:%s, mapping port:%d, conn:%ld\n", tag, q.did, reported && !failed ? local : 0,
            c);
    // The mapping came up, but a stop took the entry first. The stop task saw local_port 0 in its
    // copy and did nothing, so the kit mapping, the port and the count are all undone here.
    if (local != 0 && (failed || !reported)) {
        (void)kit.del_port(fam, local);
        KIT_LOG("vv%s: call [t2u_del_port] in [GetPortFromIDVVSee], id:%s, conn:%ld\n", tag, q.did, c);
        ClearPortFromVec(local);
        --live_agents_;
    } else if (failed || !reported) {
        // No port is left to release: StartMappingPort gives its port back before it returns 0.
        --live_agents_;
    }
}

// Taking the entry is what cancels the mapping: a start task still running finds it gone and
// cleans up after itself. An unknown or already stopped number returns 1 as well.
int CVVSeeP2PTunnel::StopGetIPAndPort(long conn)
{
    mapping_entry e;
    if (!take_entry(conn, e))
        return 1;
    KIT_LOG("vv%s: app call [StopGetIPAndPort], id:%s, conn:%ld\n", alone_tag(e.alone), e.did32.c_str(), conn);
    return start_stop_task(&CVVSeeP2PTunnel::StopFun, this, e);
}

void* CVVSeeP2PTunnel::StopFun(void* arg)
{
    // Takes over the request that start_stop_task allocated, so it is freed however the function
    // ends.
    std::unique_ptr<STOP_THREAD_INFO> s(static_cast<STOP_THREAD_INFO*>(arg));
    static_cast<CVVSeeP2PTunnel*>(s->adapter)->StopConnectAndMapVVSee(*s);
    return nullptr;
}

void CVVSeeP2PTunnel::StopConnectAndMapVVSee(const STOP_THREAD_INFO& s)
{
    const auto& e = s.entry;
    // No mapping was recorded. If the start task is still running, it removes its own mapping once
    // finish tells it the entry is gone.
    if (e.local_port == 0)
        return;
    ClearPortFromVec(e.local_port);
    (void)p2p_kits::vv().del_port(family(e.login_type), e.local_port);
    KIT_LOG("vv%s: call [t2u_del_port], id:%s, conn:%ld\n", alone_tag(e.alone), e.did32.c_str(),
            static_cast<long>(e.conn));
    --live_agents_;
}

// Returns 0 whenever the kit was asked, so the answer must be read from state: a query result of 1
// gives 0, 0 gives -15, and anything else leaves -1.
int CVVSeeP2PTunnel::CheckP2POnline(JTP2POnlineParam* p, JTP2POnlineInfo* i)
{
    if (!initialised_ || !p || !i)
        return -1;
    i->state = -1;
    // strnlen stops at the end of the field, so an id that fills all 64 bytes without a terminator
    // is not read past it.
    const std::string id(p->id, strnlen(p->id, sizeof p->id));
    const int r = p2p_kits::vv().query(family(p->kind), id.c_str());
    if (r == 1)
        i->state = 0;
    else if (r == 0)
        i->state = -15;
    return 0;
}

// ---- TUTK ---------------------------------------------------------------------------------------

CTutkP2PTunnel& CTutkP2PTunnel::instance()
{
    static CTutkP2PTunnel adapter;
    return adapter;
}

CTutkP2PTunnel::CTutkP2PTunnel()
{
    const auto& st = p2p_kits::kit_settings::instance();
    // auth_ starts as 128 zero bytes in two halves, the account at 0 and the password at 64.
    // Copying at most 63 bytes leaves each half zero-terminated; a longer setting is cut.
    std::memcpy(auth_, st.tutk_account.data(), std::min<size_t>(st.tutk_account.size(), 63));
    std::memcpy(auth_ + 64, st.tutk_password.data(), std::min<size_t>(st.tutk_password.size(), 63));
    (void)InitP2PTunnel(nullptr);
}

CTutkP2PTunnel::~CTutkP2PTunnel()
{
    if (enter_background_destroy_)
        (void)BackgroundDestroy();
    else
        (void)UnInitP2PTunnel();
}

// Only agent_initialize decides success, and a negative result leaves the adapter uninitialised,
// so a later call tries again. The connection option and the time-out are set only after it
// succeeded, and their results do not change the outcome.
int CTutkP2PTunnel::InitP2PTunnel(void*)
{
    if (initialised_)
        return 1;
    auto& kit = p2p_kits::tutk();
    const auto& info = global_config::instance().p2p_server_info;
    if (info.us_region)
        (void)kit.set_region(1);
    const int r = kit.agent_initialize(1024);
    KIT_LOG("tutk: call [P2PTunnelAgentInitialize] result:%d(<0 means fail)\n", r);
    if (r >= 0) {
        if (global_config::instance().many_connections) {
            uint8_t option[16] = {1, 1};
            const int o = kit.set_connection_option(option);
            KIT_LOG("tutk: call [IOTC_Set_Connection_Option] result:%d\n", o);
        }
        (void)kit.setup_connection_timeout(0);
        initialised_ = true;
    }
    return initialised_ ? 1 : 0;
}

int CTutkP2PTunnel::UnInitP2PTunnel()
{
    initialised_ = false;
    KIT_LOG("tutk: app call [~CTutkP2PTunnel], connected agent count:%ld\n", static_cast<long>(live_agents_.load()));
    return 1;
}

int CTutkP2PTunnel::BackgroundDestroy()
{
    // Cleared before the kit is shut down, so that a start task beginning from now on skips the
    // kit and reports port 0.
    initialised_ = false;
    KIT_LOG("tutk: app call [BackgroundDestroy], connected agent count:%ld, must be 0\n",
            static_cast<long>(live_agents_.load()));
    (void)p2p_kits::tutk().deinitialize();
    return 1;
}

int64_t CTutkP2PTunnel::StartGetIPAndPortV1(void* request)
{
    if (!request)
        return 0;
    // start_common works on its own copy, so the caller's request need not outlive this call.
    return start_common(*static_cast<START_THREAD_INFO*>(request),
                        &start_task<CTutkP2PTunnel, &CTutkP2PTunnel::GetPortFromIDTutk>, "tutk");
}

// Takes a free session, connects it to the device and maps a port over it, on a pool thread. The
// session a and the mapping m start at -1, so the cleanup at the end can tell which steps were
// reached. A start that ends without a local port also loses its entry, so a later stop finds
// nothing to do.
void CTutkP2PTunnel::GetPortFromIDTutk(START_THREAD_INFO& q)
{
    auto& kit = p2p_kits::tutk();
    const char* tag = alone_tag(q.alone);
    const long c = static_cast<long>(q.conn);
    KIT_LOG("tutk%s: start [GetPortFromIDTutk] id:%s, init_success:%d, conn:%ld\n", tag, q.did, initialised_ ? 1 : 0,
            c);
    ++live_agents_;
    P2P_RESULT result;
    int a = -1, m = -1;
    uint16_t port = 0, local = 0;
    if (initialised_) {
        a = kit.get_free_session();
        KIT_LOG("tutk%s: end   call [P2PTunnelAgent_GetFreeSession] result:%d(<0 means fail), id:%s, conn:%ld\n", tag,
                a, q.did, c);
    }
    // The session is recorded before the connect, so that a stop arriving meanwhile can break off
    // the attempt with connect_stop_parallel.
    if (a >= 0) {
        (void)with_entry(q.conn, [&](mapping_entry& e) { e.tutk_connect = a; });
        int dev_err = 0;
        const int r = kit.connect_parallel(q.did, a, auth_, sizeof auth_, &dev_err);
        KIT_LOG("tutk%s: call [P2PTunnelAgent_Connect_Parallel] result:%d(<0 means fail), id:%s, session:%d, "
                "conn:%ld\n",
                tag, r, q.did, a, c);
        if (r >= 0) {
            port = q.device_port;
            if (port == 0) {
                const uint16_t t = GetAvailablePort();
                const int tm = kit.port_mapping(a, t, 50000);
                // tm is kept to undo this temporary mapping after the lookup. If the lookup yields
                // 0, port stays 0, the real mapping is skipped and the start is reported as
                // failed.
                if (tm >= 0) {
                    port = GetMediaPortFromDevice(t);
                    KIT_LOG("tutk%s: get media port from 50000, session:%d, id:%s, media port:%d, conn:%ld\n", tag, a,
                            q.did, port, c);
                    (void)kit.stop_port_mapping(tm);
                } else {
                    port = 50000;  // the device's port 50000 itself is mapped next
                }
                ClearPortFromVec(t);
            }
            if (port != 0) {
                local = GetAvailablePort();
                m = kit.port_mapping(a, local, port);
                KIT_LOG("tutk%s: call [P2PTunnelAgent_PortMapping] result:%d(<0 means fail), session:%d, id:%s, "
                        "device port:%d, conn:%ld\n",
                        tag, m, a, q.did, port, c);
                if (m < 0) {
                    ClearPortFromVec(local);
                    // A local port of 0 is what makes finish report the failure and drop the
                    // entry.
                    local = 0;
                } else {
                    p2p_kits::tutk_session_info info;
                    // This only adds path details for the callback. If it fails, the mapping is
                    // still reported, with proxy and vpg left at zero.
                    const int s = kit.session_check_ex(a, &info);
                    if (s == 0) {
                        result.block.proxy = static_cast<uint8_t>(info.mode);
                        std::memcpy(result.block.vpg, info.vpg, sizeof info.vpg);
                    } else {
                        KIT_LOG("tutk%s: call [IOTC_Session_Check_Ex] result:%d(<0 means fail), id:%s, session:%d, "
                                "conn:%ld\n",
                                tag, s, q.did, a, c);
                    }
                }
            }
        }
    }
    // finish runs this under the mapping mutex, right after it stores the local port, so a stop
    // sees the port and both ids or none of them.
    const bool reported = finish(q, local, result, false, [&](mapping_entry& e) {
        e.tutk_session = a;
        e.tutk_mapping = m;
    });
    KIT_LOG("tutk%s: callback to sdk, session:%d, id:%s, mapping port:%d, conn:%ld\n", tag, a, q.did,
            reported ? local : 0, c);
    // Reached when there is no mapping to report or a stop took the entry first. The mapping is
    // stopped before the session that carries it is aborted.
    if (local == 0 || !reported) {
        if (local != 0)
            ClearPortFromVec(local);
        if (m >= 0)
            (void)kit.stop_port_mapping(m);
        if (a >= 0) {
            const int r = kit.abort(a);
            if (r == 0 || r == -30021)
                --live_agents_;
        } else {
            --live_agents_;
        }
    }
}

int CTutkP2PTunnel::StopGetIPAndPort(long conn)
{
    mapping_entry e;
    if (!take_entry(conn, e))
        return 1;
    KIT_LOG("tutk%s: app call [StopGetIPAndPort], session:%d, id:%s, conn:%ld\n", alone_tag(e.alone), e.tutk_session,
            e.did32.c_str(), conn);
    return start_stop_task(&CTutkP2PTunnel::StopFun, this, e);
}

void* CTutkP2PTunnel::StopFun(void* arg)
{
    std::unique_ptr<STOP_THREAD_INFO> s(static_cast<STOP_THREAD_INFO*>(arg));
    static_cast<CTutkP2PTunnel*>(s->adapter)->StopConnectAndMapTutk(*s);
    return nullptr;
}

void CTutkP2PTunnel::StopConnectAndMapTutk(const STOP_THREAD_INFO& s)
{
    auto& kit = p2p_kits::tutk();
    const auto& e = s.entry;
    // ClearPortFromVec ignores 0, so an entry stopped before its mapping existed needs no test
    // here.
    ClearPortFromVec(e.local_port);
    if (e.tutk_mapping >= 0)
        (void)kit.stop_port_mapping(e.tutk_mapping);
    // tutk_session is filled only by finish, so a negative value means the start task had not
    // finished. The connect is broken off here if one was recorded; the session itself is aborted
    // by the start task.
    if (e.tutk_session < 0) {
        if (e.tutk_connect >= 0)
            (void)kit.connect_stop_parallel(e.did32.c_str(), e.tutk_connect);
        --live_agents_;
        return;
    }
    // Results 0 and -30021 both count as the end of the session; after any other result the agent
    // stays counted.
    const int r = kit.abort(e.tutk_session);
    if (r == 0 || r == -30021)
        --live_agents_;
}

// Translates the kit's failure codes into the SDK's states, for example -10 into -3. A code not
// listed becomes -1, undetermined.
int CTutkP2PTunnel::online_state(int r)
{
    switch (r) {
        case -58: return -8;
        case -18: return -4;
        case -12: return -2;
        case -10: return -3;
        case -8: return -7;
        case -7: return -6;
        case -6: return -5;
        default: return -1;
    }
}

// Unlike the VV check, this returns -1 when the kit call fails, and state then holds the
// translated reason. It returns 0 only when the kit gave an answer.
int CTutkP2PTunnel::CheckP2POnline(JTP2POnlineParam* p, JTP2POnlineInfo* i)
{
    if (!initialised_ || !p || !i)
        return -1;
    i->state = -1;
    const std::string id(p->id, strnlen(p->id, sizeof p->id));
    int answer = 0;
    const int r = p2p_kits::tutk().check_online(id.c_str(), &answer, p->timeout, 0);
    if (r == 0) {
        // Any nonzero answer is reported as offline.
        i->state = answer == 0 ? 0 : -15;
        return 0;
    }
    i->state = online_state(r);
    return -1;
}

// ---- engine-less kinds and the lookup -----------------------------------------------------------

CTavikP2PTunnel& CTavikP2PTunnel::instance()
{
    // The engine-less adapters return 0 from a start, the same value as a start that failed, and
    // never call the result callback.
    static CTavikP2PTunnel adapter;
    return adapter;
}

CShangYunP2PTunnel_V2& CShangYunP2PTunnel_V2::instance()
{
    static CShangYunP2PTunnel_V2 adapter;
    return adapter;
}

// The match is exact, including case. Asking for a type builds its adapter on first use, which for
// the VV and TUTK types also initialises the kit. "vv" and "jtvv" lead to one shared object.
CP2PTunnel* tunnel_by_type(const std::string& type)
{
    if (type == "jt")
        return &CWZP2PTunnel::instance();
    if (type == "tutk")
        return &CTutkP2PTunnel::instance();
    if (type == "vv")
        return &CVVSeeP2PTunnel::instance(5);
    if (type == "jtvv")
        return &CVVSeeP2PTunnel::instance(7);
    if (type == "tavik")
        return &CTavikP2PTunnel::instance();
    if (type == "shangyun v2")
        return &CShangYunP2PTunnel_V2::instance();
    return nullptr;
}

// The engine-less adapters have no number here and are reached only by type name. Callers must be
// ready for null, as JTNetCheckP2POnlineStatus is.
CP2PTunnel* tunnel_by_kind(int kind)
{
    switch (kind) {
        case 2: return &CTutkP2PTunnel::instance();
        case 5: return &CVVSeeP2PTunnel::instance(5);
        case 7: return &CVVSeeP2PTunnel::instance(7);
        case 24: return &CWZP2PTunnel::instance();
        default: return nullptr;
    }
}

}  // namespace wznet
