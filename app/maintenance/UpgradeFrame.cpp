/*
 * Runs firmware upgrades, default restores and version checks on the devices checked in the table,
 * with the inputs for them in the bottom bar. A click handler checks its input, collects the
 * checked devices, builds a PageOperation from the field texts and hands both to the frame's
 * controller. The operation names the DeviceInfo method to run, a prepare step that writes the
 * run's values into a record, and the statuses that mean success or failure. The version actions
 * wrap one prepare step in another, so the order of wrapping decides what a record holds.
 */
#include "UpgradeFrame.h"

#include "CXmlLanguage.h"
#include "CheckBoxTableView.h"
#include "DeviceEventTypes.h"
#include "Edition.h"
#include "EditionStyle.h"
#include "LineEdit.h"
#include "PageDialogs.h"
#include "Singleton.h"
#include "UpgradeStatusDelegate.h"
#include "WZAppSetting.h"
#include "shell/MessageTexts.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>

namespace {

constexpr int kTitleUpgrade = 6;
constexpr int kTitleVersion = 110;
constexpr int kUpgradeFrameNoFile = 50;
constexpr int kNoVersion = 148;
constexpr int kUpgradeFailed = 7;
constexpr int kUpgradeSucceeded = 8;
constexpr int kVersionQueried = 20;
constexpr int kVersionQueryFailed = 21;
// A device whose upgrade has not ended after this long is stopped and counted as failed.
constexpr qint64 kUpgradeDeadlineMs = 20 * 60 * 1000;

PageSetup upgradeSetup()
{
    PageSetup s;
    s.statusSlot = DeviceInfo::PAGE_UPGRADE;
    s.pagePointer = &DeviceInfo::upgradePage;
    s.doneEvent = DeviceEventType::WorkListEmpty2;
    return s;
}

// A maxW of 0 leaves the label without an upper width, as for the file label; the other labels
// stop at 80 or 120 pixels.
QLabel* upgradePageLabel(QWidget* parent, const char* name, int minW, int maxW)
{
    auto* l = new QLabel(parent);
    l->setObjectName(QLatin1String(name));
    l->setMinimumSize(minW, 25);
    if (maxW)
        l->setMaximumWidth(maxW);
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return l;
}

QPushButton* upgradePageButton(QWidget* parent, const char* name, int minW)
{
    auto* b = new QPushButton(parent);
    b->setObjectName(QLatin1String(name));
    b->setMinimumSize(minW, 25);
    return b;
}

}  // namespace

// Creates the widgets first and only then calls createWidget and InitText, which use the widget
// pointers without a check. A widget created after those calls would still be an uninitialised
// pointer when they touch it.
UpgradeFrame::UpgradeFrame(QWidget* parent)
    : OperationPageFrame(parent, CheckBoxTableModel::UpgradeModel, upgradeSetup())
{
    setObjectName(QStringLiteral("UpgradeFrame"));
    resize(1135, 404);
    QWidget* bar = bottomBar()->parentWidget();
    labelFile_ = upgradePageLabel(bar, "m_pLabelFile", 0, 0);
    editFilePath_ = new QLineEdit(bar);
    editFilePath_->setObjectName(QStringLiteral("m_pEditFilePath"));
    editFilePath_->setMinimumSize(250, 25);
    btnOpenFile_ = upgradePageButton(bar, "m_pBtnOpenFile", 72);
    labelUser_ = upgradePageLabel(bar, "m_pLabelUserName", 60, 120);
    editUser_ = new LineEdit(bar, 1000);
    editUser_->setObjectName(QStringLiteral("m_pEditUserName"));
    editUser_->setFixedSize(80, 25);
    labelPassword_ = upgradePageLabel(bar, "m_pLabelPassword", 60, 120);
    editPassword_ = new LineEdit(bar, 1000);
    editPassword_->setObjectName(QStringLiteral("m_pEditPassword"));
    editPassword_->setFixedSize(80, 25);
    editPassword_->setEchoMode(QLineEdit::Password);
    labelVersion_ = upgradePageLabel(bar, "m_pLabelVersion", 40, 80);
    editVersion_ = new LineEdit(bar, 1000);
    editVersion_->setObjectName(QStringLiteral("m_pEditVersion"));
    editVersion_->setFixedSize(80, 25);
    btnDefault_ = upgradePageButton(bar, "m_pBtnDefault", 70);
    btnMatch_ = upgradePageButton(bar, "m_pBtnMatch", 72);
    btnUpgrade_ = upgradePageButton(bar, "m_pBtnUpgrade", 72);
    btnQuery_ = upgradePageButton(bar, "m_pBtnQuery", 72);
    for (QWidget* w : std::initializer_list<QWidget*>{labelFile_, editFilePath_, btnOpenFile_, labelUser_, editUser_,
                                                      labelPassword_, editPassword_, labelVersion_, editVersion_})
        bottomBar()->addWidget(w);
    bottomBar()->addStretch(1);
    for (QWidget* w : std::initializer_list<QWidget*>{btnDefault_, btnMatch_, btnUpgrade_, btnQuery_})
        bottomBar()->addWidget(w);
    addBusyWidget(editFilePath_);
    addBusyWidget(btnOpenFile_);
    addBusyWidget(btnUpgrade_);
    addBusyWidget(btnQuery_);
    createWidget();
    connect(btnOpenFile_, &QPushButton::clicked, this, &UpgradeFrame::OnClickOpenFile);
    connect(btnUpgrade_, &QPushButton::clicked, this, &UpgradeFrame::OnClickUpgrade);
    connect(btnDefault_, &QPushButton::clicked, this, &UpgradeFrame::OnClickDefault);
    connect(btnQuery_, &QPushButton::clicked, this, &UpgradeFrame::on_m_pBtnQuery_clicked);
    connect(btnMatch_, &QPushButton::clicked, this, &UpgradeFrame::on_m_pBtnMatch_clicked);
    InitText();
}

