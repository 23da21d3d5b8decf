/*
 * Reads and writes a channel's name, name position and date position in two forms: a fixed binary
 * entry and the web API's JSON. readEntry and readWebReply both fill an OsdValues, with positions
 * as "x,y" text, while applyChoice and webSetBody write an OsdChoice out again. applyChoice edits
 * an existing entry in place, so the bytes it does not cover keep their values; webSetBody builds
 * a whole body from nothing.
 */
#include "OsdParams.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextCodec>

#include <algorithm>
#include <cstring>

namespace osdparams {
namespace {

// Assembled byte by byte, low byte first, so the result does not depend on the host's byte order:
// 0x34 0x12 reads as 0x1234.
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
void putLe16(uint8_t* p, int v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

QString pos(int x, int y)
{
    return QStringLiteral("%1,%2").arg(x).arg(y);
}

QJsonObject position(int x, int y)
{
    return QJsonObject{{QStringLiteral("x"), x}, {QStringLiteral("y"), y}};
}

}  // namespace

bool readEntry(const uint8_t* e, size_t size, OsdValues& out)
{
    // Refused before anything is written, so out keeps its former values on failure.
    if (!e || size < kEntrySize)
        return false;
    // The layout applyChoice writes too: name x and y at 8 and 10, date x and y at 12 and 14, the
    // name text from 16.
    out.namePosition = pos(le16(e + 8), le16(e + 10));
    out.datePosition = pos(le16(e + 12), le16(e + 14));
    const char* name = reinterpret_cast<const char*>(e + 16);
    // strnlen stops at the field's end, so a name that fills it without a NUL is not read past it.
    out.channelName = QString::fromUtf8(name, static_cast<int>(strnlen(name, kNameField)));
    return true;
}

QByteArray cutLocal8Bit(const QString& name, int maxBytes)
{
    QTextCodec* codec = QTextCodec::codecForLocale();
    QByteArray out;
    // Whole characters (surrogate pairs kept together) while they fit.
    for (int i = 0; i < name.size();) {
        // A high surrogate that is the last unit counts as one, so the step never runs past the
        // end of the name.
        const int len = (name[i].isHighSurrogate() && i + 1 < name.size()) ? 2 : 1;
        const QByteArray piece = codec->fromUnicode(name.mid(i, len));
        // Stops at the first character that does not fit instead of skipping it, so the result is
        // an unbroken start of the name. With three 2-byte characters and maxBytes 5, two are kept
        // and 4 bytes come back.
        if (out.size() + piece.size() > maxBytes)
            break;
        out += piece;
        i += len;
    }
    return out;
}

bool applyChoice(uint8_t* e, size_t size, const OsdChoice& c)
{
    if (!e || size < kEntrySize)
        return false;
    // Clamping comes before the 16-bit store, which would otherwise wrap: -1 would be written as
    // 65535 instead of 0.
    putLe16(e + 8, std::clamp(c.nameX, 0, kMaxX));
    putLe16(e + 10, std::clamp(c.nameY, 0, kMaxY));
    putLe16(e + 12, std::clamp(c.dateX, 0, kMaxX));
    putLe16(e + 14, std::clamp(c.dateY, 0, kMaxY));
    const QByteArray name = cutLocal8Bit(c.channelName, static_cast<int>(kNameField) - 1);
    // The whole field is cleared first, so a shorter name leaves no tail of the old one; the limit
    // of one byte less than the field keeps the closing NUL.
    std::memset(e + 16, 0, kNameField);
    std::memcpy(e + 16, name.constData(), static_cast<size_t>(name.size()));
    return true;
}

QStringList channelList(int channels)
{
    QStringList out;
    // Zero or a negative count still gives CH1, the channel readWebReply looks for.
    for (int i = 1; i <= std::max(1, channels); ++i)
        out << QStringLiteral("CH%1").arg(i);
    return out;
}

std::string webQueryBody(int channels)
{
    QJsonObject root;
    root.insert(QStringLiteral("version"), QStringLiteral("1.0"));
    root.insert(QStringLiteral("channel"), QJsonArray::fromStringList(channelList(channels)));
    return QJsonDocument(root).toJson(QJsonDocument::Compact).toStdString();
}

bool readWebReply(const std::string& body, OsdValues& out)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(body), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    // Each missing level yields an empty object, so valid JSON without CH1 still returns true,
    // with both positions "0,0" and an empty name. Only text that is not a JSON object fails.
    const QJsonObject ch = doc.object()
                               .value(QStringLiteral("data")).toObject()
                               .value(QStringLiteral("channel_info")).toObject()
                               .value(QStringLiteral("CH1")).toObject();
    const QJsonObject name = ch.value(QStringLiteral("name")).toObject();
    const QJsonObject namePos = name.value(QStringLiteral("pos")).toObject();
    const QJsonObject datePos = ch.value(QStringLiteral("datetime")).toObject().value(QStringLiteral("pos")).toObject();
    out.namePosition = pos(namePos.value(QStringLiteral("x")).toInt(), namePos.value(QStringLiteral("y")).toInt());
    out.datePosition = pos(datePos.value(QStringLiteral("x")).toInt(), datePos.value(QStringLiteral("y")).toInt());
    out.channelName = name.value(QStringLiteral("text")).toString();
    return true;
}

std::string webSetBody(const OsdChoice& c, const QDateTime& when)
{
    QJsonObject name{{QStringLiteral("show"), true},
                     {QStringLiteral("text"), QString::fromUtf8(c.channelName.toUtf8())},
                     {QStringLiteral("pos"), position(c.nameX, c.nameY)}};
    // Nothing of the choice goes in here: every body sends this same alarm text, shown at 0,0.
    QJsonObject alarm{{QStringLiteral("show"), true},
                      {QStringLiteral("text"), QStringLiteral("Alarm Pos")},
                      {QStringLiteral("pos"), position(0, 0)}};
    // The date and time parts are taken as when holds them, without a time-zone conversion:
    // 14:07:09 goes out as hour 14, minute 7, second 9.
    const QDate d = when.date();
    const QTime t = when.time();
    QJsonObject time{{QStringLiteral("year"), d.year()},   {QStringLiteral("month"), d.month()},
                     {QStringLiteral("day"), d.day()},     {QStringLiteral("hour"), t.hour()},
                     {QStringLiteral("minute"), t.minute()}, {QStringLiteral("second"), t.second()}};
    QJsonObject datetime{{QStringLiteral("show"), true},
                         {QStringLiteral("date_format"), QStringLiteral("YYYY-MM-DD")},
                         {QStringLiteral("time_format"), 24},
                         {QStringLiteral("time"), time},
                         {QStringLiteral("pos"), position(c.dateX, c.dateY)}};
    QJsonObject ch{{QStringLiteral("status"), QStringLiteral("Online")},
                   {QStringLiteral("name"), name},
                   {QStringLiteral("alarm"), alarm},
                   {QStringLiteral("datetime"), datetime}};
    // The body describes one channel only, so channel_max is 1 and CH1 is the single key.
    QJsonObject data{{QStringLiteral("channel_max"), 1},
                     {QStringLiteral("support_copy"), true},
                     {QStringLiteral("channel_info"), QJsonObject{{QStringLiteral("CH1"), ch}}}};
    QJsonObject root{{QStringLiteral("version"), QStringLiteral("1.0")}, {QStringLiteral("data"), data}};
    return QJsonDocument(root).toJson(QJsonDocument::Compact).toStdString();
}

}  // namespace osdparams
