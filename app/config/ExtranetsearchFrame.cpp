/*
 * Searches an address range and shows the devices found. SearchExtranetDevice() checks the range,
 * empties the table, creates a run and starts it over the SDK or the JSON call; the run answers
 * with posted events, which customEvent() takes on the page's own thread. run_ is set while a
 * search is open and bars a second one, and runId_ tells the current run's events from others. The
 * final event clears run_ and turns the busy widgets on again.
 */
#include "ExtranetsearchFrame.h"

#include "CXmlLanguage.h"
#include "CheckBoxTableView.h"
#include "DeviceInfoMng.h"
#include "Edition.h"
#include "ExtranetSearchRun.h"
#include "JTNet.h"
#include "PageDialogs.h"
#include "TableViewSortProxy.h"
#include "jt_sdk_wrapper.h"
#include "shell/MessageTexts.h"

#include <QHBoxLayout>
#include <QHostAddress>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>

#include <cstring>

namespace {

constexpr int kRangeTooLarge = 402;
constexpr int kCustomerType = 7;

PageSetup extranetSetup()
{
    PageSetup s;
    s.statusSlot = DeviceInfo::PAGE_EXTRANET_SEARCH;
    s.pagePointer = &DeviceInfo::extranetSearchPage;
    return s;
}

QLabel* searchLabel(QWidget* parent, const char* name)
{
    auto* l = new QLabel(parent);
    l->setObjectName(QLatin1String(name));
    l->setMinimumSize(60, 25);
    l->setMaximumSize(120, 25);
    l->setAlignment(Qt::AlignCenter);
    return l;
}

QLineEdit* searchEdit(QWidget* parent, const char* name)
{
    auto* e = new QLineEdit(parent);
    e->setObjectName(QLatin1String(name));
    e->setFixedSize(100, 25);
    e->setMaxLength(16);
    return e;
}

// The number of addresses from first to last; -1 when either is not an IPv4 address.
qint64 rangeSize(const QString& first, const QString& last)
{
    bool ok1 = false, ok2 = false;
    const QHostAddress a(first), b(last);
    const quint32 x = a.toIPv4Address(&ok1);
    const quint32 y = b.toIPv4Address(&ok2);
    // QHostAddress also accepts shorter forms such as 10.1, so three dots are required in both
    // texts.
    if (!ok1 || !ok2 || first.count(QLatin1Char('.')) != 3 || last.count(QLatin1Char('.')) != 3)
        return -1;
    return static_cast<qint64>(y) - static_cast<qint64>(x) + 1;
}

}  // namespace

ExtranetsearchFrame::ExtranetsearchFrame(QWidget* parent)
    : OperationPageFrame(parent, CheckBoxTableModel::ExtranetSearchModel, extranetSetup())
{
    setObjectName(QStringLiteral("ExtranetsearchFrame"));
    resize(826, 404);
    QWidget* bar = bottomBar()->parentWidget();
    bar->setObjectName(QStringLiteral("m_pInputIPFrame"));
    labelStaIP_ = searchLabel(bar, "m_pLabelStaIP");
    editStaIP_ = searchEdit(bar, "m_pEditStaIP");
    labelEndIP_ = searchLabel(bar, "m_pLabelEndIP");
    editEndIP_ = searchEdit(bar, "m_pEditEndIP");
    btnQuery_ = new QPushButton(bar);
    btnQuery_->setObjectName(QStringLiteral("m_pBtnQuery"));
    btnQuery_->setFixedSize(75, 25);
    for (QWidget* w : std::initializer_list<QWidget*>{labelStaIP_, editStaIP_, labelEndIP_, editEndIP_})
        bottomBar()->addWidget(w);
    bottomBar()->addStretch(1);
    bottomBar()->addWidget(btnQuery_);
    addBusyWidget(btnQuery_);
    // The frame's summary line and Stop button count queued work; this page queues none.
    summaryLabel()->parentWidget()->hide();

    CheckBoxTableView* view = tableView();
    view->setHttpsModelAndDelegate(model()->getTableModel(), 0, 2);
    const int widths[][2] = {{0, 80}, {2, 90}, {3, 155}, {4, 155}, {5, 155}, {6, 145},
                             {7, 120}, {8, 120}, {9, 120}, {10, 120}, {11, 120}};
    for (const auto& w : widths)
        view->setColumnWidth(w[0], w[1]);
    connect(btnQuery_, &QPushButton::clicked, this, &ExtranetsearchFrame::SearchExtranetDevice);
    // Comes after the labels and the button are made, because it writes to them.
    InitText();
}

