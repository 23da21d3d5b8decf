/*
 * Serves one table page of device records: modelType sets the page, the current edition the
 * columns. The model only points to DeviceInfo records; each page keeps its row check state and
 * one index in its own field of the shared record, so pages do not disturb each other. Data
 * arrives through updateDeviceInfo and passes a sort and filter proxy, and the rows left form
 * filteredDevices, the basis for select-all and header states. Changes to devices are wrapped in a
 * model reset, and dropRecords empties the table before its records go.
 */
#include "CheckBoxTableModel.h"

#include "BaseDialog.h"
#include "DeviceInfo.h"
#include "DeviceInfoMng.h"
#include "Edition.h"
#include "Singleton.h"
#include "TableViewSortProxy.h"
#include "WZAppSetting.h"
#include "CXmlLanguage.h"
#include "WZMessageBox.h"

#include <QBrush>
#include <QColor>
#include <QDebug>
#include <QEvent>
#include <QFont>
#include <QSet>

#include <algorithm>

namespace {

// Custom event types; both lie above QEvent::User (1000), the range Qt leaves to applications.
constexpr int kEventLanguageChanged = 1005;
constexpr int kEventProtocolChanged = 1017;

// Picks the DeviceInfo member that holds this page's check state. The table is indexed by the
// model type's value, so its order must match _ModelType, and a new type needs an entry here, in
// indexField and in both bounds of 15. Out of range gives null, which callers take as a page
// without check state.
Qt::CheckState DeviceInfo::*checkField(int modelType)
{
    static Qt::CheckState DeviceInfo::*const fields[] = {
        &DeviceInfo::searchCheckState,         &DeviceInfo::upgradeCheckState,
        &DeviceInfo::deviceInfoCheckState,     &DeviceInfo::importExportCheckState,
        &DeviceInfo::changePasswordCheckState, &DeviceInfo::exportExcelCheckState,
        &DeviceInfo::extranetSearchCheckState, &DeviceInfo::streamConfigCheckState,
        &DeviceInfo::osdConfigCheckState,      &DeviceInfo::recoveryCheckState,
        &DeviceInfo::initialCheckState,        &DeviceInfo::rebootCheckState,
        &DeviceInfo::changeDeviceCheckState,   &DeviceInfo::developerCheckState,
        &DeviceInfo::autoUpgradeCheckState,
    };
    return (modelType >= 0 && modelType < 15) ? fields[modelType] : nullptr;
}

// Same order and bounds as checkField; index() stores into the chosen member.
QModelIndex DeviceInfo::*indexField(int modelType)
{
    static QModelIndex DeviceInfo::*const fields[] = {
        &DeviceInfo::searchIndex,         &DeviceInfo::upgradeIndex,     &DeviceInfo::deviceInfoIndex,
        &DeviceInfo::importExportIndex,   &DeviceInfo::changePasswordIndex, &DeviceInfo::exportExcelIndex,
        &DeviceInfo::extranetSearchIndex, &DeviceInfo::streamConfigIndex, &DeviceInfo::osdConfigIndex,
        &DeviceInfo::recoveryIndex,       &DeviceInfo::initialIndex,     &DeviceInfo::rebootIndex,
        &DeviceInfo::changeDeviceIndex,   &DeviceInfo::developerIndex,   &DeviceInfo::autoUpgradeIndex,
    };
    return (modelType >= 0 && modelType < 15) ? fields[modelType] : nullptr;
}

struct EditionColours {
    QColor hover;
    QColor firstColumn;
    QColor otherColumns;  // invalid: the view's palette
};

EditionColours coloursFor(int ed)
{
    const QColor white(255, 255, 254);
    switch (ed) {
    case 34:
    case 53:
        return {QColor(205, 205, 205), QColor(0, 82, 198), QColor()};
    case 45:
        return {white, QColor(242, 110, 44), QColor()};
    case 46:
        return {white, QColor(147, 41, 0), QColor()};
    case 54:
        return {QColor(109, 110, 113), QColor(240, 240, 240), QColor(240, 240, 240)};
    case 57:
        return {white, QColor(12, 160, 199), QColor(89, 89, 89)};
    case 58:
        return {white, QColor(222, 31, 38), QColor(0, 0, 0)};
    case 59:
        return {QColor(251, 251, 194), QColor(243, 108, 33), QColor(0, 0, 0)};
    default:
        return {white, QColor(0, 82, 198), QColor()};
    }
}

}  // namespace

