// The operation pages as the Stop tests drive them: each page opened offscreen, its inputs filled
// for a run on the checked devices, and the button that starts the run.
#pragma once

#include "AppTestSupport.h"
#include "AutoUpgrade.h"
#include "ChangeDevice.h"
#include "ChangePassword.h"
#include "CheckBoxTableView.h"
#include "DefaultSelection.h"
#include "DeveloperPage.h"
#include "DeviceInfoMng.h"
#include "DeviceInfoFrame.h"
#include "FirmwareFiles.h"
#include "ImportExportFrame.h"
#include "LineEdit.h"
#include "OSDConfig.h"
#include "OperationPageFrame.h"
#include "PageBedTest.h"
#include "PageDialogs.h"
#include "RebootDevice.h"
#include "RecoveryDevice.h"
#include "StreamConfigFrame.h"
#include "UpgradeFrame.h"
#include "WebApiBed.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace stoppages {

// What a case's page needs besides its device: the test's folder, for the files it picks.
struct StopBed {
    const httptest::TempDir& dir;
    ScriptedPageDialogs& dialogs;
};

template <typename Page>
std::function<std::unique_ptr<OperationPageFrame>()> opener()
{
    return [] { return std::make_unique<Page>(); };
}

template <typename Page>
Page& as(OperationPageFrame& page)
{
    return static_cast<Page&>(page);
}

template <typename Page>
void credentials(Page& page)
{
    page.userEdit()->setText("admin");
    page.passwordEdit()->setText(webbed::kPassword);
}

// A page whose run needs nothing but the credentials; `button` starts it.
template <typename Page>
std::function<QPushButton*(OperationPageFrame&, StopBed&)> withCredentials(QPushButton* (Page::*button)() const)
{
    return [button](OperationPageFrame& frame, StopBed&) {
        auto& page = as<Page>(frame);
        credentials(page);
        return (page.*button)();
    };
}

inline QPushButton* upgrade(OperationPageFrame& frame, StopBed& bed)
{
    auto& page = as<UpgradeFrame>(frame);
    bed.dialogs.files << QString::fromStdString(jttest::makeFirmware(bed.dir.file("fw.bin"), 1u << 20));
    QTest::mouseClick(page.openFileButton(), Qt::LeftButton);
    return page.upgradeButton();
}

inline QPushButton* batchUpgrade(OperationPageFrame& frame, StopBed& bed)
{
    auto& page = as<AutoUpgrade>(frame);
    credentials(page);
    page.filePathEdit()->setText(QString::fromStdString(jttest::makeFirmware(bed.dir.file("fw.bin"), 1u << 20)));
    return page.upgradeButton();
}

inline QPushButton* restore(OperationPageFrame& frame, StopBed&)
{
    auto& page = as<RecoveryDevice>(frame);
    credentials(page);
    RecoveryDevice::setDialogRunner([](DefaultSelection& d) {
        if (d.mode == 1)
            d.m_cHttpChannel->click();
        else
            d.m_cAll->click();
        d.m_bConfirm->click();
    });
    return page.recoverButton();
}

inline QPushButton* password(OperationPageFrame& frame, StopBed&)
{
    auto& page = as<ChangePassword>(frame);
    credentials(page);
    page.newPasswordEdit()->setText("N3wPassw0rd");
    page.confirmEdit()->setText("N3wPassw0rd");
    return page.modifyButton();
}

inline QPushButton* nameAndType(OperationPageFrame& frame, StopBed&)
{
    auto& page = as<ChangeDevice>(frame);
    credentials(page);
    page.nameCheck()->setChecked(true);
    page.nameEdit()->setText("Gate");
    return page.changeButton();
}