void UpgradeFrame::createWidget()
{
    const WZAppSetting* settings = Singleton<WZAppSetting>::instance();
    editUser_->setText(settings->defaultUser);
    editPassword_->setText(settings->defaultPassword);
    // QLineEdit cuts text that is already in the field to the new maximum, so a stored default
    // longer than 16 characters is shortened here too.
    editUser_->setMaxLength(16);
    editPassword_->setMaxLength(16);
    CheckBoxTableView* view = tableView();
    // Each pair is a column index and its width in pixels. The edition blocks further down may set
    // the same column again, so they have to stay after this loop.
    const int widths[][2] = {{0, 80}, {2, 100}, {3, 135}, {4, editionIn({45}) ? 165 : 135}, {5, editionIn({60}) ? 220 : 150}};
    for (const auto& w : widths)
        view->setColumnWidth(w[0], w[1]);
    // Just one branch applies: editions 20, 42, 43 and 44 hide columns 8 and 9, edition 13 hides
    // nothing, and the rest hide 7 and 8. The indexes are fixed numbers, so a new column order in
    // the model has to be followed here.
    if (editionIn({20, 42})) {
        view->setColumnWidth(6, 150);
        view->hideColumn(8);
        view->hideColumn(9);
    } else if (editionIn({43, 44})) {
        view->setColumnWidth(6, 250);
        view->hideColumn(8);
        view->hideColumn(9);
    } else if (!editionIn({13})) {
        view->hideColumn(7);
        view->hideColumn(8);
    }
    if (editionIn({34, 53})) {
        view->setColumnWidth(2, 500);
        view->setColumnWidth(6, 300);
    }
    const bool versionTools = editionIn({13});
    // These widgets exist in every edition and are merely hidden outside 13, so InitText and
    // rowClicked can set their texts without asking for the edition.
    for (QWidget* w : std::initializer_list<QWidget*>{btnQuery_, btnMatch_, labelVersion_, editVersion_})
        w->setVisible(versionTools);
    btnDefault_->setVisible(editionIn({36}));
    editionstyle::styleInputRow(currentEdition(), {labelFile_, labelUser_, labelPassword_},
                                {editFilePath_, editUser_, editPassword_});
    // The status column shows the upload's progress as a bar.
    const int edition = Singleton<WZAppSetting>::instance()->edition;
    // The status column is found by its text number, 44, because its position can differ by
    // edition. indexOf gives -1 when the column is absent, and then no delegate is installed.
    const int statusColumn = CheckBoxTableModel::columnTextNumbers(CheckBoxTableModel::UpgradeModel, edition).indexOf(44);
    if (statusColumn >= 0)
        view->setItemDelegateForColumn(statusColumn, new UpgradeStatusDelegate(model(), view));
}

void UpgradeFrame::InitText()
{
    OperationPageFrame::InitText();
    labelFile_->setText(LoadStringFromID(48));
    btnOpenFile_->setText(LoadStringFromID(49));
    btnUpgrade_->setText(LoadStringFromID(11));
    labelUser_->setText(LoadStringFromID(12));
    labelPassword_->setText(LoadStringFromID(13));
    btnQuery_->setText(LoadStringFromID(139));
    labelVersion_->setText(LoadStringFromID(143));
    btnMatch_->setText(LoadStringFromID(144));
    btnDefault_->setText(LoadStringFromID(63));
}

bool UpgradeFrame::isUpgradeDone() const
{
    return const_cast<UpgradeFrame*>(this)->controller().isDone();
}

void UpgradeFrame::OnClickOpenFile()
{
    editFilePath_->setText(PageDialogs::current().openFile(this, LoadStringFromID(53),
                                                           LoadStringFromID(52) + QStringLiteral("(*.sw*  *.SW*  *.bin*)")));
}

// Reads nothing from the page, so it can be static. The prepare lambda holds copies of the three
// strings, and later edits in the fields do not reach a run already under way. The deadline comes
// to 20 * 60 * 1000 = 1,200,000 ms.
PageOperation UpgradeFrame::upgradeOperation(const QString& user, const QString& password, const QString& file)
{
    PageOperation op;
    op.work = &DeviceInfo::doUpgradeWork;
    op.prepare = [user, password, file](DeviceInfo& d) {
        d.updateUserAndPassword(user, password, QString(), QString(), QString(), QString(), QString(), 0, 0, 0, 0);
        d.upgradeFilePath = file;
    };
    op.cancel = [](DeviceInfo& d) { d.cancelUpgrade(); };
    op.failureStatus = kUpgradeFailed;
    op.successStatuses = {kUpgradeSucceeded};
    op.unknownStatuses = {DeviceInfo::kStatusStoppedWithImage};
    op.deadlineMs = kUpgradeDeadlineMs;
    return op;
}