namespace {
// Blocks until the dialog closes and ignores the result, so both buttons just dismiss the notice.
void showNameMismatch()
{
    BaseDialog dialog(new WZMessageBox(LoadStringFromID(125), nullptr, MsgBoxOkCancel, MsgBoxInformation),
                      LoadStringFromID(6));
    dialog.exec();
}
}  // namespace

// Held in a replaceable function, so another notice can stand in for the modal dialog; empty means
// no notice.
std::function<void()> CheckBoxTableModel::mismatchNotice = showNameMismatch;

CheckBoxTableModel::CheckBoxTableModel(QObject* parent, _ModelType type, int checkCol)
    : QAbstractTableModel(parent), checkColumn(checkCol), modelType(type)
{
    InitText();
    // The lists announce a replacement before any record goes: rows must not outlive them.
    connect(Singleton<DeviceInfoMng>::instance(), &DeviceInfoMng::recordsAboutToGo, this,
            &CheckBoxTableModel::dropRecords, Qt::DirectConnection);
}

// Runs while the records still exist, but compares addresses only. One departing record in any of
// the lists clears the whole table, as rows are not removed singly.
void CheckBoxTableModel::dropRecords(const QList<DeviceInfo*>& going)
{
    const QSet<DeviceInfo*> gone(going.begin(), going.end());
    auto shows = [&gone](const QList<DeviceInfo*>& list) {
        return std::any_of(list.begin(), list.end(), [&gone](DeviceInfo* d) { return gone.contains(d); });
    };
    if (shows(devices) || shows(filteredDevices) || shows(checkedDevices) || shows(httpsCheckedDevices) ||
        gone.contains(importExportRefDevice))
        clearDeviceInfo();
}

CheckBoxTableModel::~CheckBoxTableModel()
{
    Singleton<WZAppSetting>::instance()->PopWindowObject(this);
    // A proxy made while the model had no parent has no owner but the model.
    if (proxy && !proxy->parent())
        delete proxy;
}

// Made on first use and then reused. Until then there is no proxy, and the applyFilter methods do
// nothing.
TableViewSortProxy* CheckBoxTableModel::getTableModel()
{
    if (!proxy) {
        proxy = new TableViewSortProxy(QObject::parent());
        proxy->setSourceModel(this);
        proxy->setDynamicSortFilter(true);
    }
    return proxy;
}

// Null when the view's model is no proxy or its source is of another class, so callers must test
// the result.
CheckBoxTableModel* CheckBoxTableModel::getProxySourceModel(const QAbstractItemModel* proxyModel)
{
    const auto* p = qobject_cast<const QSortFilterProxyModel*>(proxyModel);
    return p ? qobject_cast<CheckBoxTableModel*>(p->sourceModel()) : nullptr;
}

QModelIndex CheckBoxTableModel::getSourceIndex(const QModelIndex& proxyIndex)
{
    const auto* p = qobject_cast<const QSortFilterProxyModel*>(proxyIndex.model());
    if (!p)
        return {};
    return p->mapToSource(proxyIndex);
}

// Accepts an index of this model or of a proxy over it. Mapping first matters because proxy row 0
// may be source row 7 after sorting; an index that ends in another model gives null.
DeviceInfo* CheckBoxTableModel::objectPointFromIndex(const QModelIndex& proxyIndex) const
{
    if (!proxyIndex.isValid())
        return nullptr;
    QModelIndex src = proxyIndex;
    if (proxyIndex.model() != this)
        src = getSourceIndex(proxyIndex);
    if (!src.isValid() || src.model() != this)
        return nullptr;
    return recordAt(src.row());
}