inline QPushButton* identity(OperationPageFrame& frame, StopBed&)
{
    auto& page = as<DeviceInfoFrame>(frame);
    credentials(page);
    // Every value given (the private road writes the whole record), the name and the type checked
    // (what the web road can carry).
    const char* const fields[] = {"KeyID",      "BoardID",    "MainBoardName", "ProductType",
                                  "DeviceType", "DeviceName", "FunctionCode",  "CustomType"};
    const char* const texts[] = {"0x1F2E", "BRD-0042", "WZ-DM-X1A", "P-7", "IPC-F", "Porch", "-5", "C-9"};
    for (size_t f = 0; f < std::size(fields); ++f) {
        page.findChild<QLineEdit*>(QStringLiteral("m_pEdit") + fields[f])->setText(texts[f]);
        const bool nameOrType = std::strcmp(fields[f], "DeviceName") == 0 || std::strcmp(fields[f], "DeviceType") == 0;
        page.findChild<QCheckBox*>(QStringLiteral("m_pCheck") + fields[f])->setChecked(nameOrType);
    }
    return page.setButton();
}

inline QPushButton* osdSet(OperationPageFrame& frame, StopBed&)
{
    auto& page = as<OSDConfig>(frame);
    credentials(page);
    page.channelNameEdit()->setText("Gate");
    page.xEdit()->setText("10");
    page.yEdit()->setText("20");
    return page.setButton();
}

inline QPushButton* exportParams(OperationPageFrame& frame, StopBed& bed)
{
    auto& page = as<ImportExportFrame>(frame);
    credentials(page);
    bed.dialogs.saveFiles << QString::fromStdString(bed.dir.file("export.txt"));
    return page.exportButton();
}

inline QPushButton* importParams(OperationPageFrame& frame, StopBed& bed)
{
    auto& page = as<ImportExportFrame>(frame);
    credentials(page);
    const std::string file = bed.dir.file("import.txt");
    std::ofstream(file) << "[Param]\nname=Gate\n";
    bed.dialogs.files << QString::fromStdString(file);
    return page.importButton();
}

// A button of the page found by its object name, after the credentials (the buttons the page
// does not hand out).
template <typename Page>
std::function<QPushButton*(OperationPageFrame&, StopBed&)> namedButton(const char* objectName)
{
    return [objectName](OperationPageFrame& frame, StopBed&) {
        auto& page = as<Page>(frame);
        credentials(page);
        return page.template findChild<QPushButton*>(QLatin1String(objectName));
    };
}

// Fills the page for a run, shows it and checks every device of its table; the button that starts
// the run.
inline QPushButton* readyPage(OperationPageFrame& page,
                              const std::function<QPushButton*(OperationPageFrame&, StopBed&)>& prepare, StopBed& bed)
{
    QPushButton* button = prepare(page, bed);
    page.updateTableViewAll();
    page.show();
    jttest::pressHeaderBox(page.tableView());
    return button;
}

// Many web devices of devsim on loopback, each with its record in the device lists; at the end
// no record may still be in use.
class WebDevicesBed : public jttest::PageBedTest {
protected:
    void TearDown() override
    {
        EXPECT_TRUE(jttest::eventually([this] { return jttest::noneInUse(records_); }, 30000))
            << "a record is still in use";
        tearDownPages();
    }
    // `n` devices started with `cfg`, each then given `prepare`.
    void addWebDevices(int n, const devsim::WebApiConfig& cfg, const std::function<void(devsim::WebApiDevice&)>& prepare)
    {
        for (int i = 0; i < n; ++i) {
            web_.push_back(host_.start(cfg));
            ASSERT_TRUE(web_.back());
            prepare(*web_.back());
            auto* r = new DeviceInfo();
            std::strcpy(r->searchRsp.ip, "127.0.0.1");
            std::snprintf(r->searchRsp.deviceName, sizeof r->searchRsp.deviceName, "dev%d", i);
            r->searchRsp.webPort = web_.back()->port();
            r->searchRsp.channelCount = 1;
            r->checkAddress();
            records_.append(r);
        }
        Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(records_);
    }

    webbed::DeviceHost host_;
    std::vector<std::shared_ptr<devsim::WebApiDevice>> web_;
    QList<DeviceInfo*> records_;
};

// What the login conversation (and the logout that ends it) sends on the web road; anything else
// belongs to an operation.
inline bool sessionPath(const std::string& target)
{
    return target.rfind("/API/Login/", 0) == 0 || target.rfind("/API/Web/", 0) == 0 ||
           target == "/API/Event/Check" || target == "/API/AI/processAlarm/Get" ||
           target == "/cgi-bin/mediaport.cgi" || target == "/new-cgi-bin/mediaport.cgi";
}

}  // namespace stoppages
