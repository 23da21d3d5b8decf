// Column lists by page type and edition, and the cell functions that show, under each header,
// the content its text number names.
#include "CheckBoxTableModel.h"

#include "DeviceInfo.h"
#include "FixedField.h"
#include "Singleton.h"
#include "WZAppSetting.h"
#include "CXmlLanguage.h"

#include <cstring>
#include <initializer_list>

namespace {

// One layout rule: a page type as in _ModelType and the text numbers of its columns from left to
// right. The position in columns is the model's column index, so reordering a list moves the cells
// and headers together.
struct ColumnRow {
    int modelType;
    std::initializer_list<int> editions;  // empty: every edition without a row of its own
    std::initializer_list<int> columns;
};

// The search takes the first row that fits, so the row with empty editions must stay last in its
// page type; a row placed after it would not be reached. Each list starts with 31 and then 32 or
// 191, and the view's hand cursor relies on the address being at column 1.
const ColumnRow kColumns[] = {
    {0, {20, 42}, {31, 32, 158, 33, 42, 34, 60, 35, 36, 37, 38, 39, 43, 127, 44}},
    {0, {31}, {31, 32, 34, 60, 35, 36, 37, 38, 39, 43, 127, 44}},
    {0, {34, 53}, {31, 32, 44, 33, 42, 34, 60, 35, 36, 37, 38, 39, 43, 198, 127}},
    {0, {40}, {31, 191, 33, 42, 60, 190, 36, 44}},
    {0, {41}, {31, 32, 33, 42, 34, 60, 35, 36, 37, 38, 39, 43, 127, 192, 44}},
    {0, {43, 44}, {31, 32, 42, 34, 60, 35, 36, 37, 38, 39, 43, 127, 198, 44}},
    {0, {51}, {31, 32, 33, 42, 34, 60, 35, 36, 37, 38, 39, 285, 43, 127, 198, 44}},
    {0, {56}, {31, 32, 33, 42, 34, 60, 35, 36, 37, 38, 39, 43, 198, 44}},
    {0, {57}, {31, 32, 33, 42, 34, 60, 35, 36, 37, 38, 39, 43, 308, 198, 44}},
    {0, {}, {31, 32, 33, 42, 34, 60, 35, 36, 37, 38, 39, 43, 127, 198, 44}},
    {1, {20, 42}, {31, 32, 33, 34, 60, 36, 39, 44, 142, 145}},
    {1, {31}, {31, 32, 34, 60, 36, 44, 142, 145}},
    {1, {34, 53}, {31, 32, 44, 33, 34, 60, 36, 39, 142}},
    {1, {40}, {31, 191, 33, 60, 190, 36, 44}},
    {1, {43, 44}, {31, 191, 42, 34, 60, 190, 36, 44}},
    {1, {}, {31, 32, 33, 34, 60, 36, 44, 142, 145}},
    {2, {43, 44}, {31, 32, 42, 34, 39, 44}},
    {2, {}, {31, 32, 33, 34, 39, 44}},
    {3, {34, 53}, {31, 32, 44, 33, 34, 60, 36}},
    {3, {43, 44}, {31, 32, 42, 34, 60, 36, 44}},
    {3, {}, {31, 32, 33, 34, 60, 36, 44}},
    {4, {34, 53}, {31, 32, 44, 33, 34, 60, 36}},
    {4, {43, 44}, {31, 32, 42, 34, 60, 36, 44}},
    {4, {}, {31, 32, 33, 34, 60, 36, 44}},
    {5, {43, 44}, {31, 32, 42, 34, 60, 35, 36, 37, 38, 39, 43, 127, 44}},
    {5, {}, {31, 32, 33, 42, 34, 60, 35, 36, 37, 38, 39, 43, 127, 44}},
    {6, {23}, {31, 32, 33, 42, 34, 60, 35, 36, 37, 38, 39, 43, 127, 44}},
    {6, {43, 44}, {31, 32, 42, 34, 60, 35, 36, 37, 38, 39, 43, 127, 44}},
    {6, {}, {31, 32, 158, 33, 42, 34, 60, 35, 36, 37, 38, 39, 43, 127, 44}},
    {7, {34, 53}, {31, 32, 44, 34, 60, 35, 175, 176, 177, 181}},
    {7, {43, 44}, {31, 32, 42, 34, 60, 35, 175, 176, 177, 181, 44}},
    {7, {}, {31, 32, 34, 60, 35, 175, 176, 177, 181, 44}},
    {8, {34, 53}, {31, 32, 44, 33, 34, 60, 36, 182, 183, 184}},
    {8, {43, 44}, {31, 32, 42, 34, 60, 36, 182, 183, 184, 44}},
    {8, {}, {31, 32, 33, 34, 60, 36, 182, 183, 184, 44}},
    {9, {34, 53}, {31, 32, 44, 33, 34, 60, 36}},
    {9, {40}, {31, 32, 33, 60, 36, 44}},
    {9, {}, {31, 32, 33, 34, 60, 36, 44}},
    {10, {34, 53}, {31, 32, 44, 33, 34, 60, 36, 198}},
    {10, {43, 44}, {31, 32, 42, 34, 60, 36, 198, 44}},
    {10, {46}, {31, 32, 42, 33, 34, 60, 36, 198, 44}},
    {10, {}, {31, 32, 33, 34, 60, 36, 198, 44}},
    {11, {34, 53}, {31, 32, 44, 33, 34, 60, 36}},
    {11, {43, 44}, {31, 32, 42, 34, 60, 36, 44}},
    {11, {}, {31, 32, 33, 34, 60, 36, 44}},
    {12, {40}, {31, 32, 33, 60, 35, 36, 44}},
    {12, {}, {31, 32, 33, 34, 60, 35, 36, 44}},
    {13, {}, {31, 32, 33, 60, 35, 36, 243, 242, 44}},
    {14, {0, 33, 60, 61}, {31, 32, 33, 34, 60, 36, 44}},
    {14, {}, {31, 32, 33, 34, 60, 36, 44, 142, 145}},
};

// False for an empty list, so a caller that reads an empty list as "every edition" has to test for
// that itself.
bool contains(std::initializer_list<int> list, int v)
{
    for (int x : list)
        if (x == v)
            return true;
    return false;
}

// Picks the page number that cellData hands to getStatus for column 44. Page type 1 gives 12; page
// type 14 gives 13, but 0 in edition 33; an unknown page type gives 0.
int statusPageFor(int modelType, int edition)
{
    // Indexed by page type, so the order follows _ModelType, and the bound 15 below must grow with
    // the list.
    static const int pages[] = {10, 12, 0, 5, 2, 3, 4, 11, 7, 9, 6, 8, 1, 0, 13};
    // The same four editions have their own row for page type 14 in kColumns, without 142 and 145;
    // change both lists together.
    if (modelType == CheckBoxTableModel::AutoUpgradeModel && contains({0, 33, 60, 61}, edition))
        return 0;
    return (modelType >= 0 && modelType < 15) ? pages[modelType] : 0;
}

}  // namespace

