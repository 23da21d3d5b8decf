#pragma once

#include <QAbstractTableModel>
#include <QList>
#include <QStringList>
#include <QVector>

#include <functional>

class DeviceInfo;
class TableViewSortProxy;

// The device table model of every page. One instance serves one page type; the rows are device
// records owned by the device lists; views see the model only through its sort/filter proxy.
class CheckBoxTableModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum _ModelType {
        SearchModel = 0,
        UpgradeModel = 1,
        DeviceInfoModel = 2,
        ImportExportModel = 3,
        ChangePasswordModel = 4,
        ExportExcelModel = 5,
        ExtranetSearchModel = 6,
        StreamConfigModel = 7,
        OSDConfigModel = 8,
        RecoveryDeviceModel = 9,
        InitialDeviceModel = 10,
        RebootDeviceModel = 11,
        ChangeDeviceModel = 12,
        DeveloperPageModel = 13,
        AutoUpgradeModel = 14,
    };

    CheckBoxTableModel(QObject* parent, _ModelType type, int checkColumn);
    ~CheckBoxTableModel() override;

    TableViewSortProxy* getTableModel();
    static CheckBoxTableModel* getProxySourceModel(const QAbstractItemModel* proxyModel);
    static QModelIndex getSourceIndex(const QModelIndex& proxyIndex);
    DeviceInfo* objectPointFromIndex(const QModelIndex& proxyIndex) const;

    void updateDeviceInfo(QList<DeviceInfo*>& list);
    void updateFilterData(QList<DeviceInfo*>& list);
    void clearDeviceInfo();

    Qt::CheckState getCheckState(const QModelIndex& proxyIndex) const;
    void setCheckState(const QModelIndex& proxyIndex, Qt::CheckState state);
    Qt::CheckState getHttpsCheckState(const QModelIndex& proxyIndex) const;
    void setHttpsCheckState(const QModelIndex& proxyIndex, Qt::CheckState state);

    void updateTableViewCheckState(Qt::CheckState state);
    void updateTableViewHttpsCheckState(Qt::CheckState state);
    void updateTableHeadCheckState();
    void updateTableHttpsHeadCheckState();
    // Both announce every cell of the record's row as changed, finished or not.
    void updateDeviceStatus(const QModelIndex& index, bool finished);
    void refreshDevice(DeviceInfo* record);
    void updateFilterData();
    void applyFilterColumn(int index);
    // Sets the proxy's key column to `column` as given, without the edition mapping.
    void applyFilterKeyColumn(int column);
    void applyFilterString(const QString& text);

    static QString padIP(const QString& ip);
    // Shown when edition 16 refuses to check an import/export row of another device name.
    static std::function<void()> mismatchNotice;
    // Text numbers of the columns of a page type in an edition; empty for an unknown page type.
    static QVector<int> columnTextNumbers(int modelType, int edition);

    void InitText();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    _ModelType type() const { return modelType; }
    int getCheckColumn() const { return checkColumn; }
    int getHoverRow() const { return hoverRow; }
    void setHoverRow(int row) { hoverRow = row; }
    const QList<DeviceInfo*>& getDevices() const { return devices; }
    const QList<DeviceInfo*>& getCheckedDevices() const { return checkedDevices; }
    const QList<DeviceInfo*>& getHttpsCheckedDevices() const { return httpsCheckedDevices; }
    const QList<DeviceInfo*>& getFilteredDevices() const { return filteredDevices; }
    int getFilterColumn() const { return filterColumn; }
    const QString& getFilterText() const { return filterText; }

    QVariant showSearchData(int row, int column) const;
    QVariant showUpgradeData(int row, int column) const;
    QVariant showDeviceInfoData(int row, int column) const;
    QVariant showImportExportData(int row, int column) const;
    QVariant showChangePasswordData(int row, int column) const;
    QVariant showExportExcelData(int row, int column) const;
    QVariant showExtranetSearchData(int row, int column) const;
    QVariant showStreamConfigData(int row, int column) const;
    QVariant showOSDConfigData(int row, int column) const;
    QVariant showRecoveryDeviceData(int row, int column) const;
    QVariant showInitialDeviceData(int row, int column) const;
    QVariant showRebootDeviceData(int row, int column) const;
    QVariant showChangeDeviceData(int row, int column) const;
    QVariant showDeveloperPageData(int row, int column) const;
    QVariant showAutoUpgradeData(int row, int column) const;

signals:
    void dataChangeToheader(Qt::CheckState state);
    void dataChangeToHttpsHeader(Qt::CheckState state);

protected:
    void customEvent(QEvent* event) override;

private slots:
    // Lets go of every row when one of the records is about to go.
    void dropRecords(const QList<DeviceInfo*>& going);

private:
    bool hasHttpsState() const { return modelType == SearchModel || modelType == ExtranetSearchModel; }
    DeviceInfo* recordAt(int row) const;
    // The cell of one column in the shared catalogue of contents by header text number.
    QVariant cellData(int row, int column, int statusPage) const;
    // Edition-16 import/export rule; false when the state must not be stored.
    bool allowImportExportCheck(DeviceInfo* record, Qt::CheckState state);
    void collectChecked(Qt::CheckState DeviceInfo::*field, QList<DeviceInfo*>& out) const;
    static Qt::CheckState emittedState(int checked, int total);

    int checkColumn;
    int hoverRow = -1;
    _ModelType modelType;
    QStringList headerTexts;
    QVector<int> columnNumbers;
    QList<DeviceInfo*> devices;
    QList<DeviceInfo*> checkedDevices;
    QList<DeviceInfo*> httpsCheckedDevices;
    QList<DeviceInfo*> filteredDevices;
    TableViewSortProxy* proxy = nullptr;
    QString importExportRefName;
    int importExportRefCount = 0;
    DeviceInfo* importExportRefDevice = nullptr;
    int filterColumn = 0;
    QString filterText;
};
