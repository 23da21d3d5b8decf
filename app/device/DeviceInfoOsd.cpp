// DeviceInfo: the OSD of the first channel (573, ChannelConfig/OSD). Each runs on a pool thread
// after the login and ends with its status, a finished refresh of the record's rows and the
// logout; values read from the device are applied to the record on the GUI thread.
#include "DeviceInfo.h"

#include "DeviceInfoUtil.h"
#include "DeviceRoads.h"
#include "OsdParams.h"
#include "WebApiSession.h"

#include <algorithm>
#include <vector>

namespace {

constexpr int kDeviceInfoOsdQueried = 20;
constexpr int kDeviceInfoOsdQueryFailed = 21;
constexpr int kDeviceInfoOsdSet = 5;
constexpr int kDeviceInfoOsdSetFailed = 6;
constexpr uint32_t kDeviceInfoOsdEntryCapacity = 4;

// The first live-channel entry; empty when the query failed or no entry came (all zero).
std::vector<uint8_t> readOsdEntry(void* connection)
{
    std::vector<uint8_t> list(osdparams::kEntrySize * kDeviceInfoOsdEntryCapacity, 0);
    uint8_t head[36];
    std::memset(head, 0xFF, sizeof head);
    putLe32(head, sizeof head);
    JTNetQueryParamParamEx query{};
    query.param_type = osdparams::kParam;
    query.request = head;
    query.list_dest = list.data();
    query.list_element_length = osdparams::kEntrySize;
    query.list_capacity = kDeviceInfoOsdEntryCapacity;
    if (!sdkAccepted(DeviceRoads::current().queryParamEx(connection, &query)))
        return {};
    const auto first = list.begin();
    if (std::all_of(first, first + osdparams::kEntrySize, [](uint8_t b) { return b == 0; }))
        return {};
    list.resize(osdparams::kEntrySize);
    return list;
}

OsdChoice choiceOf(const DeviceInfo& d)
{
    OsdChoice c;
    c.channelName = d.osdName;
    c.nameX = d.osdNameX;
    c.nameY = d.osdNameY;
    c.dateX = d.osdDateX;
    c.dateY = d.osdDateY;
    return c;
}

}  // namespace

void DeviceInfo::startQueryOSD(void* arg)
{
    auto* record = static_cast<DeviceInfo*>(arg);
    if (!record)
        return;
    OsdValues values;
    bool ok = false;
    if (useWebRoad()) {
        WebApiSession session(record->webApiTarget());
        const WebReply reply =
            session.post("/API/ChannelConfig/OSD/Get", osdparams::webQueryBody(record->getChannelNum()));
        ok = reply.status == 200 && osdparams::readWebReply(reply.body, values);
    } else {
        const std::vector<uint8_t> entry = readOsdEntry(record->currentConnection());
        ok = osdparams::readEntry(entry.data(), entry.size(), values);
    }
    if (ok)
        record->showOsdValues(values);
    record->finishOperation(ok ? kDeviceInfoOsdQueried : kDeviceInfoOsdQueryFailed, true);
}

void DeviceInfo::startOSDSet(void* arg)
{
    auto* record = static_cast<DeviceInfo*>(arg);
    if (!record)
        return;
    const OsdChoice choice = choiceOf(*record);
    bool ok = false;
    // What the device holds now, as a query would read it back.
    OsdValues written;
    if (useWebRoad()) {
        // An empty name is refused before any request.
        if (!choice.channelName.toUtf8().isEmpty()) {
            WebApiSession session(record->webApiTarget());
            const WebReply reply =
                session.post("/API/ChannelConfig/OSD/Set", osdparams::webSetBody(choice, record->timeToSet));
            // A reply that is not JSON counts as a failure too: the device never said it took it.
            ok = reply.status == 200 && !reply.json().isEmpty();
        }
        written.channelName = choice.channelName;
        written.namePosition = QStringLiteral("%1,%2").arg(choice.nameX).arg(choice.nameY);
        written.datePosition = QStringLiteral("%1,%2").arg(choice.dateX).arg(choice.dateY);
    } else {
        std::vector<uint8_t> entry = readOsdEntry(record->currentConnection());
        if (osdparams::applyChoice(entry.data(), entry.size(), choice)) {
            JTNetSetParamParam set{};
            set.param_type = osdparams::kParam;
            set.list = entry.data();
            set.list_count = 1;
            ok = sdkAccepted(DeviceRoads::current().setParam(record->currentConnection(), &set)) &&
                 osdparams::readEntry(entry.data(), entry.size(), written);
        }
    }
    if (ok)
        record->showOsdValues(written);
    record->finishOperation(ok ? kDeviceInfoOsdSet : kDeviceInfoOsdSetFailed, true);
}

void DeviceInfo::showOsdValues(const OsdValues& values)
{
    runOnGui([values](DeviceInfo& d) {
        d.osdChannelName = values.channelName;
        d.osdNamePosition = values.namePosition;
        d.osdDatePosition = values.datePosition;
    });
}
