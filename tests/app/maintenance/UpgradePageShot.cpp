// Renders the upgrade page mid-run to a PNG: three devsim web-API devices on loopback receive a
// 64 MiB image at the speed cap, and the picture is taken once every row shows its per-cent.
//
//   upgrade_page_shot <output.png> [language file]
#include "CXmlLanguage.h"
#include "CheckBoxHeaderView.h"
#include "CheckBoxTableView.h"
#include "PageDialogs.h"
#include "DeviceInfoMng.h"
#include "EventLoop.h"
#include "JTNet.h"
#include "Singleton.h"
#include "UpgradeFrame.h"
#include "WZAppSetting.h"
#include "http_peers.h"
#include "jt_common/tls_pin_store.h"
#include "protocols/WebApiDevice.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPixmap>
#include <QTest>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>
#include <vector>

// Stages a whole upgrade run in one process and exits 0 only if the picture was saved. The
// simulated devices are served by their own io_context thread, while the page and its waits run on
// the Qt thread. Device records carry the loopback ports into the shared device list, which must
// be filled before the page builds its table. Teardown runs from the client side to the device
// side: page run, worker loop, devices, io_context.
int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: upgrade_page_shot <output.png> [language file]\n");
        return 2;
    }
    // Must precede QApplication, whose constructor picks the platform plugin; offscreen needs no
    // display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc > 2)
        InitXmlLanguage(QString::fromLocal8Bit(argv[2]));
    httptest::TempDir dir;
    wznet::tls_pin_store::instance().set_path(dir.file("pins"));
    const std::string file = dir.file("firmware_v2.sw");
    {
        // The inner scope closes the stream, so all 64 x 1 MiB = 67,108,864 bytes are flushed
        // before the page opens the file.
        std::ofstream out(file, std::ios::binary);
        std::vector<char> chunk(1 << 20, '\x5a');
        for (int i = 0; i < 64; ++i)
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    JTNetInit();
    EventLoop::getLoop()->startLoop();
    WZAppSetting* settings = Singleton<WZAppSetting>::instance();
    // 0 selects the web API road, the one these devices speak.
    settings->currentProtocol = 0;
    settings->defaultUser = "admin";
    settings->defaultPassword = "admin123";
    boost::asio::io_context io;
    // Without the guard, run() could return for lack of work before the first device starts.
    auto guard = boost::asio::make_work_guard(io);
    std::thread ioThread([&] { io.run(); });
    std::vector<std::shared_ptr<devsim::WebApiDevice>> devices;
    QList<DeviceInfo*> records;
    for (int i = 0; i < 3; ++i) {
        devsim::WebApiConfig cfg;
        cfg.password = "admin123";
        auto dev = std::make_shared<devsim::WebApiDevice>(io, cfg);
        // Port 0 lets the system pick a free port; the record takes the real one from port()
        // below.
        if (!dev->start("127.0.0.1", 0))
            return 1;
        auto* r = new DeviceInfo();
        std::strcpy(r->searchRsp.ip, "127.0.0.1");
        r->searchRsp.webPort = dev->port();
        std::snprintf(r->searchRsp.deviceName, sizeof r->searchRsp.deviceName, "Camera %d", i + 1);
        std::snprintf(r->searchRsp.deviceVersion, sizeof r->searchRsp.deviceVersion, "V1.0.%d", i);
        r->checkAddress();
        records.append(r);
        devices.push_back(dev);
    }
    Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(records);
    UpgradeFrame page;
    page.resize(1135, 404);
    page.updateTableViewAll();
    page.show();
    // Every row checked through the header's box, as the user does; no dialog may block here.
    ScriptedPageDialogs dialogs;
    PageDialogs::install(&dialogs);
    CheckBoxHeaderView* header = page.tableView()->headerView();
    QTest::mousePress(header->viewport(), Qt::LeftButton, Qt::NoModifier, header->checkBoxRect().center());
    page.filePathEdit()->setText(QString::fromStdString(file));
    page.OnClickUpgrade();
    QElapsedTimer waited;
    waited.start();
    // True once the slowest device has reached 5 per cent, about 3.2 MiB of the image.
    auto midRun = [&] {
        for (DeviceInfo* r : records)
            if (r->upgradePercent.load() < 5)
                return false;
        return true;
    };
    // Also ends when the run does or after 60 s, and the picture is then taken all the same. qWait
    // keeps handling events, so the page can advance meanwhile.
    while (!midRun() && page.controller().busy() && waited.elapsed() < 60000)
        QTest::qWait(50);
    QTest::qWait(200);
    const bool ok = page.grab().save(QString::fromLocal8Bit(argv[1]));
    std::printf("%s: %s\n", argv[1], ok ? "written" : "not written");
    page.controller().stop();
    QElapsedTimer end;
    end.start();
    // Stopping takes effect while events are handled, so wait up to 20 s for the page to go idle.
    while (page.controller().busy() && end.elapsed() < 20000)
        QTest::qWait(50);
    EventLoop::getLoop()->stopLoop();
    EventLoop::getLoop()->waitForWorkers(10000);
    for (auto& d : devices)
        d->stop();
    guard.reset();
    // Makes run() return even with handlers pending, so the join can finish before io is
    // destroyed.
    io.stop();
    ioThread.join();
    return ok ? 0 : 1;
}
