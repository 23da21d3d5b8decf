// The parameter set as a file: the private protocol's backup block (40-byte head: total length,
// content length, 32-byte name field; then the content) and the web API's "param" text. Pure
// functions; the record's operations (DeviceInfoExport.cpp) do the I/O.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace parambackup {

constexpr int kHeadSize = 40;
// The most a parameter file holds, on either road and in either direction: the export writes no
// more and the import takes all of it. It is the most the web client takes in one answer (8 MiB),
// so no web export is larger; the private protocol carries more, and an export larger than this
// is refused there as one the import could not send back.
constexpr int kMaxContent = 8 * 1024 * 1024;

// The file contents of an export reply: the bytes behind its head; nullopt when the reply is
// shorter than the head, its content length does not match what arrived or it is larger than
// kMaxContent.
std::optional<QByteArray> exportContent(const QByteArray& reply);
// The import block: head (lengths and the name, Latin-1, at most 31 bytes and a zero) and the
// content; nullopt when the content is larger than kMaxContent.
std::optional<QByteArray> importBlock(const QString& name, const QByteArray& content);
// The name an import sends: the file name without its last four characters (".txt").
QString importName(const QString& path);
// The web export's "param" text as file contents: blanks and bytes outside 0x20..0x7F removed,
// then base64-decoded unless `raw`; nullopt when the text is not base64 or the contents would be
// larger than kMaxContent.
std::optional<QByteArray> fileFromParamText(const QByteArray& param, bool raw);
// The "param" text of a web import.
QByteArray paramTextFromFile(const QByteArray& content, bool raw);
// The file name the save dialog proposes: the device name without "/", "\" and "..", then ".txt".
QString proposedFileName(const QString& deviceName);

}  // namespace parambackup
