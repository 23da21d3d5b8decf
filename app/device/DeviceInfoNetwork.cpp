// DeviceInfo: network modify by the device SDK's broadcast, by the multicast update and over
// ONVIF, and the ONVIF network query.
#include "DeviceInfo.h"

#include "DevicePassword.h"
#include "DeviceInfoUtil.h"
#include "Singleton.h"
#include "TableViewSortProxy.h"
#include "WZAppSetting.h"

#include <json/json.h>

#include <QDebug>

namespace {

constexpr size_t kOnvifNetRecordSize = 460;

// Offsets of the ONVIF facade's network record (parameter 511) as used here.
enum OnvifNetOffset : size_t {
    // Byte offsets into the raw record; both ONVIF methods write the record's own length at offset
    // 0 before they pass it on.
    kOnvifSize = 0,
    kOnvifIp = 4,
    kOnvifMask = 8,
    kOnvifGateway = 12,
    kOnvifWebPort = 20,
    kOnvifNetMode = 24,
};

// An address that may be left empty (nothing to send) but must parse when given.
bool optionalAddress(const QString& text, uint8_t* out)
{
    // Empty text succeeds without touching out, so whatever the buffer held stays: zeros in a
    // fresh record, or the device's own value in one that was read first.
    if (text.isEmpty())
        return true;
    const auto parsed = ipv4Bytes(text);
    if (!parsed)
        return false;
    std::memcpy(out, parsed->data(), 4);
    return true;
}

// Unlike optionalAddress, empty text fails here, as does text that does not parse.
bool requiredAddress(const QString& text, uint8_t* out)
{
    return !text.isEmpty() && optionalAddress(text, out);
}

// Gives the value as text, which lets buildMultiUpdateRequest embed one JSON document as a string
// inside another.
std::string jsonText(const Json::Value& value)
{
    Json::StreamWriterBuilder builder;
    return Json::writeString(builder, value);
}

}  // namespace

// The most significant byte comes first: a parsed value of 0xC0A8010A gives {192, 168, 1, 10}.
// Text that does not parse gives nullopt.
std::optional<std::array<uint8_t, 4>> ipv4Bytes(const QString& text)
{
    const std::optional<uint32_t> value = parseIPv4(text);
    if (!value)
        return std::nullopt;
    return std::array<uint8_t, 4>{static_cast<uint8_t>(*value >> 24),
                                  static_cast<uint8_t>(*value >> 16),
                                  static_cast<uint8_t>(*value >> 8), static_cast<uint8_t>(*value)};
}

// Returns false when a credential is too long or an address is missing or malformed. The record is
// assembled in a local buffer and copied at the very end, so out is unchanged on failure.
bool DeviceInfo::buildBroadcastModifyRecord(JTNetNewDevInfoEx& out) const
{
    static_assert(sizeof(JTNetNewDevInfoEx) == 744, "broadcast modify record");
    // The zero fill matters: it terminates the text fields, and it leaves an omitted gateway or
    // DNS address as four zero bytes.
    uint8_t bytes[sizeof(JTNetNewDevInfoEx)] = {};
    std::memcpy(bytes, "12", 2);
    // The credentials as the login sends them; ones that do not fit their field are refused: a
    // cut password is another password.
    const std::string user = DevicePassword::loginBytes(userName);
    const std::string pwd = DevicePassword::loginBytes(password);
    // Each credential has 64 bytes, user at 16 to 79 and password at 80 to 143. A limit of 63
    // keeps at least one NUL after the text.
    if (user.size() > 63 || pwd.size() > 63)
        return false;
    std::memcpy(bytes + 16, user.data(), user.size());
    std::memcpy(bytes + 80, pwd.data(), pwd.size());
    // The address the device has now goes in at 144 and the wanted one at 148. Both are required
    // along with the mask; gateway and DNS may be empty.
    if (!requiredAddress(fixedText(searchRsp.ip), bytes + 144) ||
        !requiredAddress(newIp, bytes + 148) || !requiredAddress(newMask, bytes + 152) ||
        !optionalAddress(newGateway, bytes + 156) || !optionalAddress(newDns1, bytes + 160) ||
        !optionalAddress(newDns2, bytes + 164))
        return false;
    // The SDK's MAC field is 32 bytes: at most 31 and a NUL.
    std::memcpy(bytes + 168, searchRsp.mac, strnlen(searchRsp.mac, 31));
    putLe64(bytes + 208, searchRsp.deviceTypeCode);
    putLe32(bytes + 216, newMediaPort);
    putLe32(bytes + 220, newWebPort);
    bytes[224] = static_cast<uint8_t>(newNetMode);
    bytes[225] = 1;
    std::memcpy(&out, bytes, sizeof(bytes));
    return true;
}

