#include "DeviceInfoMng.h"

#include "DeviceInfo.h"

DeviceInfoMng::DeviceInfoMng(QObject* parent) : QObject(parent) {}

// The records still listed at exit are left to the end of the process: transports may still
// hold them as user pointers until they are shut down.
DeviceInfoMng::~DeviceInfoMng()
{
    releaseAll(lanList);
    releaseAll(wanList);
}

void DeviceInfoMng::releaseAll(QList<DeviceInfo*>& list)
{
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
