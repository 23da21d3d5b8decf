// The initialisation page: check new devices, type the first password twice, choose whether the
// recorder's cameras take the same password (or type theirs), press Initialise; each device is
// activated with one multicast activation request. Multicast road only. Built on the operation
// page frame.
#pragma once

#include "OperationPageFrame.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

class InitialDevice : public OperationPageFrame {
    Q_OBJECT
public:
    explicit InitialDevice(QWidget* parent = nullptr);

    void InitText() override;
    bool isSetInitialDeviceDone() { return controller().isDone(); }
    // 80 empty password, 79 accepted, 81 password and confirmation differ (text numbers).
    int CheckInput() const;

    QLineEdit* userEdit() const { return editUser_; }
    QLineEdit* passwordEdit() const { return editPwd_; }
    QLineEdit* confirmEdit() const { return editConfirm_; }
    QLineEdit* ipcPasswordEdit() const { return editSyncIpc_; }
    QComboBox* modeCombo() const { return comSetMode_; }
    QPushButton* initialiseButton() const { return btnInitialized_; }

public slots:
    void OnClickInitialized();
    void OnInitialModeChanged();

private:
    QLabel *labelUser_, *labelPwd_, *labelConfirm_, *labelSyncIpc_, *labelSetMode_;
    QLineEdit *editUser_, *editPwd_, *editConfirm_, *editSyncIpc_;
    QComboBox* comSetMode_;
    QPushButton* btnInitialized_;
};
