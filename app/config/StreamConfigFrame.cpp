/*
 * Queries the stream settings of the checked devices and copies one device's settings to others. A
 * query leaves its values and the index of the queried stream in the device record; templateOf()
 * lifts them into a StreamTemplate, usable() tests it against the chosen stream, and the set click
 * writes it into the records of the checked devices. A set therefore needs an earlier query of the
 * same stream. On the web road template_ follows changed and clicked rows; on the private road it
 * is taken from the first checked device at the click. A third button sends only the time.
 */
#include "StreamConfigFrame.h"

#include "CXmlLanguage.h"
#include "CheckBoxTableView.h"
#include "DeviceEventTypes.h"
#include "Edition.h"
#include "EditionStyle.h"
#include "FixedField.h"
#include "PageDialogs.h"
#include "shell/MessageTexts.h"

#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>

namespace {

constexpr int kNoMobileStream = 261;
constexpr int kNoTemplate = 193;
constexpr int kStreamConfigFrameQueried = 20;

PageSetup streamSetup()
{
    PageSetup s;
    s.statusSlot = DeviceInfo::PAGE_STREAM;
    s.pagePointer = &DeviceInfo::streamConfigPage;
    s.doneEvent = DeviceEventType::WorkListEmpty2;
    return s;
}

QLabel* streamLabel(QWidget* parent, const char* name, int minW)
{
    auto* l = new QLabel(parent);
    l->setObjectName(QLatin1String(name));
    l->setMinimumSize(minW, 25);
    l->setMaximumSize(120, 25);
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return l;
}

QLineEdit* streamEdit(QWidget* parent, const char* name)
{
    auto* e = new QLineEdit(parent);
    e->setObjectName(QLatin1String(name));
    e->setFixedSize(100, 25);
    e->setMaxLength(16);
    return e;
}

QPushButton* streamButton(QWidget* parent, const char* name)
{
    auto* b = new QPushButton(parent);
    b->setObjectName(QLatin1String(name));
    b->setMinimumSize(72, 25);
    return b;
}

}  // namespace

StreamConfigFrame::StreamConfigFrame(QWidget* parent)
    : OperationPageFrame(parent, CheckBoxTableModel::StreamConfigModel, streamSetup())
{
    setObjectName(QStringLiteral("StreamConfigFrame"));
    QWidget* bar = bottomBar()->parentWidget();
    bar->setObjectName(QStringLiteral("StreamConfigFrameButton"));
    labelUser_ = streamLabel(bar, "m_pLabUserName", 60);
    editUser_ = streamEdit(bar, "m_pEditUserName");
    labelPassword_ = streamLabel(bar, "m_pLabPassword", 20);
    editPassword_ = streamEdit(bar, "m_pEditPassword");
    editPassword_->setEchoMode(QLineEdit::Password);
    streamCombo_ = new QComboBox(bar);
    streamCombo_->setObjectName(QStringLiteral("m_pStreamComBox"));
    streamCombo_->setMinimumSize(135, 25);
    btnQuery_ = streamButton(bar, "m_pBtnQuery");
    btnSet_ = streamButton(bar, "m_pBtnSet");
    btnSetTime_ = streamButton(bar, "m_pBtnSetTime");
    bottomBar()->addWidget(labelUser_);
    bottomBar()->addWidget(editUser_);
    bottomBar()->addSpacing(1);
    bottomBar()->addWidget(labelPassword_);
    bottomBar()->addWidget(editPassword_);
    bottomBar()->addStretch(1);
    for (QWidget* w : std::initializer_list<QWidget*>{streamCombo_, btnQuery_, btnSet_, btnSetTime_})
        bottomBar()->addWidget(w);
    addBusyWidget(btnSet_);
    addBusyWidget(btnQuery_);
    addBusyWidget(btnSetTime_);

    const WZAppSetting* settings = appSetting();
    editUser_->setText(settings->defaultUser);
    editPassword_->setText(settings->defaultPassword);
    CheckBoxTableView* view = tableView();
    const int widths[][2] = {{0, 80}, {3, editionIn({45}) ? 165 : 135}, {4, 135}, {5, 125}, {6, 145},
                             {7, 120}, {8, 120}, {9, 120}, {10, 120}, {11, 120}};
    for (const auto& w : widths)
        view->setColumnWidth(w[0], w[1]);
    if (editionIn({34, 53}))
        view->setColumnWidth(2, 540);
    editionstyle::styleInputRow(currentEdition(), {labelUser_, labelPassword_}, {editUser_, editPassword_},
                                {streamCombo_});

    connect(&controller(), &OperationPageController::rowChanged, this, &StreamConfigFrame::onRowChanged);
    connect(btnQuery_, &QPushButton::clicked, this, &StreamConfigFrame::OnClickQuery);
    connect(btnSet_, &QPushButton::clicked, this, &StreamConfigFrame::OnClickSet);
    connect(btnSetTime_, &QPushButton::clicked, this, &StreamConfigFrame::on_m_pBtnSetTime_clicked);
    InitText();
}

