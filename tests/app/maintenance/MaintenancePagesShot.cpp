// Renders the maintenance pages after a finished run to PNGs: devsim web-API devices on loopback
// are rebooted, restored, given a new password, a new name, and queried for their developer
// switches. The initialisation page's run sends nothing: multicast is only ever sent inside a
// namespace bed (the InitialPageNet tests), so here the activation start is a stand-in that
// refuses, and each device ends "could not start". One picture per page, and the initialisation
// page once more in edition 57.
//
//   maintenance_pages_shot <output folder> [language file]
#include "CXmlLanguage.h"
#include "ChangeDevice.h"
#include "ChangePassword.h"
#include "CheckBoxHeaderView.h"
#include "CheckBoxTableView.h"
#include "DefaultSelection.h"
#include "DeveloperPage.h"
#include "DeviceInfoMng.h"
#include "EventLoop.h"
#include "InitialDevice.h"
#include "JTNet.h"
#include "LineEdit.h"
#include "PageDialogs.h"
#include "RebootDevice.h"
#include "RecoveryDevice.h"
#include "Singleton.h"
#include "WZAppSetting.h"
#include "http_peers.h"
#include "jt_common/tls_pin_store.h"
#include "protocols/WebApiDevice.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

namespace {

// Runs one page from a filled table to a saved picture: check all rows, let the caller fill in its
// fields, click, wait for the controller to go idle, grab. The return value speaks only of the
// saved file, so a run that ends in failures, or is still busy after the time limit, gives a
// picture and true as well.
template <typename Page>
bool shoot(Page& page, QPushButton* button, const QString& file, const std::function<void()>& before = nullptr)
{
    // The larger width wins: a page with a minimum of 1500 is drawn 1500 wide, one with a smaller
    // minimum than 1135 gets 1135.
    page.resize(std::max(1135, page.minimumWidth()), 404);
    page.updateTableViewAll();
    page.show();
    // The rows must be in the table before they can be checked, and the header box is worked out
    // after them so that the picture shows both in agreement.
    page.model()->updateTableViewCheckState(Qt::Checked);
    page.model()->updateTableHeadCheckState();
    if (before)
        before();
    button->click();
    QElapsedTimer waited;
    waited.start();
    // Waiting in slices keeps the event loop turning, which the page needs to receive its results.
    // After 60 seconds the picture is taken whatever the state.
    while (page.controller().busy() && waited.elapsed() < 60000)
        QTest::qWait(50);
    QTest::qWait(300);
    const bool ok = page.grab().save(file);
    std::printf("%s: %s\n", qPrintable(file), ok ? "written" : "not written");
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: maintenance_pages_shot <output folder> [language file]\n");
        return 2;
    }
    // Has to come before the QApplication, which picks its platform plugin while it is
    // constructed.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc > 2)
        InitXmlLanguage(QString::fromLocal8Bit(argv[2]));
    const QDir out(QString::fromLocal8Bit(argv[1]));
    httptest::TempDir dir;
    // Pins go to a file in the temporary folder, set before the first connection is made.
    wznet::tls_pin_store::instance().set_path(dir.file("pins"));
    JTNetInit();
    EventLoop::getLoop()->startLoop();
    WZAppSetting* settings = Singleton<WZAppSetting>::instance();
    settings->currentProtocol = 0;
    settings->defaultUser = "admin";
    settings->defaultPassword = "admin123";
    boost::asio::io_context io;
    // Without the guard, run() would return at once on the new thread because nothing is queued
    // yet.
    auto guard = boost::asio::make_work_guard(io);
    std::thread ioThread([&] { io.run(); });
    std::vector<std::shared_ptr<devsim::WebApiDevice>> devices;
    QList<DeviceInfo*> records;
    for (int i = 0; i < 3; ++i) {
        devsim::WebApiConfig cfg;
        cfg.password = "admin123";
        cfg.restart_ms = 300;
        auto dev = std::make_shared<devsim::WebApiDevice>(io, cfg);
        if (!dev->start("127.0.0.1", 0))
            return 1;
        auto* r = new DeviceInfo();
        std::strcpy(r->searchRsp.ip, "127.0.0.1");
        // The device was started on port 0, so the system chose the port and it is known only
        // after start().
        r->searchRsp.webPort = dev->port();
        r->searchRsp.firstLogin = 1;
        std::snprintf(r->searchRsp.deviceName, sizeof r->searchRsp.deviceName, "Camera %d", i + 1);
        std::snprintf(r->searchRsp.deviceVersion, sizeof r->searchRsp.deviceVersion, "V1.0.%d", i);
        r->checkAddress();
        records.append(r);
        devices.push_back(dev);
    }
    // The third device refuses the reset, so the restore picture has a refused row beside the two
    // others.
    devices[2]->set_fault("/API/Maintenance/Reset/Set", devsim::WebFault::refuse, "fail");
    Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(records);
    ScriptedPageDialogs dialogs;
    PageDialogs::install(&dialogs);
    bool ok = true;
    {
        RebootDevice page;
        // The call stands left of "&& ok" so that a page is still drawn after an earlier picture
        // could not be written.
        ok = shoot(page, page.rebootButton(), out.filePath("reboot-page.png")) && ok;
        // The devices restart after the reboot; the next run waits until they are back.
        QElapsedTimer back;
        back.start();
        auto allBack = [&] {
            for (auto& d : devices)
                if (d->restarts() < 1)
                    return false;
            return true;
        };
        while (!allBack() && back.elapsed() < 10000)
            QTest::qWait(50);
    }
    {
        // The runner answers the selection dialog in code while the page waits for it; it is taken
        // away again before the dialog below is shown by itself.
        RecoveryDevice::setDialogRunner([](DefaultSelection& d) {
            d.m_cHttpAll->click();
            d.m_rExceptNetwork->click();
            d.m_bConfirm->click();
        });
        RecoveryDevice page;
        ok = shoot(page, page.recoverButton(), out.filePath("restore-page.png")) && ok;
        RecoveryDevice::setDialogRunner(nullptr);
        DefaultSelection dialog(nullptr, 1);
        dialog.show();
        dialog.m_cHttpChannel->click();
        dialog.m_cHttpNetwork->click();
        dialog.m_rExceptNetwork->click();
        ok = dialog.grab().save(out.filePath("restore-selection.png")) && ok;
    }
    {
        ChangePassword page;
        ok = shoot(page, page.modifyButton(), out.filePath("password-page.png"), [&] {
                 page.newPasswordEdit()->setText("N3wPassw0rd");
                 page.confirmEdit()->setText("N3wPassw0rd");
             }) && ok;
        // Devices that took the change no longer accept the first password, so the default for the
        // following pages moves with them.
        settings->defaultPassword = "N3wPassw0rd";
    }
    {
        ChangeDevice page;
        ok = shoot(page, page.changeButton(), out.filePath("name-type-page.png"), [&] {
                 page.passwordEdit()->setText("N3wPassw0rd");
                 page.nameCheck()->setChecked(true);
                 page.nameEdit()->setText("Gate");
             }) && ok;
    }
    {
        DeveloperPage page;
        page.passwordEdit()->setText("N3wPassw0rd");
        ok = shoot(page, page.queryButton(), out.filePath("developer-page.png")) && ok;
    }
    {
        // These two texts become the id and key of the activation request. The records are the
        // same objects handed over at the start, so they must still be alive here.
        for (DeviceInfo* r : records) {
            std::strcpy(r->searchRsp.devIdB64, "ZGV2c2lt");
            std::strcpy(r->searchRsp.devEncB64, "a2V5");
        }
        DeviceRoads roads = DeviceRoads::defaults();
        // A null handle means that the activation did not start. install() returns the roads in
        // force until now, which are put back after the loop.
        roads.startMultiActivate = [](const char*, MultiResultFn, void*) -> void* { return nullptr; };
        const DeviceRoads previous = DeviceRoads::install(roads);
        // Once as configured, once in edition 57: its labels in that edition's grey.
        const int edition = settings->edition;
        for (const auto& [shown, file] : {std::pair{edition, "initialise-page.png"},
                                          std::pair{57, "initialise-page-edition57.png"}}) {
            // The edition is set before the page is built, so the constructor already sees it.
            settings->edition = shown;
            InitialDevice page;
            page.setMinimumWidth(1500);
            ok = shoot(page, page.initialiseButton(), out.filePath(file)) && ok;
        }
        settings->edition = edition;
        DeviceRoads::install(previous);
    }
    // The order matters: the workers finish first, while the devices can still answer them; then
    // the devices stop, and the io thread is joined before its context goes out of scope.
    EventLoop::getLoop()->stopLoop();
    EventLoop::getLoop()->waitForWorkers(10000);
    for (auto& d : devices)
        d->stop();
    guard.reset();
    io.stop();
    ioThread.join();
    return ok ? 0 : 1;
}
