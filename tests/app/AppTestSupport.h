#pragma once
// Shared helpers of the device-table tests: a QApplication, the edition switch and records.

#include "CXmlLanguage.h"
#include "DeviceInfo.h"
#include "Singleton.h"
#include "WZAppSetting.h"

#include "CheckBoxHeaderView.h"
#include "CheckBoxTableView.h"

#include <QApplication>
#include <QTest>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace jttest {

// The QApplication comes from QtAppEnvironment; the check state crosses signal spies.
inline void registerTypes()
{
    qRegisterMetaType<Qt::CheckState>("Qt::CheckState");
}

// A press on the select-all box of a table's header, as the user makes it.
inline void pressHeaderBox(CheckBoxTableView* view)
{
    CheckBoxHeaderView* header = view->headerView();
    QTest::mousePress(header->viewport(), Qt::LeftButton, Qt::NoModifier, header->checkBoxRect().center());
}

// Polls `pred` every 20 ms while the event loop runs, for up to `ms` (15 s unless given); its last
// answer.
inline bool eventually(const std::function<bool()>& pred, int ms = 15000)
{
    for (int waited = 0; waited < ms; waited += 20) {
        if (pred())
            return true;
        QTest::qWait(20);
    }
    return pred();
}

// No record is in use any more: nothing queued, no session, no upload.
inline bool noneInUse(const QList<DeviceInfo*>& records)
{
    for (const DeviceInfo* r : records)
        if (r->inUse())
            return false;
    return true;
}

// None of the simulated `devices` holds a connection open; `open` counts one device's.
template <class Device>
bool noneOpen(const std::vector<std::shared_ptr<Device>>& devices, int (Device::*open)() const)
{
    for (const auto& d : devices)
        if (((*d).*open)() != 0)
            return false;
    return true;
}

#ifdef JT_APP_SOURCE_DIR
// The shipped English texts for the life of the object, so a status shows its words.
class ShippedTexts {
public:
    ShippedTexts() { InitXmlLanguage(QStringLiteral(JT_APP_SOURCE_DIR "/Language/ENU.xml")); }
    ~ShippedTexts() { UnInitXmlLanguage(); }
    ShippedTexts(const ShippedTexts&) = delete;
    ShippedTexts& operator=(const ShippedTexts&) = delete;
};
#endif

// Sets the edition for the life of the object.
class EditionScope {
public:
    explicit EditionScope(int edition) : saved_(Singleton<WZAppSetting>::instance()->edition)
    {
        Singleton<WZAppSetting>::instance()->edition = edition;
    }
    ~EditionScope() { Singleton<WZAppSetting>::instance()->edition = saved_; }

private:
    int saved_;
};

template <size_t N>
void setText(char (&field)[N], const char* text)
{
    std::memset(field, 0, N);
    std::strncpy(field, text, N - 1);
}

struct DeviceSpec {
    const char* ip;
    const char* mac = "00:11:22:33:44:55";
    const char* name = "cam";
    int mediaPort = 9000;
    int webPort = 80;
    int channels = 1;
};

// Records owned by the test, as the device lists own them in the tool.
class Records {
public:
    DeviceInfo* add(const DeviceSpec& s)
    {
        auto d = std::make_unique<DeviceInfo>(nullptr);
        setText(d->searchRsp.ip, s.ip);
        setText(d->searchRsp.mac, s.mac);
        setText(d->searchRsp.deviceName, s.name);
        setText(d->searchRsp.netmask, "255.255.255.0");
        setText(d->searchRsp.gateway, "10.0.0.1");
        d->searchRsp.mediaPort = s.mediaPort;
        d->searchRsp.webPort = s.webPort;
        d->searchRsp.channelCount = s.channels;
        d->searchRsp.netMode = 2;
        list.append(d.get());
        owned.push_back(std::move(d));
        return list.back();
    }
    QList<DeviceInfo*> list;

private:
    std::vector<std::unique_ptr<DeviceInfo>> owned;
};

}  // namespace jttest
