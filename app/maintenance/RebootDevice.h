// The reboot page: check devices, give the user name and password, press Reboot; each device logs
// in and is restarted over the device SDK's remote command or the web API. Built on the operation
// page frame.
#pragma once

#include "OperationPageFrame.h"

class QLabel;
class QLineEdit;
class QPushButton;

class RebootDevice : public OperationPageFrame {
    Q_OBJECT
public:
    explicit RebootDevice(QWidget* parent = nullptr);

    void InitText() override;
    bool isSetRebootDeviceDone() { return controller().isDone(); }

    QLineEdit* userEdit() const { return editUser_; }
    QLineEdit* passwordEdit() const { return editPwd_; }
    QPushButton* rebootButton() const { return btnReboot_; }

public slots:
    void OnClickReboot();

private:
    QLabel* labelUser_;
    QLineEdit* editUser_;
    QLabel* labelPwd_;
    QLineEdit* editPwd_;
    QPushButton* btnReboot_;
};
