// DeviceInfo: stream parameters (570-572, StreamConfig) and time correction (524, DateTime).
// Each runs on a pool thread after the login, ends with its status, a refresh of the record's
// rows marked finished (the page's run bookkeeping ends the device there) and the logout.
// Values read from the device are applied to the record on the GUI thread.
#include "DeviceInfo.h"

#include "DeviceInfoUtil.h"
#include "DeviceRoads.h"
#include "StreamParams.h"
#include "WebApiSession.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr int kDeviceInfoStreamQueried = 20;
constexpr int kDeviceInfoStreamQueryFailed = 21;
// Time correction ends with this pair of codes too, so 5 and 6 alone do not tell a stream set from
// a time set.
constexpr int kDeviceInfoStreamSet = 5;
constexpr int kDeviceInfoStreamSetFailed = 6;
constexpr uint32_t kDeviceInfoStreamEntryCapacity = 8;

// With the verb "Get" the result is "/API/StreamConfig/", the stream's web name, then "/Get";
// startSetStream passes "Set".
std::string streamPath(int streamIndex, const char* verb)
{
    return std::string("/API/StreamConfig/") + streamparams::webStreamName(streamIndex) + "/" + verb;
}

// The private road's encoding list; the first entry only. Empty when the query failed or the
// device sent no entry (the entry stays all zero).
std::vector<uint8_t> readEncodingEntry(void* connection, int streamIndex)
{
    // The zero fill matters: a first entry the device never wrote is recognised below by its zero
    // bytes.
    std::vector<uint8_t> list(streamparams::kEntrySize * kDeviceInfoStreamEntryCapacity, 0);
    uint8_t head[36];
    // The request states its own length in its first four bytes (36, so 24 00 00 00 in hex); the
    // other 32 bytes stay 0xFF.
    std::memset(head, 0xFF, sizeof head);
    putLe32(head, sizeof head);
    JTNetQueryParamParamEx query{};
    query.param_type = streamparams::paramId(streamIndex);
    query.request = head;
    query.list_dest = list.data();
    query.list_element_length = streamparams::kEntrySize;
    query.list_capacity = kDeviceInfoStreamEntryCapacity;
    if (!sdkAccepted(DeviceRoads::current().queryParamEx(connection, &query)))
        return {};
    const auto first = list.begin();
    if (std::all_of(first, first + streamparams::kEntrySize, [](uint8_t b) { return b == 0; }))
        return {};
    // Shrinking keeps the first entry, so callers can pass size() as the length of exactly one
    // entry.
    list.resize(streamparams::kEntrySize);
    return list;
}

// Each of resolution, frame rate, encode type and bitrate goes into two fields. startSetStream
// reads the Text fields and bitrate on the web road, so a set that follows a query starts from
// what the device reported. streamIdx is the index the query used, recorded even if streamIndex
// has changed since.
void applyValues(DeviceInfo& d, const StreamValues& v, bool web, int streamIdx)
{
    d.streamQueriedIndex = streamIdx;
    d.streamResolutionText = v.resolution;
    d.streamFrameRateText = v.frameRate;
    d.streamEncodeText = v.encode;
    d.customBitrate = v.custom;
    d.bitrate = v.bitrate;
    d.streamResolution = v.resolution;
    d.streamFrameRate = v.frameRate;
    d.streamEncodeType = v.encode;
    d.streamBitrate = v.bitrate;
    // Only the selector of the road that was queried is overwritten, the other keeps its old
    // value; startSetStream likewise sends streamBitrateMode on the web road and bitrateIndex on
    // the private one.
    if (web)
        d.streamBitrateMode = v.bitrateMode;
    else
        d.bitrateIndex = v.bitrateIndex;
}

}  // namespace

