/*
 * Provides the page that restores factory defaults on the checked devices, with a separate reboot
 * button for one edition. selectionMode() turns edition, protocol and device type into a mode of
 * 0, 1 or 2, which decides the message checks, the selection dialog, the work function and the way
 * the chosen flags are laid out in each record. Both buttons run through the same controller and
 * status slot, so a new run replaces the operation by which the summary is judged.
 */
#include "RecoveryDevice.h"

#include "CXmlLanguage.h"
#include "CheckBoxTableView.h"
#include "DefaultSelection.h"
#include "DeviceEventTypes.h"
#include "Edition.h"
#include "EditionStyle.h"
#include "PageDialogs.h"
#include "PageWidgets.h"
#include "shell/MessageTexts.h"

#include <QComboBox>
#include <QHBoxLayout>

#include <algorithm>
#include <memory>

namespace {

constexpr int kCloudOnPrivate = 261;
constexpr int kResetOk = 5;
constexpr int kResetFailed = 6;
constexpr int kRebootOk = 33;

// A function-local static, so the runner exists before its first use whatever the order in which
// static objects are built.
RecoveryDevice::DialogRunner& runner()
{
    static RecoveryDevice::DialogRunner r;
    return r;
}

PageSetup recoverySetup()
{
    PageSetup s;
    s.statusSlot = DeviceInfo::PAGE_RECOVERY;
    s.pagePointer = &DeviceInfo::recoveryPage;
    s.doneEvent = DeviceEventType::PageWorkDone1008;
    return s;
}

// These are the same editions for which InitText() fills the device-type box; the two lists have
// to stay in step.
bool devTypeEdition() { return editionIn({0, 57, 60, 61}); }

}  // namespace

// An empty runner brings back the modal dialog in OnClickRecovery().
void RecoveryDevice::setDialogRunner(DialogRunner r)
{
    runner() = std::move(r);
}

RecoveryDevice::RecoveryDevice(QWidget* parent)
    : OperationPageFrame(parent, CheckBoxTableModel::RecoveryDeviceModel, recoverySetup())
{
    using namespace pagewidgets;
    setObjectName(QStringLiteral("RecoveryDevice"));
    resize(824, 384);
    QWidget* bar = bottomBar()->parentWidget();
    labelUser_ = label(bar, "m_pLabelUserName");
    editUser_ = edit(bar, "m_pEditUserName", 16);
    labelPassword_ = label(bar, "m_pLabelPassword");
    editPassword_ = edit(bar, "m_pEditPassword", 16, true);
    editPassword_->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoAutoUppercase |
                                       Qt::ImhNoPredictiveText);
    comType_ = new QComboBox(bar);
    comType_->setObjectName(QStringLiteral("m_pComType"));
    comType_->setFixedSize(82, 25);
    btnReboot_ = button(bar, "m_pBtnReboot", 72, 72);
    labelDevType_ = label(bar, "m_pLabelDevType");
    comDevType_ = new QComboBox(bar);
    comDevType_->setObjectName(QStringLiteral("m_pComDevType"));
    comDevType_->setFixedSize(82, 25);
    btnRecover_ = button(bar, "m_pBtnRecover", 72, editionIn({56}) ? 140 : 72);
    for (QWidget* w : std::initializer_list<QWidget*>{labelUser_, editUser_, labelPassword_, editPassword_})
        bottomBar()->addWidget(w);
    bottomBar()->addSpacing(100);
    for (QWidget* w : std::initializer_list<QWidget*>{comType_, btnReboot_, labelDevType_, comDevType_, btnRecover_})
        bottomBar()->addWidget(w);
    addBusyWidget(btnReboot_);
    addBusyWidget(btnRecover_);

    editUser_->setText(appSetting()->defaultUser);
    editPassword_->setText(appSetting()->defaultPassword);
    // Entries are applied in order and a later one for the same column wins. Edition 45 first sets
    // column 4 to 130 and then to 165; edition 60 takes column 5 from 150 to 220.
    QList<std::pair<int, int>> widths{{0, 80}, {2, 100}, {4, 130}, {5, 150}};
    if (editionIn({40}))
        widths.append({3, 110});
    if (editionIn({45}))
        widths.append({4, 165});
    if (editionIn({34, 53}))
        widths << std::make_pair(2, 540) << std::make_pair(11, 80);
    if (editionIn({60}))
        widths.append({5, 220});
    for (const auto& w : widths)
        tableView()->setColumnWidth(w.first, w.second);
    // The button is created in every edition and merely hidden outside edition 33, so InitText()
    // and the busy set need no null checks.
    btnReboot_->setVisible(editionIn({33}));
    editionstyle::styleInputRow(currentEdition(), {labelUser_, labelPassword_}, {editUser_, editPassword_});
    // Edition 57 shows the device-type choice, in the colour of the other labels.
    if (editionIn({57}))
        editionstyle::paintText({labelDevType_}, editionstyle::labelColour(57));
    labelDevType_->setVisible(devTypeEdition());
    comDevType_->setVisible(devTypeEdition());
    connect(btnRecover_, &QPushButton::clicked, this, &RecoveryDevice::OnClickRecovery);
    connect(btnReboot_, &QPushButton::clicked, this, &RecoveryDevice::OnClickReboot);
    InitText();
}