// Walks kColumns from the top and copies the first list that fits. Page type 14 in edition 33 gets
// the seven columns of its own row; edition 5 falls through to the next row and gets nine.
QVector<int> CheckBoxTableModel::columnTextNumbers(int modelType, int edition)
{
    for (const ColumnRow& row : kColumns) {
        if (row.modelType != modelType)
            continue;
        if (row.editions.size() == 0 || contains(row.editions, edition))
            return QVector<int>(row.columns);
    }
    return {};
}

// Turns the column position into a text number through columnNumbers, then picks the content by
// that number, so one switch serves all page types. The kind of value returned matters: the sort
// proxy compares Int by value and strings as addresses or text, and puts an invalid value last in
// ascending order.
QVariant CheckBoxTableModel::cellData(int row, int column, int statusPage) const
{
    const DeviceInfo* d = recordAt(row);
    if (!d || column < 0 || column >= columnNumbers.size())
        return {};
    const int ed = Singleton<WZAppSetting>::instance()->edition;
    const SearchDevRsp& r = d->searchRsp;
    const bool addressTable = modelType == SearchModel || modelType == ExportExcelModel
                              || modelType == ExtranetSearchModel;
    switch (columnNumbers.at(column)) {
    // Counts rows of this model, not of the sorted view, so a record keeps its number when the
    // view is sorted.
    case 31: return row + 1;
    case 32:
    case 191: return fieldText(r.ip);
    case 33:
        // This text shares a column with numbers; the proxy ranks numbers before texts, so these
        // rows follow the real ports in ascending order.
        if (ed == 60 && r.mediaPort == 0)
            return QStringLiteral("N/A");
        // The cast makes the value an Int, the only kind the proxy compares as a number.
        return static_cast<int>(r.mediaPort);
    case 42: return static_cast<int>(r.webPort);
    case 34: return d->getChannelNum();
    case 60:
        // Depends on the record as well as the edition: in one table, a record with one channel
        // shows manufacture while a record with four shows deviceName.
        if (ed == 7 && (modelType == SearchModel || modelType == ExportExcelModel) && d->getChannelNum() == 1)
            return fieldText(r.manufacture);
        return fieldText(r.deviceName);
    case 35: return fieldText(r.deviceType);
    case 36: return fieldText(r.deviceVersion);
    // Only the netmask and gateway go through padIP, and only in edition 60 on the three
    // addressTable pages; the address in column 32 stays as it is.
    case 37: return (ed == 60 && addressTable) ? padIP(fieldText(r.netmask)) : fieldText(r.netmask);
    case 38: return (ed == 60 && addressTable) ? padIP(fieldText(r.gateway)) : fieldText(r.gateway);
    case 39:
    case 190: return fieldText(r.mac);
    case 43: return d->getNetworkModeString();
    case 127: return d->getDevP2PID();
    case 198: return d->getFirstLoginStatus();
    case 192: return d->getSysDate();
    case 285: return d->ipv6Address;
    case 308: return fieldText(r.serialNumber);
    // An empty string is still a valid value, so these cells rank as texts and tie when sorted.
    case 158: return QString();
    case 142: return d->queriedVersion;
    case 145: return d->startMatchVersionNum();
    case 175: return d->streamResolution;
    case 176: return d->streamFrameRate;
    case 177: return d->streamEncodeType;
    case 181: return static_cast<int>(d->streamBitrate);
    case 182: return d->osdChannelName;
    case 183: return d->osdNamePosition;
    case 184: return d->osdDatePosition;
    case 243: return d->telnetSwitch;
    case 242: return d->exportDiskSwitch;
    // The only content that depends on statusPage.
    case 44: return d->getStatus(static_cast<DeviceInfo::PAGE_TYPE>(statusPage));
    // A number added to kColumns without a case here gives a column of empty cells.
    default: return {};
    }
}

