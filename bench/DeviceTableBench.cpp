// Loads 10,000 device records into a search-table model, then sorts and filters them through
// its proxy, printing the time of each step.
#include "CheckBoxTableModel.h"
#include "DeviceInfo.h"
#include "TableViewSortProxy.h"

#include <QApplication>
#include <QElapsedTimer>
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
    return 0;
}
