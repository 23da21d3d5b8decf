// The stream parameters (ids 570 main, 571 sub, 572 mobile stream) and the time correction (id
// 524) as they travel: the 132-byte encoding entry and the 292-byte system block of the private
// protocol, and the JSON bodies of the web API's StreamConfig and DateTime paths. Pure
// functions: the device record's operations (DeviceInfoStream.cpp) do the I/O.
#pragma once

#include <QDateTime>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>

struct StreamValues {
    QString resolution;   // width "*" height
    QString frameRate;    // decimal
    QString encode;       // "H264", "H265", "MJPEG", "H264+", "H265+" (web: the device's text)
    QString bitrateMode;  // web only: the device's "bitrate_mode"
    int custom = 0;       // non-zero: user-defined bitrate
    int bitrate = 0;      // kbit/s
    int bitrateIndex = 0; // private: index of the predefined bitrate
};

// What a private set writes into the entry.
struct StreamChoice {
    QString resolution;
    int frameRate = 0;
    int encodeTypeIndex = 0;
    int custom = 0;
    int bitrate = 0;
    int bitrateIndex = 0;
};

namespace streamparams {

constexpr size_t kEntrySize = 132;
constexpr size_t kTimeBlockSize = 292;
constexpr uint32_t kTimeParam = 524;

// 570, 571 or 572 by stream index (0 main, 1 sub, other mobile).
uint32_t paramId(int streamIndex);
// "MainStream", "SubStream" or "MobileStream".
const char* webStreamName(int streamIndex);
// The predefined bitrate of an index: the main stream's table for stream 0, else the sub/mobile
// table; beyond the table 1024 (main) or 512.
int predefinedBitrate(int streamIndex, int index);
// Reads the values from an entry; false when the entry is too short. An unknown encode type
// leaves `out.encode` as it was.
bool readEntry(const uint8_t* entry, size_t size, int streamIndex, StreamValues& out);
// Writes the choice into an entry; the resolution set whose text matches is selected, none
// matching leaves it. False when the entry is too short.
bool applyChoice(uint8_t* entry, size_t size, const StreamChoice& choice);
// The web set body (compact JSON).
std::string webSetBody(int streamIndex, const QString& resolution, const QString& frameRate, int bitrate, int custom,
                       const QString& bitrateMode, const QString& encode);
// Reads the web query's reply; false when it is not JSON.
bool readWebReply(const std::string& body, StreamValues& out);

// Writes the date and time into the 524 block (year - 2000 and the other fields as local time).
bool applyTime(uint8_t* block, size_t size, const QDateTime& when);
// "GMT+<hours>:00" from the date-time's offset, truncated toward zero; "GMT+0:00" without a zone.
QString timeZoneText(const QDateTime& when);
// The body of DateTime/Set (compact JSON).
std::string dateTimeBody(const QDateTime& when);

}  // namespace streamparams