ExtranetsearchFrame::~ExtranetsearchFrame()
{
    if (run_)
        run_->detach();
}

void ExtranetsearchFrame::InitText()
{
    OperationPageFrame::InitText();
    labelStaIP_->setText(LoadStringFromID(45));
    labelEndIP_->setText(LoadStringFromID(160));
    btnQuery_->setText(LoadStringFromID(10));
}

void ExtranetsearchFrame::setFilterCol(int index)
{
    int column = index;
    // Both tests read index, not column, so 4 becomes 5 and does not go on to 7.
    if (editionIn({42})) {
        if (index == 4)
            column = 5;
        else if (index == 5)
            column = 7;
    }
    OperationPageFrame::setFilterCol(column);
}

bool ExtranetsearchFrame::useSdkRoad()
{
    // Editions 42, 43 and 44 search through JSON whatever the protocol; the others do so at
    // protocol 0 only.
    return !editionIn({42, 43, 44}) && appSetting()->currentProtocol != 0;
}

void ExtranetsearchFrame::SearchExtranetDevice()
{
    if (run_)
        return;
    const QString first = editStaIP_->text();
    const QString last = editEndIP_->text();
    if (rangeSize(first, last) > kMaxAddresses) {
        PageDialogs::current().message(this, kRangeTooLarge, kMessageTitle);
        return;
    }
    enableWidget(false);
    model()->clearDeviceInfo();
    QList<DeviceInfo*> none;
    Singleton<DeviceInfoMng>::instance()->updateWANDeviceInfo(none);

    run_ = new ExtranetSearchRun(this, ++runId_);
    if (useSdkRoad()) {
        JTNetSearchDevPoint2PointParam p;
        std::memset(&p, 0, sizeof p);
        p.callback = &ExtranetSearchRun::sdkCallback;
        p.user = run_;
        p.oemType = kCustomerType;
        QStringToChar(first, p.beginIp, 17);
        QStringToChar(last, p.endIp, 17);
        p.recvTimeoutMs = 0;
        // Every outcome, an unparsable range included, ends with the end marker.
        JTNetSearchDevPoint2Point(&p);
    } else {
        const QByteArray request = ExtranetSearchRun::jsonRequest(currentEdition(), first, last);
        ExtranetSearchRun* run = run_;
        // The null text takes the same path as a real end marker: the final event is posted, and
        // the busy widgets come back through customEvent().
        if (jt_search_device(request.constData(), &ExtranetSearchRun::jsonCallback, run) != 0) {
            // Refused at the start: no callback follows, so the run ends here.
            ExtranetSearchRun::jsonCallback(nullptr, run);
        }
    }
}

void ExtranetsearchFrame::customEvent(QEvent* event)
{
    if (static_cast<int>(event->type()) != ExtranetResultEvent::kType) {
        OperationPageFrame::customEvent(event);
        return;
    }
    // The cast rests on the type number alone, so no other kind of event sent to this page may use
    // 1002.
    auto* result = static_cast<ExtranetResultEvent*>(event);
    // Qt frees the event after delivery, so the list is copied; the records themselves are shared.
    QList<DeviceInfo*> records = result->records;
    if (result->run != runId_) {
        // A search this page no longer shows: its records belong to nobody.
        if (result->final)
            for (DeviceInfo* d : records)
                d->deleteLater();
        return;
    }
    Singleton<DeviceInfoMng>::instance()->addWANDeviceInfo(records);
    // An event brings the run's whole list so far, so the table is refilled rather than added to.
    model()->clearDeviceInfo();
    model()->updateDeviceInfo(records);
    if (result->final) {
        // Cleared before the signal, so a slot on searchFinished() can start the next search at
        // once.
        run_ = nullptr;
        enableWidget(true);
        emit searchFinished();
    }
}

QUrl ExtranetsearchFrame::webPageUrl(const DeviceInfo& record) const
{
    // A record whose HTTPS box is checked is opened over https on port 443, whatever web port it
    // reported; the base class decides for the others.
    if (record.getHttpsCheckState() == Qt::Checked)
        return QUrl(QStringLiteral("https://%1:%2").arg(QString::fromLatin1(record.searchRsp.ip)).arg(QStringLiteral("443")));
    return OperationPageFrame::webPageUrl(record);
}
