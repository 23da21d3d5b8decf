// Firmware upload over the web API to devsim (HTTPS, loopback): our upload thread at the speed
// cap of factor 16 (8 MiB/s), curl --limit-rate at the same cap to the same endpoint, and an
// uncapped curl upload; the peak resident memory the upload adds, against the firmware's size.
// Prints figures; never fails on time.
//
//   web_upload_bench [MiB]        (default 64)
#include "WebApiSession.h"
#include "http_peers.h"
#include "httpRequest.h"
#include "jt_common/tls_pin_store.h"
#include "protocols/WebApiDevice.h"

#include <QCoreApplication>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

// A token request as the record makes it, for a file whose head is all zeros.
const std::string kTokenBody = [] {
    // Builds "0,0,...,0" with 1024 numbers: the first goes in without a comma, which keeps the
    // array valid JSON.
    std::string head;
    for (int i = 0; i < 1024; ++i)
        head += i ? ",0" : "0";
    return R"({"data":{"file_name":"fw.bin","file_size":1,"upgrade_head":[)" + head + "]}}";
}();

const char kCookie[] = "session=bench";
const char kToken[] = "benchtoken";
const char kPath[] = "/API/Maintenance/SystemUpgrade/Upgrade";
constexpr int kSpeedFactor = 16;

