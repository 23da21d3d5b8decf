// Tests that run many operation pages alike: how each page is made and what a user gives it
// before pressing the button that starts its run (a firmware file, files to save to); the least
// input each page needs, its other choices left as the edition sets them.
#pragma once

#include "FirmwareFiles.h"
#include "ImportExportFrame.h"
#include "OperationPageFrame.h"
#include "PageDialogs.h"
#include "UpgradeFrame.h"
#include "http_peers.h"

#include <QPushButton>
#include <QTest>

#include <functional>
#include <memory>
#include <string>

namespace jttest {

using PageMaker = std::function<std::unique_ptr<OperationPageFrame>()>;
// Gives the page its input; the button that starts the run.
using PagePress = std::function<QPushButton*(OperationPageFrame&, const httptest::TempDir&, ScriptedPageDialogs&)>;

template <typename Page>
PageMaker pageOf()
{
    return [] { return std::make_unique<Page>(); };
}

template <typename Page>
PagePress pressing(QPushButton* (Page::*button)() const)
{
    return [button](OperationPageFrame& p, const httptest::TempDir&, ScriptedPageDialogs&) {
        return (static_cast<Page&>(p).*button)();
    };
}

// A button of the page by its object name.
inline PagePress pressingNamed(const char* name)
{
    return [name](OperationPageFrame& p, const httptest::TempDir&, ScriptedPageDialogs&) {
        return p.findChild<QPushButton*>(QLatin1String(name));
    };
}

// The upgrade page with a firmware file picked through its open button.
inline PagePress upgradingFirmware()
{
    return [](OperationPageFrame& p, const httptest::TempDir& dir, ScriptedPageDialogs& dialogs) {
        auto& page = static_cast<UpgradeFrame&>(p);
        dialogs.files << QString::fromStdString(makePartsFirmware(dir.file("fw.sw"), 2, 64u << 10));
        QTest::mouseClick(page.openFileButton(), Qt::LeftButton);
        return page.upgradeButton();
    };
}

// The export of the import and export page, a file to save to for each checked device.
inline PagePress exportingToFiles()
{
    return [](OperationPageFrame& p, const httptest::TempDir& dir, ScriptedPageDialogs& dialogs) {
        const int devices = p.model()->getCheckedDevices().size();
        for (int i = 0; i < devices; ++i)
            dialogs.saveFiles << QString::fromStdString(dir.file("export" + std::to_string(i) + ".txt"));
        return static_cast<ImportExportFrame&>(p).exportButton();
    };
}

}  // namespace jttest
