// The device information page: the factory identity checks and record against hand-made bytes,
// the address plan, and the network settings against devsim in a namespace pair on the device
// SDK's broadcast modify and the multicast update: the checked devices get consecutive static
// addresses, keep their web ports, and a new search finds them there; a device that refuses the
// change ends its row with a failure.
//
// One test per process: the worker pool's threads start after the test has entered the bed.
#include "AppTestSupport.h"
#include "CheckBoxTableModel.h"
#include "CheckBoxTableView.h"
#include "DeviceInfoFrame.h"
#include "DeviceInfoMng.h"
#include "FactoryIdentity.h"
#include "FixedField.h"
#include "NetBed.h"
#include "PageDialogs.h"
#include "SearchFrame.h"
#include "search/SearchPageWaits.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>

#include <unistd.h>

namespace {

// ---- Factory identity ----

FactoryIdentity::Input only(FactoryIdentity::Field f, const QString& text)
{
    // Text and check mark are set together because a text without its mark counts as not given:
    // RulesByField gets 104 for a filled but unchecked input.
    FactoryIdentity::Input in;
    in.text[f] = text;
    in.checked[f] = true;
    return in;
}

// One input and the message id that check() must return for it; 0 means the text is accepted.
struct IdentityCase {
    int edition;
    FactoryIdentity::Field field;
    const char* text;
    int message;
};

TEST(FactoryIdentity, RulesByField)
{
    using F = FactoryIdentity;
    // The pairs mark both sides of each rule. Edition 5 takes the WZ-DM- prefix and refuses lower
    // case anywhere in the board name, while edition 8 refuses that prefix with 106. A BoardId of
    // 16 characters passes and one of 17 gets 108. KeyId needs 0x or 0X, passes with no digits
    // after it, and fails on a trailing blank. A checked but empty field gives 104.
    const IdentityCase cases[] = {
        {5, F::MainBoardName, "WZ-DM-X1A", 0},     {5, F::MainBoardName, "WZ-DM-x1a", 105},
        {5, F::MainBoardName, "wz-dm-X1A", 105},   {8, F::MainBoardName, "QOB-CM-7B", 0},
        {8, F::MainBoardName, "WZ-DM-7B", 106},    {5, F::FunctionCode, "12a", 107},
        {5, F::FunctionCode, "-5", 0},             {5, F::BoardId, "0123456789abcdef", 0},
        {5, F::BoardId, "0123456789abcdefg", 108}, {5, F::KeyId, "0x1F", 0},
        {5, F::KeyId, "0X1f", 0},                  {5, F::KeyId, "0x", 0},
        {5, F::KeyId, "1F", 109},                  {5, F::KeyId, "0x1G", 109},
        {5, F::KeyId, "0x ", 109},                 {5, F::ProductType, "", 104},
    };
    for (const auto& c : cases)
        EXPECT_EQ(F::check(only(c.field, QString::fromUtf8(c.text)), c.edition).message, c.message)
            << c.text << " edition " << c.edition;
    FactoryIdentity::Input none;
    none.text.fill(QStringLiteral("x"));
    EXPECT_EQ(F::check(none, 5).message, 104) << "nothing checked";
}

TEST(FactoryIdentity, RecordHoldsOnlyCheckedFields)
{
    // 40 characters go in and 31 come out: the name fills bytes 168 to 198, and byte 199 stays
    // zero as its terminator.
    const QByteArray r = FactoryIdentity::record(only(FactoryIdentity::DeviceName, QString(40, 'd')));
    ASSERT_EQ(r.size(), 1032);
    const auto* b = reinterpret_cast<const uint8_t*>(r.constData());
    // The record starts with its own length, low byte first: 1032 is 0x0408, so the bytes are 08
    // 04.
    EXPECT_EQ(b[0] | (b[1] << 8), 1032);
    EXPECT_EQ(b[4], 0x20);
    EXPECT_EQ(QByteArray(r.constData() + 168, 31), QByteArray(31, 'd'));
    // Skips only the length (0 and 1), the field mask (4) and the name (168 to 198); a stray byte
    // from an unchecked field fails here.
    for (int i = 0; i < 1032; ++i) {
        if (i > 1 && i != 4 && (i < 168 || i >= 199)) {
            ASSERT_EQ(b[i], 0) << "byte " << i;
        }
    }
    FactoryIdentity::Input all;
    // Indexed by Field value below, so the order must follow that enum and there must be an entry
    // for each value up to FieldCount.
    const char* texts[] = {"0x1", "b", "WZ-DM-A", "prod", "type", "name", "-5", "cust"};
    for (int f = 0; f < FactoryIdentity::FieldCount; ++f) {
        all.text[f] = texts[f];
        all.checked[f] = true;
    }
    const QByteArray full = FactoryIdentity::record(all);
    const auto* p = reinterpret_cast<const uint8_t*>(full.constData());
    // Eight fields are checked, yet the mask is 0xF9: bits 0x02 and 0x04 must stay clear.
    EXPECT_EQ(p[4], 0x01 | 0x08 | 0x10 | 0x20 | 0x40 | 0x80);
    // QByteArray built from a plain pointer reads up to the first zero, so these two comparisons
    // also prove that the texts are terminated.
    EXPECT_EQ(QByteArray(full.constData() + 16), QByteArray("WZ-DM-A"));
    EXPECT_EQ(QByteArray(full.constData() + 200), QByteArray("cust"));
    // The number takes eight bytes, low byte first: -5 is FB followed by seven FF, and 0xFF - 4
    // gives the FB.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(p[232 + i], 0xFF - (i == 0 ? 4 : 0)) << "two's complement of -5";
}

TEST(DeviceInfoPage, AddressesCountUpAndNeverPassTheEnd)
{
    // 253 plus two more ends exactly on 255, which is still allowed. Starting at 254 would need
    // 256, and then the whole list is empty rather than cut short.
    EXPECT_EQ(DeviceInfoFrame::consecutiveAddresses("192.168.1.253", 3),
              (QStringList{"192.168.1.253", "192.168.1.254", "192.168.1.255"}));
    EXPECT_TRUE(DeviceInfoFrame::consecutiveAddresses("192.168.1.254", 3).isEmpty());
    // A start that isn't a full four-part address yields nothing, even for a single device.
    EXPECT_TRUE(DeviceInfoFrame::consecutiveAddresses("192.168.1", 1).isEmpty());
    EXPECT_TRUE(DeviceInfoFrame::consecutiveAddresses("", 1).isEmpty());
}

// The page's messages carry its own caption (the tool bar's "Device info"), not another page's.
TEST(DeviceInfoPage, MessagesCarryThePagesOwnTitle)
{
    jttest::registerTypes();
    ScriptedPageDialogs dialogs;
    PageDialogs* previous = PageDialogs::install(&dialogs);
    {
        // The page lives in its own block so that it is gone before the scripted dialogs are taken
        // out again.
        DeviceInfoFrame page;
        page.show();
        page.startIpEdit()->setText("10.77.7.2");
        page.mediaPortEdit()->setText("9000");
        page.gatewayEdit()->setText("10.77.0.1");
        page.netmaskEdit()->setText("255.255.0.0");
        QTest::mouseClick(page.modifyButton(), Qt::LeftButton);  // nothing checked
        // Still nothing is checked, but the answer changes from 51 to 104: the inputs are looked
        // at before the selection.
        page.startIpEdit()->clear();
        QTest::mouseClick(page.modifyButton(), Qt::LeftButton);  // an input missing
        QTest::mouseClick(page.setButton(), Qt::LeftButton);     // no identity field given
        ASSERT_EQ(dialogs.messages.size(), 3);
        EXPECT_EQ(dialogs.messages[0].textId, 51);
        EXPECT_EQ(dialogs.messages[1].textId, 104);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(dialogs.messages[i].titleId, 95) << i << " text " << dialogs.messages[i].textId;
    }
    PageDialogs::install(previous);
}

// ---- Against devsim ----

QStringList lanAddresses()
{
    QStringList out;
    for (DeviceInfo* d : Singleton<DeviceInfoMng>::instance()->lanList)
        out << fixedText(d->searchRsp.ip);
    return out;
}

using jttest::eventually;
using jttest::recordAt;
using jttest::searchUntilFound;

// Used both to start devsim and as the exact count searchAll waits for, so the two can't drift
// apart.
constexpr int kBedDevices = 6;

// Searches until the table holds every device of the bed, wherever each one is.
bool searchAll(SearchFrame& search)
{
    return jttest::searchUntil(search, [] { return lanAddresses().size() == kBedDevices; });
}

// Checks the rows of `ips`, modifies them from `start` and finds them there with a new search.
void modifyAndFind(SearchFrame& search, DeviceInfoFrame& page, const QStringList& ips, const QString& start,
                   const QStringList& expected)
{
    ASSERT_TRUE(searchUntilFound(search, ips)) << lanAddresses().join(' ').toStdString();
    page.updateTableViewAll();
    QAbstractItemModel* proxy = page.tableView()->model();
    // Keyed by MAC, because the address is the very thing the run changes.
    QHash<QString, int> webPorts;
    for (int row = 0; row < proxy->rowCount(); ++row) {
        // The index comes from the view's proxy model, so rows are matched by their record and not
        // by position; a row without a record is passed over.
        DeviceInfo* d = page.model()->objectPointFromIndex(proxy->index(row, 1));
        if (d && ips.contains(fixedText(d->searchRsp.ip))) {
            page.model()->setCheckState(proxy->index(row, 0), Qt::Checked);
            webPorts.insert(QString::fromLatin1(d->searchRsp.mac), d->searchRsp.webPort);
        }
    }
    page.model()->updateTableHeadCheckState();
    // Stops before anything is sent if an address had no row or if other rows were still checked.
    ASSERT_EQ(page.model()->getCheckedDevices().size(), ips.size());
    page.passwordEdit()->setText("admin123");
    page.startIpEdit()->setText(start);
    page.mediaPortEdit()->setText("9000");
    page.gatewayEdit()->setText("10.77.0.1");
    page.netmaskEdit()->setText("255.255.255.0");
    QTest::mouseClick(page.modifyButton(), Qt::LeftButton);
    // Without this, a run that never started would satisfy the wait below at once.
    ASSERT_TRUE(page.controller().busy());
    ASSERT_TRUE(eventually([&] { return !page.controller().busy(); }, 40000));
    // Leftover checks would be counted in the next call, which expects just its own addresses to
    // be selected.
    page.model()->updateTableViewCheckState(Qt::Unchecked);

    // The run's own result isn't consulted; the proof is that a new search finds the devices at
    // the new addresses.
    ASSERT_TRUE(searchUntilFound(search, expected)) << lanAddresses().join(' ').toStdString();
    const QStringList after = lanAddresses();
    for (const QString& a : expected) {
        ASSERT_TRUE(after.contains(a)) << a.toStdString() << " in " << after.join(' ').toStdString();
        DeviceInfo* d = recordAt(a);
        EXPECT_EQ(d->searchRsp.netMode, 2) << "static";
        // The fallback of -1 makes a device whose MAC wasn't among the checked ones fail here.
        EXPECT_EQ(d->searchRsp.webPort, webPorts.value(QString::fromLatin1(d->searchRsp.mac), -1))
            << "the device keeps its web port";
        // 8080 is the port given to devsim at start, so this also catches a port that was already
        // wrong in the first search.
        EXPECT_EQ(d->searchRsp.webPort, 8080);
    }
    // Works only while the old and new ranges don't overlap, as in both calls below.
    for (const QString& a : ips)
        EXPECT_FALSE(after.contains(a)) << a.toStdString();
}

}  // namespace

