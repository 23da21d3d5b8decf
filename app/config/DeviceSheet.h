// The device list as a spreadsheet: the header and one row per device, taken from the records on
// the GUI thread (a snapshot: the file is written later, on a pool thread, from these values
// only, so a new search may free the records meanwhile), then written through XlsxSheet.
//
// Columns: address, media port (left out for editions 43 and 44 off protocol 0), web port,
// channels, name, type, version, mask, gateway, MAC, network mode, P2P id. Ports and channels are
// numbers; edition 60 writes "N/A" for a media port 0 and pads mask and gateway.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

class DeviceInfo;

struct SheetCell {
    bool number = false;
    double value = 0;
    QString text;
    static SheetCell ofText(const QString& t) { return {false, 0, t}; }
    static SheetCell ofNumber(double v) { return {true, v, QString()}; }
};
using SheetRow = QVector<SheetCell>;

struct DeviceSheet {
    QStringList header;
    QVector<SheetRow> rows;

    // The widths of columns 1 to 12 (all twelve are set, whatever the column count).
    static const QVector<double>& columnWidths();
    // True when the edition and protocol leave the media-port column out.
    static bool withoutMediaPort(int edition, int protocol);
    // Header text numbers in column order.
    static QVector<int> headerTextIds(bool mediaPort);
    static SheetRow rowOf(const DeviceInfo& record, int edition, bool mediaPort);
    // Header texts from the loaded catalogue and one row per record, for the current settings.
    static DeviceSheet snapshot(const QList<DeviceInfo*>& records);

    // Writes the sheet to `path`. `progress` (may be empty) gets the per-cent of rows written, on
    // the calling thread. False, with `error` set, when the file could not be written.
    bool write(const QString& path, const std::function<void(int percent)>& progress, QString* error) const;
};