void StreamConfigFrame::InitText()
{
    OperationPageFrame::InitText();
    labelUser_->setText(LoadStringFromID(12));
    labelPassword_->setText(LoadStringFromID(13));
    btnQuery_->setText(LoadStringFromID(139));
    btnSet_->setText(LoadStringFromID(64));
    btnSetTime_->setText(LoadStringFromID(179));
    // Refilled on every language or protocol change: the choice returns to the main stream.
    streamCombo_->clear();
    // The click handlers use currentIndex() as the stream number, so the items must stay in the
    // order 0, 1, 2 that their data values show.
    streamCombo_->addItem(LoadStringFromID(172), 0);
    streamCombo_->addItem(LoadStringFromID(173), 1);
    if (editionIn({43, 44, 56}))
        streamCombo_->addItem(LoadStringFromID(174), 2);
    streamCombo_->setCurrentIndex(0);
}

bool StreamConfigFrame::isStreamConfigDone() const
{
    return const_cast<StreamConfigFrame*>(this)->controller().isDone();
}

StreamTemplate StreamConfigFrame::templateOf(const DeviceInfo& d)
{
    StreamTemplate t;
    t.frameRate = d.streamFrameRate;
    t.encode = d.streamEncodeType;
    t.resolution = d.streamResolution;
    t.bitrate = d.streamBitrate;
    t.custom = d.customBitrate;
    t.bitrateIndex = d.bitrateIndex;
    // Only values a query brought count, and only for the stream they came from.
    t.streamIndex = d.streamQueriedIndex;
    return t;
}

// A template read from stream 0 fails when the combo stands at 1, so the values of one stream are
// not written to another. Frame rate, encoding and a custom value of at least 0 are required;
// resolution and bitrate are not tested.
bool StreamConfigFrame::usable(const StreamTemplate& t, int streamIndex)
{
    return t.streamIndex == streamIndex && !t.frameRate.isEmpty() && !t.encode.isEmpty() && t.custom >= 0;
}

// On the web road the last changed row with queried values supplies the template, so after a query
// of several devices it comes from the row reported last. The private road ignores these changes
// and reads its template in OnClickSet().
void StreamConfigFrame::onRowChanged(DeviceInfo* record, bool)
{
    // A row whose device holds no queried values (its query failed or never ran) leaves the
    // template as it is: it would only turn a usable template into none.
    if (record && DeviceInfo::useWebRoad() && templateOf(*record).streamIndex >= 0)
        template_ = templateOf(*record);
}

void StreamConfigFrame::rowClicked(int column, DeviceInfo* record)
{
    if (column < 2 || !record)
        return;
    // The clicked device and the devices of its type move to the top (the others of the group
    // under it, last found first). The clicked device's values become the template: it is the
    // device the user picked, whatever the others of its type hold.
    const QList<DeviceInfo*> before = model()->getFilteredDevices();
    QList<DeviceInfo*> rows = before;
    if (!rows.removeOne(record))
        return;
    rows.prepend(record);
    const QString group = fieldText(record->searchRsp.deviceType);
    // With R clicked and T1, T2 of its type, R a T1 b T2 becomes R T1 a b T2 and then R T2 T1 a b.
    // Moving an entry from i up to 1 shifts only the entries between them, so the loop skips none
    // of those after i.
    for (int i = 1; i < rows.size(); ++i) {
        DeviceInfo* d = rows[i];
        if (fieldText(d->searchRsp.deviceType) != group)
            continue;
        rows.move(i, 1);
    }
    // Unlike onRowChanged(), this also takes over a device without queried values; a set is then
    // refused until a query or another click brings a usable template. The template stays even if
    // the row order is put back below.
    if (DeviceInfo::useWebRoad())
        template_ = templateOf(*record);
    model()->updateFilterData(rows);
    // A click on a device that is not checked while others are leaves the rows as they were.
    const QList<DeviceInfo*> checked = model()->getCheckedDevices();
    if (checked.isEmpty())
        return;
    const QString ip = fixedText(record->searchRsp.ip);
    // Devices are matched by their IP text, not by pointer. With nothing checked the new order has
    // already been kept by the return above.
    const bool clickedChecked = std::any_of(checked.begin(), checked.end(),
                                            [&ip](const DeviceInfo* d) { return fixedText(d->searchRsp.ip) == ip; });
    if (!clickedChecked) {
        QList<DeviceInfo*> earlier = before;
        model()->updateFilterData(earlier);
    }
}

