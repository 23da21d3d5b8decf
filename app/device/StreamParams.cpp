/*
 * Translates stream settings and the clock between byte blocks, JSON text and plain structs. On
 * the binary road, readEntry and applyChoice work at fixed offsets of an entry the caller owns,
 * and applyChoice leaves bytes outside its fields as they were. On the web road, readWebReply and
 * webSetBody handle the same settings as JSON for channel CH1. applyTime and dateTimeBody put a
 * date-time into either form. No state is kept between calls.
 */
#include "StreamParams.h"

#include "DeviceInfoUtil.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTimeZone>

namespace streamparams {
namespace {

// The position in the table is the index stored in the entry, so the order must stay: 3072 is
// index 28, between 12288 and 16384, and sorting would shift the meaning of indexes.
constexpr int kMainRates[] = {32,   48,   64,   80,   96,   128,  160,  192,  224,  256,
                              320,  384,  448,  512,  640,  768,  896,  1024, 1280, 1536,
                              1792, 2048, 4096, 5120, 6144, 8192, 10240, 12288, 3072, 16384};
constexpr int kSubRates[] = {8,   16,  24,  32,  48,  64,  80,   96,   128,  160,  192,  224,
                             256, 320, 384, 448, 512, 768, 1024, 1536, 2048, 3072, 4096, 5120};
// The position is the encode type byte of the entry, so new names can only go at the end.
const char* const kEncodeNames[] = {"H264", "H265", "MJPEG", "H264+", "H265+"};

// Offsets of the 132-byte entry.
constexpr size_t kBitRateMode = 8;
constexpr size_t kBitrate = 9;
constexpr size_t kCustomBitrate = 10;
constexpr size_t kFps = 17;
constexpr size_t kResolutionSet = 18;
constexpr size_t kSets = 20;
constexpr size_t kSetSize = 12;
constexpr size_t kSetCount = 8;
constexpr size_t kEncType = 118;

// Low byte first whatever the host's byte order: the bytes 0x80 0x07 give 1920.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void putLe16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

QString setText(const uint8_t* entry, size_t i)
{
    // Set i starts at 20 + 12 * i, with width at +4 and height at +6. The last set, 7, ends before
    // byte 116, inside the entry; callers must keep i below 8.
    const uint8_t* s = entry + kSets + kSetSize * i;
    return QStringLiteral("%1*%2").arg(le16(s + 4)).arg(le16(s + 6));
}

std::string compact(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

// Texts go out as Latin-1.
QString latin1(const QString& s)
{
    return QString::fromLatin1(s.toLatin1());
}

}  // namespace

uint32_t paramId(int streamIndex)
{
    return streamIndex == 0 ? 570 : streamIndex == 1 ? 571 : 572;
}

const char* webStreamName(int streamIndex)
{
    return streamIndex == 0 ? "MainStream" : streamIndex == 1 ? "SubStream" : "MobileStream";
}

int predefinedBitrate(int streamIndex, int index)
{
    if (streamIndex == 0)
        return index >= 0 && index < static_cast<int>(std::size(kMainRates)) ? kMainRates[index] : 1024;
    return index >= 0 && index < static_cast<int>(std::size(kSubRates)) ? kSubRates[index] : 512;
}

bool readEntry(const uint8_t* e, size_t size, int streamIndex, StreamValues& out)
{
    if (!e || size < kEntrySize)
        return false;
    // The set index comes from the device: one outside the eight sets selects none.
    const size_t set = e[kResolutionSet];
    out.resolution = set < kSetCount ? setText(e, set) : QString();
    out.frameRate = QString::number(e[kFps]);
    out.custom = e[kBitRateMode];
    out.bitrateIndex = e[kBitrate];
    // A non-zero mode takes the 16-bit rate at byte 10. Otherwise byte 9 is an index: 7 means 192
    // on the main stream but 96 on the others.
    out.bitrate = e[kBitRateMode] ? le16(e + kCustomBitrate) : predefinedBitrate(streamIndex, e[kBitrate]);
    if (e[kEncType] < std::size(kEncodeNames))
        out.encode = QLatin1String(kEncodeNames[e[kEncType]]);
    return true;
}

bool applyChoice(uint8_t* e, size_t size, const StreamChoice& c)
{
    if (!e || size < kEntrySize)
        return false;
    e[kFps] = static_cast<uint8_t>(c.frameRate);
    e[kEncType] = static_cast<uint8_t>(c.encodeTypeIndex);
    e[kBitRateMode] = static_cast<uint8_t>(c.custom);
    for (size_t i = 0; i < kSetCount; ++i) {
        // Matching is by text, so the choice must have the form readEntry returns, such as
        // "1920*1080". When two sets have the same size, the first one wins.
        if (setText(e, i) == c.resolution) {
            e[kResolutionSet] = static_cast<uint8_t>(i);
            break;
        }
    }
    // Only the bitrate field that the mode selects is written; the other keeps its earlier value.
    if (c.custom)
        putLe16(e + kCustomBitrate, static_cast<uint16_t>(c.bitrate & 0xFFFF));
    else
        e[kBitrate] = static_cast<uint8_t>(c.bitrateIndex);
    return true;
}

std::string webSetBody(int streamIndex, const QString& resolution, const QString& frameRate, int bitrate, int custom,
                       const QString& bitrateMode, const QString& encode)
{
    QJsonObject ch;
    ch.insert(QStringLiteral("resolution"), latin1(resolution));
    // The frame rate goes out as a number; text that is not a decimal number becomes 0.
    ch.insert(QStringLiteral("fps"), frameRate.toInt(nullptr, 10));
    ch.insert(QStringLiteral("bitrate"), bitrate);
    // The main stream derives its mode from `custom` and ignores `bitrateMode`; the other streams
    // send `bitrateMode` and ignore `custom`.
    const QString mode = streamIndex == 0 ? (custom ? QStringLiteral("UserDefined") : QStringLiteral("Predefined"))
                                          : latin1(bitrateMode);
    ch.insert(QStringLiteral("bitrate_mode"), mode);
    // The same rate goes under both names, so it is present whichever one the mode refers to.
    ch.insert(QStringLiteral("custom_bitrate"), bitrate);
    ch.insert(QStringLiteral("video_encode_type"), latin1(encode));
    ch.insert(QStringLiteral("chn_index"), QStringLiteral("CH1"));
    QJsonObject channels;
    channels.insert(QStringLiteral("CH1"), ch);
    QJsonObject data;
    data.insert(QStringLiteral("channel_info"), channels);
    QJsonObject root;
    root.insert(QStringLiteral("version"), QStringLiteral("1.0"));
    root.insert(QStringLiteral("data"), data);
    return compact(root);
}

bool readWebReply(const std::string& body, StreamValues& out)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(body), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    // A missing level reads as an empty object. Valid JSON without CH1 therefore still returns
    // true, with empty texts, frame rate "0" and bitrate 0.
    const QJsonObject ch = doc.object()
                               .value(QStringLiteral("data")).toObject()
                               .value(QStringLiteral("channel_info")).toObject()
                               .value(QStringLiteral("CH1")).toObject();
    out.resolution = ch.value(QStringLiteral("resolution")).toString();
    out.frameRate = QString::number(ch.value(QStringLiteral("fps")).toInt());
    out.encode = ch.value(QStringLiteral("video_encode_type")).toString();
    out.bitrateMode = ch.value(QStringLiteral("bitrate_mode")).toString();
    // The mode decides which of the two rate members counts. bitrateIndex is not touched, as the
    // web reply has no index.
    if (out.bitrateMode == QLatin1String("UserDefined")) {
        out.bitrate = ch.value(QStringLiteral("custom_bitrate")).toInt();
        out.custom = 1;
    } else {
        out.bitrate = ch.value(QStringLiteral("bitrate")).toInt();
        out.custom = 0;
    }
    return true;
}

bool applyTime(uint8_t* b, size_t size, const QDateTime& when)
{
    // The size test covers the highest offset written, 82. An invalid date-time has no usable
    // fields, so the block stays unchanged.
    if (!b || size < kTimeBlockSize || !when.isValid())
        return false;
    const QDate d = when.date();
    const QTime t = when.time();
    // The year is stored as a 16-bit offset from 2000: 2025 becomes 25, 0.
    putLe16(b + 8, static_cast<uint16_t>(d.year() - 2000));
    b[10] = static_cast<uint8_t>(d.month());
    b[11] = static_cast<uint8_t>(d.day());
    b[12] = static_cast<uint8_t>(t.hour());
    b[13] = static_cast<uint8_t>(t.minute());
    b[14] = static_cast<uint8_t>(t.second());
    // These three bytes get fixed values whatever the time is; bytes not assigned in this function
    // keep the caller's content.
    b[16] = 0;
    b[17] = 1;
    b[82] = 1;
    return true;
}

QString timeZoneText(const QDateTime& when)
{
    // A date-time tied to a named zone counts only if that zone is itself valid.
    const bool zoned = when.isValid() && (when.timeSpec() != Qt::TimeZone || when.timeZone().isValid());
    if (!zoned)
        return QStringLiteral("GMT+0:00");
    // An offset of 7200 seconds gives "GMT+2:00".
    return QStringLiteral("GMT+%1:00").arg(when.offsetFromUtc() / 3600);
}

std::string dateTimeBody(const QDateTime& when)
{
    QJsonObject data;
    // The text must agree with the "date_format" sent below, as the 24-hour pattern must with
    // "time_format".
    data.insert(QStringLiteral("date"), when.date().toString(QStringLiteral("dd/MM/yyyy")));
    data.insert(QStringLiteral("time"), when.time().toString(QStringLiteral("HH:mm:ss")));
    data.insert(QStringLiteral("synchronize_computer_time"), true);
    data.insert(QStringLiteral("date_format"), QStringLiteral("DD/MM/YYYY"));
    data.insert(QStringLiteral("time_format"), 24);
    data.insert(QStringLiteral("time_zone"), timeZoneText(when));
    QJsonObject root;
    root.insert(QStringLiteral("version"), QStringLiteral("1.0"));
    root.insert(QStringLiteral("data"), data);
    return compact(root);
}

}  // namespace streamparams
