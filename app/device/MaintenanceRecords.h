// The byte records and web bodies of the maintenance operations (restore defaults, cloud restore,
// change device), built from the choices a page stored; pure functions, so tests check them
// against hand-built bytes and tables without a device.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QStringList>

#include <array>
#include <cstdint>
#include <optional>

namespace maintenance {

// Parameter 521, 24 bytes: size word, then one flag byte per group. `flags` is the device-SDK
// choice in the record's order: display, record, advanced, intelligent, network, device, system,
// network-except, pairing, alarm, network-all.
constexpr int kRestoreRecordSize = 24;
QByteArray restoreRecord(const std::array<bool, 11>& flags);

// The groups of a Reset/Range reply, in the record's order of `resetRangeFlags`.
constexpr std::array<const char*, 11> kRangeGroups = {
    "channel", "record", "event", "ai", "network", "except_network_param",
    "device", "system", "alarm", "secondary_authentication", "storage"};
// Reads the offered groups of a Reset/Range body; false when it is not a JSON object with a
// "data" object.
bool parseResetRange(const QByteArray& body, std::array<bool, 11>& offered);
// The factory types of a Reset/Range body ("data"."factory_type"."items"); false when the body
// does not parse or "items" is not an array.
bool parseFactoryTypes(const QByteArray& body, QStringList& items);

// The group members of a Reset/Set "data" (without the proof). `choice` is the web-API choice
// in the record's order: ai, alarm, channel, device, network, record, system, event,
// except-network.
QJsonObject resetSetData(const std::array<bool, 9>& choice, const std::array<bool, 11>& offered);

// The factory-type text a cloud restore sends for a chosen type and the device's list.
QString cloudFactoryType(int type, const QStringList& items);

// Parameter 700, 1,032 bytes: size, field mask (0x10 type, 0x20 name), type at 136, name at 168.
// The texts must fit their 31 bytes (the caller refuses longer ones).
constexpr int kKeyBackupSize = 1032;
QByteArray keyBackupRecord(const QByteArray& name, const QByteArray& type);

// What a parameter-700 record holds when it carries nothing but the name and the type (empty
// when not carried). None for a record of another size or one that carries any other field.
struct NameAndType {
    QByteArray name;
    QByteArray type;
};
std::optional<NameAndType> keyBackupNameAndType(const QByteArray& record);

}  // namespace maintenance
