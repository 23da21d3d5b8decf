// The operation page frame every operation page is built on: the check-box device table of the
// page's model type, a bottom bar for the page's controls, a summary line (done, failed,
// running) and a Stop button, the busy set, the tool-bar filter, the table click that opens a
// device's web page, and the page's OperationPageController, which runs the work.
//
// A page derives from it, passes its PageSetup and model type, adds its controls to bottomBar(),
// names the controls of its busy set with addBusyWidget() (switched in the order added, between
// the settings menu and the tool bar), sets its texts in InitText(), and starts runs through
// controller().start(checked devices, its PageOperation). Dialogs go through PageDialogs::current();
// web pages open through QDesktopServices::openUrl.
//
// The busy set is switched off when a run starts and on again when the controller reports the
// run's end; the Stop button is enabled only while a run is busy.
#pragma once

#include "CheckBoxTableModel.h"
#include "DeviceRowView.h"
#include "OperationPageController.h"

#include <QFrame>
#include <QList>
#include <QPointer>

class CheckBoxTableView;
class QHBoxLayout;
class QLabel;
class QPushButton;
class ToolBarFrame;

class OperationPageFrame : public QFrame {
    Q_OBJECT
public:
    OperationPageFrame(QWidget* parent, CheckBoxTableModel::_ModelType type, PageSetup setup);
    ~OperationPageFrame() override;

    // ---- What the main window and the search page call ----
    void setMainToolBar(ToolBarFrame* bar) { toolBar = bar; }
    void setFilterCol(int column);
    void setFilterString(const QString& text);
    // Reloads the table from the device lists (after a search).
    void updateTableViewAll();
    void updateTableView(DeviceInfo* record, bool finished) { controller_->updateTableView(record, finished); }
    // Registers the page for the broadcast events (once) and sets every text.
    virtual void InitText();

    ToolBarFrame* toolBar = nullptr;

    // ---- For the page and for tests ----
    OperationPageController& controller() { return *controller_; }
    CheckBoxTableModel* model() const { return model_; }
    CheckBoxTableView* tableView() const { return view_; }
    QPushButton* stopButton() const { return stop_; }
    QLabel* summaryLabel() const { return summary_; }
    // Switches the busy set: the settings menu, the page's busy widgets, the tool bar.
    void enableWidget(bool enable);
    // The checked devices, or an empty list after the "no device checked" message (title given).
    QList<DeviceInfo*> checkedOrMessage(int titleId, bool framed);

protected:
    QHBoxLayout* bottomBar() const { return bottom_; }
    void addBusyWidget(QWidget* w) { busyWidgets_.append(w); }
    // The web page of a device for a click on column 1; the page may choose https and port 443.
    virtual QUrl webPageUrl(const DeviceInfo& record) const;
    // A click on a row (column and record, null when the index maps to none), before the web
    // page rule.
    virtual void rowClicked(int column, DeviceInfo* record);
    void customEvent(QEvent* event) override;

private slots:
    void onClickTableView(const QModelIndex& index);
    void onBusyChanged(bool busy);
    void refreshSummary();

private:
    CheckBoxTableView* view_;
    CheckBoxTableModel* model_;
    OperationPageController* controller_;
    QHBoxLayout* bottom_;
    QLabel* summary_;
    QPushButton* stop_;
    QList<QPointer<QWidget>> busyWidgets_;
};
