/*
 * Runs a batch firmware upgrade from one click. OnClickUpgrade checks the file, the ticked
 * devices, the credentials, the protocol and the first password, and a single failed check refuses
 * the whole batch. What passes goes into a PageOperation whose prepare step copies the settings
 * into a device record; batchWork then receives nothing but that record, so whatever the work
 * needs must be stored there first. The page adds its input row, its texts and these checks to the
 * operation page frame, whose controller starts the run.
 */
#include "AutoUpgrade.h"

#include "AccountRules.h"
#include "CXmlLanguage.h"
#include "CheckBoxTableView.h"
#include "DeviceEventTypes.h"
#include "DevicePassword.h"
#include "Edition.h"
#include "FixedField.h"
#include "PageDialogs.h"
#include "Singleton.h"
#include "WZAppSetting.h"
#include "shell/MessageTexts.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>

namespace {

// Message numbers for PageDialogs, shown when OnClickUpgrade refuses to start.
constexpr int kAutoUpgradeNoFile = 50;
constexpr int kNotMulticastProtocol = 261;
constexpr int kNoMulticastIdentity = 284;
constexpr int kFirstPasswordBreaksRule = 407;
// Device statuses, not message numbers: batchOperation sorts the outcome of a run by them.
constexpr int kResetDone = 5;
constexpr int kUpgradeOther = 9;

// Called in the constructor's initialiser list, before the page has any members of its own, so it
// is a free function that uses constants alone. pagePointer is a pointer to member: it names a
// field of whichever record is at hand, not one object.
PageSetup batchSetup()
{
    PageSetup s;
    s.statusSlot = DeviceInfo::PAGE_AUTO_UPGRADE;
    s.pagePointer = &DeviceInfo::autoUpgradePage;
    s.doneEvent = DeviceEventType::WorkListEmpty2;
    return s;
}

QLabel* autoLabel(QWidget* parent, const char* name)
{
    auto* l = new QLabel(parent);
    l->setObjectName(QLatin1String(name));
    return l;
}

QPushButton* autoButton(QWidget* parent, const char* name)
{
    auto* b = new QPushButton(parent);
    b->setObjectName(QLatin1String(name));
    b->setMinimumSize(72, 25);
    return b;
}

QLineEdit* autoEdit(QWidget* parent, const char* name)
{
    auto* e = new QLineEdit(parent);
    e->setObjectName(QLatin1String(name));
    return e;
}

}  // namespace

AutoUpgrade::AutoUpgrade(QWidget* parent)
    : OperationPageFrame(parent, CheckBoxTableModel::AutoUpgradeModel, batchSetup())
{
    setObjectName(QStringLiteral("AutoUpgrade"));
    resize(1133, 353);
    // The layout's own widget becomes the parent of the controls below, so Qt deletes them with it
    // and the page needs no clean-up code.
    QWidget* bar = bottomBar()->parentWidget();
    labelFile_ = autoLabel(bar, "m_pLabelFilePath");
    editFilePath_ = autoEdit(bar, "m_pEditFilePath");
    editFilePath_->setMinimumSize(250, 25);
    editFilePath_->setFixedHeight(25);
    btnOpen_ = autoButton(bar, "m_pBtnOpen");
    labelUser_ = autoLabel(bar, "m_pLabelUserName");
    editUser_ = autoEdit(bar, "m_pEditUserName");
    editUser_->setMaximumSize(100, 25);
    labelPassword_ = autoLabel(bar, "m_pLabelPassWord");
    editPassword_ = autoEdit(bar, "m_pEditPassword");
    editPassword_->setMaximumSize(100, 25);
    editPassword_->setEchoMode(QLineEdit::Password);
    btnUpgrade_ = autoButton(bar, "m_pBtnUpgrade");
    // The order of this list is the order from left to right in the bar.
    for (QWidget* w : std::initializer_list<QWidget*>{labelFile_, editFilePath_, btnOpen_, labelUser_, editUser_,
                                                      labelPassword_, editPassword_})
        bottomBar()->addWidget(w);
    bottomBar()->addSpacing(100);
    bottomBar()->addStretch(1);
    bottomBar()->addWidget(btnUpgrade_);
    // The labels take no input and are left out. A new field or button that must not be used
    // during a run has to be added here too.
    for (QWidget* w : std::initializer_list<QWidget*>{editFilePath_, editUser_, editPassword_, btnOpen_, btnUpgrade_})
        addBusyWidget(w);

    const WZAppSetting* settings = Singleton<WZAppSetting>::instance();
    editUser_->setText(settings->defaultUser);
    editPassword_->setText(settings->defaultPassword);
    // setMaxLength also shortens text already present, so a default of 20 characters set above is
    // left with its first 16.
    editUser_->setMaxLength(16);
    editPassword_->setMaxLength(16);
    if (editionIn({33})) {
        tableView()->setColumnWidth(4, 240);
        tableView()->setColumnWidth(5, 160);
    }
    connect(btnOpen_, &QPushButton::clicked, this, &AutoUpgrade::OnClickOpenFile);
    connect(btnUpgrade_, &QPushButton::clicked, this, &AutoUpgrade::OnClickUpgrade);
    // Comes last because it writes to the widgets made above. The base constructor could not do
    // it: a virtual call made there does not reach this override.
    InitText();
}