DeviceInfo* CheckBoxTableModel::recordAt(int row) const
{
    return (row >= 0 && row < devices.size()) ? devices.at(row) : nullptr;
}

// Replaces the rows. The list is copied, so filtering out entries below leaves the caller's list
// as it was, though both hold the same records.
void CheckBoxTableModel::updateDeviceInfo(QList<DeviceInfo*>& list)
{
    Singleton<WZAppSetting>::instance()->PushWindowObject(this);
    beginResetModel();
    devices = list;
    if (modelType == StreamConfigModel || modelType == OSDConfigModel)
        devices.erase(std::remove_if(devices.begin(), devices.end(),
                                     [](DeviceInfo* d) { return !d || d->getChannelNum() != 1; }),
                      devices.end());
    else if (modelType == InitialDeviceModel)
        devices.erase(std::remove_if(devices.begin(), devices.end(),
                                     [](DeviceInfo* d) { return !d || d->getFirstLoginStatus(); }),
                      devices.end());
    endResetModel();
    // Starts as all rows; updateFilterData() narrows it to what the proxy lets through.
    filteredDevices = devices;
}

void CheckBoxTableModel::updateFilterData(QList<DeviceInfo*>& list)
{
    updateDeviceInfo(list);
}

// Forgets the records without touching one, so it can run while records are being replaced. Check
// states stored in the records stay as they are; only the lists here and the two header boxes are
// reset.
void CheckBoxTableModel::clearDeviceInfo()
{
    importExportRefCount = 0;
    importExportRefDevice = nullptr;
    importExportRefName.clear();
    beginResetModel();
    devices.clear();
    endResetModel();
    filteredDevices.clear();
    checkedDevices.clear();
    httpsCheckedDevices.clear();
    emit dataChangeToheader(Qt::Unchecked);
    emit dataChangeToHttpsHeader(Qt::Unchecked);
}

Qt::CheckState CheckBoxTableModel::getCheckState(const QModelIndex& proxyIndex) const
{
    DeviceInfo* d = objectPointFromIndex(proxyIndex);
    Qt::CheckState DeviceInfo::*f = checkField(modelType);
    return (d && f) ? d->*f : Qt::Unchecked;
}

// Only stores the state. The caller follows up with updateTableHeadCheckState() and a repaint, as
// CheckBoxTableDelegate::editorEvent does.
void CheckBoxTableModel::setCheckState(const QModelIndex& proxyIndex, Qt::CheckState state)
{
    DeviceInfo* d = objectPointFromIndex(proxyIndex);
    Qt::CheckState DeviceInfo::*f = checkField(modelType);
    if (!d || !f)
        return;
    // In edition 16 the import and export page may refuse a check; the record then keeps its old
    // state.
    if (currentEdition() == 16 && modelType == ImportExportModel && !allowImportExportCheck(d, state))
        return;
    d->*f = state;
}

bool CheckBoxTableModel::allowImportExportCheck(DeviceInfo* record, Qt::CheckState state)
{
    // deviceName is a fixed array that may be filled to its end, so strnlen stops at its size
    // instead of relying on a terminator.
    const QString name = QString::fromLatin1(record->searchRsp.deviceName,
                                             static_cast<int>(strnlen(record->searchRsp.deviceName,
                                                                      sizeof record->searchRsp.deviceName)));
    // With no reference device in force, the one clicked becomes it and lends its name for later
    // comparison.
    if (importExportRefCount == 0 || !importExportRefDevice
        || importExportRefDevice->importExportCheckState == Qt::Unchecked) {
        importExportRefDevice = record;
        importExportRefName = name;
        importExportRefCount = 1;
        return true;
    }
    if (state == Qt::Unchecked) {
        --importExportRefCount;
        return true;
    }
    if (state == Qt::Checked && name != importExportRefName) {
        if (mismatchNotice)
            mismatchNotice();
        return false;
    }
    return true;
}

