// The OSD of a device's first channel as it travels: the 1,696-byte live-channel entry of
// parameter 573 (private protocol) and the JSON bodies of ChannelConfig/OSD (web API). Pure
// functions; the record's operations (DeviceInfoOsd.cpp) do the I/O.
#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <string>

struct OsdValues {
    QString channelName;
    QString namePosition;   // x "," y
    QString datePosition;   // x "," y
};

struct OsdChoice {
    QString channelName;
    int nameX = 0, nameY = 0, dateX = 0, dateY = 0;
};

namespace osdparams {

constexpr size_t kEntrySize = 1696;
constexpr uint32_t kParam = 573;
constexpr size_t kNameField = 40;
constexpr int kMaxX = 486;
constexpr int kMaxY = 551;

bool readEntry(const uint8_t* entry, size_t size, OsdValues& out);
// Writes positions (clamped to 0..486 and 0..551) and the name: its local 8-bit bytes, cut at a
// character boundary so that at most 39 bytes and the terminating zero fill the field.
bool applyChoice(uint8_t* entry, size_t size, const OsdChoice& choice);
// The bytes of `name` in the local 8-bit encoding that fit `maxBytes`, cut between characters.
QByteArray cutLocal8Bit(const QString& name, int maxBytes);
// "CH1" .. "CH<channels>" (at least CH1).
QStringList channelList(int channels);
std::string webQueryBody(int channels);
bool readWebReply(const std::string& body, OsdValues& out);
std::string webSetBody(const OsdChoice& choice, const QDateTime& when);

}  // namespace osdparams
