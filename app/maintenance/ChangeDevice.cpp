/*
 * Writes a new name, a new type or both to the ticked devices. OnClickChange gathers the input,
 * refuses the click with a message when something is missing, and otherwise hands the controller a
 * PageOperation. Its prepare step stores the credentials and new texts in a device record, from
 * which doChangeDeviceWork has to take them. The resulting status, 37 or 35, tells success from
 * failure.
 */
#include "ChangeDevice.h"

#include "CXmlLanguage.h"
#include "CheckBoxTableView.h"
#include "DeviceEventTypes.h"
#include "Edition.h"
#include "PageDialogs.h"
#include "PageWidgets.h"
#include "shell/MessageTexts.h"

#include <QCheckBox>
#include <QHBoxLayout>

namespace {

// The first two are message numbers for PageDialogs, the last two device statuses that classify
// the outcome.
constexpr int kNothingTicked = 234;
constexpr int kPrivateProtocol = 261;
constexpr int kChangeDeviceAccepted = 37;
constexpr int kChangeDeviceRefused = 35;

// Needed before the page's own members exist, as an argument to the base constructor, so it must
// not depend on them.
PageSetup changeSetup()
{
    PageSetup s;
    s.statusSlot = DeviceInfo::PAGE_CHANGE_DEVICE;
    s.pagePointer = &DeviceInfo::changeDevicePage;
    s.doneEvent = DeviceEventType::PageWorkDone1014;
    return s;
}

QCheckBox* check(QWidget* parent, const char* name)
{
    auto* c = new QCheckBox(parent);
    c->setObjectName(QLatin1String(name));
    // Minimum and maximum height are both 25, which fixes the height; the width may vary from 20
    // to 120 with the text.
    c->setMinimumSize(20, 25);
    c->setMaximumSize(120, 25);
    return c;
}

}  // namespace

ChangeDevice::ChangeDevice(QWidget* parent)
    : OperationPageFrame(parent, CheckBoxTableModel::ChangeDeviceModel, changeSetup())
{
    using namespace pagewidgets;
    setObjectName(QStringLiteral("ChangeDevice"));
    resize(824, 384);
    QWidget* bar = bottomBar()->parentWidget();
    labelUser_ = label(bar, "m_pLableUserName");
    editUser_ = edit(bar, "m_pEditUserName", 16);
    labelPassword_ = label(bar, "m_pLablePassWord");
    editPassword_ = edit(bar, "m_pEditPassWord", 16, true);
    checkName_ = check(bar, "m_pCheckDeviceName");
    editName_ = edit(bar, "m_pEditDeviceName", 0);
    checkType_ = check(bar, "m_pCheckDeviceType");
    editType_ = edit(bar, "m_pEditDeviceType", 0);
    btnChange_ = button(bar, "m_pBtnChange", 72, 72);
    // Each check box stands directly before the field it governs; keep the pairs together when
    // adding another.
    for (QWidget* w : std::initializer_list<QWidget*>{labelUser_, editUser_, labelPassword_, editPassword_, checkName_,
                                                      editName_, checkType_, editType_})
        bottomBar()->addWidget(w);
    bottomBar()->addStretch(1);
    bottomBar()->addWidget(btnChange_);
    for (QWidget* w : std::initializer_list<QWidget*>{btnChange_, editPassword_, editUser_, editName_, editType_,
                                                      checkName_, checkType_})
        addBusyWidget(w);

    editUser_->setText(appSetting()->defaultUser);
    editPassword_->setText(appSetting()->defaultPassword);
    // Pairs of column and width in pixels. Edition 40 also sets column 3, to 110; columns not
    // listed keep the width they had.
    QList<std::pair<int, int>> widths{{0, 80}, {2, 100}, {4, 130}, {5, 120}, {6, 120}};
    if (editionIn({40}))
        widths.append({3, 110});
    for (const auto& w : widths)
        tableView()->setColumnWidth(w.first, w.second);
    connect(btnChange_, &QPushButton::clicked, this, &ChangeDevice::OnClickChange);
    // The texts can be set only now that the widgets exist.
    InitText();
}

void ChangeDevice::InitText()
{
    OperationPageFrame::InitText();
    btnChange_->setText(LoadStringFromID(228));
    labelUser_->setText(LoadStringFromID(12));
    labelPassword_->setText(LoadStringFromID(13));
    checkName_->setText(LoadStringFromID(60));
    checkType_->setText(LoadStringFromID(35));
}

void ChangeDevice::OnClickChange()
{
    const QList<DeviceInfo*> checked = checkedOrMessage(kMessageTitle, false);
    if (checked.isEmpty())
        return;
    const QString user = editUser_->text();
    const QString password = editPassword_->text();
    if (user.isEmpty() || password.isEmpty()) {
        PageDialogs::current().message(this, kNoCredentials, kMessageTitle);
        return;
    }
    // Checked before the texts are read, so at least one of the two changes is wanted from here
    // on.
    if (!checkName_->isChecked() && !checkType_->isChecked()) {
        PageDialogs::current().message(this, kNothingTicked, kMessageTitle);
        return;
    }
    // The tick decides, not the field: with the name ticked as "Gate 2" and "X1" typed beside an
    // unticked type, the operation gets "Gate 2" and an empty type.
    const QString name = checkName_->isChecked() ? editName_->text() : QString();
    const QString type = checkType_->isChecked() ? editType_->text() : QString();
    // The change is offered over the web API only (edition 40 takes it with either protocol).
    if (!editionIn({40}) && appSetting()->currentProtocol != 0) {
        PageDialogs::current().message(this, kPrivateProtocol, kMessageTitle);
        return;
    }
    PageOperation op;
    op.work = &DeviceInfo::doChangeDeviceWork;
    // The texts are copied into the lambda, so the run does not depend on the fields after the
    // click.
    op.prepare = [user, password, name, type](DeviceInfo& d) { d.updateUserPwdNameAndType(user, password, name, type); };
    // Unlike the batch upgrade, this operation sets no cancel step and no unknown statuses and
    // keeps PageOperation's defaults for them.
    op.failureStatus = kChangeDeviceRefused;
    op.successStatuses = {kChangeDeviceAccepted};
    controller().start(checked, op);
}