Qt::CheckState CheckBoxTableModel::getHttpsCheckState(const QModelIndex& proxyIndex) const
{
    if (!hasHttpsState())
        return Qt::Unchecked;
    DeviceInfo* d = objectPointFromIndex(proxyIndex);
    return d ? d->httpsCheckState : Qt::Unchecked;
}

void CheckBoxTableModel::setHttpsCheckState(const QModelIndex& proxyIndex, Qt::CheckState state)
{
    if (!hasHttpsState())
        return;
    if (DeviceInfo* d = objectPointFromIndex(proxyIndex))
        d->httpsCheckState = state;
}

// Applies the select-all state. Rows hidden by the filter keep their state because only
// filteredDevices is walked. No header signal is sent back, as the header flips its own state
// before it emits.
void CheckBoxTableModel::updateTableViewCheckState(Qt::CheckState state)
{
    checkedDevices.clear();
    if (Qt::CheckState DeviceInfo::*f = checkField(modelType)) {
        for (DeviceInfo* d : qAsConst(filteredDevices))
            if (d)
                d->*f = state;
    }
    if (state == Qt::Checked)
        checkedDevices = filteredDevices;
    // An empty reset makes the views read their rows again after the states changed.
    beginResetModel();
    endResetModel();
}

void CheckBoxTableModel::updateTableViewHttpsCheckState(Qt::CheckState state)
{
    httpsCheckedDevices.clear();
    if (hasHttpsState()) {
        for (DeviceInfo* d : qAsConst(filteredDevices))
            if (d)
                d->httpsCheckState = state;
    }
    if (state == Qt::Checked)
        httpsCheckedDevices = filteredDevices;
    beginResetModel();
    endResetModel();
}

// 0 of 5 gives Unchecked, 3 of 5 PartiallyChecked, 5 of 5 Checked. Zero is tested first, so an
// empty table does not count as fully checked.
Qt::CheckState CheckBoxTableModel::emittedState(int checked, int total)
{
    if (checked == 0)
        return Qt::Unchecked;
    return checked == total ? Qt::Checked : Qt::PartiallyChecked;
}

void CheckBoxTableModel::collectChecked(Qt::CheckState DeviceInfo::*field, QList<DeviceInfo*>& out) const
{
    out.clear();
    for (DeviceInfo* d : filteredDevices)
        if (d && d->*field == Qt::Checked)
            out.append(d);
}

// Rebuilds checkedDevices from the records and tells the header. Needed after a single toggle,
// since setCheckState leaves the list alone.
void CheckBoxTableModel::updateTableHeadCheckState()
{
    checkedDevices.clear();
    Qt::CheckState DeviceInfo::*f = checkField(modelType);
    if (filteredDevices.isEmpty() || !f) {
        emit dataChangeToheader(Qt::Unchecked);
        return;
    }
    collectChecked(f, checkedDevices);
    emit dataChangeToheader(emittedState(checkedDevices.size(), filteredDevices.size()));
}

void CheckBoxTableModel::updateTableHttpsHeadCheckState()
{
    httpsCheckedDevices.clear();
    if (!hasHttpsState() || filteredDevices.isEmpty()) {
        emit dataChangeToHttpsHeader(Qt::Unchecked);
        return;
    }
    collectChecked(&DeviceInfo::httpsCheckState, httpsCheckedDevices);
    emit dataChangeToHttpsHeader(emittedState(httpsCheckedDevices.size(), filteredDevices.size()));
}

// Works on an index of this model, not of the proxy; the record travels in internalPointer, where
// index() put it.
void CheckBoxTableModel::updateDeviceStatus(const QModelIndex& index, bool)
{
    if (index.isValid() && index.model() == this)
        refreshDevice(static_cast<DeviceInfo*>(index.internalPointer()));
}

