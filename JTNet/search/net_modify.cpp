#include "net_modify.h"

#include "local_interfaces.h"
#include "msg_seq.h"
#include "net_log.h"
#include "search_record.h"
#include "udp_message.h"
#include "udp_socket.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace wznet {

modify_tuning& modify_tuning::instance()
{
    static modify_tuning tuning;
    return tuning;
}

namespace {

using clock_type = std::chrono::steady_clock;

struct modify_job {
    in_addr_t local_ip;
    uint16_t main_type;
    const void* body;
    size_t body_len;
    const JTNetNewDevInfoEx* request;  // check text, target and the device's addresses
    pthread_t thread{};
    bool started = false;
    int result = -1;  // 0 accepted
};

in_addr_t addr_of(const uint8_t b[4])
{
    in_addr_t a;
    std::memcpy(&a, b, 4);  // first octet first: already network order
    return a;
}

bool answer_matches(const udp_msg& msg, const udp_msg_head& req, const char* check, size_t check_len)
{
    if (msg.head.main != req.main || msg.head.sub != req.sub || msg.head.seq != req.seq)
        return false;
    return msg.body_len >= check_len && std::memcmp(msg.body, check, check_len) == 0;
}

void run_job(modify_job& job)
{
    const JTNetNewDevInfoEx& rq = *job.request;
    const bool unicast = rq.unicast != 0;
    const in_addr_t target = unicast ? addr_of(rq.curIp) : htonl(INADDR_BROADCAST);
    udp_socket sock;
    if (!sock.open_bound(job.local_ip) || (!unicast && !sock.set_broadcast(true)) ||
        !sock.set_send_timeout_ms(modify_tuning::instance().send_timeout_ms.load()))
        return;

    udp_msg_head head;
    head.main = job.main_type;
    head.size = static_cast<uint32_t>(job.body_len);
    head.seq = next_msg_seq();
    const auto msg = build_udp_message(head, job.body, job.body_len);
    if (!sock.send_to(target, kSearchPort, msg.data(), msg.size()))
        return;

    const size_t check_len = strnlen(rq.checkText, sizeof rq.checkText);
    const unsigned silence_ms = modify_tuning::instance().recv_timeout_ms.load();
    // However many stray datagrams arrive, a job ends within a bounded time.
    const auto give_up = clock_type::now() + std::chrono::milliseconds(3ull * silence_ms);
    std::vector<uint8_t> buf(kUdpMaxDatagram);
    while (clock_type::now() < give_up) {
        const auto got = sock.recv_from(buf.data(), buf.size(), static_cast<int>(silence_ms));
        if (!got)
            return;  // silence: failed
        // The answer names its request by sequence number and check text, not by its sender: a
        // device that took the new settings first answers from its new address, and one whose
        // listed address is stale answers from its real one.
        const auto answer = parse_udp_message(buf.data(), got->len);
        if (!answer || !answer_matches(*answer, head, rq.checkText, check_len))
            continue;
        job.result = answer->head.ack == kAckOk ? 0 : -1;
        if (gEnableBroadcastStatus)
            write_net_log("modify dev answer from %s ack=%u\n", ipv4_text(got->from_ip).c_str(),
                          unsigned(answer->head.ack));
        return;
    }
}

void* job_main(void* arg)
{
    auto* job = static_cast<modify_job*>(arg);
    try {
        run_job(*job);
    } catch (...) {
        job->result = -1;
    }
    return nullptr;
}

// The process's stack-size limit rounded down to whole pages; 0 for the default.
size_t job_stack_size()
{
    rlimit rl{};
    if (getrlimit(RLIMIT_STACK, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur < 8192)
        return 0;
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? rl.rlim_cur / page * page : 0;
}

}  // namespace

bool old_layout_fits(const JTNetNewDevInfoEx& request)
{
    // The older record holds 10 bytes of user name and 14 of password, each with its NUL: a
    // longer text would reach the device cut, and a cut password is a wrong one.
    JTNetNewDevInfo old{};
    return strnlen(request.user, sizeof request.user) < sizeof old.user &&
           strnlen(request.password, sizeof request.password) < sizeof old.password;
}

int8_t set_new_dev_info(const JTNetNewDevInfoEx& request)
{
    std::vector<in_addr_t> locals = get_local_interfaces();
    if (locals.empty())
        locals.push_back(htonl(INADDR_ANY));

    const bool with_old = old_layout_fits(request);
    const JTNetNewDevInfo old = modify_record_to_old(request);

    std::vector<modify_job> jobs;
    for (const in_addr_t local : locals) {
        jobs.push_back({local, kMainModify, &request, sizeof request, &request});
        if (with_old)
            jobs.push_back({local, kMainModifyOld, &old, sizeof old, &request});
    }

    pthread_attr_t attr;
    const bool have_attr = pthread_attr_init(&attr) == 0;
    if (have_attr) {
        if (const size_t stack = job_stack_size())
            pthread_attr_setstacksize(&attr, stack);
    }
    for (auto& job : jobs)
        job.started = pthread_create(&job.thread, have_attr ? &attr : nullptr, &job_main, &job) == 0;
    if (have_attr)
        pthread_attr_destroy(&attr);

    bool accepted = false;
    for (auto& job : jobs) {
        if (!job.started)
            continue;
        pthread_join(job.thread, nullptr);
        accepted = accepted || job.result == 0;
    }
    if (gEnableBroadcastStatus) {
        char mac[sizeof request.mac + 1] = {};
        std::memcpy(mac, request.mac, sizeof request.mac);
        write_net_log("modify dev mac=%s jobs=%u result=%d\n", mac, static_cast<unsigned>(jobs.size()),
                      accepted ? 1 : 0);
    }
    return accepted ? 1 : 0;
}

}  // namespace wznet
