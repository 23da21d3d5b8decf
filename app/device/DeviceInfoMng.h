// The owner of the device records: the LAN list of the search page and the WAN list of the
// IP-range search page. GUI thread only.
#pragma once

#include <QList>
#include <QObject>

class DeviceInfo;

class DeviceInfoMng : public QObject {
    Q_OBJECT
public:
    explicit DeviceInfoMng(QObject* parent = nullptr);
    ~DeviceInfoMng() override;

    // Replace a list: its records are released (a record still in use is released once idle),
    // then the list holds the given records.
    void updateDeviceInfo(QList<DeviceInfo*>& list);
    void updateWANDeviceInfo(QList<DeviceInfo*>& list);
    // Empty a list without releasing anything, then append the given records.
    void addDeviceInfo(QList<DeviceInfo*>& list);
    void addWANDeviceInfo(QList<DeviceInfo*>& list);
    // Status -1 for every LAN record.
    void clearDevStatus();

    QList<DeviceInfo*> lanList;
    QList<DeviceInfo*> wanList;

signals:
    // Emitted before the records of a list are released: every model still showing one of them
    // lets go of its rows here, since an idle record is deleted at once.
    void recordsAboutToGo(const QList<DeviceInfo*>& records);

private:
    void releaseAll(QList<DeviceInfo*>& list);
};