void CheckBoxTableModel::refreshDevice(DeviceInfo* record)
{
    // Found by record, not by the stored row: the stored index may predate the last reload.
    const int row = record ? devices.indexOf(record) : -1;
    if (row < 0 || columnCount() == 0)
        return;
    // The whole row: a status or a queried value can sit in any column of an edition's layout.
    // One row's range, not a reset, so a large table keeps its scroll position and stays cheap.
    emit dataChanged(createIndex(row, 0, record), createIndex(row, columnCount() - 1, record));
}

// Rebuilds filteredDevices from the rows the proxy lets through; without a proxy it ends up empty.
void CheckBoxTableModel::updateFilterData()
{
    filteredDevices.clear();
    if (!proxy)
        return;
    const int rows = proxy->rowCount();
    // Equal counts mean nothing is filtered out, so the list is copied without mapping each row;
    // it is then in source order, not sorted order.
    if (rows != devices.size()) {
        for (int r = 0; r < rows; ++r)
            if (DeviceInfo* d = objectPointFromIndex(proxy->index(r, 0)))
                filteredDevices.append(d);
    } else {
        filteredDevices = devices;
    }
}

void CheckBoxTableModel::applyFilterKeyColumn(int column)
{
    if (!proxy)
        return;
    filterColumn = column;
    proxy->setFilterKeyColumn(column);
}

// Maps idx to the proxy column to search where an edition's layout differs. In edition 34, idx 2
// filters column 3 while idx 1 stays 1. filterColumn keeps the unshifted idx, so the early return
// compares like with like.
void CheckBoxTableModel::applyFilterColumn(int idx)
{
    if (idx == filterColumn || !proxy)
        return;
    int key = idx;
    switch (currentEdition()) {
    case 34:
    case 53:
        if (idx >= 2)
            key = idx + 1;
        break;
    case 43:
    case 44:
        if (idx == 2)
            key = 3;
        break;
    case 42:
        if (idx == 2 || idx == 4 || idx == 5 || idx == 7)
            key = idx + 1;
        break;
    default:
        break;
    }
    filterColumn = idx;
    proxy->setFilterKeyColumn(key);
}

void CheckBoxTableModel::applyFilterString(const QString& text)
{
    if (text == filterText || !proxy)
        return;
    filterText = text;
    // The text is a pattern, not a literal: "1.2" also finds "112", as a dot matches any
    // character.
    proxy->setFilterRegExp(QRegExp(text, Qt::CaseInsensitive, QRegExp::RegExp));
    updateFilterData();
}

// Pads each part to three digits, so that text order equals numeric order: a part 9 becomes 009
// and sorts before 010, while unpadded "9" would sort after "10". Input that is not four numbers
// from 0 to 255 comes back unchanged with a warning.
QString CheckBoxTableModel::padIP(const QString& ip)
{
    // Four parts of three digits plus three dots make 15, the padded length, so such text is
    // returned without parsing.
    if (ip.size() == 15)
        return ip;
    const QStringList parts = ip.split(QLatin1Char('.'), Qt::KeepEmptyParts);
    if (parts.size() != 4) {
        qWarning() << "Invalid IP address";
        return ip;
    }
    QStringList padded;
    for (const QString& part : parts) {
        bool ok = false;
        const int v = part.toInt(&ok, 10);
        if (!ok || v < 0 || v > 255) {
            qWarning() << "Invalid IP part:" << part;
            return ip;
        }
        padded.append(QStringLiteral("%1").arg(v, 3, 10, QLatin1Char('0')));
    }
    return padded.join(QLatin1Char('.'));
}

// May change the number of columns, so once views are attached it has to run inside a model reset,
// as customEvent does.
void CheckBoxTableModel::InitText()
{
    Singleton<WZAppSetting>::instance()->PushWindowObject(this);
    headerTexts.clear();
    columnNumbers = columnTextNumbers(modelType, currentEdition());
    for (int n : qAsConst(columnNumbers))
        headerTexts.append(LoadStringFromID(n));
}

