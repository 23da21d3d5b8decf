/*
 * Turns device records into plain cells and writes those cells to a spreadsheet file. The work has
 * two stages: snapshot reads the settings and the records and returns a self-contained
 * DeviceSheet, and write later needs only that object. The header and the rows are built
 * separately, so headerTextIds and rowOf must keep the same column order and receive the same
 * media-port flag.
 */
#include "DeviceSheet.h"

#include "CXmlLanguage.h"
#include "CheckBoxTableModel.h"
#include "DeviceInfo.h"
#include "FixedField.h"
#include "Singleton.h"
#include "WZAppSetting.h"
#include "XlsxSheet.h"

const QVector<double>& DeviceSheet::columnWidths()
{
    static const QVector<double> widths = {15, 15, 15, 15, 30, 20, 30, 15, 15, 25, 15, 30};
    return widths;
}

bool DeviceSheet::withoutMediaPort(int edition, int protocol)
{
    // Edition 43 with protocol 1 drops the column, edition 43 with protocol 0 keeps it, and
    // editions other than 43 and 44 keep it under every protocol.
    return (edition == 43 || edition == 44) && protocol != 0;
}

// Gives 12 numbers with the media port and 11 without. A column added here needs its cell at the
// same place in rowOf, or the captions no longer stand above their values.
QVector<int> DeviceSheet::headerTextIds(bool mediaPort)
{
    QVector<int> ids = {32};
    if (mediaPort)
        ids.append(33);
    ids += {42, 34, 60, 35, 36, 37, 38, 39, 43, 127};
    return ids;
}

SheetRow DeviceSheet::rowOf(const DeviceInfo& d, int edition, bool mediaPort)
{
    const SearchDevRsp& r = d.searchRsp;
    const bool padded = edition == 60;
    SheetRow row;
    row.reserve(12);
    row.append(SheetCell::ofText(fixedText(r.ip)));
    if (mediaPort) {
        // Only edition 60 replaces a port of 0 with text; elsewhere the 0 is written as a number.
        if (padded && r.mediaPort == 0)
            row.append(SheetCell::ofText(QStringLiteral("N/A")));
        else
            row.append(SheetCell::ofNumber(r.mediaPort));
    }
    row.append(SheetCell::ofNumber(r.webPort));
    row.append(SheetCell::ofNumber(d.getChannelNum()));
    // Names are the devices' own UTF-8 texts, read as the device table reads them.
    row.append(SheetCell::ofText(fieldText(r.deviceName)));
    row.append(SheetCell::ofText(fieldText(r.deviceType)));
    row.append(SheetCell::ofText(fieldText(r.deviceVersion)));
    const QString mask = fixedText(r.netmask);
    const QString gateway = fixedText(r.gateway);
    row.append(SheetCell::ofText(padded ? CheckBoxTableModel::padIP(mask) : mask));
    row.append(SheetCell::ofText(padded ? CheckBoxTableModel::padIP(gateway) : gateway));
    row.append(SheetCell::ofText(fixedText(r.mac)));
    row.append(SheetCell::ofText(d.getNetworkModeString()));
    row.append(SheetCell::ofText(d.getDevP2PID()));
    return row;
}

DeviceSheet DeviceSheet::snapshot(const QList<DeviceInfo*>& records)
{
    const WZAppSetting* settings = Singleton<WZAppSetting>::instance();
    const int edition = settings->edition;
    // Decided once, so that the header and all rows agree on the number of columns.
    const bool mediaPort = !withoutMediaPort(edition, settings->currentProtocol);
    DeviceSheet sheet;
    for (int id : headerTextIds(mediaPort))
        sheet.header.append(LoadStringFromID(id));
    sheet.rows.reserve(records.size());
    for (const DeviceInfo* d : records)
        if (d)
            sheet.rows.append(rowOf(*d, edition, mediaPort));
    return sheet;
}

bool DeviceSheet::write(const QString& path, const std::function<void(int)>& progress, QString* error) const
{
    XlsxSheet out;
    if (!out.open(path)) {
        if (error)
            *error = out.errorText();
        return false;
    }
    const QVector<double>& widths = columnWidths();
    for (int c = 0; c < widths.size(); ++c)
        out.setColumnWidth(c + 1, widths[c]);
    out.centreRow(1);
    // Sheet rows and columns count from 1 while the lists count from 0, hence the + 1 here and the
    // + 2 for device rows, which start below the header.
    for (int c = 0; c < header.size(); ++c)
        out.writeText(1, c + 1, header[c]);
    const int total = rows.size();
    int lastPercent = -1;
    for (int i = 0; i < total; ++i) {
        const int row = i + 2;
        out.centreRow(row);
        const SheetRow& cells = rows[i];
        for (int c = 0; c < cells.size(); ++c) {
            if (cells[c].number)
                out.writeNumber(row, c + 1, cells[c].value);
            else
                out.writeText(row, c + 1, cells[c].text);
        }
        // The 64-bit product keeps a very long list from overflowing. With 3 rows the values are
        // 33, 66 and 100. Starting lastPercent at -1 lets a first value of 0 through, and repeats
        // are dropped. An empty list never enters the loop, so there is no division by zero and no
        // progress call.
        const int percent = static_cast<int>((static_cast<qint64>(i + 1) * 100) / total);
        if (progress && percent != lastPercent) {
            lastPercent = percent;
            progress(percent);
        }
    }
    // Progress has already reached 100 by now, yet saving can still fail; only the return value
    // tells whether the file was written.
    const bool saved = out.save();
    if (!saved && error)
        *error = out.errorText();
    return saved;
}