// The JSON is nested as text: info is serialised into the device's "info" string, and the device
// list into the request's "data" string. A new field must therefore be added before the level that
// holds it is serialised.
QByteArray DeviceInfo::buildMultiUpdateRequest() const
{
    // On this road the search page keeps the web port it was given apart; it is what the user
    // asked for, so it goes out in preference to a port only a web login would have set.
    int webPort = webApiNewWebPort ? webApiNewWebPort : newWebPort;
    // Last fallback is the port the device reported: with both new ports 0 and a reported port of
    // 80, the request carries 80.
    if (webPort == 0)
        webPort = searchRsp.webPort;
    Json::Value info(Json::objectValue);
    info["wired ip"] = newIp.toStdString();
    info["media port"] = static_cast<int>(newMediaPort);
    info["web port"] = webPort;
    info["wired gateway"] = newGateway.toStdString();
    info["wired mask"] = newMask.toStdString();
    // Mode 0 means DHCP; any other value is sent as static.
    info["dhcp"] = newNetMode == 0 ? "dhcp" : "static";

    Json::Value device(Json::objectValue);
    device["id"] = fixedText(searchRsp.devIdB64).toStdString();
    device["key"] = fixedText(searchRsp.devEncB64).toStdString();
    device["username"] = userName.toStdString();
    device["password"] = password.toStdString();
    device["info"] = jsonText(info);
    Json::Value list(Json::objectValue);
    list["device"].append(device);

    Json::Value request(Json::objectValue);
    request["delay"] = 200;
    request["timeout"] = 8000;
    request["data"] = jsonText(list);
    return QByteArray::fromStdString(jsonText(request));
}

// Takes one of two ways. The broadcast call returns its result here, and the record is updated at
// once. The multicast update is only started here; its result arrives later through
// multiUpdateCallbackFunc.
void DeviceInfo::modifyDevice()
{
    const DeviceRoads& roads = DeviceRoads::current();
    // Every way out below is the device's end, a refusal as much as a change.
    auto refresh = [](DeviceInfo& d) {
        // The record comes in as a parameter and nothing is captured, so the lambda can be copied
        // into each runOnGui call.
        if (d.searchPage)
            d.searchPage->updateTableView(&d, true, true);
        d.refreshPage(d.deviceInfoPage, true);
    };

    if (!useWebRoad()) {
        JTNetNewDevInfoEx record{};
        if (!buildBroadcastModifyRecord(record)) {
            qDebug() << "network modify refused: an address or credential does not fit";
            setOperationStatus(6);
            runOnGui([refresh](DeviceInfo& d) { refresh(d); });
            return;
        }
        const bool ok = roads.setNewDevInfoEx(&record) != 0;
        runOnGui([ok, refresh](DeviceInfo& d) {
            if (ok) {
                // The search data takes the new values only after success; a failed change leaves
                // the row with the old address.
                setFixedText(d.searchRsp.ip, d.newIp.toLatin1());
                d.checkAddress();
                setFixedText(d.searchRsp.gateway, d.newGateway.toLatin1());
                setFixedText(d.searchRsp.netmask, d.newMask.toLatin1());
                setFixedText(d.searchRsp.dns1, d.newDns1.toLatin1());
                setFixedText(d.searchRsp.dns2, d.newDns2.toLatin1());
                d.searchRsp.mediaPort = d.newMediaPort;
                d.searchRsp.webPort = d.newWebPort;
                d.searchRsp.netMode = d.newNetMode;
            }
            d.setOperationStatus(ok ? 5 : 6);
            refresh(d);
        });
        return;
    }

    const WZAppSetting* settings = Singleton<WZAppSetting>::instance();
    const bool protocol1Edition =
        (settings->edition == 43 || settings->edition == 44) && settings->currentProtocol == 1;
    // The request identifies the device by its id and key, so without either one nothing is sent.
    // Editions 43 and 44 on protocol 1 end with the same status.
    if (searchRsp.devIdB64[0] == '\0' || searchRsp.devEncB64[0] == '\0' || protocol1Edition) {
        setOperationStatus(58);
        runOnGui([refresh](DeviceInfo& d) { refresh(d); });
        return;
    }
    // The parsed bytes are thrown away: the request carries the addresses as text, and this only
    // checks them before sending. DNS is not checked because the request does not contain it.
    uint8_t scratch[4];
    if (!requiredAddress(newIp, scratch) || !requiredAddress(newMask, scratch) ||
        !optionalAddress(newGateway, scratch)) {
        setOperationStatus(6);
        runOnGui([refresh](DeviceInfo& d) { refresh(d); });
        return;
    }
    const QByteArray request = buildMultiUpdateRequest();
    void* handle = nullptr;
    {
        // The lock covers both the start and the storing of the handle. The result handler reads
        // multiUpdateHandle under the same lock and drops a result when it is null, so a very
        // quick answer must not get in between.
        std::lock_guard<std::mutex> lock(sessionLock);
        handle = roads.startMultiUpdate(request.constData(), &DeviceInfo::multiUpdateCallbackFunc,
                                        this);
        multiUpdateHandle = handle;
    }
    if (!handle) {
        // No run, so no result will ever come: end the operation here.
        setOperationStatus(6);
        runOnGui([refresh](DeviceInfo& d) { refresh(d); });
    }
}