// The type given here selects only the status page. The columns still come from the columnNumbers
// and modelType of the object it is called on.
#define JT_CELL_MEMBER(name, type)                                                        \
    QVariant CheckBoxTableModel::name(int row, int column) const                          \
    {                                                                                     \
        return cellData(row, column,                                                      \
                        statusPageFor(type, Singleton<WZAppSetting>::instance()->edition)); \
    }

// A new page type needs a line here, a declaration and enum value in the header, a row in kColumns
// and an entry in pages.
JT_CELL_MEMBER(showSearchData, SearchModel)
JT_CELL_MEMBER(showUpgradeData, UpgradeModel)
JT_CELL_MEMBER(showDeviceInfoData, DeviceInfoModel)
JT_CELL_MEMBER(showImportExportData, ImportExportModel)
JT_CELL_MEMBER(showChangePasswordData, ChangePasswordModel)
JT_CELL_MEMBER(showExportExcelData, ExportExcelModel)
JT_CELL_MEMBER(showExtranetSearchData, ExtranetSearchModel)
JT_CELL_MEMBER(showStreamConfigData, StreamConfigModel)
JT_CELL_MEMBER(showOSDConfigData, OSDConfigModel)
JT_CELL_MEMBER(showRecoveryDeviceData, RecoveryDeviceModel)
JT_CELL_MEMBER(showInitialDeviceData, InitialDeviceModel)
JT_CELL_MEMBER(showRebootDeviceData, RebootDeviceModel)
JT_CELL_MEMBER(showChangeDeviceData, ChangeDeviceModel)
JT_CELL_MEMBER(showDeveloperPageData, DeveloperPageModel)
JT_CELL_MEMBER(showAutoUpgradeData, AutoUpgradeModel)
#undef JT_CELL_MEMBER
