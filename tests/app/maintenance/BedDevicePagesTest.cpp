// Pages offscreen against one device of devsim as `make run` plays it (web API and media session
// with its configuration pages, one account): the firmware page's version query and match on both
// roads, each row ending with a status the summary counts; a password changed on one road is the
// one the other road logs in with, and one that breaks the family's rule is refused on both.
#include "../config/ConfigPageFixture.h"

#include "ChangePassword.h"
#include "LineEdit.h"
#include "OSDConfig.h"
#include "UpgradeFrame.h"

#include <QLabel>
#include <QLineEdit>
#include <QSet>

namespace {

constexpr int kQueried = 20;
constexpr int kNotOnThisRoad = DeviceInfo::kStatusNotOnThisRoad;

// A run of a page that may leave its controls enabled (the match): pressed, seen to start (its
// devices go to work), then followed until each of them has reported its end and every device is
// logged out. The end is that of this run: the work list and the busy flag alone still read as
// the end of the run before it.
bool pressAndFollow(OperationPageFrame& page, QPushButton* button, const std::function<bool()>& idle)
{
    OperationPageController& run = page.controller();
    QSet<DeviceInfo*> ended;
    const QMetaObject::Connection watch = QObject::connect(&run, &OperationPageController::rowChanged,
                                                           [&ended](DeviceInfo* d, bool finished) {
                                                               if (finished)
                                                                   ended.insert(d);
                                                           });
    QTest::mouseClick(button, Qt::LeftButton);
    const QList<DeviceInfo*> started = run.workList();
    const bool followed = !started.isEmpty() && eventually([&] {
        for (DeviceInfo* d : started)
            if (!ended.contains(d))
                return false;
        return run.isDone() && !run.busy() && idle();
    }, 60000);
    QObject::disconnect(watch);
    return followed;
}

struct VersionCase {
    int road;          // 0 the web road, 1 the private road
    int status;        // every row's status after the query and after the match
    bool read;         // the device's version was read
};

class VersionQueryPage : public ConfigPage, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionQueryPage, RowsEndWithTheStatusTheSummaryCounts)
{
    const VersionCase c = GetParam();
    Singleton<WZAppSetting>::instance()->edition = 13;
    // Each road a device of its own: CTest runs the two cases side by side, and a second device
    // on the same address could not listen.
    addBedDevice("127.77.9." + std::to_string(5 + c.road), static_cast<uint16_t>(18095 + c.road));
    Singleton<WZAppSetting>::instance()->currentProtocol = c.road;
    const std::string software = bed_->devices().get(0)->software;
    ASSERT_FALSE(software.empty());
    UpgradeFrame page;
    const auto painted = watchRows(page, {142, 145});
    checkAll(page);
    auto* query = page.findChild<QPushButton*>("m_pBtnQuery");
    auto* match = page.findChild<QPushButton*>("m_pBtnMatch");
    auto* version = page.findChild<QLineEdit*>("m_pEditVersion");
    ASSERT_TRUE(query && match && version);
    ASSERT_TRUE(query->isVisibleTo(&page));

    const auto expectRow = [&](const char* what) {
        SCOPED_TRACE(what);
        EXPECT_EQ(statusOf(0, DeviceInfo::PAGE_UPGRADE), c.status);
        EXPECT_EQ(records_[0]->getStatus(DeviceInfo::PAGE_UPGRADE), LoadStringFromID(DeviceInfo::statusTextId(c.status)));
        const auto s = page.controller().summary();
        EXPECT_EQ(s.done, c.read ? 1 : 0);
        EXPECT_EQ(s.failed, c.read ? 0 : 1);
        EXPECT_EQ(s.running, 0);
        EXPECT_EQ(page.summaryLabel()->text(), LoadStringFromID(401).arg(s.done).arg(s.failed).arg(0));
        expectRowsShown(*painted);
    };
    ASSERT_TRUE(runAndWait(page, query));
    expectRow("query");
    EXPECT_EQ(records_[0]->queriedVersion, c.read ? QString::fromStdString(software) : QString());