void DeviceInfo::startQueryStream(void* arg)
{
    auto* record = static_cast<DeviceInfo*>(arg);
    if (!record)
        return;
    // Read once, so the request, the parsing and the index stored with the values all mean the
    // same stream even if the record's index changes during the query.
    const int streamIdx = record->streamIndex;
    StreamValues values;
    values.encode = record->streamEncodeText;  // an unknown encode type keeps it
    bool ok = false;
    const bool web = useWebRoad();
    if (web) {
        WebApiSession session(record->webApiTarget());
        const WebReply reply = session.post(streamPath(streamIdx, "Get"), R"({"version":"1.0","data":{}})");
        // The body is parsed only after a 200; when parsing fails, whatever it left in values is
        // dropped, because nothing is applied unless ok is true.
        ok = reply.status == 200 && streamparams::readWebReply(reply.body, values);
    } else {
        const std::vector<uint8_t> entry = readEncodingEntry(record->currentConnection(), streamIdx);
        // After a failed query the entry is empty, so readEntry gets size 0 and its answer decides
        // the status.
        ok = streamparams::readEntry(entry.data(), entry.size(), streamIdx, values);
    }
    // Captured by copy, since this function's locals may be gone when the GUI thread runs the
    // call.
    if (ok)
        record->runOnGui([values, web, streamIdx](DeviceInfo& d) { applyValues(d, values, web, streamIdx); });
    record->finishOperation(ok ? kDeviceInfoStreamQueried : kDeviceInfoStreamQueryFailed, true);
}

// The web road builds its body from the record alone. The private road reads the device's current
// entry, changes it and sends it back whole, so it needs a working query before each set.
void DeviceInfo::startSetStream(void* arg)
{
    auto* record = static_cast<DeviceInfo*>(arg);
    if (!record)
        return;
    const int streamIdx = record->streamIndex;
    bool ok = false;
    if (useWebRoad()) {
        WebApiSession session(record->webApiTarget());
        const std::string body =
            streamparams::webSetBody(streamIdx, record->streamResolutionText, record->streamFrameRateText,
                                     record->bitrate, record->customBitrate, record->streamBitrateMode,
                                     record->streamEncodeText);
        ok = session.post(streamPath(streamIdx, "Set"), body).status == 200;
    } else {
        std::vector<uint8_t> entry = readEncodingEntry(record->currentConnection(), streamIdx);
        StreamChoice choice;
        choice.resolution = record->chosenResolution;
        choice.frameRate = record->chosenFrameRate;
        choice.encodeTypeIndex = record->encodeTypeIndex;
        choice.custom = record->customBitrate;
        choice.bitrate = record->bitrate;
        choice.bitrateIndex = record->bitrateIndex;
        // When the choice cannot be applied nothing is sent, and ok stays false, which ends the
        // run with status 6.
        if (streamparams::applyChoice(entry.data(), entry.size(), choice)) {
            JTNetSetParamParam set{};
            set.param_type = streamparams::paramId(streamIdx);
            // The request only points into entry, which therefore has to outlive the setParam
            // call.
            set.list = entry.data();
            set.list_count = 1;
            ok = sdkAccepted(DeviceRoads::current().setParam(record->currentConnection(), &set));
        }
    }
    record->finishOperation(ok ? kDeviceInfoStreamSet : kDeviceInfoStreamSetFailed, true);
}

// Both roads read the device's time settings before they write: on the web road the Get only
// decides whether the Set is sent, while on the private road the block it fills is also the one
// sent back with the new time in it.
void DeviceInfo::startTimeCorrection(void* arg)
{
    auto* record = static_cast<DeviceInfo*>(arg);
    if (!record)
        return;
    const QDateTime when = record->timeToSet;
    bool ok = false;
    if (useWebRoad()) {
        WebApiSession session(record->webApiTarget());
        // No set follows a Get that was not answered with 200.
        if (session.post("/API/SystemConfig/DateTime/Get").status == 200)
            ok = session.post("/API/SystemConfig/DateTime/Set", streamparams::dateTimeBody(when)).status == 200;
    } else {
        uint8_t block[streamparams::kTimeBlockSize] = {};
        putLe32(block, sizeof block);
        JTNetQueryParamParamEx query{};
        query.param_type = streamparams::kTimeParam;
        query.dest = block;
        query.param_length = sizeof block;
        // The order counts: applyTime works on the block the query has just filled, and a failure
        // of either step skips the set.
        if (sdkAccepted(DeviceRoads::current().queryParamEx(record->currentConnection(), &query)) &&
            streamparams::applyTime(block, sizeof block, when)) {
            JTNetSetParamParam set{};
            set.param_type = streamparams::kTimeParam;
            set.param = block;
            ok = sdkAccepted(DeviceRoads::current().setParam(record->currentConnection(), &set));
        }
    }
    record->finishOperation(ok ? kDeviceInfoStreamSet : kDeviceInfoStreamSetFailed, true);
}
