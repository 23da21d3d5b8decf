// The firmware upgrade page: pick a firmware file, give the device user and password, check
// devices and press Upgrade; each device's row shows its status and, while the file is sent, a
// progress bar. Built on the operation page frame; by edition it also offers restoring defaults
// (36) and querying and matching the firmware version (13).
#pragma once

#include "OperationPageFrame.h"

class LineEdit;
class QLabel;
class QLineEdit;
class QPushButton;

class UpgradeFrame : public OperationPageFrame {
    Q_OBJECT
public:
    explicit UpgradeFrame(QWidget* parent = nullptr);

    void InitText() override;
    // The done test of the frame.
    bool isUpgradeDone() const;

    QLineEdit* filePathEdit() const { return editFilePath_; }
    LineEdit* userEdit() const { return editUser_; }
    LineEdit* passwordEdit() const { return editPassword_; }
    QPushButton* upgradeButton() const { return btnUpgrade_; }
    QPushButton* openFileButton() const { return btnOpenFile_; }

    // The upgrade's run settings (tests shorten the deadline).
    static PageOperation upgradeOperation(const QString& user, const QString& password, const QString& file);

public slots:
    void OnClickOpenFile();
    void OnClickUpgrade();
    void OnClickDefault();
    void on_m_pBtnQuery_clicked();
    void on_m_pBtnMatch_clicked();

protected:
    QUrl webPageUrl(const DeviceInfo& record) const override;
    void rowClicked(int column, DeviceInfo* record) override;

private:
    void createWidget();
    PageOperation withCredentials(WorkFn work, bool timer, bool runList, bool busy) const;
    static PageOperation versionOperation(PageOperation op);

    QLabel* labelFile_;
    QLineEdit* editFilePath_;
    QPushButton* btnOpenFile_;
    QLabel* labelUser_;
    LineEdit* editUser_;
    QLabel* labelPassword_;
    LineEdit* editPassword_;
    QLabel* labelVersion_;
    LineEdit* editVersion_;
    QPushButton* btnDefault_;
    QPushButton* btnMatch_;
    QPushButton* btnUpgrade_;
    QPushButton* btnQuery_;
};
