// The developer options page: check devices, give the user name and password, press Query to read
// each device's telnet and disk-export switches (shown in the table), or Set. The device side
// defines no request for setting the switches, so Set ends each device with "not supported".
// Built on the operation page frame.
#pragma once

#include "OperationPageFrame.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

class DeveloperPage : public OperationPageFrame {
    Q_OBJECT
public:
    explicit DeveloperPage(QWidget* parent = nullptr);

    void InitText() override;
    bool isSetDeveloperPageDone() { return controller().isDone(); }

    QLineEdit* userEdit() const { return editUser_; }
    QLineEdit* passwordEdit() const { return editPassword_; }
    QPushButton* queryButton() const { return btnQuery_; }
    QPushButton* setButton() const { return btnSet_; }
    QComboBox* telnetCombo() const { return comTelnet_; }
    QComboBox* logCombo() const { return comLog_; }

public slots:
    void OnClickSet();
    void OnClickQuery();

private:
    void run(WorkFn work);

    QLabel* labelUser_;
    QLineEdit* editUser_;
    QLabel* labelPassword_;
    QLineEdit* editPassword_;
    QLabel* labelTelnet_;
    QComboBox* comTelnet_;
    QLabel* labelLog_;
    QComboBox* comLog_;
    QPushButton* btnQuery_;
    QPushButton* btnSet_;
};
