// The parameter import and export page offscreen against devsim: the page's runs on one device
// of either road (the web road's devices of the configuration pages' fixture, or a private-road
// device with its parameter store), the files they write and read.
#pragma once

#include "ConfigPageFixture.h"
#include "FifoTrap.h"
#include "ImportExportFrame.h"
#include "ParamBackup.h"
#include "protocols/MediaSessionDevice.h"
#include "protocols/MediaSessionHost.h"
#include "protocols/ParamStore.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

namespace {

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeAll(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

class ImportExportPage : public ConfigPage {
protected:
    int slot(int i) const { return statusOf(i, DeviceInfo::PAGE_IMPORT_EXPORT); }
    // Runs a button and waits until every checked record holds one of `ends`, for longer than
    // the exchanges' own bounds.
    bool runUntil(ImportExportFrame& page, QPushButton* button, QList<int> ends)
    {
        for (DeviceInfo* r : records_)
            r->pageStatus[DeviceInfo::PAGE_IMPORT_EXPORT] = -1;
        QTest::mouseClick(button, Qt::LeftButton);
        return eventually(
            [&] {
                for (int i = 0; i < records_.size(); ++i)
                    if (!ends.contains(slot(i)))
                        return false;
                return !page.controller().busy() && allIdle();
            },
            runLimitMs_);
    }
    // Export, import that file, export again: the two files are the same.
    void roundTrip(ImportExportFrame& page)
    {
        const QString first = dir_.filePath("first.txt");
        const QString second = dir_.filePath("second.txt");
        dialogs_.saveFiles << first;
        ASSERT_TRUE(runUntil(page, page.exportButton(), {16, 17}));
        ASSERT_EQ(slot(0), 16);
        dialogs_.files << first;
        ASSERT_TRUE(runUntil(page, page.importButton(), {18, 19}));
        ASSERT_EQ(slot(0), 18);
        dialogs_.saveFiles << second;
        ASSERT_TRUE(runUntil(page, page.exportButton(), {16, 17}));
        ASSERT_EQ(slot(0), 16);
        EXPECT_FALSE(readAll(first).isEmpty());
        EXPECT_TRUE(readAll(first) == readAll(second)) << "the second export differs from the first";
    }
    // A file one byte larger than any export: refused before anything is sent, with its status.
    void importTooLarge(ImportExportFrame& page)
    {
        const QString big = dir_.filePath("big.txt");
        {
            QFile f(big);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            ASSERT_TRUE(f.resize(qint64(parambackup::kMaxContent) + 1));
        }
        dialogs_.files << big;
        ASSERT_TRUE(runUntil(page, page.importButton(), {18, 19, 83}));
        EXPECT_EQ(slot(0), 83);
        EXPECT_EQ(records_[0]->getStatus(DeviceInfo::PAGE_IMPORT_EXPORT), LoadStringFromID(413));
    }

    // A device that speaks the private protocol, with its parameter store.
    std::shared_ptr<devsim::ParamStore> addPrivateDevice(devsim::MediaSessionHost& media)
    {
        Singleton<WZAppSetting>::instance()->currentProtocol = 1;
        devsim::MediaSessionConfig cfg;
        cfg.password = webbed::kPassword;
        auto dev = media.add(cfg);
        if (!dev)
            return nullptr;
        auto store = std::make_shared<devsim::ParamStore>();
        store->attach(*dev);
        auto* r = new DeviceInfo();
        std::strcpy(r->searchRsp.ip, "127.0.0.1");
        r->searchRsp.mediaPort = dev->port();
        r->checkAddress();
        QList<DeviceInfo*> records{r};
        Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(records);
        records_ = records;
        return store;
    }
    // Imports files that hold no parameter set to send: one whose read fails, a folder, a FIFO and
    // an empty file. Each ends the import as failed (the empty one with a status of its own) and
    // `sent` (what reached the device) does not move.
    void importsNothingFromUnreadableFiles(ImportExportFrame& page, const std::function<int()>& sent)
    {
        const int before = sent();
        const QString folder = dir_.filePath("folder.txt");
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString empty = dir_.filePath("empty.txt");
        writeAll(empty, "");
        const QString pipe = dir_.filePath("fifo.txt");
        FifoTrap fifo(pipe);
        ASSERT_TRUE(fifo.ok());
        // /proc/self/mem is a regular file whose first read fails (EIO): nothing is mapped at 0.
        const std::pair<QString, int> cases[] = {{"/proc/self/mem", 19}, {folder, 19}, {pipe, 19}, {empty, 82}};
        for (const auto& [path, status] : cases) {
            SCOPED_TRACE(path.toStdString());
            dialogs_.files << path;
            ASSERT_TRUE(runUntil(page, page.importButton(), {18, 19, 82}));
            EXPECT_EQ(slot(0), status);
            EXPECT_EQ(sent(), before) << "something was sent";
        }
        EXPECT_FALSE(fifo.sprung()) << "the import waited on the FIFO";
        EXPECT_TRUE(fifo.intact());
        EXPECT_EQ(records_[0]->getStatus(DeviceInfo::PAGE_IMPORT_EXPORT), LoadStringFromID(412));
    }

    QTemporaryDir dir_;
    int runLimitMs_ = 30000;
};

}  // namespace
