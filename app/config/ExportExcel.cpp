/*
 * Exports the checked devices to a spreadsheet without blocking the window. The click takes a
 * snapshot of the rows and starts a pool task that shares only an atomic percentage with the page.
 * A timer on the page polls that number for the status text, and a future watcher reports the end.
 * onExportFinished then marks the exported records, switches the controls back on and emits
 * exportFinished.
 */
#include "ExportExcel.h"

#include "CXmlLanguage.h"
#include "CheckBoxTableView.h"
#include "DeviceEventTypes.h"
#include "DeviceSheet.h"
#include "Edition.h"
#include "PageDialogs.h"
#include "TableViewSortProxy.h"
#include "shell/MessageTexts.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QtConcurrent/QtConcurrentRun>

namespace {

constexpr int kButtonText = 168;
constexpr int kFailedText = 122;

PageSetup excelSetup()
{
    PageSetup s;
    s.statusSlot = DeviceInfo::PAGE_EXPORT_EXCEL;
    s.pagePointer = &DeviceInfo::exportExcelPage;
    s.doneEvent = DeviceEventType::WorkListEmpty2;
    return s;
}

QString progressText(int percent)
{
    return QStringLiteral("Export Processing  %1%").arg(percent);
}

}  // namespace

ExportExcel::ExportExcel(QWidget* parent)
    : OperationPageFrame(parent, CheckBoxTableModel::ExportExcelModel, excelSetup()),
      percent_(std::make_shared<std::atomic<int>>(0))
{
    setObjectName(QStringLiteral("ExportExcel"));
    resize(829, 413);
    QWidget* bar = bottomBar()->parentWidget();
    bar->setObjectName(QStringLiteral("UpgradeFrameBottom"));
    bottomBar()->addSpacing(94);
    labelStatus_ = new QLabel(bar);
    labelStatus_->setObjectName(QStringLiteral("m_lavelStatus"));
    labelStatus_->setMinimumWidth(500);
    bottomBar()->addWidget(labelStatus_);
    bottomBar()->addStretch(1);
    btnExcel_ = new QPushButton(bar);
    btnExcel_->setObjectName(QStringLiteral("m_pBtnExcel"));
    btnExcel_->setMinimumSize(72, 25);
    bottomBar()->addWidget(btnExcel_);
    addBusyWidget(btnExcel_);
    // The summary line and Stop button of the frame count queued work; this page queues none.
    summaryLabel()->parentWidget()->hide();

    CheckBoxTableView* view = tableView();
    // Pairs of column and width; column 1 is not listed and keeps the width it has. The edition 60
    // values must be set after this loop, because they replace some of these.
    const int widths[][2] = {{0, 80}, {2, 100}, {3, 135}, {4, 135}, {5, 125}, {6, 145},
                             {7, 120}, {8, 120}, {9, 120}, {10, 120}, {11, 120}};
    for (const auto& w : widths)
        view->setColumnWidth(w[0], w[1]);
    if (editionIn({60})) {
        view->setColumnWidth(3, 80);
        view->setColumnWidth(4, 80);
        view->setColumnWidth(7, 220);
        view->setColumnWidth(12, 180);
    }
    progressTimer_.setInterval(100);
    connect(&progressTimer_, &QTimer::timeout, this, &ExportExcel::showProgress);
    connect(&watcher_, &QFutureWatcher<QString>::finished, this, &ExportExcel::onExportFinished);
    connect(btnExcel_, &QPushButton::clicked, this, &ExportExcel::on_m_pBtnExcel_clicked);
    InitText();
}

ExportExcel::~ExportExcel()
{
    // The task holds only its own copy of the rows; it is waited for so no file is left half
    // written behind a closed window.
    watcher_.disconnect(this);
    watcher_.waitForFinished();
}

void ExportExcel::InitText()
{
    OperationPageFrame::InitText();
    btnExcel_->setText(LoadStringFromID(kButtonText));
}

void ExportExcel::setFilterCol(int index)
{
    if (!model() || !model()->getTableModel())
        return;
    int column = index;
    if (editionIn({33})) {
        if (index == 3)
            column = 4;
        else if (index == 4)
            column = 5;
        else if (index == 5)
            column = 7;
    }
    model()->applyFilterKeyColumn(column);
}

void ExportExcel::on_m_pBtnExcel_clicked()
{
    if (running_)
        return;
    // Cleared only after the running_ test, since onExportFinished still needs the list of an
    // export in progress.
    work_.clear();
    const QList<DeviceInfo*> checked = checkedOrMessage(kMessageTitle, false);
    if (checked.isEmpty())
        return;
    const QString path = PageDialogs::current().saveFile(this, tr("SAVE EXCEL"), QString(), tr("Export Files (*.xlsx)"));
    // Cancelling the file dialog ends here, before the page enters its busy state, so nothing has
    // to be undone.
    if (path.isEmpty())
        return;
    // The list holds QPointers, which turn null if a record is deleted while the file is being
    // written.
    for (DeviceInfo* d : checked)
        work_.append(d);
    // The rows are read here, on the GUI thread where the records live; the task never sees them.
    const DeviceSheet sheet = DeviceSheet::snapshot(checked);
    running_ = true;
    enableWidget(false);
    // Reset before the timer and the task start, so the display does not begin with the last value
    // of an earlier export.
    percent_->store(0);
    labelStatus_->setText(progressText(0));
    progressTimer_.start();
    // The task gets its own shared reference to the counter and never touches the page object from
    // the pool thread.
    const auto percent = percent_;
    watcher_.setFuture(QtConcurrent::run([sheet, path, percent]() {
        QString error;
        // An empty result stands for success, so a failure that brings no text of its own must be
        // given one, or onExportFinished would take it for a saved file.
        if (!sheet.write(path, [percent](int p) { percent->store(p); }, &error))
            return error.isEmpty() ? QStringLiteral("not saved") : error;
        return QString();
    }));
}

void ExportExcel::showProgress()
{
    labelStatus_->setText(progressText(percent_->load()));
}

void ExportExcel::onExportFinished()
{
    // Stopped first, so that no later tick overwrites the final status text.
    progressTimer_.stop();
    const QString error = watcher_.result();
    const bool saved = error.isEmpty();
    // Set explicitly because the last tick may have shown a lower percentage, and a short export
    // can end before the first tick at 100 ms.
    if (saved)
        labelStatus_->setText(progressText(100));
    else
        labelStatus_->setText(LoadStringFromID(kFailedText));
    for (const QPointer<DeviceInfo>& d : work_) {
        // A record deleted during the export has no row left to mark.
        if (!d)
            continue;
        d->pageStatus[DeviceInfo::PAGE_EXPORT_EXCEL] = saved ? kExported : kExportFailed;
        model()->refreshDevice(d);
    }
    // Cleared before the signal goes out, so a receiver that asks isSetExportExcelDone gets true
    // and may start the next export.
    running_ = false;
    enableWidget(true);
    if (!saved)
        PageDialogs::current().message(this, kFailedText, kMessageTitle);
    emit exportFinished(saved);
}
