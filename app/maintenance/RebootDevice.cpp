/*
 * Provides the page that reboots the checked devices with one user name and password. The
 * constructor adds the input row to the frame's bottom bar, and a click checks the selection and
 * the credentials before handing a PageOperation to the controller. From there the frame and the
 * controller handle rows, counts and Stop.
 */
#include "RebootDevice.h"

#include "CXmlLanguage.h"
#include "CheckBoxTableView.h"
#include "DeviceEventTypes.h"
#include "Edition.h"
#include "EditionStyle.h"
#include "PageDialogs.h"
#include "PageWidgets.h"
#include "shell/MessageTexts.h"

#include <QHBoxLayout>

namespace {

constexpr int kRebootDeviceAccepted = 33;
constexpr int kRebootDeviceRefused = 31;

PageSetup rebootSetup()
{
    PageSetup s;
    s.statusSlot = DeviceInfo::PAGE_REBOOT;
    s.pagePointer = &DeviceInfo::rebootPage;
    s.doneEvent = DeviceEventType::PageWorkDone1008;
    return s;
}

}  // namespace

RebootDevice::RebootDevice(QWidget* parent)
    : OperationPageFrame(parent, CheckBoxTableModel::RebootDeviceModel, rebootSetup())
{
    using namespace pagewidgets;
    setObjectName(QStringLiteral("RebootDevice"));
    resize(824, 384);
    QWidget* bar = bottomBar()->parentWidget();
    labelUser_ = label(bar, "m_pLabelUser");
    editUser_ = edit(bar, "m_pEditUser", 16);
    labelPwd_ = label(bar, "m_pLablePwd");
    editPwd_ = edit(bar, "m_pEditPwd", 16, true);
    btnReboot_ = button(bar, "m_pBtnReboot");
    for (QWidget* w : std::initializer_list<QWidget*>{labelUser_, editUser_, labelPwd_, editPwd_})
        bottomBar()->addWidget(w);
    bottomBar()->addStretch(1);
    bottomBar()->addWidget(btnReboot_);
    // Only the button is locked during a run. The edits stay usable, which cannot affect the run
    // because the operation carries its own copies of their texts.
    addBusyWidget(btnReboot_);

    editUser_->setText(appSetting()->defaultUser);
    editPwd_->setText(appSetting()->defaultPassword);
    const int widths[][2] = {{0, 80}, {2, 100}, {4, 130}, {5, editionIn({60}) ? 220 : 150}, {6, 120}};
    for (const auto& w : widths)
        tableView()->setColumnWidth(w[0], w[1]);
    // Comes after the general widths so that it wins: in editions 34 and 53 column 2 goes from 100
    // to 540.
    if (editionIn({34, 53})) {
        tableView()->setColumnWidth(2, 540);
        tableView()->setColumnWidth(11, 80);
    }
    editionstyle::styleInputRow(currentEdition(), {labelUser_, labelPwd_}, {editUser_, editPwd_});
    connect(btnReboot_, &QPushButton::clicked, this, &RebootDevice::OnClickReboot);
    // Has to come last, as it sets texts on the widgets created above.
    InitText();
}

void RebootDevice::InitText()
{
    OperationPageFrame::InitText();
    btnReboot_->setText(LoadStringFromID(61));
    labelUser_->setText(LoadStringFromID(12));
    labelPwd_->setText(LoadStringFromID(13));
}

void RebootDevice::OnClickReboot()
{
    const QList<DeviceInfo*> checked = checkedOrMessage(kMessageTitle, false);
    if (checked.isEmpty())
        return;
    const QString user = editUser_->text();
    const QString password = editPwd_->text();
    if (user.isEmpty() || password.isEmpty()) {
        PageDialogs::current().message(this, kNoCredentials, kMessageTitle);
        return;
    }
    PageOperation op;
    op.work = &DeviceInfo::doRebootDeviceWork;
    // The captures are by value because the controller keeps the operation, with this function in
    // it, after the click handler has returned.
    op.prepare = [user, password](DeviceInfo& d) {
        d.updateUserAndPassword(user, password, QString(), QString(), QString(), QString(), QString(), 0, 0, 0, 0);
    };
    // Also given to devices that are stopped or never report, so they count as failed in the
    // summary.
    op.failureStatus = kRebootDeviceRefused;
    op.successStatuses = {kRebootDeviceAccepted};
    controller().start(checked, op);
}