// Shows one notice for each device whose channel number is not 1. The result is true whatever was
// found, so it does not hold back a run.
bool StreamConfigFrame::noticeMultiChannel(const QList<DeviceInfo*>& devices)
{
    // Such devices are still queued; the notice only says that they are not meant for this page.
    for (DeviceInfo* d : devices)
        if (d->getChannelNum() != 1)
            PageDialogs::current().notice(this, fixedText(d->searchRsp.ip) + QStringLiteral(" not suppose!"), kMessageTitle);
    return true;
}

// An empty list tells the caller to stop. The query and the set share these checks, so both refuse
// the same input before anything is started.
QList<DeviceInfo*> StreamConfigFrame::checkedWithCredentials()
{
    const QList<DeviceInfo*> checked = checkedOrMessage(kMessageTitle, false);
    if (checked.isEmpty())
        return {};
    if (editUser_->text().isEmpty() || editPassword_->text().isEmpty()) {
        PageDialogs::current().message(this, kNoCredentials, kMessageTitle);
        return {};
    }
    // Index 2 is in the combo only in editions 43, 44 and 56, and protocol 1 refuses it.
    if (streamCombo_->currentIndex() == 2 && appSetting()->currentProtocol == 1) {
        PageDialogs::current().message(this, kNoMobileStream, kMessageTitle);
        return {};
    }
    return checked;
}

// Holds what the three buttons have in common: failure is 6, and both 5 and 20 count as success.
// OnClickQuery() replaces the failure status with 21 and keeps the success list.
PageOperation StreamConfigFrame::operation(WorkFn work, std::function<void(DeviceInfo&)> store)
{
    PageOperation op;
    op.work = work;
    op.prepare = std::move(store);
    op.failureStatus = 6;
    op.successStatuses = {5, kStreamConfigFrameQueried};
    return op;
}

void StreamConfigFrame::OnClickQuery()
{
    const QList<DeviceInfo*> checked = checkedWithCredentials();
    if (checked.isEmpty())
        return;
    noticeMultiChannel(checked);
    const QString user = editUser_->text();
    const QString password = editPassword_->text();
    const int stream = streamCombo_->currentIndex();
    // Only the user, password and stream index are filled in, as copies made at the click; the
    // values to be queried are passed as empty or 0.
    PageOperation op = operation(&DeviceInfo::doQueryStreamWork, [=](DeviceInfo& d) {
        d.updateUserAndPassword(user, password, {}, {}, {}, {}, {}, stream, 0, 0, 0);
    });
    op.failureStatus = 21;
    controller().start(checked, op);
}

void StreamConfigFrame::OnClickSet()
{
    const QList<DeviceInfo*> checked = checkedWithCredentials();
    if (checked.isEmpty())
        return;
    const int stream = streamCombo_->currentIndex();
    // The private road copies the first checked device; it must hold a query of this stream.
    const StreamTemplate t = DeviceInfo::useWebRoad() ? template_ : templateOf(*checked.first());
    if (!usable(t, stream)) {
        PageDialogs::current().message(this, kNoTemplate, kMessageTitle);
        return;
    }
    // Changes template_ only on the private road; on the web road t came from it. It stands after
    // the test, so a refused set leaves the earlier template in place.
    template_ = t;
    noticeMultiChannel(checked);
    const QString user = editUser_->text();
    const QString password = editPassword_->text();
    controller().start(checked, operation(&DeviceInfo::doSetStreamWork, [=](DeviceInfo& d) {
        d.updateUserAndPassword(user, password, {}, {}, t.frameRate, t.encode, t.resolution, stream, t.bitrateIndex,
                                t.bitrate, t.custom);
    }));
}

void StreamConfigFrame::on_m_pBtnSetTime_clicked()
{
    // Every device gets the time of the click, not the time its work item runs.
    const QDateTime now = QDateTime::currentDateTime();
    const QList<DeviceInfo*> checked = checkedOrMessage(kMessageTitle, false);
    if (checked.isEmpty())
        return;
    const QString user = editUser_->text();
    const QString password = editPassword_->text();
    const int stream = streamCombo_->currentIndex();
    // No template is involved, so this works without an earlier query. The record gets the
    // credentials, the stream index and the time, with the stream values empty or 0.
    controller().start(checked, operation(&DeviceInfo::doTimeCorrectionWork, [=](DeviceInfo& d) {
        d.updateUserAndPassword(user, password, {}, {}, {}, {}, {}, stream, 0, 0, 0);
        d.updateTimecorrection(now);
    }));
}
