/*
 * Turns the replies of a device search, which arrive on search threads as an SDK structure or as
 * JSON text, into DeviceInfo records for a page on the application's thread. Both callbacks
 * recover the run from their user pointer and meet in add() and endMarker(); JSON goes through
 * parseReply() first, so later steps see one reply layout. The lock covers the page pointer and
 * the record list. A null reply is the final marker and deletes the run, so the pointer must not
 * be used after it.
 */
#include "ExtranetSearchRun.h"

#include "DeviceInfo.h"
#include "FixedField.h"
#include "TableViewSortProxy.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cstring>

void ExtranetSearchRun::detach()
{
    // Waits for an endMarker() that is just posting; once this returns, endMarker() finds a null
    // page.
    std::lock_guard<std::mutex> hold(lock_);
    page_ = nullptr;
}

void ExtranetSearchRun::sdkCallback(const SearchDevRsp* reply, void* user)
{
    auto* run = static_cast<ExtranetSearchRun*>(user);
    if (!run)
        return;
    if (!reply) {
        run->endMarker(true);
        return;
    }
    run->add(*reply);
}

void ExtranetSearchRun::jsonCallback(const char* json, void* user)
{
    auto* run = static_cast<ExtranetSearchRun*>(user);
    if (!run)
        return;
    if (!json) {
        run->endMarker(true);
        return;
    }
    SearchDevRsp reply;
    // A text that is not JSON ends the collection as a marker would; the search goes on.
    if (!parseReply(json, &reply)) {
        run->endMarker(false);
        return;
    }
    run->add(reply);
}

void ExtranetSearchRun::add(const SearchDevRsp& reply)
{
    auto* record = new DeviceInfo(nullptr);
    record->updateDeviceInfo(&reply, false);
    // The record is made on a search thread without a parent, as moveToThread() requires. It moves
    // before it is listed, so that its events, deleteLater() included, run on the application's
    // thread.
    record->moveToThread(QCoreApplication::instance()->thread());
    std::lock_guard<std::mutex> hold(lock_);
    pending_.append(record);
}

void ExtranetSearchRun::endMarker(bool final)
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        // The list is kept after a non-final marker, so it is sorted again whole at the next one;
        // records with equal addresses stay in order of arrival.
        std::stable_sort(pending_.begin(), pending_.end(), [](const DeviceInfo* a, const DeviceInfo* b) {
            return compareIPAddress(fixedText(a->searchRsp.ip), fixedText(b->searchRsp.ip));
        });
        // Test and post stay under one lock, or detach() could slip in between and the event would
        // go to a page already leaving.
        if (page_) {
            QCoreApplication::postEvent(page_, new ExtranetResultEvent(id_, pending_, final));
        } else if (final) {
            for (DeviceInfo* d : pending_)
                d->deleteLater();
        }
    }
    // The guard's block has closed by here: deleting the run inside it would destroy a locked
    // mutex.
    if (final)
        delete this;
}

namespace {

// A 16-byte field takes at most 15 bytes of text. If byte 15 of a longer text continues a two-byte
// character begun at byte 14, the cut steps back from 15 to 14 and the whole character is dropped.
// A missing or non-string value gives an empty text.
template <size_t N>
void putText(char (&field)[N], const QJsonObject& o, const char* key)
{
    // Cut to the field (and to a whole UTF-8 character) rather than run past it.
    QByteArray text = o.value(QLatin1String(key)).toString().toUtf8();
    if (text.size() > static_cast<int>(N) - 1) {
        int cut = static_cast<int>(N) - 1;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text.truncate(cut);
    }
    setFixedText(field, text);
}

// A missing key or a value that is not a number, such as the string "80", gives 0.
int intOf(const QJsonObject& o, const char* key)
{
    return o.value(QLatin1String(key)).toInt(0);
}

// The words must match exactly, case included; anything else, a missing mode too, becomes 5.
int networkMode(const QString& text)
{
    if (text == QLatin1String("static"))
        return 2;
    if (text == QLatin1String("dhcp"))
        return 0;
    if (text == QLatin1String("pppoe"))
        return 1;
    if (text == QLatin1String("3g"))
        return 3;
    if (text == QLatin1String("wifi"))
        return 4;
    return 5;
}

}  // namespace

bool ExtranetSearchRun::parseReply(const char* json, SearchDevRsp* out)
{
    // Zeroed before parsing, so a false return still leaves a defined structure.
    std::memset(out, 0, sizeof *out);
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray(json), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    const QJsonObject o = doc.object();
    putText(out->ip, o, "ip");
    putText(out->hostName, o, "host name");
    putText(out->netmask, o, "netmask");
    putText(out->gateway, o, "gateway");
    putText(out->dns1, o, "dns1");
    putText(out->dns2, o, "dns2");
    out->mediaPort = intOf(o, "media port");
    out->webPort = intOf(o, "web port");
    out->netMode = networkMode(o.value(QLatin1String("network mode")).toString());
    putText(out->deviceType, o, "device type");
    // Read as a double, which holds whole numbers exactly up to 2^53.
    out->deviceTypeCode = static_cast<uint64_t>(o.value(QLatin1String("device type ull")).toDouble(0));
    putText(out->deviceVersion, o, "device version");
    out->deviceId = intOf(o, "device id");
    putText(out->deviceName, o, "device name");
    putText(out->mac, o, "mac addr");
    out->channelCount = intOf(o, "channel number");
    out->version = static_cast<uint8_t>(intOf(o, "version"));
    out->netInterface = static_cast<int8_t>(intOf(o, "net interface"));
    putText(out->p2pId, o, "p2p id");
    putText(out->manufacture, o, "manufacture");
    out->rtspPort = static_cast<uint16_t>(intOf(o, "rtsp port"));
    out->firstLogin = static_cast<int8_t>(intOf(o, "is first login"));
    out->alarmInCount = static_cast<uint8_t>(intOf(o, "input pin count"));
    out->alarmOutCount = static_cast<uint8_t>(intOf(o, "output pin count"));
    out->dualtalk = static_cast<int8_t>(intOf(o, "support two way talk"));
    out->sysChannelCount = intOf(o, "sys_channel_num");
    out->analogChannelCount = intOf(o, "analogy channel number");
    out->analogChannelCount8 = static_cast<int8_t>(out->analogChannelCount);
    return true;
}

QByteArray ExtranetSearchRun::jsonRequest(int edition, const QString& first, const QString& last)
{
    // Editions 8, 42, 43/44 and 53 name their own variant; the JSON device API maps the words it
    // knows and searches as "default" otherwise.
    QString oem = QStringLiteral("default");
    switch (edition) {
    case 8: oem = QStringLiteral("oem8"); break;
    case 42: oem = QStringLiteral("oem42"); break;
    case 43:
    case 44: oem = QStringLiteral("oem43"); break;
    case 53: oem = QStringLiteral("oem53"); break;
    default: break;
    }
    QJsonObject o;
    o.insert(QStringLiteral("oem type"), oem);
    o.insert(QStringLiteral("start ip"), QString::fromLatin1(first.toLatin1()));
    o.insert(QStringLiteral("stop ip"), QString::fromLatin1(last.toLatin1()));
    return QJsonDocument(o).toJson(QJsonDocument::Indented);
}
