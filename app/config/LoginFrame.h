// The login bar of the configuration page (main-window page 2): address, port, user, password
// and Login above the configuration dialog (DeviceConfig). It owns the dialog's session
// (WZDevice), hands it to the dialog, passes the session's connection results on, logs in again
// 5 s after the dialog changed the password, blocks Login for 30 s after the device forced the
// session closed, and asks the device over HTTP whether it still waits for its first password.
//
// The first password cannot be set from here (the device SDK's save-password call has no wire
// form and sends nothing): a device that asks for one gets "Not supported" in the status line.
#pragma once

#include <QFrame>
#include <QString>
#include <QTimer>

#include <atomic>
#include <memory>

#include "WZDevice.h"

class DeviceConfig;
class DeviceInfo;
class QLabel;
class QLineEdit;
class QNetworkAccessManager;
class QNetworkReply;
class QPushButton;
class User;

class LoginFrame : public QFrame {
    Q_OBJECT
public:
    explicit LoginFrame(QWidget* parent = nullptr);
    ~LoginFrame() override;

    void UpdateDeviceInfo(DeviceInfo* device);
    void SetUserAndPassword(QString& user, QString& password);
    void InitText();

    // The first-login probe's flag of the last answer (process-wide).
    static std::atomic<bool> m_FirstLogin;
    // Reads "FirstLoginFlag" out of a media-port page: the 16th character from the name on.
    static int firstLoginFlag(const QByteArray& body);
    // Tests: the probe's port (80 unless set) and the two timers' intervals.
    static void setProbePort(int port);
    void setTimerIntervals(int reloginMs, int forceCloseMs);

    WZDevice& session() { return session_; }
    DeviceConfig* dialog() const { return m_dialog; }
    QLineEdit* ipEdit() const { return m_pEdtIP; }
    QLineEdit* portEdit() const { return m_pEdtPort; }
    QLineEdit* userEdit() const { return m_pEdtUsr; }
    QLineEdit* passwordEdit() const { return m_pEdtPwd; }
    QPushButton* loginButton() const { return m_pBtnLogin; }
    const QTimer& reloginTimer() const { return reloginTimer_; }
    const QTimer& forceCloseTimer() const { return forceCloseTimer_; }

signals:
    void IsLoginFrame();
    void DisableConfigPage();
    // The first-login probe's answer was read (tests wait for it).
    void probeAnswered(bool firstLogin);

public slots:
    void on_m_pBtnLogin_clicked();
    void ReceiveNewPwd(QString password);
    void FirstLoginDevice();
    void reply_cgi(QNetworkReply* reply);
    void ClearUserPassword();
    void StartTimer();
    void StopTimer();
    void Relogin();

protected:
    void showEvent(QShowEvent* event) override;
    void customEvent(QEvent* event) override;

private:
    void CreateConnection();
    static bool privateRoad();

    QLabel* m_pLabIP;
    QLineEdit* m_pEdtIP;
    QLabel* m_pLabPort;
    QLineEdit* m_pEdtPort;
    QLabel* m_pLabUser;
    QLineEdit* m_pEdtUsr;
    QLabel* m_pLabPwd;
    QLineEdit* m_pEdtPwd;
    QPushButton* m_pBtnLogin;
    DeviceConfig* m_dialog;
    WZDevice session_;
    User* userPage_ = nullptr;
    QString lastIp_;
    QTimer reloginTimer_;
    QTimer forceCloseTimer_;
    bool timersStarted_ = false;
    QNetworkAccessManager* probe_ = nullptr;
};
