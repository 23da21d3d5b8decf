// DeviceInfo: parameter export and import (the backup block, ParamManagement). The transfers run
// on the pool; an export's save dialog, file write, logout and refresh then run on the GUI thread.
// Files are opened through Qt's path handling, and only when they are regular files; an export
// replaces the chosen file only once the new one is whole on the disk.
#include "DeviceInfo.h"

#include "AsideFile.h"
#include "DevicePassword.h"
#include "CXmlLanguage.h"
#include "DeviceInfoUtil.h"
#include "DeviceRoads.h"
#include "FixedField.h"
#include "PageDialogs.h"
#include "ParamBackup.h"
#include "RegularFile.h"
#include "WebApiSession.h"

#include <QDebug>
#include <QJsonObject>

#include <optional>

namespace {

constexpr int kExported = 16;
constexpr int kExportFailed = 17;
constexpr int kImported = 18;
constexpr int kImportFailed = 19;
constexpr int kImportFileEmpty = 82;
constexpr int kImportFileTooLarge = 83;
constexpr int kSaveTitle = 115;

static_assert(size_t(parambackup::kMaxContent) == httpCurl::kMaxBody,
              "a parameter file holds what one web answer may bring");

// What the transfer part of an export brought: the file contents, or why there are none.
struct ExportResult {
    std::optional<QByteArray> content;
    bool web = false;
};

bool writeExportFile(const QString& path, const QByteArray& content)
{
    // A full disk or a failed write must not cost the user the backup the name held before.
    QString error;
    if (AsideFile::replace(path, content, &error))
        return true;
    qWarning() << "export: not written:" << path << error;
    return false;
}

}  // namespace

void DeviceInfo::exportBackupCallback(const void* data, uint32_t length, void* user)
{
    if (auto* out = static_cast<QByteArray*>(user))
        *out = data ? QByteArray(static_cast<const char*>(data), static_cast<int>(length)) : QByteArray();
}

void DeviceInfo::startExportDevice()
{
    const bool web = useWebRoad();
    const bool raw = paramRawText;
    const std::string secret = DevicePassword::loginBytes(password);
    const WebApiTarget target = webApiTarget();
    const bool queued = queueTask(
        [web, raw, secret, target](DeviceInfo* record) {
            ExportResult result;
            result.web = web;
            if (web) {
                WebApiSession session(target);
                const WebReply reply =
                    session.securedPost("/API/Maintenance/ParamManagement/Get", QJsonObject{}, secret);
                // A refusal or a reply without the parameter text is no empty parameter set: no
                // file is written and the export fails.
                const QJsonValue param =
                    reply.json().value(QStringLiteral("data")).toObject().value(QStringLiteral("param"));
                if (reply.resultSuccess() && param.isString())
                    result.content = parambackup::fileFromParamText(param.toString().toUtf8(), raw);
            } else if (DeviceRoads::current().exportBackup) {
                QByteArray reply;
                JTNetExportBackupParam p{};
                p.user = &reply;
                p.callback = &DeviceInfo::exportBackupCallback;
                if (DeviceRoads::current().exportBackup(record->currentConnection(), &p) == 1)
                    result.content = parambackup::exportContent(reply);
            }
            // Cut short by the Stop: no file is asked for, and the row says it was stopped.
            if (record->operationStop().interrupted())
                return record->finishBlockingStep(true);
            record->runOnGui([result](DeviceInfo& d) {
                int status = -1;  // a private export without a file leaves the status as it was
                if (result.content) {
                    const QString path = PageDialogs::current().saveFile(
                        nullptr, LoadStringFromID(kSaveTitle),
                        parambackup::proposedFileName(fieldText(d.searchRsp.deviceName)),
                        QStringLiteral("Export File (*.txt)"));
                    if (!path.isEmpty())
                        status = writeExportFile(path, *result.content) ? kExported : kExportFailed;
                    else if (result.web)
                        status = kExportFailed;
                } else {
                    status = kExportFailed;
                }
                if (status >= 0)
                    d.setOperationStatus(status);
                d.logoutDevice();
                d.refreshPagesNow(true);
            });
        },
        false);
    if (!queued) {
        setOperationStatus(kExportFailed);
        logoutDevice();
        refreshPagesNow(true);
    }
}

void DeviceInfo::startImportDevice(void* arg)
{
    auto* record = static_cast<DeviceInfo*>(arg);
    if (!record)
        return;
    const QString path = record->importFilePath;
    QByteArray content;
    const RegularFile::Status read = RegularFile::readAll(path, parambackup::kMaxContent, content);
    if (read != RegularFile::Status::Ok || content.isEmpty()) {
        // Nothing goes to the device: a failed read is no empty parameter set, an empty file holds
        // none, and one larger than any export is none the device could take.
        const bool empty = read == RegularFile::Status::Ok;
        qWarning() << "import: nothing sent:" << path << (empty ? "empty" : RegularFile::describe(read));
        const int status = empty ? kImportFileEmpty
            : read == RegularFile::Status::TooLarge ? kImportFileTooLarge : kImportFailed;
        record->finishOperation(status, false);
        return;
    }
    bool ok = false;
    if (useWebRoad()) {
        WebApiSession session(record->webApiTarget());
        QJsonObject data;
        data.insert(QStringLiteral("param"),
                    QString::fromUtf8(parambackup::paramTextFromFile(content, record->paramRawText)));
        const WebReply reply = session.securedPost("/API/Maintenance/ParamManagement/Set", data,
                                                   DevicePassword::loginBytes(record->password));
        ok = reply.status == 200 && reply.ok;
    } else if (DeviceRoads::current().importBackup) {
        const auto block = parambackup::importBlock(parambackup::importName(path), content);
        ok = block && DeviceRoads::current().importBackup(record->currentConnection(), block->constData()) == 1;
    }
    record->finishOperation(ok ? kImported : kImportFailed, false);
}
