/*
 * Turns four inputs and one button into a batch run over the ticked devices. The constructor hands
 * the base frame its setup, creates and fills the controls, connects the button and ends with
 * InitText, which needs all of them to exist. OnClickModify reads the inputs once, refuses
 * unsuitable ones with a message, then packs a work method, a prepare step and the end statuses
 * into a PageOperation for the controller. Each refusal returns before the controller is started,
 * so a refused click leaves the device records as they were.
 */
#include "ChangePassword.h"

#include "CXmlLanguage.h"
#include "CheckBoxTableView.h"
#include "DeviceEventTypes.h"
#include "DevicePassword.h"
#include "Edition.h"
#include "EditionStyle.h"
#include "LineEdit.h"
#include "PageDialogs.h"
#include "PageWidgets.h"
#include "shell/MessageTexts.h"

#include <QHBoxLayout>

namespace {

// A message number for the dialog; the two below are statuses for the PageOperation, so the two
// kinds cannot stand in for each other.
constexpr int kChangePasswordMismatch = 227;
constexpr int kChangePasswordChanged = 5;
constexpr int kChangePasswordFailed = 6;

// Runs while the base class is being initialised, before the members of the page exist, so it is a
// free function that uses no page state. pagePointer is a pointer to member, so it names the field
// and not one device's value.
PageSetup passwordSetup()
{
    PageSetup s;
    s.statusSlot = DeviceInfo::PAGE_CHANGE_PASSWORD;
    s.pagePointer = &DeviceInfo::changePasswordPage;
    s.doneEvent = DeviceEventType::WorkListEmpty2;
    return s;
}

LineEdit* secretEdit(QWidget* parent, const char* name, bool hints)
{
    auto* e = new LineEdit(parent, 1000);
    e->setObjectName(QLatin1String(name));
    e->setFixedSize(80, 25);
    e->setEchoMode(QLineEdit::Password);
    // Password echo mode masks the text with or without the hints; only the current password's
    // edit asks for them.
    if (hints)
        e->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoAutoUppercase |
                               Qt::ImhNoPredictiveText);
    return e;
}

}  // namespace

ChangePassword::ChangePassword(QWidget* parent)
    : OperationPageFrame(parent, CheckBoxTableModel::ChangePasswordModel, passwordSetup())
{
    using namespace pagewidgets;
    setObjectName(QStringLiteral("ChangePassword"));
    QWidget* bar = bottomBar()->parentWidget();
    bar->setObjectName(QStringLiteral("UpgradeFrameBottom"));
    labelUser_ = label(bar, "m_pLabelUserName", 30);
    editUser_ = new LineEdit(bar, 1000);
    editUser_->setObjectName(QStringLiteral("m_pEditUserName"));
    editUser_->setFixedSize(80, 25);
    labelPassword_ = label(bar, "m_pLabelPassword", 30);
    editPassword_ = secretEdit(bar, "m_pEditPassword", true);
    labelNew_ = label(bar, "m_pLabelNewPWD", 30);
    editNew_ = secretEdit(bar, "m_pEditNewPWD", false);
    editNew_->setCursorMoveStyle(Qt::LogicalMoveStyle);
    labelConfirm_ = label(bar, "m_pLabelConfirmPWD", 30);
    editConfirm_ = secretEdit(bar, "m_pEditConfirmPWD", false);
    btnModify_ = button(bar, "m_pBtnModify", 72, QWIDGETSIZE_MAX);
    for (QWidget* w : std::initializer_list<QWidget*>{labelUser_, editUser_, labelPassword_, editPassword_, labelNew_,
                                                      editNew_, labelConfirm_, editConfirm_})
        bottomBar()->addWidget(w);
    bottomBar()->addStretch(1);
    bottomBar()->addWidget(btnModify_);
    addBusyWidget(btnModify_);

    editUser_->setText(appSetting()->defaultUser);
    editPassword_->setText(appSetting()->defaultPassword);
    // Applied after the defaults are filled in, so a stored default longer than 16 characters is
    // cut to its first 16.
    for (LineEdit* e : {editUser_, editPassword_, editNew_, editConfirm_})
        e->setMaxLength(16);
    // Pairs of column and width, applied in list order, so a later pair for the same column wins:
    // in edition 34 column 2 is set to 100 and then to 540.
    QList<std::pair<int, int>> widths{{0, 80}, {2, 100}, {4, editionIn({45}) ? 165 : 130}, {5, 150}};
    if (editionIn({34, 53}))
        widths << std::make_pair(2, 540) << std::make_pair(11, 80);
    if (editionIn({60}))
        widths.append({5, 220});
    for (const auto& w : widths)
        tableView()->setColumnWidth(w.first, w.second);
    editionstyle::styleInputRow(currentEdition(), {labelUser_, labelPassword_, labelNew_, labelConfirm_},
                                {editUser_, editPassword_, editNew_, editConfirm_});
    connect(btnModify_, &QPushButton::clicked, this, &ChangePassword::OnClickModify);
    InitText();
}

void ChangePassword::InitText()
{
    OperationPageFrame::InitText();
    btnModify_->setText(LoadStringFromID(59));
    labelUser_->setText(LoadStringFromID(12));
    labelPassword_->setText(LoadStringFromID(13));
    labelNew_->setText(LoadStringFromID(73));
    labelConfirm_->setText(LoadStringFromID(74));
}

void ChangePassword::updateTableViewAll()
{
    OperationPageFrame::updateTableViewAll();
    // The order of these two calls decides the result: the last one leaves the rows unticked, and
    // swapped they would end ticked.
    model()->updateTableViewCheckState(Qt::Checked);
    model()->updateTableViewCheckState(Qt::Unchecked);
}

void ChangePassword::OnClickModify()
{
    const QList<DeviceInfo*> checked = checkedOrMessage(kMessageTitle, false);
    if (checked.isEmpty())
        return;
    const QString user = editUser_->text();
    const QString password = editPassword_->text();
    const QString newPassword = editNew_->text();
    const QString confirm = editConfirm_->text();
    if (user.isEmpty() || password.isEmpty()) {
        PageDialogs::current().message(this, kNoCredentials, kMessageTitle);
        return;
    }
    if (newPassword != confirm) {
        PageDialogs::current().message(this, kChangePasswordMismatch, kMessageTitle);
        return;
    }
    // Refused before any device is logged in: the new password could not go out as typed.
    if (!DevicePassword::carries(newPassword)) {
        PageDialogs::current().message(this, kPasswordNotCarried, kMessageTitle);
        return;
    }
    PageOperation op;
    op.work = &DeviceInfo::doModifyPasswordWork;
    // The lambda holds copies of the four texts, so every device of the run gets what was typed at
    // the click, even if the edits change meanwhile.
    op.prepare = [user, password, newPassword, confirm](DeviceInfo& d) {
        d.updateUserAndPassword(user, password, newPassword, confirm, QString(), QString(), QString(), 0, 0, 0, 0);
    };
    op.failureStatus = kChangePasswordFailed;
    op.successStatuses = {kChangePasswordChanged};
    controller().start(checked, op);
}
