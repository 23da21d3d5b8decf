// The batch upgrade page: pick a firmware file, give the device user and password, check devices
// found by the multicast search and press Upgrade. Each device is activated first when it has no
// password yet, then upgraded over the web API, found again after its restart and reset to its
// factory settings; its row shows each step's status. Built on the operation page frame: Stop
// ends every device with its own status and starts no reset.
#pragma once

#include "OperationPageFrame.h"

class QLabel;
class QLineEdit;
class QPushButton;

class AutoUpgrade : public OperationPageFrame {
    Q_OBJECT
public:
    explicit AutoUpgrade(QWidget* parent = nullptr);

    void InitText() override;
    // Reloads the table and clears every check: after a search no device is checked here.
    void updateTableViewAll();

    QLineEdit* filePathEdit() const { return editFilePath_; }
    QLineEdit* userEdit() const { return editUser_; }
    QLineEdit* passwordEdit() const { return editPassword_; }
    QPushButton* upgradeButton() const { return btnUpgrade_; }
    QPushButton* openFileButton() const { return btnOpen_; }

    // The run's settings for these credentials and file.
    static PageOperation batchOperation(const QString& user, const QString& password, const QString& file);
    // The work item of one device: activation first when it is not activated, else the upgrade.
    static void batchWork(void* arg);

public slots:
    void OnClickOpenFile();
    void OnClickUpgrade();

private:
    QLabel* labelFile_;
    QLineEdit* editFilePath_;
    QPushButton* btnOpen_;
    QLabel* labelUser_;
    QLineEdit* editUser_;
    QLabel* labelPassword_;
    QLineEdit* editPassword_;
    QPushButton* btnUpgrade_;
};
