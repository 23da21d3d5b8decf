// Loads 10,000 device records into a search-table model, then sorts and filters them through
// its proxy, printing the time of each step; then runs row refreshes of an operation page's
// table shown in a view (every row changes its status as a run does), unsorted and sorted by the
// status column, printing the time per refresh and of the repaints they cause.
#include "CheckBoxTableModel.h"
#include "CheckBoxTableView.h"
#include "DeviceInfo.h"
#include "Edition.h"
#include "TableViewSortProxy.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

template <size_t N>
void put(char (&field)[N], const QByteArray& text)
{
    std::memset(field, 0, N);
    std::strncpy(field, text.constData(), N - 1);
}

double ms(QElapsedTimer& t)
{
    return static_cast<double>(t.nsecsElapsed()) / 1e6;
}

// Counts the paints of a view's viewport.
class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// Every row's status steps three times, each step refreshing its row; events run after every
// 100 refreshes, as results arrive from the pool in bursts.
void benchRowRefresh(const QList<DeviceInfo*>& list, int sortColumn)
{
    CheckBoxTableModel model(nullptr, CheckBoxTableModel::UpgradeModel, 0);
    QList<DeviceInfo*> rows = list;
    model.updateDeviceInfo(rows);
    CheckBoxTableView view;
    view.setModelAndDelegate(model.getTableModel(), 0);
    view.resize(1600, 900);
    if (sortColumn >= 0)
        model.getTableModel()->sort(sortColumn, Qt::AscendingOrder);
    view.show();
    QCoreApplication::processEvents();
    PaintCounter counter;
    view.viewport()->installEventFilter(&counter);
    const int steps[] = {4, 12, 8};
    QElapsedTimer t;
    t.start();
    int refreshes = 0;
    for (int status : steps)
        for (DeviceInfo* d : list) {
            d->pageStatus[DeviceInfo::PAGE_UPGRADE] = status;
            model.refreshDevice(d);
            if (++refreshes % 100 == 0)
                QCoreApplication::processEvents();
        }
    QCoreApplication::processEvents();
    const double total = ms(t);
    std::printf("%d row refreshes%s: %8.1f ms (%.1f us each, %d repaints)\n", refreshes,
                sortColumn >= 0 ? " sorted by status" : "                 ", total, total * 1000.0 / refreshes,
                counter.paints);
}

}  // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    constexpr int kRecords = 10000;
    std::mt19937 rng(42);
    std::vector<std::unique_ptr<DeviceInfo>> owned;
    QList<DeviceInfo*> list;
    for (int i = 0; i < kRecords; ++i) {
        auto d = std::make_unique<DeviceInfo>(nullptr);
        const uint32_t a = rng();
        put(d->searchRsp.ip, QStringLiteral("%1.%2.%3.%4").arg(10).arg((a >> 16) & 0xff).arg((a >> 8) & 0xff).arg(a & 0xff).toLatin1());
        put(d->searchRsp.mac, QStringLiteral("02:00:%1").arg(i, 8, 16, QLatin1Char('0')).toLatin1());
        put(d->searchRsp.deviceName, QStringLiteral("camera-%1").arg(rng() % 1000).toLatin1());
        put(d->searchRsp.netmask, "255.255.0.0");
        d->searchRsp.mediaPort = static_cast<int>(rng() % 65536);
        d->searchRsp.channelCount = 1 + static_cast<int>(rng() % 16);
        list.append(d.get());
        owned.push_back(std::move(d));
    }

    CheckBoxTableModel model(nullptr, CheckBoxTableModel::SearchModel, 0);
    TableViewSortProxy* proxy = model.getTableModel();
    QElapsedTimer t;

    t.start();
    model.updateDeviceInfo(list);
    const int rows = proxy->rowCount();  // builds the proxy's mapping
    std::printf("load %d records (%d rows):  %8.1f ms\n", kRecords, rows, ms(t));

    t.restart();
    proxy->sort(1, Qt::AscendingOrder);
    std::printf("sort by address:              %8.1f ms\n", ms(t));

    t.restart();
    proxy->sort(2, Qt::DescendingOrder);
    std::printf("sort by media port:           %8.1f ms\n", ms(t));

    t.restart();
    proxy->sort(5, Qt::AscendingOrder);
    std::printf("sort by device name:          %8.1f ms\n", ms(t));

    model.applyFilterColumn(5);
    t.restart();
    model.applyFilterString(QStringLiteral("camera-1"));
    std::printf("filter by name (%5d rows):   %8.1f ms\n", proxy->rowCount(), ms(t));

    t.restart();
    model.applyFilterString(QString());
    std::printf("clear filter (%5d rows):     %8.1f ms\n", proxy->rowCount(), ms(t));

    t.restart();
    model.updateTableViewCheckState(Qt::Checked);
    model.updateTableHeadCheckState();
    std::printf("check all and summarise:      %8.1f ms\n", ms(t));

    t.restart();
    model.clearDeviceInfo();
    std::printf("clear:                        %8.1f ms\n", ms(t));

    const int statusColumn = CheckBoxTableModel::columnTextNumbers(CheckBoxTableModel::UpgradeModel, currentEdition()).indexOf(44);
    benchRowRefresh(list, -1);
    benchRowRefresh(list, statusColumn);
    return 0;
}
