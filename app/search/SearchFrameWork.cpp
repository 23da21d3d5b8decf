// Work on the search page's devices: modify IP, the ONVIF network query, the work list that
// keeps the page disabled until every device has reported, and the filter of the table.
#include "SearchFrame.h"

#include "CheckBoxTableModel.h"
#include "CheckBoxTableView.h"
#include "CXmlLanguage.h"
#include "DeviceInfo.h"
#include "FixedField.h"
#include "LineEdit.h"
#include "MacListWriter.h"
#include "ModifyIPPlan.h"
#include "Singleton.h"
#include "WZAppSetting.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QDebug>
#include <QLineEdit>
#include <QThread>

#include <cstring>

namespace {

// Notice shown when a modify run is refused because its addresses cannot be handed out.
constexpr int kBadAddressText = 396;
// Index of this page's own slot in a record's pageStatus, so the state set here leaves the slots
// of other pages alone.
constexpr int kSearchPageStatus = DeviceInfo::PAGE_SEARCH;
constexpr int kStatusWorking = 4;
// Notices for a MAC list left unwritten: not a regular file, no text, not read whole or written.
constexpr int kMacListNotRegularText = 409;
constexpr int kMacListNotTextText = 410;
constexpr int kMacListFailedText = 411;

}  // namespace

// In multi-select mode the checked rows are taken, otherwise the view's current row. The result is
// empty when nothing is checked, when there is no valid current row, or when that row has no
// record.
QList<DeviceInfo*> SearchFrame::chooseWorkDevices()
{
    QList<DeviceInfo*> chosen;
    if (multiSelect) {
        chosen = currentModel->getCheckedDevices();
    } else {
        const QModelIndex idx = currentView->currentIndex();
        if (idx.isValid())
            if (DeviceInfo* d = currentModel->objectPointFromIndex(idx))
                chosen.append(d);
    }
    return chosen;
}

// Replaces the work list and must run before any work is queued. updateTableView() takes records
// off this list as they finish, so a device that reported before being listed would stay on it and
// the page would never be released.
void SearchFrame::markWorking(const QList<DeviceInfo*>& devices)
{
    {
        QMutexLocker lock(&listLock);
        workList = devices;
    }
    // An empty list must not disable the page: with no device to report, no WorkListEmptyEvent
    // would follow.
    if (!devices.isEmpty())
        enableWidget(false);
    for (DeviceInfo* d : devices) {
        d->pageStatus[kSearchPageStatus] = kStatusWorking;
        // A record that already has a page keeps it.
        if (!d->searchPage)
            d->searchPage = this;
        refreshRow(d);
    }
}

// Reads the edit fields once, plans the addresses, marks the devices and then queues one work item
// for each. The order matters: every early return comes before markWorking(), which disables the
// page.
void SearchFrame::OnBtnModifyClicked()
{
    const QList<DeviceInfo*> devices = chooseWorkDevices();
    if (devices.isEmpty()) {
        QMutexLocker lock(&listLock);
        workList.clear();
        return;
    }
    const int ed = Singleton<WZAppSetting>::instance()->edition;
    const QString address = m_pEditIP->text();
    const unsigned short mediaPort = m_pEditPort->text().toUShort(nullptr, 10);
    const unsigned short webPort = m_pEditWebPort->text().toUShort(nullptr, 10);
    const QString user = m_pEditUserName->text();
    const QString password = m_pEditPassword->text();
    const QString gateway = m_pEditGateway->text();
    const QString mask = m_pEditNetMask->text();
    // In editions 43 and 44 the row number of the combo box is the mode itself; in the others the
    // mode is the data stored with the row.
    const int netMode = (ed == 43 || ed == 44) ? m_pComNetMode->currentIndex() : m_pComNetMode->currentData().toInt();
    const QString dns1 = m_pEditDNS1->text();
    const QString dns2 = m_pEditDNS2->text();
    const bool onvif = onvifSearchSelected();
    // Mode 0 takes this path whatever the fields hold, mode 1 only when address, gateway and mask
    // are all blank. Mode 1 with just a gateway typed therefore still goes through the address
    // plan.
    const bool dhcpRun = netMode == 0 || (netMode == 1 && address.isEmpty() && gateway.isEmpty() && mask.isEmpty());

    // The addresses are planned before anything is marked, so a refused run changes nothing.
    QStringList addresses;
    if (!dhcpRun) {
        // The first device's own mask stands in for a blank field, but only for the plan:
        // updateSearchIPInfo() below still gets the mask as typed. The list is known not to be
        // empty here, so first() is valid.
        const QString planMask = mask.isEmpty() ? fieldText(devices.first()->searchRsp.netmask) : mask;
        ModifyIPPlan plan;
        if (plan.plan(address, planMask, multiSelect ? devices.size() : 1) != ModifyIPPlan::Result::Ok) {
            notice(this, LoadStringFromID(kBadAddressText));
            return;
        }
        // Address i belongs to device i, so the order given by chooseWorkDevices() decides which
        // device gets which address. A single device gets the text exactly as typed.
        addresses = plan.addresses();
        if (!multiSelect)
            addresses = QStringList{address};
    }

    markWorking(devices);
    QStringList macs;
    for (DeviceInfo* d : devices)
        macs.append(fieldText(d->searchRsp.mac));
    macListWriter->add(macs);

    for (int i = 0; i < devices.size(); ++i) {
        DeviceInfo* d = devices.at(i);
        // queueWork() is given only a method and a flag, so login and network values travel in the
        // record and have to be set before the work is queued.
        d->updateUserAndPassword(user, password, QString(), QString(), QString(), QString(), QString(), 0, 0, 0, 0);
        if (dhcpRun)
            d->updateSearchIPInfo(QString(), mediaPort, webPort, QString(), QString(), static_cast<unsigned>(netMode),
                                  QString(), QString());
        else
            d->updateSearchIPInfo(addresses.value(i), mediaPort, webPort, gateway, mask,
                                  static_cast<unsigned>(netMode), dns1, dns2);
        // A run of its own: a Stop given to the record on another page does not reach it.
        d->beginOperationRun();
        d->queueWork(onvif ? &DeviceInfo::doOnvifModifyIPWork : &DeviceInfo::doModifyIPWork, false);
    }
}

