/*
 * Offers the search page's interface on top of a placeholder page. The protocol index is the one
 * value its inline methods store; the search, table and frame-wiring calls have empty bodies.
 */
#pragma once

#include "PagePlaceholder.h"

// Forward declarations are enough, as these types appear here only as pointers.
class AutoUpgrade;
class ChangeDevice;
class ChangePassword;
class DeveloperPage;
class DeviceInfoFrame;
class ExportExcel;
class ImportExportFrame;
class InitialDevice;
class OSDConfig;
class RebootDevice;
class RecoveryDevice;
class StreamConfigFrame;
class ToolBarFrame;
class UpgradeFrame;

// Search page for devices on the local network.
class SearchFrame : public PagePlaceholder {
    Q_OBJECT
public:
    explicit SearchFrame(QWidget* parent = nullptr);

    void SearchOnLineDevice() {}
    // Stores the index without a range check; protocolIndex() gives it back, and 0 before the
    // first change.
    void OnProtocolTypeChangedResponce(int index) { protocolIndex_ = index; }
    void GetUserAndPassword(QString& user, QString& password);
    // Gives null, so callers must cope with having no selected device.
    DeviceInfo* GetCurrentSelDevice() { return nullptr; }
    void SetUpgradeAndDeviceInfoFrame(UpgradeFrame*, DeviceInfoFrame*, ImportExportFrame*, ChangePassword*,
                                      ExportExcel*, StreamConfigFrame*, OSDConfig*, RecoveryDevice*,
                                      InitialDevice*, RebootDevice*, ChangeDevice*, DeveloperPage*, AutoUpgrade*) {}
    void updateTableView(DeviceInfo*, bool, bool) {}

    int protocolIndex() const { return protocolIndex_; }

    ToolBarFrame* toolBar = nullptr;

signals:
    void SearchFrameDoubleClick();

private:
    int protocolIndex_ = 0;
};
