/*
 * Moves a parameter set between a device and a file, over a binary road and a text road. The
 * binary functions strip or build the 40-byte head around the content; the text functions clean
 * and decode the device's text, or encode it. The results are new byte arrays, and an empty
 * optional means refused input. Two helpers derive the import name and the proposed file name.
 */
#include "ParamBackup.h"

#include "DeviceInfoUtil.h"

#include <QFileInfo>

#include <cstring>

namespace parambackup {

std::optional<QByteArray> exportContent(const QByteArray& reply)
{
    if (reply.size() < kHeadSize)
        return std::nullopt;
    const uint32_t length = getLe32(reinterpret_cast<const uint8_t*>(reply.constData()) + 4);
    // The size test above keeps this subtraction from going negative. A 100-byte reply must state
    // a content length of 60.
    if (length != static_cast<uint32_t>(reply.size() - kHeadSize) || length > uint32_t(kMaxContent))
        return std::nullopt;
    return reply.mid(kHeadSize);
}

std::optional<QByteArray> importBlock(const QString& name, const QByteArray& content)
{
    if (content.size() > kMaxContent)
        return std::nullopt;
    QByteArray block(kHeadSize, '\0');
    auto* head = reinterpret_cast<uint8_t*>(block.data());
    putLe32(head, static_cast<uint32_t>(kHeadSize + content.size()));
    putLe32(head + 4, static_cast<uint32_t>(content.size()));
    const QByteArray latin = name.toLatin1();
    // The head starts zeroed, so copying at most 31 bytes leaves the 32-byte field terminated.
    std::memcpy(head + 8, latin.constData(), std::min<size_t>(31, static_cast<size_t>(latin.size())));
    return block + content;
}

QString importName(const QString& path)
{
    const QString file = QFileInfo(path).fileName();
    // "cam.txt" gives "cam"; the clamp turns names under four characters into an empty string.
    return file.left(std::max(0, file.size() - 4));
}

std::optional<QByteArray> fileFromParamText(const QByteArray& param, bool raw)
{
    QByteArray clean;
    clean.reserve(param.size());
    for (char c : param) {
        const auto u = static_cast<unsigned char>(c);
        // Line breaks would abort the strict base64 decoding below.
        if (u != ' ' && u >= 0x20 && u <= 0x7F)
            clean += c;
    }
    if (raw)
        return clean.size() > kMaxContent ? std::nullopt : std::optional<QByteArray>(clean);
    const auto decoded = QByteArray::fromBase64Encoding(clean, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() > kMaxContent)
        return std::nullopt;
    return decoded.decoded;
}

QByteArray paramTextFromFile(const QByteArray& content, bool raw)
{
    return raw ? content : content.toBase64();
}

QString proposedFileName(const QString& deviceName)
{
    QString name = deviceName;
    name.remove(QLatin1Char('/'));
    name.remove(QLatin1Char('\\'));
    // Dots go after the slashes, because removing the slash from "./." creates a new "..".
    while (name.contains(QLatin1String("..")))
        name.remove(QLatin1String(".."));
    if (name.isEmpty())
        name = QStringLiteral("device");
    return name + QStringLiteral(".txt");
}

}  // namespace parambackup