TEST(DeviceInfoPageNet, ModifyGivesCheckedDevicesConsecutiveStaticAddresses)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for network namespaces";
    netbed::NetBed bed;
    if (!bed.ok())
        GTEST_SKIP() << bed.error();
    netbed::Process devsim = bed.startDevsim(
        {"--devices", std::to_string(kBedDevices), "--protocols", "multicast,search9333", "--activated", "--password", "admin123", "--set",
         "device.web_port=8080"});
    ASSERT_TRUE(devsim.running());
    // On Linux a network namespace belongs to a thread and is inherited by the threads it starts,
    // so this must come before the search and the page put workers to use.
    netbed::NsGuard inTool = bed.enterTool();
    ASSERT_TRUE(inTool.ok());
    jttest::registerTypes();
    ScriptedPageDialogs dialogs;
    PageDialogs* previous = PageDialogs::install(&dialogs);
    WZAppSetting* settings = Singleton<WZAppSetting>::instance();
    settings->defaultUser = "admin";
    {
        SearchFrame search;
        DeviceInfoFrame page;
        page.resize(1400, 700);
        page.show();
        EXPECT_EQ(page.stack()->currentIndex(), 0);

        // Device SDK road: the broadcast modify.
        settings->currentProtocol = 1;
        // Three of the six devices move; the others keep their addresses.
        modifyAndFind(search, page, {"10.77.1.2", "10.77.1.3", "10.77.1.4"}, "10.77.2.10",
                      {"10.77.2.10", "10.77.2.11", "10.77.2.12"});
        // Multicast road: the multicast update.
        settings->currentProtocol = 0;
        modifyAndFind(search, page, {"10.77.2.10", "10.77.2.11"}, "10.77.5.20", {"10.77.5.20", "10.77.5.21"});

        // A device that refuses the change (here: the wrong password, on either road) ends its
        // row with a failure, and the page is free again.
        for (int protocol : {1, 0}) {
            settings->currentProtocol = protocol;
            // Waits for a count instead of addresses, since the devices are by now spread over
            // several ranges.
            ASSERT_TRUE(searchAll(search));
            page.updateTableViewAll();
            page.show();
            jttest::pressHeaderBox(page.tableView());
            page.passwordEdit()->setText("not-the-password");
            // Port, gateway and netmask still hold what modifyAndFind typed. Six devices from .1
            // end at .6, so the address plan can't be the reason for the failure.
            page.startIpEdit()->setText("10.77.6.1");
            QTest::mouseClick(page.modifyButton(), Qt::LeftButton);
            ASSERT_TRUE(page.controller().busy());
            EXPECT_TRUE(eventually([&] { return !page.controller().busy(); }, 40000)) << "protocol " << protocol;
            const auto s = page.controller().summary();
            EXPECT_EQ(s.running, 0) << "protocol " << protocol;
            // Each row of the run must have failed; together with running at 0, none is left
            // hanging or counted as done.
            EXPECT_EQ(s.failed, page.controller().runList().size()) << "protocol " << protocol;
            // The next press of the header box has to start from an unchecked table to select all
            // rows.
            page.model()->updateTableViewCheckState(Qt::Unchecked);
            page.controller().stop();
            ASSERT_TRUE(eventually([&] { return !page.controller().busy(); }, 20000));
        }
        settings->currentProtocol = 0;

        // A run that would pass .255 is refused before anything is sent.
        ASSERT_TRUE(searchAll(search));
        page.updateTableViewAll();
        page.show();
        jttest::pressHeaderBox(page.tableView());
        // Six devices from .254 would need addresses up to .259.
        page.startIpEdit()->setText("10.77.7.254");
        // Drops earlier messages so that the sizes and indexes below count from this click.
        dialogs.messages.clear();
        QTest::mouseClick(page.modifyButton(), Qt::LeftButton);
        ASSERT_EQ(dialogs.messages.size(), 1);
        EXPECT_EQ(dialogs.messages[0].textId, 403);
        EXPECT_EQ(dialogs.messages[0].titleId, 95);
        EXPECT_FALSE(page.controller().busy());
        // A missing input names itself first.
        page.mediaPortEdit()->setText("70000");
        // 70000 is above the highest port, 65535, and is answered like a missing input. The start
        // address would still run past .255, so 104 instead of 403 shows which check comes first.
        QTest::mouseClick(page.modifyButton(), Qt::LeftButton);
        ASSERT_EQ(dialogs.messages.size(), 2);
        EXPECT_EQ(dialogs.messages[1].textId, 104);
    }
    // Emptied only after the search and the page are destroyed, so neither is left showing records
    // that have been withdrawn.
    QList<DeviceInfo*> none;
    Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(none);
    PageDialogs::install(previous);
}