void RecoveryDevice::InitText()
{
    OperationPageFrame::InitText();
    labelUser_->setText(LoadStringFromID(12));
    labelPassword_->setText(LoadStringFromID(13));
    btnReboot_->setText(LoadStringFromID(61));
    labelDevType_->setText(LoadStringFromID(276));
    btnRecover_->setText(LoadStringFromID(197));
    // A language or protocol change runs this again, so the boxes are emptied first; otherwise
    // their entries would double. It also puts the selections back to their defaults.
    comType_->clear();
    comType_->addItems({LoadStringFromID(299), LoadStringFromID(300)});
    comType_->setCurrentIndex(0);
    comType_->setEditable(false);
    comType_->setEnabled(false);
    // In other editions the box stays empty with a current index of -1, so selectionMode() cannot
    // return 2 there. Edition 57 starts on the second entry, which means mode 2 until the user
    // picks the first.
    if (editionIn({57}) || editionIn({0, 60, 61})) {
        comDevType_->setMinimumSize(120, 25);
        comDevType_->setMaximumSize(230, 25);
        comDevType_->clear();
        comDevType_->addItems({LoadStringFromID(297), LoadStringFromID(298)});
        comDevType_->setCurrentIndex(editionIn({57}) ? 1 : 0);
    }
    comType_->hide();
}

// The tests run in rising priority, each overwriting the one before. Edition 45 with protocol 1 is
// set to 0 by the first test and to 1 by the second, so it ends as 1. Edition 40 with protocol 0
// also ends as 1. The second device type overrides both and gives 2.
int RecoveryDevice::selectionMode() const
{
    const int protocol = appSetting()->currentProtocol;
    int mode = comType_->currentIndex();
    if (editionIn({40}) || protocol == 1)
        mode = 0;
    if (editionIn({43, 44}) || protocol == 0 || editionIn({0, 29, 45, 60, 61}))
        mode = 1;
    if (comDevType_->currentIndex() == 1)
        mode = 2;
    return mode;
}

