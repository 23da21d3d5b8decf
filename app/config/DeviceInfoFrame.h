// The device information page: a new search; new network settings for the checked devices (one
// start address, counted upwards in its last part, each device keeping its own web port); the
// factory identity values (FactoryIdentity); load defaults; PTZ defaults; and, for edition 22 on
// a panel of its own, the time server. Built on the operation page frame, without a check timer:
// each device ends when its record reports the end. On the web road load defaults reset every
// group the device offers; PTZ defaults and the time server, which the web API has no request
// for, end at the click with the message that the protocol does not offer them. A device found by
// the ONVIF search loads its defaults over ONVIF (its factory default); its identity values, PTZ
// defaults and time server, which the ONVIF facade has no request for, end as not available.
#pragma once

#include "FactoryIdentity.h"
#include "OperationPageFrame.h"

#include <array>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;

class DeviceInfoFrame : public OperationPageFrame {
    Q_OBJECT
public:
    explicit DeviceInfoFrame(QWidget* parent = nullptr);

    void InitText() override;
    // The search page's end-of-search call: the busy set comes back, then the table reloads.
    void OnSearchDeviceDone();
    void setFilterCol(int column);

    // The addresses of a modify run: the start address, then its last part counted up; empty
    // when the start is not an IPv4 address or the run would pass .255.
    static QStringList consecutiveAddresses(const QString& start, int count);

    QStackedWidget* stack() const { return stack_; }
    QLineEdit* userEdit() const { return editUser_; }
    QLineEdit* passwordEdit() const { return editPassword_; }
    QLineEdit* startIpEdit() const { return editStartIp_; }
    QLineEdit* mediaPortEdit() const { return editMediaPort_; }
    QLineEdit* gatewayEdit() const { return editGateway_; }
    QLineEdit* netmaskEdit() const { return editNetmask_; }
    QPushButton* modifyButton() const { return btnModify_; }
    QPushButton* setButton() const { return btnSet_; }
    QPushButton* searchButton() const { return btnSearch_; }
    QLineEdit* identityEdit(int field) const { return identityEdits_[field]; }
    QCheckBox* identityCheck(int field) const { return identityChecks_[field]; }

public slots:
    void on_m_pBtnSearch_clicked();
    void on_m_pBtnModify_clicked();
    void on_m_pBtnSet_clicked();
    void on_m_pBtnDefault_clicked();
    void on_m_pBtnPTZDefault_clicked();
    void on_m_pBtnEnableNTP_clicked();
    void on_m_pBtnSearch_2_clicked();

protected:
    QUrl webPageUrl(const DeviceInfo& record) const override;
    void rowClicked(int column, DeviceInfo* record) override;

private:
    QWidget* buildMainPanel();
    QWidget* buildTimePanel();
    // `privateRoadOnly`: the operation has no web-API request; on the web road the click ends
    // with the message that the protocol does not offer it, and nothing is queued.
    void runWithCredentials(WorkFn work, const QString& user, const QString& password, bool privateRoadOnly);

    QStackedWidget* stack_;
    QPushButton* btnSearch_;
    QLabel* labelUser_;
    QLineEdit* editUser_;
    QLabel* labelPassword_;
    QLineEdit* editPassword_;
    QLabel* labelStartIp_;
    QLineEdit* editStartIp_;
    QLabel* labelMediaPort_;
    QLineEdit* editMediaPort_;
    QLabel* labelGateway_;
    QLineEdit* editGateway_;
    QLabel* labelNetmask_;
    QLineEdit* editNetmask_;
    QPushButton* btnModify_;
    std::array<QLabel*, FactoryIdentity::FieldCount> identityLabels_{};
    std::array<QLineEdit*, FactoryIdentity::FieldCount> identityEdits_{};
    std::array<QCheckBox*, FactoryIdentity::FieldCount> identityChecks_{};
    QPushButton* btnSet_;
    QPushButton* btnDefault_;
    QPushButton* btnPtzDefault_;
    QPushButton* btnSearch2_;
    QLabel* labelUser2_;
    QLineEdit* editUser2_;
    QLabel* labelPassword2_;
    QLineEdit* editPassword2_;
    QPushButton* btnEnableNtp_;
};