void AutoUpgrade::InitText()
{
    OperationPageFrame::InitText();
    labelFile_->setText(LoadStringFromID(48));
    btnOpen_->setText(LoadStringFromID(49));
    labelUser_->setText(LoadStringFromID(12));
    labelPassword_->setText(LoadStringFromID(13));
    btnUpgrade_->setText(LoadStringFromID(11));
}

void AutoUpgrade::updateTableViewAll()
{
    OperationPageFrame::updateTableViewAll();
    // The order decides the result: the second call leaves the rows unchecked. Swapped, a reload
    // would leave devices ticked for an upgrade that ends in a factory reset.
    model()->updateTableViewCheckState(Qt::Checked);
    model()->updateTableViewCheckState(Qt::Unchecked);
}

void AutoUpgrade::OnClickOpenFile()
{
    // Whatever the dialog returns replaces the path. With an empty text OnClickUpgrade stops at
    // its file check, since an empty path does not exist.
    editFilePath_->setText(
        PageDialogs::current().openFile(this, LoadStringFromID(53), LoadStringFromID(52) + QStringLiteral("(*.sw*  *.SW*)")));
}

void AutoUpgrade::batchWork(void* arg)
{
    auto* record = static_cast<DeviceInfo*>(arg);
    if (!record)
        return;
    // The sense is opposite to searchRsp.firstLogin: true here goes straight to the upgrade, while
    // a nonzero firstLogin marks a device still waiting for its first password.
    if (record->getFirstLoginStatus())
        DeviceInfo::doAutoUpgradeWork(arg);
    else
        DeviceInfo::doAutoUpgradeInitWork(arg);
}

PageOperation AutoUpgrade::batchOperation(const QString& user, const QString& password, const QString& file)
{
    PageOperation op;
    op.work = &AutoUpgrade::batchWork;
    // Every step of the batch reports its end; the check timer only serves Stop.
    op.usesCheckTimer = false;
    // Captured by value, so editing the fields after the click cannot change what a device of this
    // run receives.
    op.prepare = [user, password, file](DeviceInfo& d) {
        // The further texts are emptied with it: the activation password among them.
        d.updateUserAndPassword(user, password, QString(), QString(), QString(), QString(), QString(), 0, 0, 0, 0);
        d.upgradeFilePath = file;
        // Both flags live in the record and outlast a run; left set, they would make a new run
        // look stopped or ended from the start.
        d.autoStopped = false;
        d.autoRunEnded = false;
    };
    op.cancel = [](DeviceInfo& d) { d.cancelAutoUpgrade(); };
    op.failureStatus = kUpgradeOther;
    // Success is the status of the last step, the reset. A device that took the image but was not
    // reset does not count as done.
    op.successStatuses = {kResetDone};
    op.unknownStatuses = {DeviceInfo::kStatusStoppedWithImage};
    return op;
}

void AutoUpgrade::OnClickUpgrade()
{
    const QString file = editFilePath_->text();
    if (!QFileInfo::exists(file)) {
        PageDialogs::current().message(this, kAutoUpgradeNoFile, kMessageTitle, PageDialogs::OkCancel, PageDialogs::Information, true);
        return;
    }
    // An empty list ends the click silently here; checkedOrMessage is given the title for its own
    // message.
    const QList<DeviceInfo*> checked = checkedOrMessage(kMessageTitle, true);
    if (checked.isEmpty())
        return;
    const QString user = editUser_->text();
    const QString password = editPassword_->text();
    if (user.isEmpty() || password.isEmpty()) {
        PageDialogs::current().message(this, kNoCredentials, kMessageTitle);
        return;
    }
    if (Singleton<WZAppSetting>::instance()->currentProtocol != 0) {
        PageDialogs::current().message(this, kNotMulticastProtocol, kMessageTitle);
        return;
    }
    for (DeviceInfo* d : checked) {
        // Both identifiers are needed, and one ticked device lacking either stops the batch for
        // the others as well.
        if (fixedText(d->searchRsp.devEncB64).isEmpty() || fixedText(d->searchRsp.devIdB64).isEmpty()) {
            PageDialogs::current().message(this, kNoMulticastIdentity, kMessageTitle);
            return;
        }
    }
    // Devices waiting for their first password get the edition's batch password: one they cannot
    // keep, or one the family's rule refuses, would fail at every such device, so nothing is sent.
    const QString first = Singleton<WZAppSetting>::instance()->alternatePassword;
    // One waiting device among many is enough to require the password check; with none, the
    // alternate password is not looked at.
    const bool activates = std::any_of(checked.begin(), checked.end(), [](const DeviceInfo* d) { return d->searchRsp.firstLogin != 0; });
    if (activates && !first.isEmpty()) {
        int refusal = 0;
        // The order picks the message: a password that cannot be carried is reported as such even
        // if it breaks the rule too. The user name goes along because the family rule also forbids
        // a password equal to it. By that rule "abcdefgh" fails with one kind of character, while
        // "abcdefg1" has two.
        if (!DevicePassword::carries(first))
            refusal = kPasswordNotCarried;
        else if (AccountRules::family().check(first, user) != AccountRules::Accepted)
            refusal = kFirstPasswordBreaksRule;
        if (refusal != 0) {
            PageDialogs::current().message(this, refusal, kMessageTitle);
            return;
        }
    }
    controller().start(checked, batchOperation(user, password, file));
}