void RecoveryDevice::OnClickRecovery()
{
    const QList<DeviceInfo*> checked = checkedOrMessage(kMessageTitle, false);
    if (checked.isEmpty())
        return;
    const QString user = editUser_->text();
    const QString password = editPassword_->text();
    const int mode = selectionMode();
    const int protocol = appSetting()->currentProtocol;
    // Mode 2 is refused on protocol 1 before the credentials are looked at, so the user sees one
    // message at a time.
    if (mode == 2 && protocol == 1) {
        PageDialogs::current().message(this, kCloudOnPrivate, kMessageTitle);
        return;
    }
    if (user.isEmpty() || password.isEmpty()) {
        PageDialogs::current().message(this, kNoCredentials, kMessageTitle);
        return;
    }
    std::array<bool, 11> media{};
    std::array<bool, 10> http{};
    int cloudType = 0;
    // Edition 40 in mode 0 skips the dialog and uses a fixed selection: every flag but the one at
    // index 7.
    if (mode == 0 && editionIn({40})) {
        media = {true, true, true, true, true, true, true, false, true, true, true};
    } else {
        auto dialog = std::make_unique<DefaultSelection>(this, mode);
        // With a runner installed the dialog is shown without blocking and the runner works on it
        // directly. It has to set confirmed before it returns, or the click ends without a run.
        if (runner()) {
            dialog->show();
            runner()(*dialog);
        }
        else
            dialog->exec();
        if (!dialog->confirmed)
            return;
        media = dialog->mediaFlags;
        http = dialog->httpFlags;
        cloudType = dialog->cloudType;
    }
    // A confirmation with nothing chosen restores nothing.
    if (mode == 0 && std::none_of(media.begin(), media.end(), [](bool b) { return b; }))
        return;
    // Indexes 0 to 7 and 9 count as a choice, index 8 does not: a selection with only http[8] set
    // starts nothing. Mode 2 has no such test and goes on with cloudType alone.
    if (mode == 1 && std::none_of(http.begin(), http.begin() + 8, [](bool b) { return b; }) && !http[9])
        return;

    // Picks the eleven-flag layout for mode 1. Edition 45 with protocol 1 gets it; edition 43 with
    // protocol 1 is in mode 1 too but takes the nine-flag layout.
    const bool webAsKind0 = mode == 1 && editionIn({0, 29, 45, 60, 61}) && protocol != 0;
    PageOperation op;
    // Modes 0 and 1 share one work function; what differs between them is the flags that prepare
    // stores in the record.
    op.work = mode == 2 ? &DeviceInfo::doCloudRecoveryDeviceWork : &DeviceInfo::doRecoveryDeviceWork;
    op.prepare = [=](DeviceInfo& d) {
        d.updateUserAndPassword(user, password, QString(), QString(), QString(), QString(), QString(), 0, 0, 0, 0);
        // Names the positions in http, from Channel at 0 to All at 9. The two mode 1 calls below
        // take the flags in different orders: http[Channel] is the first argument of the
        // eleven-flag call but the third of the nine-flag one. Changing the enum order would
        // silently send the wrong choices.
        enum { Channel, Record, Alarm, Network, Device, System, Ai, Event, Except, All };
        if (mode == 0)
            d.updateDefaultSelection(media[0], media[1], media[2], media[3], media[4], media[5], media[6], media[7],
                                     media[8], media[9], media[10]);
        else if (webAsKind0)
            d.updateDefaultSelection(http[Channel], http[Record], http[Event], http[Ai], http[Network], http[Device],
                                     http[System], http[Except], true, http[Alarm], http[All]);
        else if (mode == 1)
            d.updateDefaultSelection(http[Ai], http[Alarm], http[Channel], http[Device], http[Network], http[Record],
                                     http[System], http[Event], http[Except]);
        else
            d.updateDefaultSelection(cloudType);
    };
    op.failureStatus = kResetFailed;
    op.successStatuses = {kResetOk};
    controller().start(checked, op);
}

// Follows the same checks as the recovery click but needs no mode or dialog, since a reboot takes
// only the credentials.
void RecoveryDevice::OnClickReboot()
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
    PageOperation op;
    op.work = &DeviceInfo::doInerRebootDeviceWork;
    op.prepare = [user, password](DeviceInfo& d) {
        d.updateUserAndPassword(user, password, QString(), QString(), QString(), QString(), QString(), 0, 0, 0, 0);
    };
    op.failureStatus = 31;
    // Replaces the recovery's success status for the summary, so a status of 5 would count as
    // failed after this run.
    op.successStatuses = {kRebootOk};
    controller().start(checked, op);
}
