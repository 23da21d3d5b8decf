/*
 * Collects a first password and a choice for the cameras' password, and starts one activation run
 * over the ticked devices. The constructor builds the controls, ties the camera password edit to
 * the mode combo and to the controller's busy signal, and ends with InitText, which fills the
 * combo and so sets the starting mode. OnClickInitialized tests the inputs, the protocol, whether
 * the passwords can be sent and the identity of the devices, in that order. The controller gets
 * the operation only after all of them pass, so a refused click starts nothing.
 */
#include "InitialDevice.h"

#include "CXmlLanguage.h"
#include "CheckBoxTableView.h"
#include "DeviceEventTypes.h"
#include "DevicePassword.h"
#include "Edition.h"
#include "EditionStyle.h"
#include "FixedField.h"
#include "PageDialogs.h"
#include "PageWidgets.h"
#include "shell/MessageTexts.h"

#include <QComboBox>
#include <QHBoxLayout>

namespace {

constexpr int kEmpty = 222;
constexpr int kInitialDeviceMismatch = 223;
constexpr int kNotMulticast = 261;
constexpr int kInitialDeviceNoIdentity = 284;
// This and the next are statuses for the PageOperation; the four above are message numbers for the
// dialog.
constexpr int kActivated = 57;
constexpr int kNoResponse = 65;

PageSetup initialSetup()
{
    PageSetup s;
    s.statusSlot = DeviceInfo::PAGE_INITIAL;
    s.pagePointer = &DeviceInfo::initialPage;
    s.doneEvent = DeviceEventType::PageWorkDone1010;
    return s;
}

}  // namespace

InitialDevice::InitialDevice(QWidget* parent)
    : OperationPageFrame(parent, CheckBoxTableModel::InitialDeviceModel, initialSetup())
{
    using namespace pagewidgets;
    setObjectName(QStringLiteral("InitialDevice"));
    QWidget* bar = bottomBar()->parentWidget();
    labelUser_ = label(bar, "m_pLableUserName", 60);
    editUser_ = edit(bar, "m_pEditUserName", 0);
    labelPwd_ = label(bar, "m_pLabelPwd", 60);
    editPwd_ = edit(bar, "m_pEditPwd", 0, true);
    labelConfirm_ = label(bar, "m_pLabelConfirmPwd", 100, 150);
    editConfirm_ = edit(bar, "m_pEditConfirmPwd", 0, true);
    labelSyncIpc_ = label(bar, "m_pLabelSyncIPCPwd", 100, 150);
    editSyncIpc_ = edit(bar, "m_pEditSyncIPCPwd", 0, true);
    labelSetMode_ = label(bar, "m_pLabelSetMode");
    comSetMode_ = new QComboBox(bar);
    comSetMode_->setObjectName(QStringLiteral("m_pComSetMode"));
    comSetMode_->setMinimumSize(120, 25);
    comSetMode_->setMaximumSize(230, 25);
    btnInitialized_ = button(bar, "m_pBtnInitialized", 72, 160);
    for (QWidget* w : std::initializer_list<QWidget*>{labelUser_, editUser_, labelPwd_, editPwd_, labelConfirm_,
                                                      editConfirm_, labelSyncIpc_, editSyncIpc_})
        bottomBar()->addWidget(w);
    bottomBar()->addSpacing(100);
    for (QWidget* w : std::initializer_list<QWidget*>{labelSetMode_, comSetMode_, btnInitialized_})
        bottomBar()->addWidget(w);
    for (QWidget* w : std::initializer_list<QWidget*>{btnInitialized_, editPwd_, editConfirm_, comSetMode_})
        addBusyWidget(w);
    // The camera password edit follows the mode, also when a run ends.
    connect(&controller(), &OperationPageController::busyChanged, this, [this](bool busy) {
        // A run disables the edit in either mode. When it ends the combo decides: index 0 leaves
        // the edit disabled, index 1 enables it again.
        if (busy)
            editSyncIpc_->setEnabled(false);
        else
            OnInitialModeChanged();
    });

    const WZAppSetting* settings = appSetting();
    for (QLineEdit* e : {editPwd_, editConfirm_, editSyncIpc_})
        e->setText(settings->defaultPassword);
    editUser_->setText(settings->defaultUser);
    // The name is shown but cannot be typed, so with an empty stored default user
    // OnClickInitialized refuses every run.
    editUser_->setEnabled(false);
    // Later pairs override earlier ones for the same column: in edition 53 column 2 gets 100 and
    // then 800, and column 5 gets 150 and then 180.
    QList<std::pair<int, int>> widths{{0, 80}, {2, 100}, {4, 130}, {5, 150}};
    if (editionIn({34, 53}))
        widths << std::make_pair(2, 800) << std::make_pair(5, 180) << std::make_pair(6, 220) << std::make_pair(7, 160);
    if (editionIn({46}))
        widths.append({6, 180});
    if (editionIn({60}))
        widths.append({5, 220});
    for (const auto& w : widths)
        tableView()->setColumnWidth(w.first, w.second);
    // This page has the colours of editions 58 and 59 the other way round.
    editionstyle::styleInputRow(currentEdition(), {labelUser_, labelPwd_, labelConfirm_, labelSyncIpc_, labelSetMode_},
                                {editUser_, editPwd_, editConfirm_, editSyncIpc_}, {comSetMode_}, true);
    connect(btnInitialized_, &QPushButton::clicked, this, &InitialDevice::OnClickInitialized);
    connect(comSetMode_, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &InitialDevice::OnInitialModeChanged);
    InitText();
}

