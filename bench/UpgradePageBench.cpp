// Upgrades many devsim web-API devices at once from the upgrade page's controller (loopback,
// plain HTTP): total time, peak resident memory against the image size (the image is held once
// for the run, not once per device), and the GUI event loop's worst delay during the run.
// Prints figures; never fails on time.
//
//   upgrade_page_bench [devices] [MiB]      (default 100 devices, 64 MiB)
#include "DeviceEventTypes.h"
#include "DeviceInfo.h"
#include "DeviceInfoMng.h"
#include "EventLoop.h"
#include "JTNet.h"
#include "OperationPageController.h"
#include "Singleton.h"
#include "UpgradeFrame.h"
#include "WZAppSetting.h"
#include "http_peers.h"
#include "jt_common/tls_pin_store.h"
#include "protocols/WebApiDevice.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace {

long procStatusKb(const char* key)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 100;
    const size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
    const size_t size = mib << 20;
    httptest::TempDir dir;
    wznet::tls_pin_store::instance().set_path(dir.file("pins"));
    const std::string file = dir.file("fw.bin");
    {
        std::ofstream out(file, std::ios::binary);
        std::vector<char> chunk(1 << 20);
        uint32_t x = 2463534242u;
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

    JTNetInit();
    EventLoop::getLoop()->startLoop();
    WZAppSetting* settings = Singleton<WZAppSetting>::instance();
    settings->currentProtocol = 0;

    // The devices answer on two threads of their own, as devices on a network would; each device
    // keeps to one thread.
    boost::asio::io_context ios[2];
    auto guard0 = boost::asio::make_work_guard(ios[0]);
    auto guard1 = boost::asio::make_work_guard(ios[1]);
    std::vector<std::thread> ioThreads;
    for (auto& io : ios)
        ioThreads.emplace_back([&io] { io.run(); });
    std::vector<std::shared_ptr<devsim::WebApiDevice>> devices;
    QList<DeviceInfo*> records;
    for (int i = 0; i < count; ++i) {
        devsim::WebApiConfig cfg;
        cfg.password = "admin123";
        auto dev = std::make_shared<devsim::WebApiDevice>(ios[i % 2], cfg);
        if (!dev->start("127.0.0.1", 0)) {
            std::fprintf(stderr, "device %d did not start\n", i);
            return 1;
        }
        auto* r = new DeviceInfo();
        std::strcpy(r->searchRsp.ip, "127.0.0.1");
        r->searchRsp.webPort = dev->port();
        r->checkAddress();
        records.append(r);
        devices.push_back(dev);
    }
    Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(records);

    OperationPageController controller(
        PageSetup{DeviceInfo::PAGE_UPGRADE, &DeviceInfo::upgradePage, DeviceEventType::WorkListEmpty2, 1000}, nullptr);
    // The event loop's lateness: a 10 ms timer that notes how late each tick comes.
    QElapsedTimer clock;
    qint64 last = 0, worst = 0;
    QTimer probe;
    probe.setInterval(10);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        worst = std::max(worst, now - last - 10);
        last = now;
    });
    const long rssBefore = procStatusKb("VmRSS:");
    clock.start();
    // The click's own work on the GUI thread (preparing and queueing every device), then the
    // run's delays measured from there on.
    controller.start(records, UpgradeFrame::upgradeOperation("admin", "admin123", QString::fromStdString(file)));
    const qint64 startMs = clock.elapsed();
    last = startMs;
    probe.start();
    QObject::connect(&controller, &OperationPageController::busyChanged, [&](bool busy) {
        if (!busy)
            app.quit();
    });
    app.exec();
    const double secs = clock.elapsed() / 1000.0;
    probe.stop();
    const long peak = procStatusKb("VmHWM:");
    const auto s = controller.summary();
    int complete = 0;
    for (auto& d : devices)
        for (const auto& u : d->uploads())
            complete += u.complete && u.bytes == size;
    std::printf("%d devices, %zu MiB image, web road over loopback HTTP\n", count, mib);
    std::printf("  total time %.1f s; done %d, failed %d, running %d; devsim complete uploads %d\n", secs, s.done,
                s.failed, s.running, complete);
    std::printf("  aggregate upload rate %.1f MiB/s\n", secs > 0 ? complete * double(mib) / secs : 0.0);
    std::printf("  peak resident memory %.1f MiB (%.1f MiB before the run) = %.2f x the image (held once: ~1x plus "
                "buffers)\n",
                peak / 1024.0, rssBefore / 1024.0, (peak - rssBefore) * 1024.0 / double(size));
    std::printf("  starting the run took %lld ms on the GUI thread; worst event-loop delay during the run: %lld ms "
                "(target under 50 ms)\n",
                static_cast<long long>(startMs), static_cast<long long>(worst));
    EventLoop::getLoop()->stopLoop();
    EventLoop::getLoop()->waitForWorkers(10000);
    for (auto& d : devices)
        d->stop();
    guard0.reset();
    guard1.reset();
    for (auto& io : ios)
        io.stop();
    for (auto& t : ioThreads)
        t.join();
    return 0;
}