// Needs no early return for an empty selection: markWorking() then just empties the list and the
// loop does nothing. The ONVIF query is used whichever search method is selected.
void SearchFrame::on_m_pBtnQuery_clicked()
{
    const QList<DeviceInfo*> devices = chooseWorkDevices();
    markWorking(devices);
    const QString user = m_pEditUserName->text();
    const QString password = m_pEditPassword->text();
    for (DeviceInfo* d : devices) {
        d->updateUserAndPassword(user, password, QString(), QString(), QString(), QString(), QString(), 0, 0, 0, 0);
        d->beginOperationRun();
        d->queueWork(&DeviceInfo::doOnvifQueryIPWork, false);
    }
}

void SearchFrame::macListWritten(MacListFile::Result result, const QString& file)
{
    // Each failing result picks its own text. A result added without a case would keep -1, for
    // which LoadStringFromID() returns empty text.
    int text = -1;
    switch (result) {
    case MacListFile::Result::Written:
    case MacListFile::Result::NoFolder:
        return;
    case MacListFile::Result::NotRegularFile: text = kMacListNotRegularText; break;
    case MacListFile::Result::NotText: text = kMacListNotTextText; break;
    case MacListFile::Result::WriteFailed: text = kMacListFailedText; break;
    }
    qWarning() << "search: MAC list not written:" << file << int(result);
    // The catalogue text needs a %1 for the path; QString::arg() inserts nothing without one.
    notice(this, LoadStringFromID(text).arg(QDir::toNativeSeparators(file)));
}

void SearchFrame::refreshRow(DeviceInfo* record)
{
    if (currentModel)
        currentModel->refreshDevice(record);
}

// Takes progress reports from worker threads as well as from the page's own. Only a report with
// done set takes the record off the list. With A and B listed, A's last report leaves B and posts
// nothing; B's empties the list and posts WorkListEmptyEvent.
void SearchFrame::updateTableView(DeviceInfo* record, bool, bool done)
{
    bool emptied = false;
    if (done) {
        QMutexLocker lock(&listLock);
        workList.removeOne(record);
        emptied = workList.isEmpty();
    }
    // The model is touched only on the page's thread. From another thread the refresh is queued
    // with the page as context, so Qt drops it if the page goes first; the record is captured as a
    // plain pointer and has to live until then.
    if (QThread::currentThread() == thread())
        refreshRow(record);
    else
        QMetaObject::invokeMethod(this, [this, record] { refreshRow(record); },
                                  Qt::QueuedConnection);
    // Posted after the lock is released and after the refresh was made or queued, so the last row
    // is up to date before the page handles the event. postEvent() may be called from any thread
    // and takes over the event object.
    if (emptied)
        QCoreApplication::postEvent(this, new QEvent(static_cast<QEvent::Type>(WorkListEmptyEvent)));
}

// Goes by the current row even in multi-select mode, where chooseWorkDevices() goes by the check
// marks.
DeviceInfo* SearchFrame::GetCurrentSelDevice()
{
    if (!currentModel || !currentView)
        return nullptr;
    return currentModel->objectPointFromIndex(currentView->currentIndex());
}

void SearchFrame::GetUserAndPassword(QString& user, QString& password)
{
    user = m_pEditUserName->text();
    password = m_pEditPassword->text();
}

// A column set while there is no model is dropped, not kept for later.
void SearchFrame::setFilterCol(int column)
{
    if (currentModel)
        currentModel->applyFilterColumn(column);
}

void SearchFrame::setFilterString(const QString& text)
{
    if (currentModel)
        currentModel->applyFilterString(text);
}

// Copied under the lock, so a caller can walk the result while workers shorten the original. The
// records themselves are shared, not copied.
QList<DeviceInfo*> SearchFrame::workListCopy()
{
    QMutexLocker lock(&listLock);
    return workList;
}