void InitialDevice::InitText()
{
    OperationPageFrame::InitText();
    labelUser_->setText(LoadStringFromID(12));
    labelPwd_->setText(LoadStringFromID(73));
    labelConfirm_->setText(LoadStringFromID(74));
    labelSyncIpc_->setText(LoadStringFromID(277));
    labelSetMode_->setText(LoadStringFromID(276));
    btnInitialized_->setText(LoadStringFromID(200));
    // The mode slot is already connected here. clear() reports index -1, which
    // OnInitialModeChanged ignores, and filling the empty combo selects index 0. Each call of
    // InitText therefore puts the page back in the first mode, with the camera password edit
    // disabled.
    comSetMode_->clear();
    comSetMode_->addItems({LoadStringFromID(279), LoadStringFromID(278)});
    OnInitialModeChanged();
}

void InitialDevice::OnInitialModeChanged()
{
    const int index = comSetMode_->currentIndex();
    if (index == 0 || index == 1)
        editSyncIpc_->setEnabled(index == 1);
}

int InitialDevice::CheckInput() const
{
    if (editPwd_->text().isEmpty())
        return 80;
    return editPwd_->text() == editConfirm_->text() ? 79 : 81;
}

void InitialDevice::OnClickInitialized()
{
    const QList<DeviceInfo*> checked = checkedOrMessage(kMessageTitle, false);
    if (checked.isEmpty())
        return;
    const QString user = editUser_->text();
    const QString password = editPwd_->text();
    const QString confirm = editConfirm_->text();
    const QString ipcPassword = editSyncIpc_->text();
    // Index 0 is the mode in which the camera password edit is disabled. The text of that edit is
    // still read, tested below and passed on beside this flag.
    const bool sync = comSetMode_->currentIndex() == 0;
    if (user.isEmpty() || password.isEmpty() || confirm.isEmpty() || password != confirm) {
        // A difference is reported ahead of an empty field: an empty password with the
        // confirmation "abc" gives kInitialDeviceMismatch, while two empty ones give kEmpty. So
        // does an empty user name when the passwords are equal.
        PageDialogs::current().message(this, password == confirm ? kEmpty : kInitialDeviceMismatch, kMessageTitle);
        return;
    }
    if (appSetting()->currentProtocol != 0) {
        PageDialogs::current().message(this, kNotMulticast, kMessageTitle);
        return;
    }
    if (CheckInput() != 79)
        return;
    // The first password and the cameras' password go out as the login sends them; one with a
    // character the devices cannot keep is refused here, before any device is asked.
    if (!DevicePassword::carries(password) || !DevicePassword::carries(ipcPassword)) {
        PageDialogs::current().message(this, kPasswordNotCarried, kMessageTitle);
        return;
    }
    // The whole list is tested before the run starts, so a single device lacking one of the two
    // texts stops the run for the others as well, until it is unticked.
    for (DeviceInfo* d : checked) {
        if (fixedText(d->searchRsp.devIdB64).isEmpty() || fixedText(d->searchRsp.devEncB64).isEmpty()) {
            PageDialogs::current().message(this, kInitialDeviceNoIdentity, kMessageTitle);
            return;
        }
    }
    PageOperation op;
    op.work = &DeviceInfo::doInitialDevice;
    op.prepare = [user, password, ipcPassword, sync](DeviceInfo& d) {
        // The first password fills the three places where ChangePassword puts the current
        // password, the new one and its confirmation. The lambda works on copies made at the
        // click, so later edits do not reach a running batch.
        d.updateUserAndPassword(user, password, password, password, QString(), QString(), QString(), 0, 0, 0, 0);
        d.updateActivateInfo(ipcPassword, sync);
    };
    op.failureStatus = kNoResponse;
    op.successStatuses = {kActivated};
    controller().start(checked, op);
}
