#pragma once

#include "BaseDialogFrame.h"

class QLabel;
class QLineEdit;
class QPushButton;

// First-password dialog of a device that reports its first login. The password is asked twice
// and a mismatch is refused: one typo would otherwise lock the user out of the device.
class InitPwdBox : public BaseDialogFrame {
    Q_OBJECT
public:
    explicit InitPwdBox(QWidget* parent = nullptr);

    QString GetPassword() const { return password_; }

    QLineEdit* userEdit() const { return userEdit_; }
    QLineEdit* passwordEdit() const { return passwordEdit_; }
    QLineEdit* confirmEdit() const { return confirmEdit_; }
    QPushButton* okButton() const { return okButton_; }
    QLabel* errorLabel() const { return errorLabel_; }

signals:
    void InputOk();

public slots:
    void OnClickOk();
    void CheckInput();

private:
    QLabel* userLabel_ = nullptr;
    QLabel* passwordLabel_ = nullptr;
    QLabel* confirmLabel_ = nullptr;
    QLineEdit* userEdit_ = nullptr;
    QLineEdit* passwordEdit_ = nullptr;
    QLineEdit* confirmEdit_ = nullptr;
    QPushButton* okButton_ = nullptr;
    QLabel* errorLabel_ = nullptr;
    QString password_;
};
