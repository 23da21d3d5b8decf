/*
 * Builds and reads the byte records and JSON bodies of the restore and backup operations, keeping
 * no state between calls. For a web reset, parseResetRange turns the device's reply into offered
 * flags, and resetSetData writes only the groups those flags allow. For a cloud restore,
 * parseFactoryTypes collects the type names the device listed and cloudFactoryType picks one.
 * keyBackupRecord and keyBackupNameAndType write and read the same layout, so their offsets and
 * mask bits must change together.
 */
#include "MaintenanceRecords.h"

#include "DeviceInfoUtil.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cstring>

namespace maintenance {

QByteArray restoreRecord(const std::array<bool, 11>& f)
{
    enum { Display, Record, Advanced, Intelligent, Network, Device, System, NetExcept, Pairing, Alarm, NetAll };
    QByteArray out(kRestoreRecordSize, '\0');
    auto* p = reinterpret_cast<uint8_t*>(out.data());
    putLe32(p, kRestoreRecordSize);
    p[4] = f[Display];
    p[5] = f[Record];
    // Three flags fold into one byte. Without Network it is 0 whatever the other two say; with it,
    // NetAll gives 1 and wins over NetExcept, which gives 2.
    p[6] = !f[Network] ? 0 : f[NetAll] ? 1 : f[NetExcept] ? 2 : 0;
    p[7] = f[Alarm];
    p[8] = f[Device];
    p[9] = f[System];
    p[10] = f[Advanced];
    p[11] = f[Intelligent];
    p[12] = f[Pairing];
    return out;
}

namespace {

// ok tells a missing or non-object "data" from an empty one, since both come back as an empty
// object.
QJsonObject dataOf(const QByteArray& body, bool* ok)
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    *ok = doc.isObject() && doc.object().value(QStringLiteral("data")).isObject();
    return *ok ? doc.object().value(QStringLiteral("data")).toObject() : QJsonObject();
}

}  // namespace

bool parseResetRange(const QByteArray& body, std::array<bool, 11>& offered)
{
    bool ok = false;
    const QJsonObject data = dataOf(body, &ok);
    if (!ok)
        return false;
    for (size_t i = 0; i < kRangeGroups.size(); ++i) {
        const QJsonValue v = data.value(QLatin1String(kRangeGroups[i]));
        // Presence alone counts: a value of false or {} still marks the group as offered; only a
        // missing key or null does not.
        offered[i] = !v.isUndefined() && !v.isNull();
    }
    return true;
}

bool parseFactoryTypes(const QByteArray& body, QStringList& items)
{
    bool ok = false;
    const QJsonObject data = dataOf(body, &ok);
    // Reading before ok is tested does no harm: after a failed parse data is an empty object, and
    // each lookup on it yields an undefined value or another empty object.
    const QJsonValue list = data.value(QStringLiteral("factory_type")).toObject().value(QStringLiteral("items"));
    if (!ok || !list.isArray())
        return false;
    for (const QJsonValue& v : list.toArray())
        items.append(v.toString());
    return true;
}

QJsonObject resetSetData(const std::array<bool, 9>& c, const std::array<bool, 11>& offered)
{
    enum { Ai, Alarm, Channel, Device, Network, Record, System, Event, ExceptNetwork };
    // These index offered and must keep the order of kRangeGroups; the enum above indexes the
    // choice, which is ordered differently.
    enum { RChannel, RRecord, REvent, RAi, RNetwork, RExcept, RDevice, RSystem, RAlarm, RSecondary, RStorage };
    QJsonObject d;
    auto put = [&](int range, const char* name, bool value) {
        if (offered[range])
            d.insert(QLatin1String(name), value);
    };
    put(RChannel, "channel", c[Channel]);
    put(RRecord, "record", c[Record]);
    put(REvent, "event", c[Event]);
    put(RAi, "ai", c[Ai]);
    put(RNetwork, "network", c[Network]);
    // When the network group is not chosen, the choice's own except-network flag is ignored and
    // true is sent.
    put(RExcept, "except_network_param", c[Network] ? c[ExceptNetwork] : true);
    put(RDevice, "device", c[Device]);
    // The device choice travels as "storage" only when the device group is not offered; put still
    // drops it if storage is not offered either.
    if (!offered[RDevice])
        put(RStorage, "storage", c[Device]);
    put(RSystem, "system", c[System]);
    put(RAlarm, "alarm", c[Alarm]);
    return d;
}

QString cloudFactoryType(int type, const QStringList& items)
{
    QString chosen;
    switch (type) {
    case 1:
        // The fixed text is the fallback for a list without a match. The loop does not stop at a
        // hit, so the last matching entry wins; "factory_defaults" is passed over here because it
        // lacks "restore".
        chosen = QStringLiteral("restore_defaults");
        for (const QString& s : items)
            if (s.contains(QLatin1String("restore")) && s.contains(QLatin1String("defaults")))
                chosen = s;
        return chosen;
    case 2:
        chosen = QStringLiteral("factory_defaults");
        for (const QString& s : items)
            if (s.contains(QLatin1String("factory")))
                chosen = s;
        return chosen;
    case 0:
        chosen = QStringLiteral("restore_to_inactive");
        for (const QString& s : items)
            if (s.contains(QLatin1String("inactive")))
                chosen = s;
        return chosen;
    default:
        return QStringLiteral("restore_to_inactive");
    }
}

QByteArray keyBackupRecord(const QByteArray& name, const QByteArray& type)
{
    QByteArray out(kKeyBackupSize, '\0');
    auto* p = reinterpret_cast<uint8_t*>(out.data());
    putLe32(p, kKeyBackupSize);
    uint32_t mask = 0;
    if (!type.isEmpty()) {
        // The record starts zeroed and at most 31 bytes are copied, so the 32-byte field keeps its
        // closing NUL.
        std::memcpy(p + 136, type.constData(), static_cast<size_t>(std::min(type.size(), 31)));
        mask |= 0x10;
    }
    if (!name.isEmpty()) {
        std::memcpy(p + 168, name.constData(), static_cast<size_t>(std::min(name.size(), 31)));
        mask |= 0x20;
    }
    putLe32(p + 4, mask);
    return out;
}

std::optional<NameAndType> keyBackupNameAndType(const QByteArray& record)
{
    constexpr uint32_t kType = 0x10;
    constexpr uint32_t kName = 0x20;
    // The exact size is checked first because the reads below reach up to byte 200.
    if (record.size() != kKeyBackupSize)
        return std::nullopt;
    const auto* p = reinterpret_cast<const uint8_t*>(record.constData());
    const uint32_t mask = getLe32(p + 4);
    // A record with any further field is refused rather than partly read: mask 0x30 passes, 0x31
    // gives nothing.
    if (mask & ~(kType | kName))
        return std::nullopt;
    const auto text = [p](int at) {
        const char* t = reinterpret_cast<const char*>(p + at);
        return QByteArray(t, static_cast<int>(strnlen(t, 32)));
    };
    NameAndType out;
    if (mask & kType)
        out.type = text(136);
    if (mask & kName)
        out.name = text(168);
    return out;
}

}  // namespace maintenance