void CheckBoxTableModel::customEvent(QEvent* event)
{
    const int t = static_cast<int>(event->type());
    if (t == kEventLanguageChanged || t == kEventProtocolChanged) {
        beginResetModel();
        InitText();
        endResetModel();
    }
}

int CheckBoxTableModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : devices.size();
}

int CheckBoxTableModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : headerTexts.size();
}

// Puts the record into the index as internalPointer and, when the last column is asked for, saves
// that index in the record's field for this page. With 9 columns, only a request for column 8 does
// so.
QModelIndex CheckBoxTableModel::index(int row, int column, const QModelIndex& parent) const
{
    if (!hasIndex(row, column, parent) || parent.isValid())
        return {};
    DeviceInfo* d = devices.at(row);
    const QModelIndex idx = createIndex(row, column, d);
    if (d && column + 1 == columnCount())
        if (QModelIndex DeviceInfo::*f = indexField(modelType))
            d->*f = idx;
    return idx;
}

QVariant CheckBoxTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.column() < 0)
        return {};
    const int ed = currentEdition();
    switch (role) {
    case Qt::DisplayRole:
        switch (modelType) {
        case SearchModel: return showSearchData(index.row(), index.column());
        case UpgradeModel: return showUpgradeData(index.row(), index.column());
        case DeviceInfoModel: return showDeviceInfoData(index.row(), index.column());
        case ImportExportModel: return showImportExportData(index.row(), index.column());
        case ChangePasswordModel: return showChangePasswordData(index.row(), index.column());
        case ExportExcelModel: return showExportExcelData(index.row(), index.column());
        case ExtranetSearchModel: return showExtranetSearchData(index.row(), index.column());
        case StreamConfigModel: return showStreamConfigData(index.row(), index.column());
        case OSDConfigModel: return showOSDConfigData(index.row(), index.column());
        case RecoveryDeviceModel: return showRecoveryDeviceData(index.row(), index.column());
        case InitialDeviceModel: return showInitialDeviceData(index.row(), index.column());
        case RebootDeviceModel: return showRebootDeviceData(index.row(), index.column());
        case ChangeDeviceModel: return showChangeDeviceData(index.row(), index.column());
        case DeveloperPageModel: return showDeveloperPageData(index.row(), index.column());
        case AutoUpgradeModel: return showAutoUpgradeData(index.row(), index.column());
        }
        return {};
    case Qt::FontRole:
        if (index.column() == 1 && ed == 57) {
            QFont f;
            f.setWeight(75);
            return f;
        }
        return {};
    case Qt::TextAlignmentRole:
        return int(Qt::AlignHCenter | Qt::AlignVCenter);
    // Only the row in hoverRow gets a background; the others leave it to the view.
    case Qt::BackgroundRole:
        if (index.row() == hoverRow)
            return QBrush(coloursFor(ed).hover, Qt::SolidPattern);
        return {};
    case Qt::ForegroundRole: {
        const EditionColours c = coloursFor(ed);
        const QColor& col = index.column() == 1 ? c.firstColumn : c.otherColumns;
        if (col.isValid())
            return col;
        return {};
    }
    default:
        return {};
    }
}

// Nothing is edited through the model interface; check states change through setCheckState and
// setHttpsCheckState.
bool CheckBoxTableModel::setData(const QModelIndex&, const QVariant&, int)
{
    return false;
}

QVariant CheckBoxTableModel::headerData(int section, Qt::Orientation, int role) const
{
    if (role != Qt::DisplayRole || section >= headerTexts.size())
        return {};
    if (section < 0)
        return QString();
    return headerTexts.at(section);
}

Qt::ItemFlags CheckBoxTableModel::flags(const QModelIndex& index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsSelectable | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled | Qt::ItemIsEnabled;
    // Column 2 is marked checkable whatever the page, and the delegate decides whether a click
    // there counts. ItemIsEditable is left out, so views do not start editing on their own.
    if (index.column() == checkColumn || index.column() == 2)
        f |= Qt::ItemIsUserCheckable;
    return f;
}
