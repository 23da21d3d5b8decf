// The restore-defaults page: check devices, give the user name and password, press Recovery and
// choose in the selection dialog what is reset; each device logs in and is reset over the device
// SDK (parameter 521) or the web API (Reset/Range, then Reset/Set), or to a cloud factory type.
// Edition 33 also reboots from here. Built on the operation page frame.
#pragma once

#include "OperationPageFrame.h"

#include <functional>

class DefaultSelection;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

class RecoveryDevice : public OperationPageFrame {
    Q_OBJECT
public:
    explicit RecoveryDevice(QWidget* parent = nullptr);

    void InitText() override;
    bool isSetRecoveryDeviceDone() { return controller().isDone(); }

    // Runs the selection dialog; by default exec(). Tests answer it here (nothing on screen).
    using DialogRunner = std::function<void(DefaultSelection&)>;
    static void setDialogRunner(DialogRunner runner);

    // The dialog mode a click opens now (0 device SDK, 1 web API, 2 cloud).
    int selectionMode() const;

    QLineEdit* userEdit() const { return editUser_; }
    QLineEdit* passwordEdit() const { return editPassword_; }
    QPushButton* recoverButton() const { return btnRecover_; }
    QPushButton* rebootButton() const { return btnReboot_; }
    QComboBox* devTypeCombo() const { return comDevType_; }

public slots:
    void OnClickRecovery();
    void OnClickReboot();

private:
    QLabel* labelUser_;
    QLineEdit* editUser_;
    QLabel* labelPassword_;
    QLineEdit* editPassword_;
    QComboBox* comType_;
    QPushButton* btnReboot_;
    QLabel* labelDevType_;
    QComboBox* comDevType_;
    QPushButton* btnRecover_;
};
