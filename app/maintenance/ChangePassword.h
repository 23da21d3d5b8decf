// The password page: check devices, give the user name, its current password, the new password
// and its confirmation, press Modify; each device logs in and takes the new password over the
// device SDK (user page 505) or the web API (account rules, protected User/Set). Built on the
// operation page frame.
#pragma once

#include "OperationPageFrame.h"

class LineEdit;
class QLabel;
class QPushButton;

class ChangePassword : public OperationPageFrame {
    Q_OBJECT
public:
    explicit ChangePassword(QWidget* parent = nullptr);

    void InitText() override;
    // Reloads the table and leaves no row checked.
    void updateTableViewAll();
    bool isSetChangePasswordDone() { return controller().isDone(); }

    LineEdit* userEdit() const { return editUser_; }
    LineEdit* passwordEdit() const { return editPassword_; }
    LineEdit* newPasswordEdit() const { return editNew_; }
    LineEdit* confirmEdit() const { return editConfirm_; }
    QPushButton* modifyButton() const { return btnModify_; }

public slots:
    void OnClickModify();

private:
    QLabel *labelUser_, *labelPassword_, *labelNew_, *labelConfirm_;
    LineEdit *editUser_, *editPassword_, *editNew_, *editConfirm_;
    QPushButton* btnModify_;
};
