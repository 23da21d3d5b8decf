#pragma once

#include "PagePlaceholder.h"

// Login page of the device-configuration dialog.
class LoginFrame : public PagePlaceholder {
    Q_OBJECT
public:
    explicit LoginFrame(QWidget* parent = nullptr);

    void UpdateDeviceInfo(DeviceInfo* device) { device_ = device; }
    void SetUserAndPassword(QString& user, QString& password);

    DeviceInfo* currentDevice() const { return device_; }
    QString userName() const { return user_; }

signals:
    void IsLoginFrame();

private slots:
    void OnFirstLogin() {}

private:
    DeviceInfo* device_ = nullptr;
    QString user_;
    QString password_;
};
