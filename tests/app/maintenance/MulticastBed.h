#pragma once
// A page test's tool side in a bed of devsim's multicast devices: what starts once the test thread
// has entered the bed, and the records of the devices a multicast search finds.

#include "AppTestSupport.h"
#include "DeviceInfo.h"
#include "EventLoop.h"
#include "JTNet.h"
#include "MultiSearchReply.h"
#include "MulticastSearchUntil.h"
#include "Singleton.h"
#include "WZAppSetting.h"

#include <QHostAddress>
#include <QList>

#include <algorithm>

namespace jttest {

// On the thread inside the bed: the device SDK and the worker pool (whose threads then live on the
// tool side), edition 0 on the multicast road.
inline void startToolSide()
{
    registerTypes();
    JTNetInit();
    EventLoop::getLoop()->startLoop();
    WZAppSetting* settings = Singleton<WZAppSetting>::instance();
    settings->currentProtocol = 0;
    settings->edition = 0;
}

// Records made as the search page makes them, in devsim's order (by address), of a search repeated
// until it finds all `devices` (see MulticastSearchUntil.h).
inline QList<DeviceInfo*> multicastRecords(int devices, const char* request = R"({"delay":50,"timeout":1000})")
{
    QList<DeviceInfo*> records;
    for (const Json::Value& v : multicastSearchFor(static_cast<size_t>(devices), request)) {
        SearchDevRsp rsp{};
        if (!MultiSearchReply::parse(Json::FastWriter().write(v).c_str(), &rsp))
            continue;
        auto* r = new DeviceInfo();
        r->updateDeviceInfo(&rsp, false);
        r->checkAddress();
        records.append(r);
    }
    std::sort(records.begin(), records.end(), [](DeviceInfo* a, DeviceInfo* b) {
        return QHostAddress(QString::fromLatin1(a->searchRsp.ip)).toIPv4Address() <
               QHostAddress(QString::fromLatin1(b->searchRsp.ip)).toIPv4Address();
    });
    return records;
}

}  // namespace jttest
