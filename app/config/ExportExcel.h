// The spreadsheet export page: check devices, press Export and choose a file; the checked
// devices' rows are written to an .xlsx file on Qt's global thread pool while the page shows the
// progress. The rows are copied from the records at the click, so a new search that replaces the
// records cannot disturb the file; a second export waits until the first has ended (the button
// and the rest of the busy set are off meanwhile). Each exported device's row then shows
// "Export succeeded", or "Export failed" (with a message) when the file could not be saved.
#pragma once

#include "OperationPageFrame.h"

#include <QFutureWatcher>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <memory>

class QLabel;
class QPushButton;

class ExportExcel : public OperationPageFrame {
    Q_OBJECT
public:
    explicit ExportExcel(QWidget* parent = nullptr);
    ~ExportExcel() override;

    void InitText() override;
    // Edition 33 maps tool-bar indexes 3, 4, 5 to columns 4, 5, 7; set on the proxy directly.
    void setFilterCol(int index);
    // True when no export is running.
    bool isSetExportExcelDone() const { return !running_; }

    QPushButton* exportButton() const { return btnExcel_; }
    QLabel* statusLabel() const { return labelStatus_; }
    // The status values of a saved and of a failed export.
    static constexpr int kExported = 16;
    static constexpr int kExportFailed = 17;

public slots:
    void on_m_pBtnExcel_clicked();

signals:
    // The export of the last click has ended; `saved` is false when the file was not written.
    void exportFinished(bool saved);

private slots:
    void onExportFinished();
    void showProgress();

private:
    QLabel* labelStatus_;
    QPushButton* btnExcel_;
    QList<QPointer<DeviceInfo>> work_;
    QFutureWatcher<QString> watcher_;   // the task's error text; empty when saved
    std::shared_ptr<std::atomic<int>> percent_;
    QTimer progressTimer_;
    bool running_ = false;
};
