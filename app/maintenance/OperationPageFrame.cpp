/*
 * Builds the shared layout of an operation page and ties its table, summary line and Stop button
 * to the controller. The controller's busyChanged signal drives which widgets are usable, and its
 * summaryChanged signal redraws the counts, so the frame keeps no run state itself. Table clicks
 * pass through rowClicked() first and may then open the device's web page. Broadcast language and
 * protocol events lead back to InitText(), which therefore has to cope with repeated calls.
 */
#include "OperationPageFrame.h"

#include "CXmlLanguage.h"
#include "CheckBoxTableView.h"
#include "DeviceEventTypes.h"
#include "DeviceInfoMng.h"
#include "PageDialogs.h"
#include "Singleton.h"
#include "TableViewSortProxy.h"
#include "ToolBarFrame.h"
#include "WZAppSetting.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace {
constexpr int kNoDeviceChecked = 51;
constexpr int kStopText = 400;      // "Stop"
constexpr int kSummaryText = 401;   // "Done %1, failed %2, running %3"
constexpr int kSummaryUnknownText = 415;  // "Done %1, failed %2, not known %3, running %4"
}  // namespace

// The model must exist before the controller, which keeps the pointer to it. InitText() is not
// called here: a virtual call from a base constructor would not reach the derived page, so the
// derived constructor calls it once its own widgets exist.
OperationPageFrame::OperationPageFrame(QWidget* parent, CheckBoxTableModel::_ModelType type, PageSetup setup)
    : QFrame(parent)
{
    setFrameShape(QFrame::StyledPanel);
    setFrameShadow(QFrame::Raised);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    view_ = new CheckBoxTableView(this);
    view_->setObjectName(QStringLiteral("m_pDeviceTableView"));
    layout->addWidget(view_);
    auto* bottomFrame = new QFrame(this);
    bottomFrame->setObjectName(QStringLiteral("OperationPageBottom"));
    bottom_ = new QHBoxLayout(bottomFrame);
    layout->addWidget(bottomFrame);
    auto* statusFrame = new QFrame(this);
    auto* statusLine = new QHBoxLayout(statusFrame);
    statusLine->setContentsMargins(6, 0, 6, 0);
    summary_ = new QLabel(statusFrame);
    summary_->setObjectName(QStringLiteral("m_pLabelSummary"));
    stop_ = new QPushButton(statusFrame);
    stop_->setObjectName(QStringLiteral("m_pBtnStop"));
    stop_->setMinimumSize(72, 25);
    // busyChanged fires only on a change and a controller starts idle, so the button's first state
    // has to be set by hand.
    stop_->setEnabled(false);
    statusLine->addWidget(summary_, 1);
    statusLine->addWidget(stop_);
    layout->addWidget(statusFrame);

    model_ = new CheckBoxTableModel(view_, type, 0);
    view_->setModelAndDelegate(model_->getTableModel(), 0);
    controller_ = new OperationPageController(std::move(setup), model_, this);

    connect(view_, &QAbstractItemView::clicked, this, &OperationPageFrame::onClickTableView);
    connect(controller_, &OperationPageController::busyChanged, this, &OperationPageFrame::onBusyChanged);
    connect(controller_, &OperationPageController::summaryChanged, this, &OperationPageFrame::refreshSummary);
    connect(stop_, &QPushButton::clicked, controller_, &OperationPageController::stop);
}

OperationPageFrame::~OperationPageFrame() = default;

void OperationPageFrame::InitText()
{
    Singleton<WZAppSetting>::instance()->PushWindowObject(this);
    stop_->setText(LoadStringFromID(kStopText));
    refreshSummary();
}

void OperationPageFrame::setFilterCol(int column)
{
    if (model_)
        model_->applyFilterColumn(column);
}

void OperationPageFrame::setFilterString(const QString& text)
{
    if (model_ && model_->getTableModel())
        model_->applyFilterString(text);
}

void OperationPageFrame::updateTableViewAll()
{
    DeviceInfoMng* lists = Singleton<DeviceInfoMng>::instance();
    model_->clearDeviceInfo();
    lists->clearDevStatus();
    model_->updateDeviceInfo(lists->lanList);
}

// The busy widgets are held as QPointer, so one deleted earlier reads as null and is skipped.
// toolBar stays null until setMainToolBar() is called.
void OperationPageFrame::enableWidget(bool enable)
{
    Singleton<WZAppSetting>::instance()->EnableMenuSettings(enable);
    for (const auto& w : busyWidgets_)
        if (w)
            w->setEnabled(enable);
    if (toolBar)
        toolBar->setWidgetEnable(enable);
}

// An unchecked table header counts as no selection, whatever the rows say. The message has already
// been shown when the list comes back empty, so callers just return.
QList<DeviceInfo*> OperationPageFrame::checkedOrMessage(int titleId, bool framed)
{
    if (view_->getHeadCheckState() == Qt::Unchecked || model_->getCheckedDevices().isEmpty()) {
        PageDialogs::current().message(this, kNoDeviceChecked, titleId, PageDialogs::Ok, PageDialogs::Warning, framed);
        return {};
    }
    return model_->getCheckedDevices();
}

// The port follows the address after a colon, so a record with webPort 8080 gives a URL ending in
// ":8080". The scheme is plain http unless a page overrides this method.
QUrl OperationPageFrame::webPageUrl(const DeviceInfo& record) const
{
    return QUrl(QStringLiteral("http://%1:%2").arg(QString::fromLatin1(record.searchRsp.ip)).arg(record.searchRsp.webPort));
}

void OperationPageFrame::rowClicked(int, DeviceInfo*) {}

void OperationPageFrame::onClickTableView(const QModelIndex& index)
{
    // The record may be null here, and rowClicked() gets it before the null test below, so
    // overrides have to check it themselves.
    DeviceInfo* record = model_->objectPointFromIndex(index);
    rowClicked(index.column(), record);
    // Only an address checked when the record was made reaches the browser.
    if (index.column() == 1 && record && record->addressValid)
        QDesktopServices::openUrl(webPageUrl(*record));
}

// The Stop button is switched opposite to the busy set: it is usable just while the other controls
// are locked.
void OperationPageFrame::onBusyChanged(bool busy)
{
    enableWidget(!busy);
    stop_->setEnabled(busy);
    refreshSummary();
}

void OperationPageFrame::refreshSummary()
{
    const auto s = controller_->summary();
    // The longer text is used only when some outcome is unknown. Counts of done 3, failed 1,
    // unknown 2, running 0 fill %1 to %4 in that order; with unknown 0 the shorter text takes
    // done, failed and running as %1 to %3. An empty catalogue text clears the label, because
    // arg() on a string without place markers only logs a warning.
    if (s.unknown > 0) {
        const QString text = LoadStringFromID(kSummaryUnknownText);
        summary_->setText(text.isEmpty() ? QString() : text.arg(s.done).arg(s.failed).arg(s.unknown).arg(s.running));
        return;
    }
    const QString text = LoadStringFromID(kSummaryText);
    summary_->setText(text.isEmpty() ? QString() : text.arg(s.done).arg(s.failed).arg(s.running));
}

void OperationPageFrame::customEvent(QEvent* event)
{
    const int type = static_cast<int>(event->type());
    // InitText() is virtual, so the derived page's texts are renewed along with the frame's.
    if (type == DeviceEventType::LanguageChanged || type == DeviceEventType::ProtocolChanged)
        InitText();
}
