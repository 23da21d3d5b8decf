// The device configuration dialog under the login bar: page buttons on the left, the chosen page
// on the right, and a status line with a Set button. It acts on the login bar's session only.
//
// Pages: Reboot, User and Default are built in; further pages are added with
//   dialog->addPage(new MyPage(dialog), buttonTextId);
// where MyPage derives from ConfigPage (ConfigPage.h says what the dialog calls when). A Set runs
// the page's work on the worker pool: the dialog stays responsive and shows text 19 ("waiting")
// until the result arrives; a second Set meanwhile is ignored.
#pragma once

#include "ConfigPage.h"
#include "ConfigTask.h"

#include <QVector>
#include <QWidget>

class Default;
class QButtonGroup;
class QLabel;
class QPushButton;
class QStackedWidget;
class Reboot;
class User;
class WZDevice;

class DeviceConfig : public QWidget {
    Q_OBJECT
public:
    enum PageIndex { RebootPage = 0, UserPage = 1, DefaultPage = 2 };

    explicit DeviceConfig(QWidget* parent = nullptr);

    // Adds a page with its button; returns its index.
    int addPage(ConfigPage* page, int buttonTextId);
    void setDevice(WZDevice* device);
    WZDevice* device() const { return m_pDevice; }

    void InitText();
    void OnConnection();
    void ClearStatus();
    void ClearLabInfo();
    void DisablePage();
    void showPage(int index);
    // Shows a text of the catalogue in the status line.
    void showText(int textId);

    int pageIndex() const { return m_nPageIndex; }
    bool busy() const { return busy_; }
    Reboot* rebootPage() const { return m_pReboot; }
    User* userPage() const { return m_pUser; }
    Default* defaultPage() const { return m_pDefault; }
    QLabel* statusLabel() const { return m_pLabInfo; }
    QPushButton* setButton() const { return m_pBtnSet; }
    QPushButton* pageButton(int index) const;
    QString newPassword() const { return m_strNewPwd; }

signals:
    void SendNewPwd(QString password);
    void ForceCloseDevice();
    // A Set ended (after its message box); `ok`: the device accepted it.
    void setFinished(bool ok);

public slots:
    void OnRebootPage() { showPage(RebootPage); }
    void OnUserPage() { showPage(UserPage); }
    void OnDefaultPage() { showPage(DefaultPage); }
    void OnSet();

protected:
    void showEvent(QShowEvent* event) override;
    void customEvent(QEvent* event) override;

private:
    void finishSet(ConfigPage* page, const SetResult& result);


    struct Entry {
        ConfigPage* page;
        QPushButton* button;
        int textId;
    };
    QVector<Entry> pages_;
    WZDevice* m_pDevice = nullptr;
    int m_nPageIndex = 0;
    Default* m_pDefault;
    User* m_pUser;
    Reboot* m_pReboot;
    QString m_strNewPwd;
    QButtonGroup* buttons_;
    QWidget* buttonColumn_;
    QStackedWidget* stack_;
    QLabel* m_pLabInfo;
    QPushButton* m_pBtnSet;
    bool busy_ = false;
    int lastStatus_ = -1;  // the session's status at the last connection update
    ConfigTask task_{this};
};
