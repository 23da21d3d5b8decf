/*
 * Turns a button click into a job that restarts the selected device. The click emits onReboot,
 * which is wired to setRequested of the base page; the work itself is what setJob() returns. The
 * protocol setting at that moment decides whether the job uses the device connection or the web
 * API, and both report through a SetResult.
 */
#include "Reboot.h"

#include "CXmlLanguage.h"
#include "DeviceRoads.h"
#include "Edition.h"
#include "RebootCommand.h"
#include "WZDevice.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
// The device did not answer the command within the wait.
constexpr int kNoAnswerText = 404;
}

Reboot::Reboot(QWidget* parent) : ConfigPage(parent), m_pBtnReboot(new QPushButton(this))
{
    setObjectName(QStringLiteral("Reboot"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, column->contentsMargins().right(), column->contentsMargins().bottom());
    auto* row = new QHBoxLayout;
    m_pBtnReboot->setObjectName(QStringLiteral("m_pBtnReboot"));
    m_pBtnReboot->setMinimumSize(100, 25);
    row->addWidget(m_pBtnReboot);
    row->addStretch();
    column->addLayout(row);
    column->addStretch();
    InitText();
    connect(m_pBtnReboot, &QPushButton::clicked, this, &Reboot::OnClickReboot);
    connect(this, &Reboot::onReboot, this, &ConfigPage::setRequested);
}

void Reboot::InitText()
{
    appSetting()->PushWindowObject(this);
    m_pBtnReboot->setText(LoadStringFromID(61));
}

void Reboot::customEvent(QEvent* event)
{
    if (isTextEvent(event))
        InitText();
}

void Reboot::OnClickReboot()
{
    emit onReboot();
}

// Returns null without a device. The jobs capture copies and never the page, so they read no
// widget or member when they run. The connection is copied as a bare pointer and must still be
// valid then.
std::function<SetResult()> Reboot::setJob()
{
    if (!m_pDevice)
        return nullptr;
    if (WZDevice::usePrivateProtocol(appSetting()->currentProtocol.load())) {
        void* connection = m_pDevice->connection;
        return [connection] {
            SetResult r;
            switch (RebootCommand::send(DeviceRoads::current(), connection)) {
            case RebootCommand::Outcome::Accepted: r.ok = true; break;
            case RebootCommand::Outcome::NoAnswer: r.check = kNoAnswerText; break;
            // Refused leaves the result as constructed, without the text number that NoAnswer
            // adds.
            case RebootCommand::Outcome::Refused: break;
            }
            return r;
        };
    }
    const WebApiTarget target = m_pDevice->webTarget();
    const std::string password = m_pDevice->passwordBytes();
    return [target, password] {
        WebApiSession web(target);
        const WebReply reply = web.securedPost("/API/Maintenance/DeviceReboot/Set", QJsonObject{}, password);
        SetResult r;
        r.ok = reply.ok && reply.resultSuccess();
        return r;
    };
}
