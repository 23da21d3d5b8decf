// Reboot page of the configuration dialog: one button; the reboot goes over the web API behind
// the secondary authentication, or as the device SDK's command 303 (RebootCommand), accepted only
// when the device answers it; an unanswered command fails with a text of its own.
#pragma once

#include "ConfigPage.h"

class QPushButton;

class Reboot : public ConfigPage {
    Q_OBJECT
public:
    explicit Reboot(QWidget* parent = nullptr);

    void InitText();
    std::function<SetResult()> setJob() override;
    bool usesSetButton() const override { return false; }
    int successBoxText() const override { return 75; }
    int successText() const override { return 75; }
    int failureText() const override { return 76; }

    QPushButton* rebootButton() const { return m_pBtnReboot; }

signals:
    void onReboot();

public slots:
    void OnClickReboot();

protected:
    void customEvent(QEvent* event) override;

private:
    QPushButton* m_pBtnReboot;
};