void DeviceInfo::startOnvifModifyDevice()
{
    const DeviceRoads& roads = DeviceRoads::current();
    uint8_t net[kOnvifNetRecordSize] = {};
    putLe32(net + kOnvifSize, kOnvifNetRecordSize);
    // Returns void, so "return fail();" records the failure and leaves the method in one
    // statement.
    auto fail = [this]() {
        setOperationStatus(6);
        finishBlockingStep(true);
    };
    // With this setting the device's current record is read first, and fields not overwritten
    // below go back as read. Without it they go out as zeros.
    if (Singleton<WZAppSetting>::instance()->onvifTimeoutsSet) {
        JTNetQueryParamParamEx query{};
        query.param_type = 511;
        query.dest = net;
        query.param_length = kOnvifNetRecordSize;
        void* conn = currentConnection();
        const int read = roads.onvifQueryParamEx(&conn, &query);
        if (read != 1)
            return fail();
    }
    if (!optionalAddress(newIp, net + kOnvifIp) || !optionalAddress(newMask, net + kOnvifMask) ||
        !optionalAddress(newGateway, net + kOnvifGateway))
        return fail();
    // Protocol 0 takes the port from webApiNewWebPort, any other protocol from newWebPort. Zero
    // means no change, both in the record and in the search data below.
    const int webPort = Singleton<WZAppSetting>::instance()->currentProtocol == 0
                            ? webApiNewWebPort
                            : newWebPort;
    if (webPort != 0)
        putLe32(net + kOnvifWebPort, static_cast<uint32_t>(webPort));
    net[kOnvifNetMode] = static_cast<uint8_t>(newNetMode);
    JTNetSetParamParam set{};
    set.param_type = 511;
    set.param = net;
    void* conn = currentConnection();
    const int written = roads.onvifSetParam(&conn, &set);
    if (written != 1)
        return fail();
    // Copies, so the GUI step applies the values as they stand here even if the record's fields
    // are edited before it runs.
    const QString ip = newIp, gateway = newGateway, mask = newMask;
    const int mode = newNetMode;
    runOnGui([ip, gateway, mask, webPort, mode](DeviceInfo& d) {
        // Fields left empty were not changed by the request, so their shown values stay as well.
        if (!ip.isEmpty()) {
            setFixedText(d.searchRsp.ip, ip.toLatin1());
            d.checkAddress();
        }
        if (!gateway.isEmpty())
            setFixedText(d.searchRsp.gateway, gateway.toLatin1());
        if (!mask.isEmpty())
            setFixedText(d.searchRsp.netmask, mask.toLatin1());
        if (webPort != 0)
            d.searchRsp.webPort = webPort;
        d.searchRsp.netMode = mode;
    });
    setOperationStatus(5);
    finishBlockingStep(true);
}

void DeviceInfo::startOnvifQueryDevice()
{
    uint8_t net[kOnvifNetRecordSize] = {};
    putLe32(net + kOnvifSize, kOnvifNetRecordSize);
    JTNetQueryParamParamEx query{};
    query.param_type = 511;
    query.dest = net;
    query.param_length = kOnvifNetRecordSize;
    void* conn = currentConnection();
    const int result = DeviceRoads::current().onvifQueryParamEx(&conn, &query);
    if (result == 1) {
        auto dotted = [&net](size_t at) {
            return QString::asprintf("%u.%u.%u.%u", net[at], net[at + 1], net[at + 2], net[at + 3]);
        };
        const QString ip = dotted(kOnvifIp), mask = dotted(kOnvifMask),
                      gateway = dotted(kOnvifGateway);
        const int webPort = static_cast<int>(getLe32(net + kOnvifWebPort));
        const int mode = static_cast<int>(getLe32(net + kOnvifNetMode));
        // Captures finished strings and numbers, not net, which is a stack buffer and may be gone
        // when the GUI thread runs this.
        runOnGui([ip, mask, gateway, webPort, mode](DeviceInfo& d) {
            setFixedText(d.searchRsp.ip, ip.toLatin1());
            d.checkAddress();
            setFixedText(d.searchRsp.netmask, mask.toLatin1());
            setFixedText(d.searchRsp.gateway, gateway.toLatin1());
            d.searchRsp.webPort = webPort;
            d.searchRsp.netMode = mode;
        });
        setOperationStatus(20);
    } else {
        // On failure the search data keeps its earlier values; only the status tells of the failed
        // query.
        setOperationStatus(21);
    }
    finishBlockingStep(true);
}
