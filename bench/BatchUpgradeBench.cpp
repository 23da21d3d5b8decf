// A batch upgrade of many devsim web-API devices on loopback (small image, short injected waits,
// every tenth device silent after its restart), run by the batch page's controller. Prints the
// devices per minute against the ideal for the worker pool's threads (each thread carrying one
// device at the pace of a device alone), and the re-find searches: one shared search per round
// against one search per waiting device per round. The multicast side is played on loopback
// (tests/app/maintenance/MulticastStandIn.h); each search stands for one request datagram per
// interface and group. Prints figures; never fails on time.
//
//   batch_upgrade_bench [devices] [KiB]      (default 1000 devices, 64 KiB)
#include "AutoUpgrade.h"
#include "BatchRefindSearch.h"
#include "BatchUpgradeMachine.h"
#include "DeviceEventTypes.h"
#include "DeviceInfo.h"
#include "DeviceInfoMng.h"
#include "EventLoop.h"
#include "JTNet.h"
#include "MulticastStandIn.h"
#include "OperationPageController.h"
#include "Singleton.h"
#include "WZAppSetting.h"
#include "http_peers.h"
#include "jt_common/tls_pin_store.h"
#include "protocols/WebApiDevice.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

namespace {

constexpr char kPassword[] = "admin123";

struct RunFigures {
    double seconds = 0;
    int done = 0, failed = 0;
    long searchesShared = 0;     // searches the shared rounds started
    long searchesPerDevice = 0;  // searches one search per device and round would have started
    long rounds = 0;
};

RunFigures runBatch(QApplication& app, boost::asio::io_context* ios, int count, const std::string& file, bool silentTenth)
{
    std::vector<std::shared_ptr<devsim::WebApiDevice>> devices;
    std::vector<batchbed::Played> played;
    QList<DeviceInfo*> records;
    for (int i = 0; i < count; ++i) {
        devsim::WebApiConfig cfg;
        cfg.password = kPassword;
        cfg.restart_ms = silentTenth && i % 10 == 9 ? 600000 : 200;
        auto dev = std::make_shared<devsim::WebApiDevice>(ios[i % 2], cfg);
        if (!dev->start("127.0.0.1", 0)) {
            std::fprintf(stderr, "device %d did not start\n", i);
            std::exit(1);
        }
        char mac[32];
        std::snprintf(mac, sizeof mac, "0a:1b:2c:%02x:%02x:%02x", (i >> 16) & 255, (i >> 8) & 255, i & 255);
        auto* r = new DeviceInfo();
        std::strcpy(r->searchRsp.ip, "127.0.0.1");
        r->searchRsp.webPort = dev->port();
        std::snprintf(r->searchRsp.mac, sizeof r->searchRsp.mac, "%s", mac);
        std::snprintf(r->searchRsp.devIdB64, sizeof r->searchRsp.devIdB64, "ZGV2%d", i);
        std::snprintf(r->searchRsp.devEncB64, sizeof r->searchRsp.devEncB64, "a2V5");
        r->checkAddress();
        records.append(r);
        devices.push_back(dev);
        played.push_back({dev, mac, r->searchRsp.devIdB64, "success"});
    }
    batchbed::MulticastStandIn::instance().reset(played);
    Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(records);

    OperationPageController controller(
        PageSetup{DeviceInfo::PAGE_AUTO_UPGRADE, &DeviceInfo::autoUpgradePage, DeviceEventType::WorkListEmpty2, 1000},
        nullptr);
    QElapsedTimer clock;
    clock.start();
    controller.start(records, AutoUpgrade::batchOperation("admin", kPassword, QString::fromStdString(file)));
    QObject::connect(&controller, &OperationPageController::busyChanged, [&](bool busy) {
        if (!busy)
            app.quit();
    });
    app.exec();
    RunFigures f;
    f.seconds = clock.elapsed() / 1000.0;
    const auto s = controller.summary();
    f.done = s.done;
    f.failed = s.failed;
    f.searchesShared = batchbed::MulticastStandIn::instance().searches.load();
    for (DeviceInfo* r : records)
        if (r->autoFlashWritten)
            f.searchesPerDevice += r->autoUpgradeCount + 1;  // rounds not found, then the last one
    f.rounds = f.searchesShared;
    QList<DeviceInfo*> none;
    Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(none);
    for (auto& d : devices)
        d->stop();
    return f;
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    const size_t kib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;
    httptest::TempDir dir;
    wznet::tls_pin_store::instance().set_path(dir.file("pins"));
    const std::string file = dir.file("fw.sw");
    {
        std::ofstream out(file, std::ios::binary);
        for (size_t i = 0; i < (kib << 10); ++i)
            out.put(static_cast<char>(i * 7));
    }
    JTNetInit();
    EventLoop::getLoop()->startLoop();
    WZAppSetting* settings = Singleton<WZAppSetting>::instance();
    settings->currentProtocol = 0;
    settings->edition = 0;
    batch::BatchTimings t;
    t.firstRoundWaitMs = 100;
    t.multicastRoundLimit = 3;
    batch::installTimings(t);
    batchbed::MulticastStandIn::instance().strayDatagram = false;
    batchbed::MulticastStandIn::instance().answerDelayMs = 100;
    DeviceRoads::install(batchbed::playedRoads());

    boost::asio::io_context ios[2];
    auto guard0 = boost::asio::make_work_guard(ios[0]);
    auto guard1 = boost::asio::make_work_guard(ios[1]);
    std::vector<std::thread> ioThreads;
    for (auto& io : ios)
        ioThreads.emplace_back([&io] { io.run(); });

    const RunFigures alone = runBatch(app, ios, 1, file, false);
    const RunFigures run = runBatch(app, ios, count, file, true);
    const int threads = 2 * QThread::idealThreadCount() + 2;
    const double perMinute = run.seconds > 0 ? (run.done + run.failed) * 60.0 / run.seconds : 0;
    const double ideal = alone.seconds > 0 ? threads * 60.0 / alone.seconds : 0;
    std::printf("%d devices (every tenth silent after its restart), %zu KiB image, web road over loopback HTTP\n", count,
                kib);
    std::printf("  one device alone: %.2f s\n", alone.seconds);
    std::printf("  batch: %.1f s; reset %d, failed %d; %.0f devices per minute against an ideal %.0f for %d pool "
                "threads (%.0f %%)\n",
                run.seconds, run.done, run.failed, perMinute, ideal, threads, ideal > 0 ? 100.0 * perMinute / ideal : 0);
    std::printf("  re-find: %ld rounds, one shared search each (%ld searches); one search per device would have "
                "sent %ld (%.1f x); per round %.2f against %.1f search requests (x one datagram per interface and "
                "group)\n",
                run.rounds, run.searchesShared, run.searchesPerDevice,
                run.searchesShared > 0 ? double(run.searchesPerDevice) / run.searchesShared : 0.0, 1.0,
                run.rounds > 0 ? double(run.searchesPerDevice) / run.rounds : 0.0);
    EventLoop::getLoop()->stopLoop();
    EventLoop::getLoop()->waitForWorkers(10000);
    guard0.reset();
    guard1.reset();
    for (auto& io : ios)
        io.stop();
    for (auto& t2 : ioThreads)
        t2.join();
    return 0;
}