    // A match reads the version again and compares it with the typed one.
    for (const bool same : {true, false}) {
        version->setText(same ? QString::fromStdString(software) : QStringLiteral("V0.0.0"));
        ASSERT_TRUE(pressAndFollow(page, match, [this] { return allIdle(); }));
        expectRow(same ? "match, same version" : "match, another version");
        EXPECT_EQ(records_[0]->startMatchVersionNum(), c.read ? LoadStringFromID(same ? 146 : 147) : QString());
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, VersionQueryPage,
                         ::testing::Values(VersionCase{0, kNotOnThisRoad, false}, VersionCase{1, kQueried, true}),
                         [](const ::testing::TestParamInfo<VersionCase>& info) {
                             return std::string(info.param.road == 0 ? "WebRoad" : "PrivateRoad");
                         });

// A version read on the private road stays out of a later run on the web road, which reads none:
// the match there has no verdict and the version cell is empty, beside "not available".
TEST_F(ConfigPage, AMatchJudgesOnlyTheVersionItsOwnRunRead)
{
    Singleton<WZAppSetting>::instance()->edition = 13;
    jttest::ShippedTexts texts;
    addBedDevice("127.77.9.10", 18100);
    const QString software = QString::fromStdString(bed_->devices().get(0)->software);
    UpgradeFrame page;
    checkAll(page);
    auto* query = page.findChild<QPushButton*>("m_pBtnQuery");
    auto* match = page.findChild<QPushButton*>("m_pBtnMatch");
    auto* version = page.findChild<QLineEdit*>("m_pEditVersion");
    ASSERT_TRUE(query && match && version);
    const auto cell = [&](int textNumber) {
        const int column =
            CheckBoxTableModel::columnTextNumbers(page.model()->type(), 13).indexOf(textNumber);
        EXPECT_GE(column, 0);
        return page.model()->index(0, column).data().toString().toStdString();
    };

    Singleton<WZAppSetting>::instance()->currentProtocol = 1;
    ASSERT_TRUE(runAndWait(page, query));
    ASSERT_EQ(records_[0]->queriedVersion, software);
    ASSERT_EQ(cell(142), software.toStdString());

    Singleton<WZAppSetting>::instance()->currentProtocol = 0;
    version->setText(QStringLiteral("V0.0.0"));
    ASSERT_TRUE(pressAndFollow(page, match, [this] { return allIdle(); }));
    EXPECT_EQ(statusOf(0, DeviceInfo::PAGE_UPGRADE), kNotOnThisRoad);
    EXPECT_EQ(records_[0]->startMatchVersionNum().toStdString(), "") << "no verdict without a version read";
    EXPECT_EQ(cell(145), "");
    EXPECT_EQ(cell(142), "") << "the row shows no version this run did not read";

    // The query alike: its row starts from an empty version.
    Singleton<WZAppSetting>::instance()->currentProtocol = 1;
    ASSERT_TRUE(runAndWait(page, query));
    ASSERT_EQ(cell(142), software.toStdString());
    Singleton<WZAppSetting>::instance()->currentProtocol = 0;
    ASSERT_TRUE(runAndWait(page, query));
    EXPECT_EQ(statusOf(0, DeviceInfo::PAGE_UPGRADE), kNotOnThisRoad);
    EXPECT_EQ(cell(142), "");
}

// ---- One account per device ----

struct AccountCase {
    int changedOn;  // the road the password is changed on; the other road logs in with it
};

class OneAccount : public ConfigPage, public ::testing::WithParamInterface<AccountCase> {
protected:
    // Changes the device's password on the current road with the password page.
    void changePassword(const QString& from, const QString& to, int status)
    {
        ChangePassword page;
        checkAll(page);
        page.passwordEdit()->setText(from);
        page.newPasswordEdit()->setText(to);
        page.confirmEdit()->setText(to);
        ASSERT_TRUE(runAndWait(page, page.modifyButton()));
        EXPECT_EQ(statusOf(0, DeviceInfo::PAGE_CHANGE_PASSWORD), status);
    }
    // Reads the channel display with the OSD page, logging in with `password`: its row's status.
    int queryDisplay(const QString& password)
    {
        OSDConfig page;
        checkAll(page);
        page.passwordEdit()->setText(password);
        EXPECT_TRUE(runAndWait(page, page.queryButton()));
        return statusOf(0, DeviceInfo::PAGE_OSD);
    }
};

TEST_P(OneAccount, APasswordChangedOnOneRoadHoldsOnTheOther)
{
    const int changedOn = GetParam().changedOn;
    const int other = 1 - changedOn;
    // Each case a device of its own: CTest may run them side by side.
    addBedDevice("127.77.9." + std::to_string(8 + changedOn), static_cast<uint16_t>(18098 + changedOn));
    const QString given = QString::fromLatin1(webbed::kPassword);
    const QString changed = QStringLiteral("N3wPassw0rd");
    WZAppSetting* settings = Singleton<WZAppSetting>::instance();

    // A password that breaks the family's rule is refused; the device keeps its password.
    settings->currentProtocol = changedOn;
    changePassword(given, QStringLiteral("1234"), 6);
    EXPECT_EQ(bed_->devices().get(0)->password, webbed::kPassword);

    changePassword(given, changed, 5);
    EXPECT_EQ(bed_->devices().get(0)->password, changed.toStdString());
    settings->currentProtocol = other;
    EXPECT_EQ(queryDisplay(changed), 20) << "the other road logs in with the new password";
    EXPECT_NE(queryDisplay(given), 20) << "and no longer with the old one";
    settings->currentProtocol = changedOn;
    EXPECT_EQ(queryDisplay(changed), 20);
}

INSTANTIATE_TEST_SUITE_P(Roads, OneAccount, ::testing::Values(AccountCase{0}, AccountCase{1}),
                         [](const ::testing::TestParamInfo<AccountCase>& info) {
                             return std::string(info.param.changedOn == 0 ? "ChangedOnTheWebRoad" : "ChangedOnThePrivateRoad");
                         });

}  // namespace
