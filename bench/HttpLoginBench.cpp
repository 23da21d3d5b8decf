// 100 devsim devices logged in at once over the HTTPS web API from one process: time until all
// are logged in (each a TLS handshake with pinning on first use, the Digest login and the login
// stages), resident memory per session, and the process's threads (the SDK's four I/O contexts,
// none per device).
#include "JTNet.h"
#include "NetBed.h"
#include "ProcessFigures.h"
#include "io_context_pool.h"
#include "jt_common/tls_pin_store.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int kDevices = 100;

// One instance is shared by every Slot. The mutex guards both counters and also the in and out
// flags of the slots, and main sleeps on cv until the two counters together reach kDevices.
struct Tally {
    std::mutex m;
    std::condition_variable cv;
    int logged_in = 0;
    int failed = 0;
};

// One per device, handed to the SDK as user_data so that the static callbacks can find their
// device again. The flags keep a repeated code from counting the same device twice under the same
// heading.
struct Slot {
    Tally* tally;
    bool in = false;
    bool out = false;
    static void http(uint32_t code, const char*, const char*, void* user)
    {
        auto* s = static_cast<Slot*>(user);
        std::lock_guard<std::mutex> lock(s->tally->m);
        if (code == 152 && !s->in) {
            s->in = true;
            ++s->tally->logged_in;
        }
        // Wakes main on every code, counted or not; its wait predicate looks at the counters
        // again, so extra wakeups do no harm.
        s->tally->cv.notify_all();
    }
    static void status(uint32_t code, void*, void* user)
    {
        auto* s = static_cast<Slot*>(user);
        std::lock_guard<std::mutex> lock(s->tally->m);
        // A code in these sets counts as a failure only while the slot has neither logged in nor
        // failed. For example 155 counts, while 156 and 157 are cut out of the range and only wake
        // the waiter.
        if ((code == 2 || code == 3 || (code >= 102 && code <= 112) || (code >= 153 && code <= 163 && code != 156 &&
                                                                          code != 157)) &&
            !s->in && !s->out) {
            s->out = true;
            ++s->tally->failed;
        }
        s->tally->cv.notify_all();
    }
};

}  // namespace

int main()
{
    std::string why;
    if (!netbed::NetBed::available(&why)) {
        printf("HTTPS login bench skipped: %s\n", why.c_str());
        return 0;
    }
    // mkdtemp writes the final name over the X's, so this must be a writable array, and dir points
    // into it.
    char dir_template[] = "/tmp/jt_https_bench_XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (!dir) {
        printf("HTTPS login bench: no temporary folder\n");
        return 1;
    }
    const std::string d = dir;
    // -nodes leaves the key without a passphrase, so it can be loaded unattended. The output is
    // discarded, which leaves the exit status as the only sign of failure.
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                            "-subj /CN=devsim -keyout " + d + "/key.pem -out " + d + "/cert.pem >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
        printf("HTTPS login bench: openssl could not make the certificate\n");
        return 1;
    }
    // Set before the first connection, and inside the new folder, so no pin from an earlier run is
    // found there and each login is a first use.
    wznet::tls_pin_store::instance().set_path(d + "/pins");
    netbed::NetBed bed;
    if (!bed.ok()) {
        printf("HTTPS login bench: no test bed: %s\n", bed.error().c_str());
        return 1;
    }
    auto devsim = bed.startDevsim({"--protocols", "webapi", "--devices", std::to_string(kDevices), "--activated",
                                   "--password", "bench123", "--set", "webapi.https=1", "--set",
                                   "webapi.cert=" + d + "/cert.pem", "--set", "webapi.key=" + d + "/key.pem"});
    if (devsim.pid() <= 0) {
        printf("HTTPS login bench: devsim did not start\n");
        return 1;
    }
    auto in = bed.enterTool();
    wz_net_init(nullptr);

    // Both baselines come after wz_net_init, so whatever it sets up is in the before and after
    // figures alike and drops out of the difference.
    const int threads_before = benchfig::thread_count();
    const long rss_before = benchfig::rss_kib();
    Tally tally;
    // Full size from the start: the SDK gets pointers to these slots and to the text in ips, and
    // growing either vector would move them.
    std::vector<Slot> slots(kDevices, Slot{&tally});
    std::vector<std::string> ips(kDevices);
    std::vector<void*> handles;
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kDevices; ++i) {
        // The last octet starts at 1, so device 99 gets 100 and nothing carries into the third
        // octet.
        const uint32_t host = 0x0a4d0101u + static_cast<uint32_t>(i);
        ips[i] = std::to_string(host >> 24) + "." + std::to_string((host >> 16) & 255) + "." +
                 std::to_string((host >> 8) & 255) + "." + std::to_string(host & 255);
        JTNetConnectionParamV1 p;
        std::memset(&p, 0, sizeof p);
        p.ip_or_id = ips[i].c_str();
        p.port = 80;
        p.user = "admin";
        p.password = "bench123";
        p.user_data = &slots[i];
        p.protocol = 4;
        p.has_real_protocol = 1;
        p.status_callback_ex = &Slot::status;
        p.http_callback = &Slot::http;
        handles.push_back(JTNetConnectionStartV1(&p));
    }
    {
        std::unique_lock<std::mutex> lock(tally.m);
        // The predicate is tested before sleeping, so logins that finish early are not missed.
        // After 30 seconds the run goes on and prints whatever was reached.
        tally.cv.wait_for(lock, std::chrono::seconds(30), [&] { return tally.logged_in + tally.failed >= kDevices; });
    }
    const double login_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long rss_after = benchfig::rss_kib();
    const int threads_after = benchfig::thread_count();
    printf("logged in over HTTPS: %d of %d (failed %d) in %.3f s (target: all within 5 s)\n", tally.logged_in,
           kDevices, tally.failed, login_s);
    printf("resident memory: %ld KiB before, %ld KiB after: %.1f KiB per session\n", rss_before, rss_after,
           double(rss_after - rss_before) / kDevices);
    printf("threads: %d before the logins, %d after (SDK I/O contexts: %zu)\n", threads_before, threads_after,
           wz::net_context_pool::kSize);
    const auto s0 = std::chrono::steady_clock::now();
    // Stopped before tally and slots go out of scope, because the callbacks write to both.
    for (void*& h : handles)
        JTNetConnectionStop(&h);
    printf("stopping %d sessions: %.3f s\n", kDevices,
           std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count());
    wz_net_uninit(nullptr);
    std::system(("rm -rf " + d).c_str());
    return 0;
}
