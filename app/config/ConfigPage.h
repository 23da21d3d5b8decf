// A page of the device configuration dialog (DeviceConfig). The dialog hands every page the login
// session, tells it when a login succeeded, and runs its Set operation:
//   1. CheckInput() on the GUI thread: 79 accepts the input, any other text number is shown;
//   2. setJob() on the GUI thread reads the widgets and returns the device work;
//   3. the work runs on the worker pool (never on the GUI thread) and returns a SetResult;
//   4. afterSet() on the GUI thread, then the dialog shows the page's texts for the result.
// A new page derives from this class and is added with DeviceConfig::addPage.
#pragma once

#include <QWidget>

#include <functional>

class WZDevice;

struct SetResult {
    int check = 79;   // not 79: a text number to show instead (a check that needed the device)
    bool ok = false;  // the device accepted the change
};

class ConfigPage : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    ~ConfigPage() override;

    void setDevice(WZDevice* device) { m_pDevice = device; }
    WZDevice* device() const { return m_pDevice; }

    virtual int CheckInput() { return 79; }
    // Null when the page has nothing to run.
    virtual std::function<SetResult()> setJob() = 0;
    virtual void afterSet(const SetResult&) {}
    // After every successful login (status 101), on the GUI thread.
    virtual void onLoggedIn() {}
    // The dialog's Set button is shown with this page (false: the page has its own button).
    virtual bool usesSetButton() const { return true; }
    // Text numbers: the message box and the status line on success, the status line on failure.
    virtual int successBoxText() const { return 77; }
    virtual int successText() const { return 77; }
    virtual int failureText() const { return 78; }

signals:
    // The page asks the dialog to run its Set operation (a button of its own).
    void setRequested();

protected:
    WZDevice* m_pDevice = nullptr;
};