// The checks go file, devices, credentials, each with its own message and return. The controller
// starts only with an existing file, at least one device and both credentials.
void UpgradeFrame::OnClickUpgrade()
{
    const QString file = editFilePath_->text();
    // isFile is false for an empty path, a missing file and a folder, so one test covers all
    // three.
    if (!QFileInfo(file).isFile()) {
        PageDialogs::current().message(this, kUpgradeFrameNoFile, kTitleUpgrade, PageDialogs::OkCancel, PageDialogs::Information, true);
        return;
    }
    const QList<DeviceInfo*> checked = checkedOrMessage(kTitleUpgrade, true);
    if (checked.isEmpty())
        return;
    const QString user = editUser_->text();
    const QString password = editPassword_->text();
    if (user.isEmpty() || password.isEmpty()) {
        PageDialogs::current().message(this, kNoCredentials, kTitleUpgrade);
        return;
    }
    controller().start(checked, upgradeOperation(user, password, file));
}

// Reads the credentials at the time of the click and keeps copies in prepare. The flags pass
// straight into the operation: the query sets all three, the match only runList, the restore of
// defaults only busy.
PageOperation UpgradeFrame::withCredentials(WorkFn work, bool timer, bool runList, bool busy) const
{
    PageOperation op;
    op.work = work;
    op.usesCheckTimer = timer;
    op.fillsRunList = runList;
    op.switchesBusy = busy;
    const QString user = editUser_->text();
    const QString password = editPassword_->text();
    op.prepare = [user, password](DeviceInfo& d) {
        d.updateUserAndPassword(user, password, QString(), QString(), QString(), QString(), QString(), 0, 0, 0, 0);
    };
    return op;
}

PageOperation UpgradeFrame::versionOperation(PageOperation op)
{
    // Query and match both read the device's version: the rows count as done when it was read.
    op.failureStatus = kVersionQueryFailed;
    op.successStatuses = {kVersionQueried};
    // The row shows, and a match compares, only the version this run reads.
    const auto store = op.prepare;
    // The earlier prepare was copied into store before this line overwrites it. The test inside is
    // needed because calling an empty std::function throws.
    op.prepare = [store](DeviceInfo& d) {
        d.queriedVersion.clear();
        if (store)
            store(d);
    };
    return op;
}

void UpgradeFrame::OnClickDefault()
{
    const QList<DeviceInfo*> checked = checkedOrMessage(kTitleUpgrade, false);
    if (checked.isEmpty())
        return;
    PageOperation op = withCredentials(&DeviceInfo::doLoadDefaultWork, false, false, true);
    op.reportsInRecordStatus = true;
    controller().start(checked, op);
}

void UpgradeFrame::on_m_pBtnQuery_clicked()
{
    const QList<DeviceInfo*> checked = checkedOrMessage(kTitleVersion, false);
    if (!checked.isEmpty())
        controller().start(checked, versionOperation(withCredentials(&DeviceInfo::doQueryVersionNumWork, true, true, true)));
}

void UpgradeFrame::on_m_pBtnMatch_clicked()
{
    const QString version = editVersion_->text();
    if (version.isEmpty()) {
        PageDialogs::current().message(this, kNoVersion, kTitleVersion);
        return;
    }
    const QList<DeviceInfo*> checked = checkedOrMessage(kTitleVersion, false);
    if (checked.isEmpty())
        return;
    // The run list takes the match's devices too, so the summary counts what the rows show.
    PageOperation op = versionOperation(withCredentials(&DeviceInfo::doMatchVersionNumWork, false, true, false));
    const auto store = op.prepare;
    // The steps now nest three deep: queriedVersion is cleared, the credentials are stored, then
    // expectedVersion is set. store needs no test here, because versionOperation has just filled
    // it.
    op.prepare = [store, version](DeviceInfo& d) {
        store(d);
        d.expectedVersion = version;
    };
    controller().start(checked, op);
}

// Editions 20 and 42 open the device page over HTTPS on port 443, at the address from the device's
// search reply; the others keep the frame's own rule.
QUrl UpgradeFrame::webPageUrl(const DeviceInfo& record) const
{
    if (editionIn({20, 42}))
        return QUrl(QStringLiteral("https://%1:%2").arg(QString::fromLatin1(record.searchRsp.ip)).arg(QStringLiteral("443")));
    return OperationPageFrame::webPageUrl(record);
}

// Copies the version last read from the clicked device into the version field, ready to be matched
// against other devices. A click without a record clears the field.
void UpgradeFrame::rowClicked(int, DeviceInfo* record)
{
    editVersion_->setText(record ? record->queriedVersion : QString());
}