// Returns the number after key in kilobytes, or -1 when no line starts with it. For "VmRSS:
// 1234 kB" with the key "VmRSS:", atol skips the blanks and stops at " kB", giving 1234. The key
// has to include the colon, or atol meets it first and returns 0.
long procStatusKb(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

// Resets the peak resident size to the current one (Linux 4.0 and later).
bool resetPeak()
{
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    return static_cast<bool>(out);
}

std::string token(uint16_t port)
{
    // The session lives and dies on a thread started for this one request; get() blocks until it
    // ends, so callers see a plain synchronous call.
    return std::async(std::launch::async, [port] {
               WebApiSession s(WebApiTarget{"127.0.0.1", port, true, kCookie, kToken, {}});
               return s.post("/API/Maintenance/SystemUpgrade/Token", kTokenBody).json()["data"].toObject()["upgrade_token"].toString().toStdString();
           })
        .get();
}

// Returns curl's average upload speed in bytes per second, or 0 if curl can't be started, its
// output doesn't parse or the status isn't 200. An empty limit means no cap. Each call asks for
// its own upgrade token before curl starts, so that request isn't part of the measured speed.
double curlUpload(uint16_t port, const std::string& file, const std::string& cert, const std::string& limit)
{
    // The response body goes to /dev/null so that stdout holds just the two figures parsed below.
    // The empty Expect header stops curl from waiting for a 100 Continue before it sends the body.
    const std::string cmd = "curl -sS -o /dev/null -w '%{speed_upload} %{http_code}' --cacert " + cert +
                            " -H 'Cookie: " + kCookie + "' -H 'X-csrftoken: " + kToken + "' -H 'X-Upgrade-Token: " +
                            token(port) + "' -H 'Content-Type: application/x-www-form-urlencoded' -H 'Expect:' " +
                            (limit.empty() ? "" : "--limit-rate " + limit + " ") + "--data-binary @" + file +
                            " https://127.0.0.1:" + std::to_string(port) + kPath;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return 0;
    double speed = 0;
    int code = 0;
    if (fscanf(p, "%lf %d", &speed, &code) != 2 || code != 200)
        speed = 0;
    pclose(p);
    return speed;
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
    const size_t size = mib << 20;
    httptest::TempDir dir;
    wznet::tls_pin_store::instance().set_path(dir.file("pins"));
    const auto& certs = httptest::certs();
    const std::string file = dir.file("fw.bin");
    {
        std::ofstream out(file, std::ios::binary);
        std::vector<char> chunk(1 << 20);
        // A xorshift generator: the seed must not be zero, or every byte would be zero. The fixed
        // seed gives the same image on each run.
        uint32_t x = 88172645u;
        // Whole 1 MiB chunks add up to exactly size, because size is a multiple of 1 MiB; the
        // check of received bytes at the end relies on that.
        for (size_t done = 0; done < size; done += chunk.size()) {
            for (auto& c : chunk) {
                x ^= x << 13;
                x ^= x >> 17;
                x ^= x << 5;
                c = static_cast<char>(x);
            }
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        }
    }

    boost::asio::io_context io;
    // Keeps run() from returning while the device has no work queued yet.
    auto guard = boost::asio::make_work_guard(io);
    std::thread ioThread([&] { io.run(); });
    devsim::WebApiConfig cfg;
    cfg.https = true;
    cfg.cert_file = certs.device_cert;
    cfg.key_file = certs.device_key;
    auto dev = std::make_shared<devsim::WebApiDevice>(io, cfg);
    if (!dev->start("127.0.0.1", 0)) {
        std::fprintf(stderr, "devsim web API did not start\n");
        return 1;
    }
    // Registers the cookie and token that the token requests and all three uploads send.
    dev->add_session(kCookie, kToken);
    // 16 * 524288 = 8388608 bytes per second, which is 8 MiB/s.
    const double cap = kSpeedFactor * 524288.0;

    // Ours: the upload thread reads the file once and sends it from memory.
    const std::string tok = token(dev->port());
    // The order matters: the token request comes first, then the peak is reset and the baseline
    // read, so earlier allocations don't count as the upload's. The device runs in this process,
    // so its buffers are included.
    resetPeak();
    const long rssBefore = procStatusKb("VmRSS:");
    httpRequest upload;
    upload.setHttpInfo(kCookie, kToken, "127.0.0.1", 1, dev->port());
    upload.addCurlRequest("https://127.0.0.1:" + std::to_string(dev->port()) + kPath, tok, file, size, kSpeedFactor);
    const auto start = std::chrono::steady_clock::now();
    upload.start();
    upload.wait();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Read before the curl runs, whose token requests also use memory in this process.
    const long peak = procStatusKb("VmHWM:");
    const bool ok = upload.getCheckStatu() && upload.failure() == WebFailure::None;
    // A failed upload counts as 0. For example, 64 MiB in 8 s gives 8388608 bytes per second,
    // 1.000 of the cap.
    const double ours = ok ? size / secs : 0;

    // curl's M suffix is 1024-based, so "8M" equals cap; change it together with kSpeedFactor.
    const double curlCapped = curlUpload(dev->port(), file, certs.device_cert, "8M");
    const double curlFree = curlUpload(dev->port(), file, certs.device_cert, "");

    std::printf("firmware %zu MiB over HTTPS to devsim, cap %.1f MiB/s (speed factor %d)\n", mib, cap / 1048576.0,
                kSpeedFactor);
    std::printf("  upload thread     %8.2f MiB/s  %.3f of the cap  %s\n", ours / 1048576.0, ours / cap,
                ok ? "ok" : webFailureText(upload.failure()));
    std::printf("  curl --limit-rate %8.2f MiB/s  %.3f of the cap\n", curlCapped / 1048576.0, curlCapped / cap);
    std::printf("  curl uncapped     %8.2f MiB/s\n", curlFree / 1048576.0);
    std::printf("  ours / curl at the cap: %.3f (target 0.95 of the cap)\n", curlCapped > 0 ? ours / curlCapped : 0.0);
    // The /proc figures are in kilobytes. A rise of 67584 kB prints as 66.0 MiB, or 1.031 x a 64
    // MiB firmware.
    const double added = (peak - rssBefore) * 1024.0;
    std::printf("  peak resident memory added by the upload: %.1f MiB = %.3f x the firmware (target <= 1.1)\n",
                added / 1048576.0, added / static_cast<double>(size));
    // Three uploads are expected, ours and curl's two. An empty list also prints "yes", so read
    // the count with it.
    const auto ups = dev->uploads();
    std::printf("  devsim received %zu uploads, all complete: %s\n", ups.size(),
                std::all_of(ups.begin(), ups.end(), [&](const devsim::WebUpload& u) { return u.complete && u.bytes == size; })
                    ? "yes"
                    : "no");
    // The device is stopped while its io thread still runs; the thread must be joined before its
    // destructor.
    dev->stop();
    guard.reset();
    io.stop();
    ioThread.join();
    return 0;
}
