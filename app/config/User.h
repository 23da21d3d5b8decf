// User page of the configuration dialog: a new password for the network manager account, typed
// twice. Over the web API the account is fetched, the login password proven and the new one sent
// sealed (editions 43 and 44 check it against the device's account rules first); over the device
// SDK the first record of the user page (parameter 505) is rewritten. The session is logged out
// on success so the login bar can log in again with the new password.
//
// The new password goes in the bytes the login sends (DevicePassword) on both roads, so the
// re-login takes it. A password or user name that does not fit its field is refused (text 252),
// never cut, and one with a character the device cannot keep is refused before anything is sent:
// either would lock the user out.
#pragma once

#include "ConfigPage.h"

#include <QString>

#include <cstdint>
#include <vector>

class QLabel;
class QLineEdit;

class User : public ConfigPage {
    Q_OBJECT
public:
    static constexpr size_t kRecordSize = 272;
    static constexpr size_t kHeaderSize = 48;

    explicit User(QWidget* parent = nullptr);

    void InitText();
    int CheckInput() override;
    std::function<SetResult()> setJob() override;
    void afterSet(const SetResult& result) override;
    int successBoxText() const override { return 156; }
    QString GetNewPwd() const { return m_strNewPwd; }
    void ClearPassword();

    // Writes the new password and the login user into a user record of parameter 505, in the
    // device SDK's layout: without long passwords the password at 8 (8 bytes) and the user name at
    // 24 (10 bytes), with them the password at 80 and the user name at 112 (32 bytes each); byte
    // 34 set to 1. False (record untouched) when either does not fit or holds a character the
    // device cannot keep.
    static bool writeUserRecord(std::vector<uint8_t>& record, const QString& password, const QString& user,
                                bool longPasswords);

    QLineEdit* newPasswordEdit() const { return m_pEdtNewPwd; }
    QLineEdit* confirmPasswordEdit() const { return m_pEdtConfirmPwd; }

protected:
    void customEvent(QEvent* event) override;

private:
    QLabel* m_pLabNewPwd;
    QLabel* m_pLabConfirmPwd;
    QLineEdit* m_pEdtNewPwd;
    QLineEdit* m_pEdtConfirmPwd;
    QString m_strNewPwd;
    QString m_pendingPwd;
};
