// The device name and type page: check devices, give the user name and password, tick the name,
// the type or both, type them and press Change; each device logs in and receives them over its
// web API. Built on the operation page frame.
#pragma once

#include "OperationPageFrame.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

class ChangeDevice : public OperationPageFrame {
    Q_OBJECT
public:
    explicit ChangeDevice(QWidget* parent = nullptr);

    void InitText() override;
    bool isSetChangeDeviceDone() { return controller().isDone(); }

    QLineEdit* userEdit() const { return editUser_; }
    QLineEdit* passwordEdit() const { return editPassword_; }
    QCheckBox* nameCheck() const { return checkName_; }
    QLineEdit* nameEdit() const { return editName_; }
    QCheckBox* typeCheck() const { return checkType_; }
    QLineEdit* typeEdit() const { return editType_; }
    QPushButton* changeButton() const { return btnChange_; }

public slots:
    void OnClickChange();

private:
    QLabel* labelUser_;
    QLineEdit* editUser_;
    QLabel* labelPassword_;
    QLineEdit* editPassword_;
    QCheckBox* checkName_;
    QLineEdit* editName_;
    QCheckBox* checkType_;
    QLineEdit* editType_;
    QPushButton* btnChange_;
};
