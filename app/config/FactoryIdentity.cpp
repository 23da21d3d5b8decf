/*
 * Checks the values typed for a device's factory identity and packs the checked ones into a
 * fixed-size binary record. check() goes through its rules in a set order and reports the first
 * that fails; record() relies on that, since it converts the texts without testing them again. A
 * mask in the record tells which fields were filled. The functions keep no state between calls.
 */
#include "FactoryIdentity.h"

#include "DeviceInfoUtil.h"

#include <QDebug>

#include <cstring>

namespace {

constexpr int kFactoryIdentityMissing = 104;
constexpr int kBoardNameWz = 105;
constexpr int kBoardNameQob = 106;
constexpr int kFunctionCode = 107;
constexpr int kBoardIdLength = 108;
constexpr int kKeyId = 109;

// Where a text sits in the record: its first byte, the most bytes it may take, its bit in the
// mask, and a label for the debug output.
struct Span {
    int offset;
    int size;
    uint32_t mask;
    const char* label;
};
// The record's text fields; the device type and name keep a terminating zero, the others may
// fill their span.
constexpr Span kMainBoard{16, 56, 0x01, "MainBoardName:"};
constexpr Span kProduct{72, 64, 0x08, "ProductType:"};
// Starts at 136 and takes at most 31 bytes, up to 166; byte 167 stays zero and the device name
// starts at 168.
constexpr Span kDeviceType{136, 31, 0x10, "DeviceType:"};
constexpr Span kDeviceName{168, 31, 0x20, "DeviceName:"};
constexpr Span kCustom{200, 32, 0x40, "CustomType:"};
constexpr int kFunctionOffset = 232;

bool upperLatin(QChar c)
{
    return c >= QLatin1Char('A') && c <= QLatin1Char('Z');
}

// Whole UTF-8 characters that fit `size` bytes: a cut never leaves half a character.
QByteArray fitted(const QString& text, int size)
{
    QByteArray out;
    for (int i = 0; i < text.size();) {
        // A surrogate pair is one character and is converted as a whole, since its halves alone
        // are not valid text.
        const int len = (text[i].isHighSurrogate() && i + 1 < text.size()) ? 2 : 1;
        const QByteArray piece = text.mid(i, len).toUtf8();
        // With size 31, thirty ASCII letters followed by a two-byte letter stop at 30 bytes, as 30
        // + 2 exceeds 31.
        if (out.size() + piece.size() > size)
            break;
        out += piece;
        i += len;
    }
    return out;
}

}  // namespace

FactoryIdentity::Verdict FactoryIdentity::check(const Input& in, int edition)
{
    bool any = false;
    for (bool c : in.checked)
        any = any || c;
    // No single field is concerned, hence field -1.
    if (!any)
        return {kFactoryIdentityMissing, -1};
    for (int f = 0; f < FieldCount; ++f)
        if (in.checked[f] && in.text[f].isEmpty())
            return {kFactoryIdentityMissing, f};
    if (in.checked[MainBoardName]) {
        const QString& name = in.text[MainBoardName];
        const bool qob = edition == 8;
        const int message = qob ? kBoardNameQob : kBoardNameWz;
        const bool prefix = qob ? (name.startsWith(QLatin1String("QOB-DM-")) || name.startsWith(QLatin1String("QOB-CM-")))
                                : (name.startsWith(QLatin1String("WZ-DM-")) || name.startsWith(QLatin1String("WZ-CM-")));
        // back() needs a non-empty name, which the loop above ensures. A bare prefix is refused
        // here, because its last character is a hyphen.
        if (!prefix || !upperLatin(name.back()))
            return {message, MainBoardName};
    }
    if (in.checked[FunctionCode]) {
        bool ok = false;
        in.text[FunctionCode].toLongLong(&ok, 10);
        if (!ok)
            return {kFunctionCode, FunctionCode};
    }
    // Counts UTF-16 units, not bytes: 16 pass, 17 do not.
    if (in.checked[BoardId] && in.text[BoardId].size() > 16)
        return {kBoardIdLength, BoardId};
    if (in.checked[KeyId]) {
        const QString& key = in.text[KeyId];
        if (!key.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
            return {kKeyId, KeyId};
        for (int i = 2; i < key.size(); ++i) {
            const QChar c = key[i];
            const bool hex = (c >= QLatin1Char('0') && c <= QLatin1Char('9')) ||
                             (c >= QLatin1Char('a') && c <= QLatin1Char('f')) ||
                             (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
            if (!hex)
                return {kKeyId, KeyId};
        }
    }
    return {};
}

QByteArray FactoryIdentity::record(const Input& in)
{
    QByteArray out(kRecordSize, '\0');
    auto* r = reinterpret_cast<uint8_t*>(out.data());
    putLe32(r, kRecordSize);
    uint32_t mask = 0;
    const auto put = [&](Field f, const Span& span) {
        // An unchecked field keeps its zero bytes and its mask bit stays clear.
        if (!in.checked[f])
            return;
        const QByteArray bytes = fitted(in.text[f], span.size);
        std::memcpy(r + span.offset, bytes.constData(), static_cast<size_t>(bytes.size()));
        mask |= span.mask;
        qDebug() << span.label << in.text[f];
    };
    put(MainBoardName, kMainBoard);
    put(ProductType, kProduct);
    put(DeviceType, kDeviceType);
    put(DeviceName, kDeviceName);
    if (in.checked[FunctionCode]) {
        const qint64 code = in.text[FunctionCode].toLongLong(nullptr, 10);
        putLe64(r + kFunctionOffset, static_cast<uint64_t>(code));
        mask |= 0x80;
        qDebug() << "FunctionCode:" << code;
    }
    put(CustomType, kCustom);
    // Written last, when the bits are known: device type and device name alone give 0x10 + 0x20 =
    // 0x30.
    putLe32(r + 4, mask);
    return out;
}

bool FactoryIdentity::webWritable(const Input& in)
{
    // With nothing checked the answer is true.
    for (int f = 0; f < FieldCount; ++f)
        if (in.checked[f] && f != DeviceType && f != DeviceName)
            return false;
    return true;
}
