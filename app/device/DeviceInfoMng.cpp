#include "DeviceInfoMng.h"

#include "DeviceInfo.h"

DeviceInfoMng::DeviceInfoMng(QObject* parent) : QObject(parent) {}

// Runs from the exit handlers, after the transports are shut down. A record still in use (its
// transport call never ended) is not freed; transports reach records only through the live
// registry, so nothing can touch a freed one.
DeviceInfoMng::~DeviceInfoMng()
{
    releaseAll(lanList);
    releaseAll(wanList);
}

void DeviceInfoMng::releaseAll(QList<DeviceInfo*>& list)
{
    if (list.isEmpty())
        return;
    emit recordsAboutToGo(list);
    while (!list.isEmpty()) {
        DeviceInfo* record = list.takeFirst();
        if (record)
            record->retire();
    }
}

void DeviceInfoMng::updateDeviceInfo(QList<DeviceInfo*>& list)
{
    releaseAll(lanList);
    lanList = list;
}

void DeviceInfoMng::updateWANDeviceInfo(QList<DeviceInfo*>& list)
{
    releaseAll(wanList);
    wanList = list;
}

void DeviceInfoMng::addDeviceInfo(QList<DeviceInfo*>& list)
{
    lanList.clear();
    lanList.append(list);
}

void DeviceInfoMng::addWANDeviceInfo(QList<DeviceInfo*>& list)
{
    wanList.clear();
    wanList.append(list);
}

void DeviceInfoMng::clearDevStatus()
{
    for (DeviceInfo* record : lanList) {
        if (record)
            record->setOperationStatus(-1);
    }
}
