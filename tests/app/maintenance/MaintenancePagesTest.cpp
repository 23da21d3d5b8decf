// The reboot and restore-defaults pages, offscreen, against devsim's devices on loopback: the web
// API (JSON device API login, key exchange, secured requests) and the private protocol (SRP-6a
// login, parameter 521, command 303). Each test drives the real page and checks what the device
// holds afterwards; the selection dialog is answered through the page's dialog seam.
//
// One test per process (CTest runs each alone): the worker pool and the device SDK start once.
#include "AppTestSupport.h"
#include "bounded_wait.h"

#include "CXmlLanguage.h"
#include "ChangeDevice.h"
#include "BadKeyReplies.h"
#include "ChangePassword.h"
#include "LineEdit.h"
#include "onvif_device.h"
#include "CheckBoxTableView.h"
#include "DeveloperPage.h"
#include "DefaultSelection.h"
#include "DeviceInfoFrame.h"
#include "DeviceInfoMng.h"
#include "DeviceInfoUtil.h"
#include "QMultiEvent.h"
#include "EventLoop.h"
#include "FactoryIdentity.h"
#include "InProcessDevsim.h"
#include "JTNet.h"
#include "MaintenanceRecords.h"
#include "NewPasswordCases.h"
#include "shell/MessageTexts.h"
#include "OperationPageController.h"
#include "PageBedTest.h"
#include "PageDialogs.h"
#include "RebootCommand.h"
#include "RebootDevice.h"
#include "RecoveryDevice.h"
#include "UpgradeFrame.h"
#include "WebApiBed.h"
#include "WebApiSession.h"
#include "httpCurl.h"
#include "protocols/MediaSessionDevice.h"
#include "protocols/ParamStore.h"
#include "protocols/RestartCommand.h"
#include "protocols/UserAccounts.h"

#include <msg_types.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QJsonDocument>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include <algorithm>
#include <cstring>
#include <functional>
#include <future>

using devsim::WebApiConfig;
using devsim::WebFault;

namespace {

const char kRebootPath[] = "/API/Maintenance/DeviceReboot/Set";
const char kResetPath[] = "/API/Maintenance/Reset/Set";
const char kRangePath[] = "/API/Maintenance/Reset/Range";
const char kKeyPath[] = "/API/Maintenance/TransKey/Get";
// The device information page's identity edits and check boxes are "m_pEdit" and "m_pCheck"
// followed by these, in the order of FactoryIdentity::Field.
const char* const kIdentityEditNames[] = {"KeyID",       "BoardID",    "MainBoardName", "ProductType",
                                          "DeviceType",  "DeviceName", "FunctionCode",  "CustomType"};

using jttest::eventually;

// Valid texts for the device information page's identity edits, in their order.
std::array<QString, FactoryIdentity::FieldCount> identityTexts()
{
    // The position in this list is the FactoryIdentity::Field number. The first text is
    // hexadecimal, 0x1F2E = 7982, and the identity test reads it back with base 16.
    return {"0x1F2E", "BRD-0042", "WZ-DM-X1A", "P-7", "IPC-F", "Porch", "-5", "C-9"};
}

// The parser's verdict and error text are dropped, so a mistyped literal in a test shows up later
// as a failed comparison, not here.
Json::Value parse(const std::string& text)
{
    Json::Value v;
    Json::CharReaderBuilder b;
    std::string errs;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    r->parse(text.data(), text.data() + text.size(), &v, &errs);
    return v;
}

// Private-protocol devices: media session with the parameter store and the restart command.
class MediaHost {
public:
    // Shared handles to one simulated device and the parts attached to it. A Device whose dev is
    // null means that the start failed, which addMedia asserts on.
    struct Device {
        std::shared_ptr<devsim::MediaSessionDevice> dev;
        std::shared_ptr<devsim::ParamStore> params;
        std::shared_ptr<devsim::RestartCommand> restart;
    };
    // The thread may start only when the context and its work guard exist; the order of the
    // members below provides that.
    MediaHost() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~MediaHost()
    {
        // The devices are stopped while the io thread still runs. Only then are the guard released
        // and the context stopped, and the join comes before io_ is destroyed.
        for (auto& d : devices_)
            d.dev->stop();
        guard_.reset();
        io_.stop();
        thread_.join();
    }
    // `longForm`: the login answer asks for the long password form (bit 3 of the word at 228).
    Device add(bool longForm = true)
    {
        devsim::MediaSessionConfig cfg;
        cfg.password = webbed::kPassword;
        {
            // The probe is never started. It serves to obtain the default login answer, in which
            // one bit is then changed: 8 is bit 3, so a byte of 0x00 becomes 0x08 for the long
            // form, and 0x0F becomes 0x07 for the short one.
            devsim::MediaSessionDevice probe(io_, cfg);
            cfg.login_answer = probe.login_answer();
            cfg.login_answer[228] = static_cast<uint8_t>(longForm ? (cfg.login_answer[228] | 8) : (cfg.login_answer[228] & ~8));
        }
        Device d;
        d.dev = std::make_shared<devsim::MediaSessionDevice>(io_, cfg);
        if (!d.dev->start("127.0.0.1", 0))
            return {};
        d.params = std::make_shared<devsim::ParamStore>();
        d.params->attach(*d.dev);
        d.restart = std::make_shared<devsim::RestartCommand>(300);
        d.restart->attach(*d.dev, "127.0.0.1");
        // The form given here has to agree with the bit in the login answer, since the client
        // picks the layout from one and the device reads the other. The two accounts are why the
        // password test expects two entries in the list.
        devsim::serve_user_page(*d.dev, *d.params, longForm, {"admin", "guest"});
        // Gives the PTZ main command a prepared answer; the PTZ defaults test relies on it, as no
        // handler for that command is attached here.
        d.dev->set_answers(wznet::kMainPtzControl, 0xFFFF, {{0, {}, 0}});
        devices_.push_back(d);
        return d;
    }

private:
    // Members are initialised in this order: the context, then the guard on it, then the thread
    // that runs it. Moving thread_ up would start run() on a context that is not ready or has no
    // work.
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
    std::thread thread_;
    std::vector<Device> devices_;
};

// A test adds devices with addWeb or addMedia, builds a page, checks the rows with checkAll, and
// runs it with runToEnd. It then compares two sides: the status in the record, read through
// slot(), and what the simulated device counted or stored.
class MaintenancePages : public jttest::PageBedTest {
protected:
    void SetUp() override { setUpPages(0, {2, 4, 2, 60}); }

    void TearDown() override
    {
        // The runner is static and outlives the page. Several tests install lambdas that refer to
        // their own locals, so it must be gone before the next dialog could call it.
        RecoveryDevice::setDialogRunner(nullptr);
        tearDownPages();
    }

    // The caller passes 0 for the port its device does not have: web devices get no media port and
    // private ones no web port. The index goes into the name, so record 1 shows as "dev1".
    DeviceInfo* record(uint16_t webPort, uint16_t mediaPort, int i)
    {
        auto* r = new DeviceInfo();
        std::strcpy(r->searchRsp.ip, "127.0.0.1");
        r->searchRsp.webPort = webPort;
        r->searchRsp.mediaPort = mediaPort;
        std::snprintf(r->searchRsp.deviceName, sizeof r->searchRsp.deviceName, "dev%d", i);
        r->checkAddress();
        return r;
    }

    // Starts n devices and replaces the table's records with theirs. web_ grows with each call
    // while records_ is replaced, so a test that calls this in a loop reads web_.back() next to
    // records_[0]. The protocol setting is left alone: after an addMedia it stays at 1 unless the
    // test sets it.
    void addWeb(int n, WebApiConfig cfg = {})
    {
        QList<DeviceInfo*> records;
        for (int i = 0; i < n; ++i) {
            auto dev = host_.start(cfg);
            ASSERT_TRUE(dev);
            web_.push_back(dev);
            records.append(record(dev->port(), 0, i));
        }
        Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(records);
        records_ = records;
    }

    // An edition whose pages take the device SDK's road with the protocol setting 1.
    void addMedia(int n, bool longForm = true)
    {
        // Both settings are written directly, without a scope. A test that needs another edition
        // must therefore open its EditionScope after this call, or the 5 written here would
        // replace it.
        Singleton<WZAppSetting>::instance()->currentProtocol = 1;
        Singleton<WZAppSetting>::instance()->edition = 5;
        QList<DeviceInfo*> records;
        for (int i = 0; i < n; ++i) {
            auto d = media_.add(longForm);
            ASSERT_TRUE(d.dev);
            private_.push_back(d);
            records.append(record(0, d.dev->port(), i));
        }
        Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(records);
        records_ = records;
    }

    template <typename Page>
    void checkAll(Page& page)
    {
        // A refresh leaves the rows unchecked, so the table is filled first and the header box
        // pressed afterwards. Comparing the count with records_ makes sure the run that follows
        // covers all the devices.
        page.updateTableViewAll();
        page.show();
        jttest::pressHeaderBox(page.tableView());
        ASSERT_EQ(page.model()->getCheckedDevices().size(), records_.size());
    }

    template <typename Page>
    void runToEnd(Page& page, QPushButton* button)
    {
        // The page must be busy as soon as the click returns. If it refused the click with a
        // message, the number of messages in the failure text says so. Tests that expect a refusal
        // click the button themselves instead of coming through here.
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(page.controller().busy()) << "messages " << dialogs_.messages.size();
        ASSERT_TRUE(eventually([&] { return !page.controller().busy(); }, 60000));
        // The logout of the last device is queued after its end.
        ASSERT_TRUE(eventually([&] {
            // A record still in use would make a second run on the same page, or the end of the
            // test, meet the device in the middle of its logout.
            for (DeviceInfo* r : records_)
                if (r->inUse())
                    return false;
            return true;
        }, 20000));
    }

    // Each page keeps its own status in the record, and the slot is atomic because workers write
    // it. A page that never ran for the device leaves -1 there.
    int slot(int i, int page) const { return records_[i]->pageStatus[page].load(); }

    webbed::DeviceHost host_;
    MediaHost media_;
    QList<DeviceInfo*> records_;
    // After a single add call, index i in web_ or private_ belongs to records_[i]; after several
    // calls only the newest devices match the records.
    std::vector<std::shared_ptr<devsim::WebApiDevice>> web_;
    std::vector<MediaHost::Device> private_;
};

// ---- Reboot page ----------------------------------------------------------------------------

TEST_F(MaintenancePages, RebootOverTheWebApiRestartsEachDevice)
{
    WebApiConfig cfg;
    cfg.restart_ms = 300;
    addWeb(2, cfg);
    RebootDevice page;
    checkAll(page);
    runToEnd(page, page.rebootButton());
    for (int i = 0; i < 2; ++i) {
        // 33 is the success status of a reboot. The failure tests below get 31 for a reboot that
        // was refused or not answered properly, and 32 for a failed key step.
        EXPECT_EQ(slot(i, DeviceInfo::PAGE_REBOOT), 33) << i;
        EXPECT_EQ(web_[i]->state()["reboots"].asInt(), 1) << i;
        EXPECT_GE(web_[i]->secured_accepted(), 1) << "the reboot carried the proof";
        // The device went away and came back on its port.
        EXPECT_TRUE(eventually([&] { return web_[i]->restarts() == 1; }, 5000)) << i;
    }
    EXPECT_TRUE(page.rebootButton()->isEnabled());
    EXPECT_EQ(page.controller().summary().done, 2);
}

TEST_F(MaintenancePages, RebootOverThePrivateProtocolRestartsAndTheDeviceComesBack)
{
    // The same page and the same expected status as over the web API, but the proof is now the
    // count of restart commands the device received and the restarts it made.
    addMedia(2);
    RebootDevice page;
    checkAll(page);
    runToEnd(page, page.rebootButton());
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(slot(i, DeviceInfo::PAGE_REBOOT), 33) << i;
        EXPECT_EQ(private_[i].restart->commands(), 1) << i;
        EXPECT_TRUE(eventually([&] { return private_[i].restart->restarts() == 1; }, 5000)) << i;
    }
    // Back on the same port: a second reboot logs in again.
    const int logins = private_[0].dev->logins();
    runToEnd(page, page.rebootButton());
    EXPECT_EQ(private_[0].restart->commands(), 2);
    EXPECT_GT(private_[0].dev->logins(), logins);
    EXPECT_EQ(slot(0, DeviceInfo::PAGE_REBOOT), 33);
}

// Over the device SDK the reboot counts only when the device answered it with success: a device
// that refuses it for lack of rights, or never answers, has not accepted it.
TEST_F(MaintenancePages, ARefusedOrUnansweredRebootOverThePrivateProtocolIsAFailure)
{
    // The wait for an answer is shortened because the second device stays silent; the run can end
    // only when that wait is over.
    RebootCommand::setAnswerWait(std::chrono::milliseconds(1500));
    addMedia(3);
    // Answers the command properly, but with "no permission". The link works and the login
    // succeeded, so only the content of the answer can make this a failure.
    private_[0].dev->set_handler(303, [](const std::shared_ptr<devsim::MediaLink>& link, const wznet::MsgHeadWrap& h,
                                         const uint8_t*, size_t) {
        return link->send_msg(h, wznet::kAckNoPermission, {});
    });
    // Returning true without sending anything takes the command and leaves the caller without an
    // answer. The third device keeps its normal handler and serves as the comparison.
    private_[1].dev->set_handler(303, [](const std::shared_ptr<devsim::MediaLink>&, const wznet::MsgHeadWrap&,
                                         const uint8_t*, size_t) { return true; });
    RebootDevice page;
    checkAll(page);
    runToEnd(page, page.rebootButton());
    // The wait is static, so it is reset before the checks and does not reach into later runs.
    RebootCommand::setAnswerWait(std::chrono::milliseconds(0));
    EXPECT_EQ(slot(0, DeviceInfo::PAGE_REBOOT), 31) << "refused";
    EXPECT_EQ(slot(1, DeviceInfo::PAGE_REBOOT), 31) << "never answered";
    EXPECT_EQ(slot(2, DeviceInfo::PAGE_REBOOT), 33);
    EXPECT_EQ(private_[2].restart->commands(), 1);
    EXPECT_EQ(page.controller().summary().failed, 2);
}

TEST_F(MaintenancePages, RebootFailuresSetTheirStatusAndLogOut)
{
    addWeb(3);
    // Each device breaks at a different point: the key request fails with HTTP 500, the reboot is
    // refused in a readable answer, and the reboot is answered with something that is not JSON.
    // The first gives 32, the other two 31.
    web_[0]->set_fault(kKeyPath, WebFault::status500);
    web_[1]->set_fault(kRebootPath, WebFault::refuse, "fail");
    web_[2]->set_fault(kRebootPath, WebFault::not_json);
    RebootDevice page;
    checkAll(page);
    runToEnd(page, page.rebootButton());
    EXPECT_EQ(slot(0, DeviceInfo::PAGE_REBOOT), 32) << "key step failed";
    EXPECT_EQ(web_[0]->count(kRebootPath), 0) << "no reboot after a failed key step";
    EXPECT_EQ(slot(1, DeviceInfo::PAGE_REBOOT), 31);
    EXPECT_EQ(slot(2, DeviceInfo::PAGE_REBOOT), 31);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(records_[i]->inUse()) << i;
        // The logout is sent after the status is set, so its arrival at the device has to be
        // waited for. It is due on failed runs as well, otherwise the session would stay open on
        // the device.
        EXPECT_TRUE(eventually([&] { return web_[i]->logouts() >= 1; }, 5000)) << "logged out " << i;
    }
    EXPECT_EQ(page.controller().summary().failed, 3);
}

TEST_F(MaintenancePages, RebootChecksItsInputsFirst)
{
    addWeb(1);
    RebootDevice page;
    page.updateTableViewAll();
    page.show();
    // No row is checked yet, so the page answers with message 51. With the rows checked but the
    // password empty it is 222. Both clicks must end before a run is started.
    QTest::mouseClick(page.rebootButton(), Qt::LeftButton);
    ASSERT_EQ(dialogs_.messages.size(), 1);
    EXPECT_EQ(dialogs_.messages[0].textId, 51);
    jttest::pressHeaderBox(page.tableView());
    page.passwordEdit()->clear();
    QTest::mouseClick(page.rebootButton(), Qt::LeftButton);
    ASSERT_EQ(dialogs_.messages.size(), 2);
    EXPECT_EQ(dialogs_.messages[1].textId, 222);
    EXPECT_FALSE(page.controller().busy());
    // Twenty typed characters must end up as 16 at most, whatever the field held before.
    QTest::keyClicks(page.userEdit(), QString(20, QLatin1Char('u')));
    EXPECT_LE(page.userEdit()->text().size(), 16);
    EXPECT_EQ(web_[0]->requests().size(), 0u);
}

// ---- Selection dialog -------------------------------------------------------------------------

TEST(DefaultSelectionDialog, NetworkRadiosAreOneExclusivePairThatStartsEmpty)
{
    DefaultSelection d(nullptr, 0);
    d.show();
    // The two network choices stay hidden until network is ticked, and even then neither is
    // preselected, so the user has to decide between the whole network and all but the network
    // parameters.
    EXPECT_TRUE(d.m_rAll->isHidden());
    EXPECT_TRUE(d.m_rExceptNetwork->isHidden());
    EXPECT_TRUE(d.m_cHttpAll->isHidden()) << "mode 0 hides the web groups";
    EXPECT_TRUE(d.m_pComCloudType->isHidden());
    d.m_cNetwork->click();
    EXPECT_FALSE(d.m_rAll->isHidden());
    EXPECT_FALSE(d.m_rAll->isChecked());
    EXPECT_FALSE(d.m_rExceptNetwork->isChecked());
    d.m_rAll->click();
    d.m_rExceptNetwork->click();
    EXPECT_TRUE(d.m_rExceptNetwork->isChecked());
    EXPECT_FALSE(d.m_rAll->isChecked());
    d.m_rExceptNetwork->click();
    EXPECT_TRUE(d.m_rExceptNetwork->isChecked()) << "a checked radio stays checked";
    d.m_rAll->click();
    EXPECT_TRUE(d.m_rAll->isChecked());
    EXPECT_FALSE(d.m_rExceptNetwork->isChecked());
    // In Qt a checked radio of an exclusive group does not let go by a plain uncheck, so the
    // dialog has to clear the pair on purpose. Without that a hidden choice would still be set at
    // the next tick.
    d.m_cNetwork->click();
    EXPECT_TRUE(d.m_rAll->isHidden());
    EXPECT_FALSE(d.m_rAll->isChecked()) << "unchecking network clears the choice";
}

TEST(DefaultSelectionDialog, WhatEachModeConfirms)
{
    {
        DefaultSelection d(nullptr, 0);
        d.show();
        d.m_cAll->click();
        d.m_cRecord->click();  // off again; "All" stays checked
        d.m_rAll->click();
        d.m_bConfirm->click();
        EXPECT_TRUE(d.confirmed);
        EXPECT_TRUE(d.m_cAll->isChecked());
        // The order is that of the flags in the parameter 521 test below: display, record,
        // advanced, intelligent, network, device, system, except, pairing, alarm, all. Record is
        // false because it was clicked off again, and except is false because the other radio was
        // chosen.
        const std::array<bool, 11> want{true, false, true, true, true, true, true, false, true, true, true};
        EXPECT_EQ(d.mediaFlags, want);
    }
    {
        DefaultSelection d(nullptr, 1);
        d.show();
        // Two ticks and no radio: only positions 3 (network) and 6 (AI) may be set, and positions
        // 8 and 9, the two network choices, stay false.
        d.m_cHttpNetwork->click();
        d.m_cHttpAI->click();
        d.m_bConfirm->click();
        // channel, record, alarm, network, device, system, ai, event, except, all
        const std::array<bool, 10> noRadio{false, false, false, true, false, false, true, false, false, false};
        EXPECT_EQ(d.httpFlags, noRadio) << "network without a radio carries neither choice";
    }
    {
        DefaultSelection d(nullptr, 1);
        d.show();
        d.m_cHttpNetwork->click();
        d.m_rAll->click();
        d.m_bConfirm->click();
        // With the radio chosen, exactly one of the two last flags follows it: 9 for all, 8 for
        // except.
        EXPECT_TRUE(d.httpFlags[9]);
        EXPECT_FALSE(d.httpFlags[8]);
    }
    {
        DefaultSelection d(nullptr, 2);
        d.show();
        d.m_bConfirm->click();
        EXPECT_EQ(d.cloudType, 0) << "the combo untouched";
    }
    {
        DefaultSelection d(nullptr, 0);
        d.show();
        d.m_cDisplay->click();
        // Escape closes the dialog without confirming, although a box was ticked before. The page
        // starts a run only from a confirmed dialog.
        QTest::keyClick(&d, Qt::Key_Escape);
        EXPECT_FALSE(d.confirmed) << "Escape leaves it unconfirmed";
        EXPECT_FALSE(d.isVisible());
    }
    {
        DefaultSelection d(nullptr, 0);
        d.show();
        d.m_cDisplay->click();
        d.m_bCancel->click();
        EXPECT_FALSE(d.confirmed);
    }
}

// ---- Records of the restore --------------------------------------------------------------------

TEST(RestoreRecords, Parameter521AgainstHandBuiltBytes)
{
    struct Case {
        std::array<bool, 11> flags;  // display record advanced intelligent network device system except pairing alarm all
        // The 13 bytes that carry meaning: the record size as a little-endian word, then nine
        // flags. The rest of the 24 bytes is checked separately as zero.
        uint8_t bytes[13];
    };
    // Byte 6 is the network and has three values: 0 when network is off or has no choice, 1 for
    // the whole network, 2 for all but the network parameters. With both choices set, as in the
    // second row, the whole network wins. Display is byte 4, alarm byte 7, advanced byte 10 and
    // pairing byte 12, so the order in the record is not that of the flags.
    const Case cases[] = {
        {{}, {24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {{true, true, true, true, true, true, true, true, true, true, true}, {24, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
        {{false, false, false, false, true, false, false, true, false, false, false}, {24, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0}},
        {{false, false, false, false, false, false, false, true, false, false, true}, {24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {{false, false, false, false, true, false, false, false, false, false, false}, {24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {{true, false, false, false, false, false, false, false, false, false, false}, {24, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {{false, false, false, false, false, false, false, false, false, true, false}, {24, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
        {{false, false, true, false, false, false, false, false, true, false, false}, {24, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1}},
    };
    for (const Case& c : cases) {
        const QByteArray r = maintenance::restoreRecord(c.flags);
        // The size must equal the 24 in the record's first word, which the device reads as the
        // length.
        ASSERT_EQ(r.size(), 24);
        EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(c.bytes), 13), r.left(13));
        EXPECT_EQ(QByteArray(11, '\0'), r.mid(13)) << "reserved";
    }
}

TEST(RestoreRecords, ResetSetBodiesByOfferedGroups)
{
    using maintenance::parseResetRange;
    using maintenance::resetSetData;
    // Turns a device's range reply into the flags of the groups it offers. resetSetData combines
    // them with the user's choice.
    auto offered = [](const char* range) {
        std::array<bool, 11> o{};
        EXPECT_TRUE(parseResetRange(QByteArray(range), o));
        return o;
    };
    auto text = [](const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString(); };
    // ai, alarm, channel, device, network, record, system, event, except
    const std::array<bool, 9> all{true, true, true, true, true, true, true, true, false};
    // Except is true here while network is false. The two are passed on independently: the
    // expected body carries both as they were chosen.
    const std::array<bool, 9> noNetwork{true, true, true, true, false, true, true, true, true};
    const std::array<bool, 9> netExcept{false, false, false, false, true, false, false, false, true};
    struct Case {
        const char* range;
        std::array<bool, 9> choice;
        const char* want;
    };
    // The body names just the groups the device offered. A choice for a group it does not know is
    // left out, an offered group that was not chosen is sent as false, and a group offered as null
    // counts as not offered. Storage is named in the first row, beside channel, but not in the
    // last, where channel is missing. An offer of nothing but the secondary authentication gives
    // an empty body.
    const Case cases[] = {
        {R"({"data":{"channel":{},"storage":{}}})", all, R"({"channel":true,"storage":true})"},
        {R"({"data":{"secondary_authentication":{}}})", all, R"({})"},
        {R"({"data":{"network":{},"except_network_param":{}}})", noNetwork,
         R"({"except_network_param":true,"network":false})"},
        {R"({"data":{"network":{},"except_network_param":{}}})", netExcept,
         R"({"except_network_param":true,"network":true})"},
        {R"({"data":{"network":{},"except_network_param":{}}})", all,
         R"({"except_network_param":false,"network":true})"},
        {R"({"data":{"device":{},"storage":{},"alarm":null}})", all, R"({"device":true})"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text(resetSetData(c.choice, offered(c.range))), c.want) << c.range;
    std::array<bool, 11> o{};
    // Set beforehand so that the check below can tell flags left alone from flags cleared.
    o[0] = true;
    EXPECT_FALSE(parseResetRange("not json", o));
    EXPECT_TRUE(o[0]) << "an unreadable reply leaves the flags";
}

TEST(RestoreRecords, CloudFactoryTypeText)
{
    // The number picks a kind, and the device's own list is searched for a text containing it: 0
    // finds "go_inactive", 2 finds "factory_defaults". Nothing in the list fits 1, so a built-in
    // text is used, and the unknown number 5 also ends in one. With two fitting entries the last
    // one wins.
    const QStringList list{"go_inactive", "factory_defaults"};
    EXPECT_EQ(maintenance::cloudFactoryType(0, list), "go_inactive");
    EXPECT_EQ(maintenance::cloudFactoryType(1, list), "restore_defaults");
    EXPECT_EQ(maintenance::cloudFactoryType(2, list), "factory_defaults");
    EXPECT_EQ(maintenance::cloudFactoryType(5, list), "restore_to_inactive");
    EXPECT_EQ(maintenance::cloudFactoryType(1, {"restore_defaults_a", "restore_defaults_b"}), "restore_defaults_b");
}

// ---- Upgrade page's factory defaults ---------------------------------------------------------

// The edition that offers them, on both roads: each device restores its defaults, and each row the
// run started ends with the device's answer in the page's own status, as its text.
TEST_F(MaintenancePages, UpgradePageDefaultsEndEveryRowWithTheDevicesAnswer)
{
    constexpr int kDevices = 2;
    constexpr int kRestored = 5;
    // The web road comes first because addMedia switches the protocol setting to 1 and addWeb does
    // not switch it back.
    for (const int road : {0, 1}) {
        SCOPED_TRACE(road == 0 ? "web road" : "private road");
        if (road == 0)
            addWeb(kDevices);
        else
            addMedia(kDevices);
        // Opened after the devices are added, since addMedia writes edition 5. It ends with each
        // turn of the loop, after the page is gone.
        jttest::EditionScope edition(36);
        UpgradeFrame page;
        auto* button = page.findChild<QPushButton*>("m_pBtnDefault");
        // The page is not shown yet, so isVisible() would be false. isVisibleTo asks whether the
        // button would appear together with its page.
        ASSERT_TRUE(button && button->isVisibleTo(&page));
        checkAll(page);
        runToEnd(page, button);
        for (int i = 0; i < kDevices; ++i) {
            EXPECT_EQ(slot(i, DeviceInfo::PAGE_UPGRADE), kRestored) << i;
            // Compares the text in the row with the text belonging to status 5, so a correct
            // number with the wrong wording fails as well.
            EXPECT_EQ(records_[i]->getStatus(DeviceInfo::PAGE_UPGRADE), LoadStringFromID(DeviceInfo::statusTextId(kRestored)));
            // The web device counts resets in its state; for the private one a reset is a single
            // write of parameter 521.
            if (road == 0)
                EXPECT_EQ(web_[i]->state().get("resets", 0).asInt(), 1) << i;
            else
                EXPECT_EQ(private_[i].params->sets(521), 1) << i;
        }
    }
}

// ---- Restore page ---------------------------------------------------------------------------

TEST_F(MaintenancePages, RestoreOverTheWebApiSendsTheChosenGroups)
{
    addWeb(2);
    RecoveryDevice page;
    ASSERT_EQ(page.selectionMode(), 1) << "protocol 0: the web dialog";
    int opened = 0;
    // The dialog is opened once for the run and its answer is used for both devices; the counter
    // would show a dialog opened per device.
    RecoveryDevice::setDialogRunner([&](DefaultSelection& d) {
        ++opened;
        EXPECT_EQ(d.mode, 1);
        d.m_cHttpChannel->click();
        d.m_cHttpNetwork->click();
        d.m_rExceptNetwork->click();
        d.m_bConfirm->click();
    });
    checkAll(page);
    runToEnd(page, page.recoverButton());
    EXPECT_EQ(opened, 1) << "one dialog for the run";
    // Groups that were offered but not ticked must arrive as false and not be missing, because the
    // comparison is of the whole body.
    const Json::Value want = parse(R"({"channel":true,"record":false,"event":false,"ai":false,"network":true,
        "except_network_param":true,"device":false,"system":false,"alarm":false})");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(slot(i, DeviceInfo::PAGE_RECOVERY), 5) << i;
        EXPECT_EQ(web_[i]->state()["resets"].asInt(), 1) << i;
        EXPECT_EQ(web_[i]->state()["last_reset"], want) << web_[i]->state()["last_reset"].toStyledString();
        EXPECT_GE(web_[i]->secured_accepted(), 1);
    }
}

TEST_F(MaintenancePages, RestoreOfferedOnlyChannelAndStorage)
{
    addWeb(1);
    // The device offers two groups only. Although all are ticked, its reset body must name just
    // these two, not seven more that it does not know.
    web_[0]->set_state("reset_range", parse(R"({"channel":{},"storage":{}})"));
    RecoveryDevice::setDialogRunner([](DefaultSelection& d) {
        d.m_cHttpAll->click();
        d.m_bConfirm->click();
    });
    RecoveryDevice page;
    checkAll(page);
    runToEnd(page, page.recoverButton());
    EXPECT_EQ(slot(0, DeviceInfo::PAGE_RECOVERY), 5);
    EXPECT_EQ(web_[0]->state()["last_reset"], parse(R"({"channel":true,"storage":true})"));
}

TEST_F(MaintenancePages, RestoreOverThePrivateProtocolWritesParameter521)
{
    addMedia(2);
    RecoveryDevice page;
    ASSERT_EQ(page.selectionMode(), 0);
    RecoveryDevice::setDialogRunner([](DefaultSelection& d) {
        EXPECT_EQ(d.mode, 0);
        d.m_cDisplay->click();
        d.m_cAlarm->click();
        d.m_cNetwork->click();
        d.m_rExceptNetwork->click();
        d.m_bConfirm->click();
    });
    checkAll(page);
    runToEnd(page, page.recoverButton());
    // Traced from the clicks: display sets byte 4 to 1, network with the except choice sets byte 6
    // to 2, alarm sets byte 7 to 1. The array elements not listed are zero, which covers the
    // reserved part.
    const uint8_t want[24] = {24, 0, 0, 0, 1, 0, 2, 1, 0, 0, 0, 0, 0};
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(slot(i, DeviceInfo::PAGE_RECOVERY), 5) << i;
        ASSERT_EQ(private_[i].params->sets(521), 1) << i;
        EXPECT_EQ(private_[i].params->get(521).head, std::vector<uint8_t>(want, want + 24)) << i;
    }
}

TEST_F(MaintenancePages, EditionChoicesOverTheDeviceSdk)
{
    addMedia(1);
    // Edition 40: no dialog, every group with the whole network.
    {
        jttest::EditionScope edition(40);
        int opened = 0;
        // The runner only counts and confirms nothing. If this edition did open the dialog, the
        // count would show it and the run would not start.
        RecoveryDevice::setDialogRunner([&](DefaultSelection&) { ++opened; });
        RecoveryDevice page;
        checkAll(page);
        runToEnd(page, page.recoverButton());
        EXPECT_EQ(opened, 0);
        // Every flag is 1, the pairing in byte 12 included, and the network value 1 stands for the
        // whole network.
        const uint8_t want[24] = {24, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1};
        EXPECT_EQ(private_[0].params->get(521).head, std::vector<uint8_t>(want, want + 24));
    }
    // Edition 60 with the private protocol: the web dialog, stored as device-SDK groups with
    // pairing set (channel in the display place, event in the advanced place, AI in the
    // intelligent place).
    {
        jttest::EditionScope edition(60);
        RecoveryDevice::setDialogRunner([](DefaultSelection& d) {
            EXPECT_EQ(d.mode, 1);
            d.m_cHttpChannel->click();
            d.m_cHttpEvent->click();
            d.m_cHttpNetwork->click();
            d.m_rExceptNetwork->click();
            d.m_bConfirm->click();
        });
        RecoveryDevice page;
        checkAll(page);
        runToEnd(page, page.recoverButton());
        EXPECT_EQ(slot(0, DeviceInfo::PAGE_RECOVERY), 5);
        // Channel lands in byte 4, network without its parameters gives 2 in byte 6, event lands
        // in byte 10, and the pairing in byte 12 is set although nobody ticked it. The alarm,
        // which was not chosen, leaves byte 7 at 0.
        const uint8_t want[24] = {24, 0, 0, 0, 1, 0, 2, 0, 0, 0, 1, 0, 1};
        EXPECT_EQ(private_[0].params->get(521).head, std::vector<uint8_t>(want, want + 24));
    }
}

TEST_F(MaintenancePages, ARefusedParameterSetIsAFailure)
{
    addMedia(1);
    // The device now refuses parameter 521, so the login succeeds and the write itself fails. 6 is
    // the failed restore, against 5 for a good one.
    private_[0].params->refuse(521, 2);
    RecoveryDevice::setDialogRunner([](DefaultSelection& d) {
        d.m_cSystem->click();
        d.m_bConfirm->click();
    });
    RecoveryDevice page;
    checkAll(page);
    runToEnd(page, page.recoverButton());
    EXPECT_EQ(slot(0, DeviceInfo::PAGE_RECOVERY), 6);
}

TEST_F(MaintenancePages, AnUnconfirmedOrEmptySelectionQueuesNothing)
{
    addWeb(1);
    RecoveryDevice page;
    checkAll(page);
    // Three ways to leave the dialog without a usable choice: Escape after ticking a box, the
    // cancel button, and confirming with nothing ticked.
    const std::function<void(DefaultSelection&)> answers[] = {
        [](DefaultSelection& d) {
            d.m_cHttpRecord->click();
            QTest::keyClick(&d, Qt::Key_Escape);
        },
        [](DefaultSelection& d) { d.m_bCancel->click(); },
        [](DefaultSelection& d) { d.m_bConfirm->click(); },  // nothing chosen
    };
    for (const auto& answer : answers) {
        RecoveryDevice::setDialogRunner(answer);
        QTest::mouseClick(page.recoverButton(), Qt::LeftButton);
        EXPECT_FALSE(page.controller().busy());
        EXPECT_TRUE(page.recoverButton()->isEnabled());
    }
    // Gives a request that was queued by mistake the time to reach the device. Without the pause
    // the count could be read as zero too early.
    QTest::qWait(200);
    EXPECT_EQ(web_[0]->requests().size(), 0u);
    EXPECT_TRUE(dialogs_.messages.isEmpty());
}

TEST_F(MaintenancePages, RestoreFailuresSetTheirStatusAndLogOut)
{
    addWeb(3);
    // The run goes range, key, reset, and each device fails one step later than the one before.
    // The statuses are 26, 25 and 6. The counts show that the step after a failed one was not
    // sent.
    web_[0]->set_fault(kRangePath, WebFault::not_json);
    web_[1]->set_fault(kKeyPath, WebFault::status500);
    web_[2]->set_fault(kResetPath, WebFault::refuse, "fail");
    RecoveryDevice::setDialogRunner([](DefaultSelection& d) {
        d.m_cHttpAll->click();
        d.m_bConfirm->click();
    });
    RecoveryDevice page;
    checkAll(page);
    runToEnd(page, page.recoverButton());
    EXPECT_EQ(slot(0, DeviceInfo::PAGE_RECOVERY), 26) << "no range";
    EXPECT_EQ(web_[0]->count(kKeyPath), 0);
    EXPECT_EQ(slot(1, DeviceInfo::PAGE_RECOVERY), 25) << "key step failed";
    EXPECT_EQ(web_[1]->count(kResetPath), 0) << "nothing reset after the key step failed";
    EXPECT_EQ(slot(2, DeviceInfo::PAGE_RECOVERY), 6) << "a refusal in a 200 answer is a failure";
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(eventually([&] { return web_[i]->logouts() >= 1; }, 5000)) << "logged out " << i;
}

TEST_F(MaintenancePages, CloudRestoreSendsTheDevicesFactoryType)
{
    jttest::EditionScope edition(60);
    addWeb(1);
    // The device names its own factory types, which differ from the built-in texts, so the test
    // can see that the device's text is sent and not the default one.
    web_[0]->set_state("reset_range", parse(R"({"factory_type":{"items":["to_inactive","factory_defaults_x"]}})"));
    RecoveryDevice page;
    // In this edition the device type decides the dialog: the second entry gives mode 2, the cloud
    // dialog.
    page.devTypeCombo()->setCurrentIndex(1);
    ASSERT_EQ(page.selectionMode(), 2);
    RecoveryDevice::setDialogRunner([](DefaultSelection& d) {
        EXPECT_EQ(d.mode, 2);
        EXPECT_FALSE(d.m_pComCloudType->isHidden());
        // Entry 2 stands for the factory defaults. The device's list has "factory_defaults_x" for
        // it, and that text has to be sent.
        d.m_pComCloudType->setCurrentIndex(2);
        d.m_bConfirm->click();
    });
    checkAll(page);
    runToEnd(page, page.recoverButton());
    EXPECT_EQ(slot(0, DeviceInfo::PAGE_RECOVERY), 5);
    EXPECT_EQ(web_[0]->state()["last_reset"]["factory_type"].asString(), "factory_defaults_x");
    // With the private protocol the cloud restore is refused before anything is asked.
    Singleton<WZAppSetting>::instance()->currentProtocol = 1;
    QTest::mouseClick(page.recoverButton(), Qt::LeftButton);
    ASSERT_EQ(dialogs_.messages.size(), 1);
    EXPECT_EQ(dialogs_.messages[0].textId, 261);
}

TEST_F(MaintenancePages, TheRestorePagesRebootButtonFilesUnderRestore)
{
    // Edition 33 shows a reboot button on the restore page. The work is the ordinary reboot with
    // its success status 33, but the result must go into this page's own column, or the row here
    // would show nothing.
    jttest::EditionScope edition(33);
    WebApiConfig cfg;
    cfg.restart_ms = 200;
    addWeb(1, cfg);
    RecoveryDevice page;
    EXPECT_FALSE(page.rebootButton()->isHidden());
    checkAll(page);
    runToEnd(page, page.rebootButton());
    EXPECT_EQ(slot(0, DeviceInfo::PAGE_RECOVERY), 33);
    EXPECT_EQ(slot(0, DeviceInfo::PAGE_REBOOT), -1) << "the reboot page's column is untouched";
    EXPECT_EQ(web_[0]->state()["reboots"].asInt(), 1);
}

// ---- Name and type page --------------------------------------------------------------------

TEST_F(MaintenancePages, NameAndTypeAreWrittenAndReadBack)
{
    addWeb(2);
    ChangeDevice page;
    checkAll(page);
    page.nameCheck()->click();
    // The text is exactly 40 bytes. The web API has to carry it whole, whereas parameter 700 on
    // the private road keeps 31 bytes.
    page.nameEdit()->setText("Gate camera with a long name of 40 bytes");
    // Filled in but not ticked. The box decides, not the text, so the device must not receive a
    // type in the first run.
    page.typeEdit()->setText("ignored: not ticked");
    runToEnd(page, page.changeButton());
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(slot(i, DeviceInfo::PAGE_CHANGE_DEVICE), 37) << i;
        EXPECT_EQ(web_[i]->state()["device_name"].asString(), "Gate camera with a long name of 40 bytes") << i;
        EXPECT_FALSE(web_[i]->state().isMember("device_type")) << "an unticked value is not sent";
        EXPECT_EQ(slot(i, DeviceInfo::PAGE_CHANGE_PASSWORD), -1) << "the password page's column is untouched";
    }
    // Read back as the device reports it.
    page.typeCheck()->click();
    // The name is still ticked from the first run, so this run writes both values, and the device
    // has counted one factory set per run.
    page.typeEdit()->setText("NVR-8");
    runToEnd(page, page.changeButton());
    EXPECT_EQ(web_[0]->state()["factory_sets"].asInt(), 2);
    // Read back over the device's web API, as the device reports itself (off the GUI thread).
    WebApiTarget target;
    // Built by hand with the bed's own cookie and token, so this request needs no login and no
    // page.
    target.ip = "127.0.0.1";
    target.port = web_[0]->port();
    target.cookie = webbed::kCookie;
    target.token = webbed::kToken;
    const WebReply back = testwait::off_thread([target] { return WebApiSession(target).post("/API/SystemInfo/Base/Get"); });
    const QJsonObject info = back.json().value("data").toObject();
    EXPECT_EQ(info.value("device_name").toString(), "Gate camera with a long name of 40 bytes");
    EXPECT_EQ(info.value("device_type").toString(), "NVR-8");
}

TEST_F(MaintenancePages, NameAndTypeChecksAndFailures)
{
    addWeb(2);
    web_[0]->set_fault("/API/Maintenance/Customfactory/Set", WebFault::refuse, "fail");
    web_[1]->set_fault("/API/Maintenance/Customfactory/Set", WebFault::not_json);
    ChangeDevice page;
    checkAll(page);
    // A text without its tick is not a change: the page answers 234 and starts nothing.
    page.nameEdit()->setText("x");
    QTest::mouseClick(page.changeButton(), Qt::LeftButton);
    ASSERT_EQ(dialogs_.messages.size(), 1);
    EXPECT_EQ(dialogs_.messages[0].textId, 234) << "nothing ticked";
    page.nameCheck()->click();
    // With the private protocol the page's button is refused with 261. The setting goes back to 0
    // before the real run, which would otherwise be refused in the same way.
    Singleton<WZAppSetting>::instance()->currentProtocol = 1;
    QTest::mouseClick(page.changeButton(), Qt::LeftButton);
    ASSERT_EQ(dialogs_.messages.size(), 2);
    EXPECT_EQ(dialogs_.messages[1].textId, 261) << "web API only";
    Singleton<WZAppSetting>::instance()->currentProtocol = 0;
    runToEnd(page, page.changeButton());
    // 35 is a refusal that could be read, 36 an answer that could not. Successful changes end with
    // 37.
    EXPECT_EQ(slot(0, DeviceInfo::PAGE_CHANGE_DEVICE), 35);
    EXPECT_EQ(slot(1, DeviceInfo::PAGE_CHANGE_DEVICE), 36);
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(eventually([&] { return web_[i]->logouts() >= 1; }, 5000)) << "logged out " << i;
}

TEST_F(MaintenancePages, NameAndTypeOverTheDeviceSdkWriteParameter700)
{
    addMedia(1);
    ChangeDevice page;
    checkAll(page);
    // The page's button refuses a change with this protocol setting, so the operation is handed to
    // the controller directly. prepare puts the account, the name and the type into the record
    // before the work runs.
    PageOperation op;
    op.work = &DeviceInfo::doChangeDeviceWork;
    op.prepare = [](DeviceInfo& d) { d.updateUserPwdNameAndType("admin", webbed::kPassword, "Door", "IPC-X"); };
    page.controller().start(records_, op);
    ASSERT_TRUE(eventually([&] { return !page.controller().busy(); }, 30000));
    EXPECT_EQ(slot(0, DeviceInfo::PAGE_CHANGE_DEVICE), 37);
    ASSERT_EQ(private_[0].params->sets(700), 1);
    const std::vector<uint8_t> got = private_[0].params->get(700).head;
    // The expected bytes come from the same builder the program uses; whether that builder is
    // right is checked against bytes written by hand in a separate test.
    const QByteArray want = maintenance::keyBackupRecord("Door", "IPC-X");
    EXPECT_EQ(got, std::vector<uint8_t>(want.begin(), want.end()));
}

// A name and type written over either road reach the device table the devices' searches answer
// from (devsim's web API and media session as `make run` runs them); an edition whose change goes
// over the web API on the private protocol setting logs in over the web API for it.
TEST_F(MaintenancePages, AWrittenNameIsWhatTheDevicesSearchesReport)
{
    devsim::InProcessDevsim sim({"--devices", "1", "--base-ip", "127.77.8.1", "--no-addresses", "--protocols",
                                 "webapi,media", "--activated", "--password", webbed::kPassword, "--set",
                                 "device.web_port=18086", "--set", "media.config_pages=1"});
    ASSERT_TRUE(sim.ok()) << sim.error();
    // Built by hand and not with record(), because this device has another address and is reached
    // on both its web port and its media port.
    auto* r = new DeviceInfo();
    std::strcpy(r->searchRsp.ip, "127.77.8.1");
    r->searchRsp.webPort = 18086;
    r->searchRsp.mediaPort = 9000;
    r->checkAddress();
    QList<DeviceInfo*> records{r};
    Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(records);
    records_ = records;
    ChangeDevice page;
    checkAll(page);
    struct Road {
        int protocol;
        int edition;  // 40 sends the change over the web API on either protocol
        const char* name;
        const char* type;
    };
    // Each road writes a different name and type, so a value left from the road before cannot pass
    // for the new one. The last pair has the private protocol setting but goes over the web API
    // because of edition 40.
    for (const Road& road : {Road{0, 5, "Gate", "IPC-W"}, Road{1, 5, "Door", "IPC-P"}, Road{1, 40, "Hall", "IPC-H"}}) {
        SCOPED_TRACE(std::to_string(road.protocol) + " edition " + std::to_string(road.edition));
        Singleton<WZAppSetting>::instance()->currentProtocol = road.protocol;
        Singleton<WZAppSetting>::instance()->edition = road.edition;
        PageOperation op;
        op.work = &DeviceInfo::doChangeDeviceWork;
        op.prepare = [road](DeviceInfo& d) { d.updateUserPwdNameAndType("admin", webbed::kPassword, road.name, road.type); };
        // Tells the controller that 37 counts as done for this operation.
        op.successStatuses = {37};
        page.controller().start(records_, op);
        // Waits for the record to be free as well, since the next road starts on the same one.
        ASSERT_TRUE(eventually([&] { return !page.controller().busy() && !r->inUse(); }, 30000));
        EXPECT_EQ(slot(0, DeviceInfo::PAGE_CHANGE_DEVICE), 37);
        // The device table is updated behind the answer, so the name is polled for up to 3
        // seconds. The model can be read directly afterwards.
        ASSERT_TRUE(eventually([&] { return sim.devices().get(0)->name == road.name; }, 3000))
            << "the table says " << sim.devices().get(0)->name;
        EXPECT_EQ(sim.devices().get(0)->model, road.type);
    }
}

TEST(MaintenanceRecordsBytes, Parameter700AgainstHandBuiltBytes)
{
    // A name of 40 letters is longer than its field and must be cut.
    const QByteArray r = maintenance::keyBackupRecord(QByteArray(40, 'n'), "T");
    ASSERT_EQ(r.size(), 1032);
    QByteArray want(1032, '\0');
    // The size 1032 is 0x0408, stored with the low byte first: 08 04. Byte 4 is the mask of the
    // values present, 0x30 with both given and 0 with neither.
    want[0] = char(0x08);
    want[1] = char(0x04);
    want[4] = char(0x30);
    // The type starts at 136 and the name at 168, 32 bytes apart. The loop fills 168 to 198 with
    // 31 letters, and byte 199 stays zero as the end of the text.
    want[136] = 'T';
    for (int i = 0; i < 31; ++i)
        want[168 + i] = 'n';
    EXPECT_EQ(r, want) << "31 bytes of the name and a NUL";
    EXPECT_EQ(maintenance::keyBackupRecord({}, {}).mid(4, 4), QByteArray(4, '\0')) << "mask 0";
}

// ---- Developer page -------------------------------------------------------------------------

TEST_F(MaintenancePages, DeveloperQueryReadsTheSwitchesAndSetIsNotSupported)
{
    addWeb(2);
    // One device answers with a switch turned on, the other with something that is not JSON, so
    // success and failure are seen in the same run.
    web_[0]->set_state("telnet_switch", true);
    web_[1]->set_fault("/API/Maintenance/DeveloperMode/Get", WebFault::not_json);
    DeveloperPage page;
    checkAll(page);
    runToEnd(page, page.queryButton());
    // This page reports through the record's current status and not through a page slot: 42 for a
    // query that was read, 41 for one that was not.
    EXPECT_EQ(records_[0]->status.load(), 42);
    EXPECT_EQ(records_[0]->telnetSwitch, "true");
    EXPECT_EQ(records_[0]->exportDiskSwitch, "false");
    EXPECT_EQ(records_[1]->status.load(), 41);
    EXPECT_TRUE(records_[1]->telnetSwitch.isEmpty()) << "texts change only on success";
    // The next query after "true" carries "data" as the empty text.
    runToEnd(page, page.queryButton());
    EXPECT_EQ(web_[0]->state()["developer_last_request"]["data"], Json::Value(""));
    // Set: the device defines no request; every device ends "not supported", nothing is sent.
    const size_t before = web_[0]->requests().size();
    runToEnd(page, page.setButton());
    EXPECT_EQ(records_[0]->status.load(), 58);
    EXPECT_EQ(records_[0]->getStatus(DeviceInfo::PAGE_CURRENT), LoadStringFromID(264));
    EXPECT_EQ(web_[0]->count("/API/Maintenance/DeveloperMode/Get"), 2);
    EXPECT_GE(web_[0]->requests().size(), before);
    EXPECT_EQ(page.telnetCombo()->count(), 2);
    EXPECT_EQ(page.telnetCombo()->currentIndex(), 1);
}

TEST_F(MaintenancePages, DeveloperQueryOverTheDeviceSdkIsNotSupported)
{
    addMedia(1);
    DeveloperPage page;
    checkAll(page);
    runToEnd(page, page.queryButton());
    EXPECT_EQ(records_[0]->status.load(), 58) << "no private-protocol request is defined: an end, not a status that stays";
    EXPECT_FALSE(records_[0]->inUse());
}

// ---- Device information page, private road --------------------------------------------------

class DeviceInfoPage : public MaintenancePages {
protected:
    // Runs one of the page's buttons on every checked row and records the summary each time the
    // page is told to show it.
    void run(DeviceInfoFrame& page, void (DeviceInfoFrame::*click)())
    {
        // The rows stay checked between two runs on the same page, so the header box is pressed
        // only when nothing is checked.
        if (page.model()->getCheckedDevices().isEmpty())
            checkAll(page);
        shown_.clear();
        // Each summary is copied at the moment of the signal, so a test can look at the last one
        // the page was told to show and not at a later state of the controller.
        const QMetaObject::Connection watch =
            QObject::connect(&page.controller(), &OperationPageController::summaryChanged, &page,
                             [&] { shown_.push_back(page.controller().summary()); });
        (page.*click)();
        // Both results are kept in variables and asserted at the end. A failing ASSERT leaves the
        // function at once, and the connection would then stay and go on recording.
        const bool started = page.controller().busy();
        const bool ended =
            started && eventually([&] { return !page.controller().busy() && !records_[0]->inUse(); }, 30000);
        QTest::qWait(200);  // a late refresh would land now
        QObject::disconnect(watch);
        ASSERT_TRUE(started);
        ASSERT_TRUE(ended);
    }
    // Clicks one of the page's buttons with every row checked. With a `message` the click must
    // end in that message and queue nothing; without, the run must go out and end.
    void click(DeviceInfoFrame& page, QPushButton* button, int message)
    {
        // Assertions in here leave only this helper, so the callers wrap it in
        // ASSERT_NO_FATAL_FAILURE to end the test as well.
        checkAll(page);
        dialogs_.messages.clear();
        ASSERT_TRUE(button->isVisible());
        QTest::mouseClick(button, Qt::LeftButton);
        if (message) {
            ASSERT_EQ(dialogs_.messages.size(), 1);
            EXPECT_EQ(dialogs_.messages[0].textId, message);
            EXPECT_FALSE(page.controller().busy()) << "nothing is queued";
        } else {
            EXPECT_TRUE(dialogs_.messages.isEmpty());
            // Also waits for the record to be free, which covers the logout. Whether the work
            // succeeded is for the caller to check in the status.
            ASSERT_TRUE(eventually([&] { return !page.controller().busy() && !records_[0]->inUse(); }, 30000));
        }
    }
    std::vector<OperationPageController::Summary> shown_;
};

// Edition 13 on the device SDK's road: the row's status and the summary come from one status,
// announced once the device has answered.
TEST_F(DeviceInfoPage, RestoreReportsOneResultInTheRowAndTheSummary)
{
    addMedia(1);
    jttest::EditionScope edition(13);
    DeviceInfoFrame page;
    page.userEdit()->setText("admin");
    page.passwordEdit()->setText(webbed::kPassword);
    // The same page runs twice, first with the parameter accepted and then with it refused. The
    // refused write still reaches the device, so the count of sets goes up by one both times.
    for (const uint16_t ack : {uint16_t(0), wznet::kAckNoPermission}) {
        SCOPED_TRACE(ack);
        private_[0].params->refuse_sets(521, ack);
        const int sets = private_[0].params->sets(521);
        run(page, &DeviceInfoFrame::on_m_pBtnDefault_clicked);
        EXPECT_EQ(private_[0].params->sets(521), sets + 1);
        const int status = records_[0]->status.load();
        EXPECT_EQ(status, ack == 0 ? 5 : 6);
        // Only the last summary matters. It must agree with the row, done 1 for status 5 or failed
        // 1 for status 6, and show nothing as running.
        ASSERT_FALSE(shown_.empty());
        EXPECT_EQ(shown_.back().done, ack == 0 ? 1 : 0);
        EXPECT_EQ(shown_.back().failed, ack == 0 ? 0 : 1);
        EXPECT_EQ(shown_.back().running, 0);
    }
}

// A refused query of the time-server page is no record to write back: nothing is sent.
TEST_F(DeviceInfoPage, ARefusedTimeServerQuerySendsNoRecord)
{
    addMedia(1);
    DeviceInfoFrame page;
    page.findChild<QLineEdit*>("m_pEditUser_2")->setText("admin");
    page.findChild<QLineEdit*>("m_pEditPassword_2")->setText(webbed::kPassword);
    // The record is 292 bytes long, which is 0x0124, so its first two bytes are 24 01 in
    // little-endian order.
    std::vector<uint8_t> ntp(292, 0);
    ntp[0] = 0x24;
    ntp[1] = 0x01;
    private_[0].params->put(524, devsim::StoredPage{ntp, {}});
    // Enabling the time server reads the record, changes one byte and writes it back. When the
    // reading is refused there is nothing to write back, and a record of zeros would wipe the
    // device's settings.
    private_[0].params->refuse(524, wznet::kAckNoPermission);
    run(page, &DeviceInfoFrame::on_m_pBtnEnableNTP_clicked);
    EXPECT_EQ(records_[0]->status.load(), 6);
    EXPECT_EQ(private_[0].params->sets(524), 0) << "no zero-filled record went out";
    // Served again, the query is read and the switch set.
    private_[0].params->refuse(524, 0);
    run(page, &DeviceInfoFrame::on_m_pBtnEnableNTP_clicked);
    EXPECT_EQ(records_[0]->status.load(), 5);
    ASSERT_EQ(private_[0].params->sets(524), 1);
    const auto stored = private_[0].params->get(524).head;
    // Byte 56 is the switch, so the record must have at least 57 bytes before that byte can be
    // looked at.
    ASSERT_GE(stored.size(), 57u);
    EXPECT_EQ(stored[56], 1);
}

// The factory identity and the PTZ defaults on both roads: the private road writes parameters
// 700 and 582 and sends PTZ command 100; the web road writes the name and the type with the
// factory set, and says before anything goes out what its requests cannot carry.
TEST_F(DeviceInfoPage, IdentityAndPtzDefaultsOnBothRoads)
{
    using F = FactoryIdentity;
    enum class Button { Identity, Ptz };
    struct Case {
        const char* name;
        int protocol;  // 0 the web road, 1 the private road
        Button button;
        std::vector<F::Field> fields;  // the identity values checked
        int message;                   // the page's message; 0: the run goes out
        int status;                    // the device's status afterwards (-1: never queued)
    };
    const std::vector<F::Field> every = {F::KeyId,      F::BoardId,    F::MainBoardName, F::ProductType,
                                         F::DeviceType, F::DeviceName, F::FunctionCode,  F::CustomType};
    const std::vector<F::Field> nameAndType = {F::DeviceType, F::DeviceName};
    // Two messages tell two situations apart. 406 means that a checked value does not fit into the
    // web request, even if the name beside it would; 261 means that the web road has no such
    // request at all. In both the record keeps -1 because it was never queued.
    const Case cases[] = {
        {"identity, private road, every value", 1, Button::Identity, every, 0, 5},
        {"identity, private road, name and type", 1, Button::Identity, nameAndType, 0, 5},
        {"identity, web road, name and type", 0, Button::Identity, nameAndType, 0, 5},
        {"identity, web road, name only", 0, Button::Identity, {F::DeviceName}, 0, 5},
        {"identity, web road, every value", 0, Button::Identity, every, 406, -1},
        {"identity, web road, key ID beside the name", 0, Button::Identity, {F::KeyId, F::DeviceName}, 406, -1},
        {"PTZ defaults, private road", 1, Button::Ptz, {}, 0, 5},
        {"PTZ defaults, web road", 0, Button::Ptz, {}, 261, -1},
    };
    const std::array<QString, F::FieldCount> texts = identityTexts();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.protocol == 0)
            addWeb(1);
        else
            addMedia(1);
        // Set for each case, because addMedia leaves the setting at 1 and addWeb does not touch
        // it.
        Singleton<WZAppSetting>::instance()->currentProtocol = c.protocol;
        jttest::EditionScope edition(5);
        DeviceInfoFrame page;
        page.userEdit()->setText("admin");
        page.passwordEdit()->setText(webbed::kPassword);
        // One Input fills the page's fields and later builds the expected record, so the page and
        // the check start from the same values.
        F::Input in;
        in.text = texts;
        for (F::Field f : c.fields)
            in.checked[f] = true;
        // The widgets are found by object name, the prefix plus the name at position f. Every text
        // is filled in and only the boxes differ, so an unchecked value that went out anyway would
        // be noticed.
        for (int f = 0; f < F::FieldCount; ++f) {
            page.findChild<QLineEdit*>(QStringLiteral("m_pEdit") + QString(kIdentityEditNames[f]))->setText(texts[f]);
            page.findChild<QCheckBox*>(QStringLiteral("m_pCheck") + QString(kIdentityEditNames[f]))
                ->setChecked(in.checked[f]);
        }
        QPushButton* button = c.button == Button::Identity ? page.setButton()
                                                           : page.findChild<QPushButton*>("m_pBtnPTZDefault");
        ASSERT_NO_FATAL_FAILURE(click(page, button, c.message));
        EXPECT_EQ(records_[0]->status.load(), c.status);

        // What the device holds afterwards.
        const bool identity = c.button == Button::Identity && c.status == 5;
        const bool ptz = c.button == Button::Ptz && c.status == 5;
        if (c.protocol == 0) {
            // The newest device, since each case adds its own; its counters therefore start at
            // zero for the case.
            const Json::Value state = web_.back()->state();
            EXPECT_EQ(state.get("factory_sets", 0).asInt(), identity ? 1 : 0);
            for (const auto& [field, member] : {std::make_pair(F::DeviceName, "device_name"),
                                                std::make_pair(F::DeviceType, "device_type")}) {
                // A member must be present if its box was checked and absent otherwise: "name
                // only" leaves the device without device_type.
                if (identity && in.checked[field])
                    EXPECT_EQ(state[member].asString(), texts[field].toStdString());
                else
                    EXPECT_FALSE(state.isMember(member)) << member;
            }
            if (c.message) {
                EXPECT_EQ(web_.back()->logins(), 0) << "no login for a run that cannot go out";
            }
            continue;
        }
        const MediaHost::Device& device = private_.back();
        EXPECT_EQ(device.params->sets(700), identity ? 1 : 0);
        if (identity) {
            const QByteArray record = F::record(in);
            EXPECT_EQ(device.params->get(700).head, std::vector<uint8_t>(record.begin(), record.end()));
        }
        // A checked key ID is written to a second place too, parameter 582. There it is a
        // little-endian word at byte 4, so 0x1F2E is stored as 2E 1F 00 00, followed by the board
        // ID as zero-terminated text from byte 8.
        if (identity && in.checked[F::KeyId]) {
            const std::vector<uint8_t> ids = device.params->get(582).head;
            ASSERT_EQ(ids.size(), 32u);
            EXPECT_EQ(getLe32(ids.data() + 4), texts[F::KeyId].toUInt(nullptr, 16));
            EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(ids.data() + 8)), texts[F::BoardId].toUtf8());
        }
        // Counts the received messages with the PTZ main command and sub-command 100; each match
        // adds 1. The identity cases must leave it at 0.
        int restores = 0;
        for (const devsim::MediaReceived& m : device.dev->received())
            restores += m.main == wznet::kMainPtzControl && m.sub == 100;
        EXPECT_EQ(restores, ptz ? 1 : 0);
    }
}

// Load defaults and the time server on both roads: the private road writes parameters 521 and
// 524; the web road resets, with a secured Reset/Set, every group the device's Reset/Range
// offers, and refuses the time server, which it has no request for, before anything goes out.
TEST_F(DeviceInfoPage, DefaultsAndTimeServerOnBothRoads)
{
    enum class Button { Defaults, TimeServer };
    struct Case {
        const char* name;
        int protocol;       // 0 the web road, 1 the private road
        Button button;
        const char* range;  // web road: the groups the device's Reset/Range offers
        int message;        // the page's message; 0: the run goes out
        int status;         // the device's status afterwards (-1: never queued)
        const char* reset;  // web road: the groups the Reset/Set names; nullptr: none goes out
    };
    const char* const nine =
        R"({"channel":{},"record":{},"event":{},"ai":{},"network":{},"except_network_param":{},"device":{},)"
        R"("system":{},"alarm":{}})";
    // The device's offer decides the body. Nine offered groups give all true except
    // except_network_param, so the whole network is reset too. An offer of only the secondary
    // authentication still sends an empty body and succeeds, whereas no offer at all ends with 26
    // and sends no reset.
    const Case cases[] = {
        {"defaults, private road", 1, Button::Defaults, nullptr, 0, 5, nullptr},
        {"defaults, web road, nine groups offered", 0, Button::Defaults, nine, 0, 5,
         R"({"ai":true,"alarm":true,"channel":true,"device":true,"event":true,"except_network_param":false,)"
         R"("network":true,"record":true,"system":true})"},
        {"defaults, web road, storage beside the channel", 0, Button::Defaults, R"({"channel":{},"storage":{}})", 0,
         5, R"({"channel":true,"storage":true})"},
        {"defaults, web road, only the secondary authentication", 0, Button::Defaults,
         R"({"secondary_authentication":{}})", 0, 5, "{}"},
        {"defaults, web road, no group offered", 0, Button::Defaults, "{}", 0, 26, nullptr},
        {"time server, private road", 1, Button::TimeServer, nullptr, 0, 5, nullptr},
        {"time server, web road", 0, Button::TimeServer, nullptr, 261, -1, nullptr},
    };
    // The time-server record the private device holds: its server name stays as it was.
    std::vector<uint8_t> ntp(292, 0);
    putLe32(ntp.data(), 292);
    const char server[] = "ntp.devsim.test";
    // The size of the array includes the closing zero, so 16 bytes are copied to positions 88 to
    // 103. The text gives the record something to lose if the write did not start from what was
    // read.
    std::memcpy(ntp.data() + 88, server, sizeof server);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.protocol == 0) {
            addWeb(1);
            if (c.range)
                web_.back()->set_state("reset_range", parse(c.range));
        } else {
            addMedia(1);
            private_.back().params->put(524, devsim::StoredPage{ntp, {}});
        }
        Singleton<WZAppSetting>::instance()->currentProtocol = c.protocol;
        // Edition 22 shows the time-server panel, every other edition the main one.
        const bool timeServer = c.button == Button::TimeServer;
        jttest::EditionScope edition(timeServer ? 22 : 5);
        DeviceInfoFrame page;
        // The time-server panel has login fields of its own with the suffix _2, so filling in the
        // main ones would leave it without an account.
        const char* user = timeServer ? "m_pEditUser_2" : "m_pEditUser";
        const char* password = timeServer ? "m_pEditPassword_2" : "m_pEditPassword";
        page.findChild<QLineEdit*>(user)->setText("admin");
        page.findChild<QLineEdit*>(password)->setText(webbed::kPassword);
        QPushButton* button = page.findChild<QPushButton*>(timeServer ? "m_pBtnEnableNTP" : "m_pBtnDefault");
        ASSERT_NO_FATAL_FAILURE(click(page, button, c.message));
        EXPECT_EQ(records_[0]->status.load(), c.status);

        // What the device holds afterwards.
        if (c.protocol == 0) {
            const std::shared_ptr<devsim::WebApiDevice>& dev = web_.back();
            const Json::Value state = dev->state();
            // A Reset/Set with an empty body counts as a reset, so the expectation hangs on
            // c.reset being given and not on what it names.
            EXPECT_EQ(state.get("resets", 0).asInt(), c.reset ? 1 : 0);
            EXPECT_EQ(dev->count(kKeyPath), c.reset ? 1 : 0) << "the reset carries its own proof";
            if (c.reset) {
                EXPECT_EQ(state["last_reset"], parse(c.reset));
            }
            if (c.message) {
                EXPECT_EQ(dev->logins(), 0) << "no login for a run that cannot go out";
            }
            continue;
        }
        const devsim::ParamStore& params = *private_.back().params;
        EXPECT_EQ(params.sets(521), timeServer ? 0 : 1);
        EXPECT_EQ(params.sets(524), timeServer ? 1 : 0);
        if (timeServer) {
            // The expected record is the stored one with byte 56 switched on. Comparing all the
            // bytes shows that the rest was written back as it was read.
            std::vector<uint8_t> on = ntp;
            on[56] = 1;
            EXPECT_EQ(params.get(524).head, on) << "the switch alone changes";
        } else {
            // Every group but the pairing: the eight flags after the size word.
            std::vector<uint8_t> every(maintenance::kRestoreRecordSize, 0);
            putLe32(every.data(), maintenance::kRestoreRecordSize);
            // Fills bytes 4 to 11. The 1 in byte 6 is the whole network, and byte 12, the pairing,
            // stays 0. Edition 40 on the restore page differs in just that byte.
            std::fill(every.begin() + 4, every.begin() + 12, 1);
            EXPECT_EQ(params.get(521).head, every);
        }
    }
}

// A device found by the ONVIF search takes the ONVIF road on this page: load defaults is the
// device's own (soft) factory default; the time server, the PTZ defaults and the factory identity,
// which the ONVIF facade has no request for, end as not available with nothing sent.
TEST_F(DeviceInfoPage, AnOnvifFoundDeviceTakesTheOnvifRoadOrSaysItHasNone)
{
    enum class Button { Defaults, TimeServer, Ptz, Identity };
    struct Case {
        const char* name;
        int protocol;  // the protocol setting; the record's own road is ONVIF either way
        Button button;
        int status;
        int factoryDefault;  // what the device's factory default request carried (-1: none came)
    };
    const Case cases[] = {
        {"defaults, private protocol setting", 1, Button::Defaults, 5, 1},
        {"defaults, web protocol setting", 0, Button::Defaults, 5, 1},
        {"time server", 1, Button::TimeServer, DeviceInfo::kStatusNotOnThisRoad, -1},
        {"PTZ defaults", 1, Button::Ptz, DeviceInfo::kStatusNotOnThisRoad, -1},
        {"identity", 1, Button::Identity, DeviceInfo::kStatusNotOnThisRoad, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        devsim::OnvifDeviceConfig cfg;
        cfg.password = webbed::kPassword;
        devsim::OnvifDevice onvif(cfg);
        ASSERT_TRUE(onvif.start());
        // The ONVIF device's HTTP port goes where a web port would be; the mark set next is what
        // sends the record down the ONVIF road.
        DeviceInfo* r = record(static_cast<uint16_t>(onvif.http_port()), 0, 0);
        r->foundByOnvif = true;
        QList<DeviceInfo*> records{r};
        Singleton<DeviceInfoMng>::instance()->updateDeviceInfo(records);
        records_ = records;
        Singleton<WZAppSetting>::instance()->currentProtocol = c.protocol;
        const bool timeServer = c.button == Button::TimeServer;
        jttest::EditionScope edition(timeServer ? 22 : 5);
        DeviceInfoFrame page;
        page.findChild<QLineEdit*>(timeServer ? "m_pEditUser_2" : "m_pEditUser")->setText("admin");
        page.findChild<QLineEdit*>(timeServer ? "m_pEditPassword_2" : "m_pEditPassword")->setText(webbed::kPassword);
        // Filled in for each case, though only the identity case uses it: that button needs a
        // valid text and a checked box to get past the page's own checks.
        for (int f = 0; f < FactoryIdentity::FieldCount; ++f)
            page.identityEdit(f)->setText(identityTexts()[f]);
        page.identityCheck(FactoryIdentity::DeviceName)->setChecked(true);
        // Indexed by the value of Button, so the names must stay in the order of the enumerators.
        const char* names[] = {"m_pBtnDefault", "m_pBtnEnableNTP", "m_pBtnPTZDefault", "m_pBtnSet"};
        QPushButton* button = page.findChild<QPushButton*>(names[static_cast<int>(c.button)]);
        ASSERT_NO_FATAL_FAILURE(click(page, button, 0));
        EXPECT_EQ(r->status.load(), c.status);
        EXPECT_EQ(onvif.changes().factory_default, c.factoryDefault);
        // The road has no request for the time server or the presets, so neither a time setting
        // nor an operation with "Goto" in its name may appear among the requests.
        for (const devsim::OnvifRequest& q : onvif.requests()) {
            EXPECT_NE(q.op, "SetSystemDateAndTime");
            EXPECT_EQ(q.op.find("Goto"), std::string::npos) << q.op;
        }
        EXPECT_FALSE(onvif.requests().empty()) << "the device was logged in over ONVIF";
    }
}

// ---- Password page --------------------------------------------------------------------------

class PasswordPage : public MaintenancePages {
protected:
    // Fills the three fields and runs to the end. The caller must have filled the table and shown
    // the page. Rows are checked on the first call only, so it can be used repeatedly on one page.
    // A password the page itself refuses cannot go through here, since runToEnd demands a started
    // run.
    void change(ChangePassword& page, const QString& current, const QString& next, const QString& confirm)
    {
        page.passwordEdit()->setText(current);
        page.newPasswordEdit()->setText(next);
        page.confirmEdit()->setText(confirm);
        if (page.model()->getCheckedDevices().isEmpty())
            jttest::pressHeaderBox(page.tableView());
        runToEnd(page, page.modifyButton());
    }
    int status(int i) const { return slot(i, DeviceInfo::PAGE_CHANGE_PASSWORD); }
};

TEST_F(PasswordPage, OverTheWebApiTheNewPasswordLogsInAndTheOldOneIsRefused)
{
    addWeb(2);
    ChangePassword page;
    page.updateTableViewAll();
    page.show();
    // Both devices get their change from one run, and each is asked afterwards which password it
    // holds.
    change(page, webbed::kPassword, "N3wPassw0rd", "N3wPassw0rd");
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(status(i), 5) << i;
        EXPECT_EQ(web_[i]->password(), "N3wPassw0rd") << "the device opened the protected field";
        EXPECT_EQ(web_[i]->password_changes(), 1);
    }
    // The old password no longer logs in; the new one does.
    change(page, webbed::kPassword, "Th1rdPassw0rd", "Th1rdPassw0rd");
    EXPECT_NE(status(0), 5);
    EXPECT_EQ(web_[0]->password_changes(), 1);
    change(page, "N3wPassw0rd", "Th1rdPassw0rd", "Th1rdPassw0rd");
    EXPECT_EQ(status(0), 5);
    EXPECT_EQ(web_[0]->password(), "Th1rdPassw0rd");
}

TEST_F(PasswordPage, AUserListThatIsNotSuccessStillLetsTheChangeGoOn)
{
    addWeb(1);
    // The run reads the list of users before it sets the password. A refusal there must not stop
    // the change.
    web_[0]->set_fault("/API/SystemConfig/User/Get", WebFault::refuse, "fail");
    ChangePassword page;
    page.updateTableViewAll();
    page.show();
    change(page, webbed::kPassword, "N3wPassw0rd", "N3wPassw0rd");
    EXPECT_EQ(status(0), 5);
    EXPECT_EQ(web_[0]->password(), "N3wPassw0rd");
    // A User/Set answer without "result" is a failure even with HTTP 200.
    web_[0]->set_answer("/API/SystemConfig/User/Set", 200, R"({"data":{}})");
    change(page, "N3wPassw0rd", "Th1rdPassw0rd", "Th1rdPassw0rd");
    EXPECT_EQ(status(0), 6);
}

// A key step that fails sends no change: the row reports the failure and the device keeps its
// password.
TEST_F(PasswordPage, AFailedKeyStepIsAFailureAndSendsNoChange)
{
    addWeb(1);
    ChangePassword page;
    page.updateTableViewAll();
    page.show();
    // Each entry is one way for the key reply to be unusable. The device keeps its first password
    // throughout, so the same change can be tried again with the next one.
    for (const badkeys::Reply& r : badkeys::replies()) {
        SCOPED_TRACE(r.name);
        web_[0]->set_answer(kKeyPath, r.status, r.body);
        // The count before the run, so that the step can be shown to have run once more and failed
        // there, not earlier at the login.
        const int keyRequests = web_[0]->count(kKeyPath);
        change(page, webbed::kPassword, "N3wPassw0rd", "N3wPassw0rd");
        EXPECT_EQ(web_[0]->count(kKeyPath), keyRequests + 1) << "the key step ran";
        EXPECT_EQ(status(0), 6);
        EXPECT_EQ(web_[0]->count("/API/SystemConfig/User/Set"), 0);
        EXPECT_EQ(web_[0]->password(), webbed::kPassword);
    }
    // The device's own key reply again: the change goes through.
    web_[0]->clear_answer(kKeyPath);
    change(page, webbed::kPassword, "N3wPassw0rd", "N3wPassw0rd");
    EXPECT_EQ(status(0), 5);
    EXPECT_EQ(web_[0]->password(), "N3wPassw0rd");
}

TEST_F(PasswordPage, OverThePrivateProtocolTheLongFormTakesTheWholePassword)
{
    addMedia(1, true);
    ChangePassword page;
    page.updateTableViewAll();
    page.show();
    change(page, webbed::kPassword, "L0ngerThan8Bytes", "L0ngerThan8Bytes");
    ASSERT_EQ(status(0), 5);
    // Parameter 505 is the list of accounts, admin and guest, and is written as a whole. If only
    // the changed entry were sent, the other account would be missing.
    const auto entries = private_[0].params->get(505).records;
    ASSERT_EQ(entries.size(), 2u) << "the whole list goes back";
    // In the long form the password starts at byte 80 and the account name at byte 112, which
    // leaves room for 16 letters where the short form holds 8.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entries[0].data() + 80)), "L0ngerThan8Bytes");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entries[0].data() + 112)), "admin");
    EXPECT_EQ(entries[0][34], 1) << "HaveSwitch";
    EXPECT_EQ(private_[0].dev->password(), "L0ngerThan8Bytes");
    // The old password is refused; the new one logs in.
    change(page, webbed::kPassword, "Other0ne", "Other0ne");
    EXPECT_NE(status(0), 5);
    change(page, "L0ngerThan8Bytes", "Other0ne", "Other0ne");
    EXPECT_EQ(status(0), 5);
    EXPECT_EQ(private_[0].dev->password(), "Other0ne");
}

TEST_F(PasswordPage, TheShortFormRefusesWhatDoesNotFitAndWritesWhatDoes)
{
    addMedia(1, false);
    ChangePassword page;
    page.updateTableViewAll();
    page.show();
    // Twelve letters are more than the 8 of the short form. Cutting them would set a password that
    // the user does not know, so the run ends with 50 and nothing is written.
    change(page, webbed::kPassword, "TwelveChars1", "TwelveChars1");
    EXPECT_EQ(status(0), 50) << "9 bytes and more do not fit the short form: refused, not cut";
    EXPECT_EQ(private_[0].params->sets(505), 0);
    EXPECT_EQ(private_[0].dev->password(), webbed::kPassword);
    change(page, webbed::kPassword, "Eight8Ch", "Eight8Ch");
    ASSERT_EQ(status(0), 5);
    const auto entry = private_[0].params->get(505).records.at(0);
    // The password stands in two places, at 8 and at 16. Eight letters fill the field and leave no
    // closing zero, so the length is given when the text is read.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.data() + 8), 8), "Eight8Ch");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.data() + 16), 8), "Eight8Ch");
    EXPECT_EQ(entry[34], 1);
    EXPECT_EQ(private_[0].dev->password(), "Eight8Ch");
}

// A password with a Latin-1 letter is set in the bytes the login sends: the next run logs in
// with it, on both roads.
TEST_F(PasswordPage, APasswordWithALatin1LetterLogsInAfterwards)
{
    // The two escaped bytes are one letter in UTF-8, so the password has 9 letters but 10 bytes. A
    // road that counted or sent it in another encoding would set something else than what the next
    // login sends.
    const QString fresh = QString::fromUtf8("Passw\xc3\xb6rt1");
    const std::string utf8 = fresh.toUtf8().toStdString();
    // The web road first, because addMedia sets the protocol to 1 and nothing here sets it back.
    for (const bool web : {true, false}) {
        SCOPED_TRACE(web ? "web" : "private");
        if (web)
            addWeb(1);
        else
            addMedia(1, true);
        ChangePassword page;
        page.updateTableViewAll();
        page.show();
        change(page, webbed::kPassword, fresh, fresh);
        ASSERT_EQ(status(0), 5);
        EXPECT_EQ(web ? web_.back()->password() : private_.back().dev->password(), utf8);
        // The real proof: this run has to log in with the password just set before it can change
        // it again.
        change(page, fresh, "N3wPassw0rd", "N3wPassw0rd");
        EXPECT_EQ(status(0), 5) << "logged in with the password it set";
        EXPECT_EQ(web ? web_.back()->password() : private_.back().dev->password(), "N3wPassw0rd");
    }
}

TEST_F(PasswordPage, PasswordsThatCannotBeSentAreRefusedBeforeAnythingIsSent)
{
    addWeb(1);
    ChangePassword page;
    page.updateTableViewAll();
    page.show();
    // Empty: the run logs in and ends the device's change as too short.
    change(page, webbed::kPassword, QString(), QString());
    EXPECT_EQ(status(0), 49);
    EXPECT_TRUE(eventually([&] { return web_[0]->logouts() >= 1; }, 5000)) << "the run logged out";
    // Outside Latin-1: never turned into "?"; the page refuses it before any device is asked.
    const int logins = web_[0]->logins();
    // Neither Cyrillic letters nor the euro sign exist in Latin-1. In the second text the escape
    // takes exactly four digits, so the "cdefgh" after it are ordinary letters.
    for (const QString& p : {QString::fromUtf8("Пароль12"), QStringLiteral("ab\u20accdefgh")}) {
        page.newPasswordEdit()->setText(p);
        page.confirmEdit()->setText(p);
        QTest::mouseClick(page.modifyButton(), Qt::LeftButton);
        ASSERT_FALSE(dialogs_.messages.isEmpty());
        EXPECT_EQ(dialogs_.messages.last().textId, kPasswordNotCarried) << p.toStdString();
        EXPECT_FALSE(page.controller().busy());
    }
    // The count was taken after the first run, which did log in; an equal number now means that
    // the two refused texts caused no login.
    EXPECT_EQ(web_[0]->logins(), logins);
    EXPECT_EQ(web_[0]->count("/API/SystemConfig/User/Set"), 0);
    EXPECT_EQ(web_[0]->password(), webbed::kPassword);
}

TEST_F(PasswordPage, TheDevicesAccountRulesRefuseFirst)
{
    jttest::EditionScope edition(43);
    addWeb(1);
    ChangePassword page;
    page.updateTableViewAll();
    page.show();
    // The new password equals the user name, which gives 48; three letters give 49. Both are found
    // before a key is requested, so the device is asked neither for a key nor for a change.
    change(page, webbed::kPassword, "admin", "admin");
    EXPECT_EQ(status(0), 48) << "same as the user name";
    change(page, webbed::kPassword, "Ab1", "Ab1");
    EXPECT_EQ(status(0), 49) << "too short";
    EXPECT_EQ(web_[0]->count("/API/SystemConfig/User/Set"), 0);
    EXPECT_EQ(web_[0]->count("/API/Maintenance/TransKey/Get"), 0) << "rules end before the key exchange";
}

TEST_F(PasswordPage, ChecksOfThePage)
{
    addWeb(1);
    ChangePassword page;
    page.updateTableViewAll();
    page.show();
    EXPECT_TRUE(page.model()->getCheckedDevices().isEmpty()) << "no row checked after a refresh";
    QTest::mouseClick(page.modifyButton(), Qt::LeftButton);
    ASSERT_EQ(dialogs_.messages.size(), 1);
    EXPECT_EQ(dialogs_.messages[0].textId, 51);
    jttest::pressHeaderBox(page.tableView());
    // The two entries differ in the last letter only, which gives 227.
    page.newPasswordEdit()->setText("Abcdefg1");
    page.confirmEdit()->setText("Abcdefg2");
    QTest::mouseClick(page.modifyButton(), Qt::LeftButton);
    ASSERT_EQ(dialogs_.messages.size(), 2);
    EXPECT_EQ(dialogs_.messages[1].textId, 227);
    // The new passwords still differ at this point, yet the answer is 222, so the missing current
    // password is reported first.
    page.passwordEdit()->clear();
    QTest::mouseClick(page.modifyButton(), Qt::LeftButton);
    EXPECT_EQ(dialogs_.messages.last().textId, 222);
    // The field already holds 8 letters, and typing 20 more must stop at 16.
    QTest::keyClicks(page.newPasswordEdit(), QString(20, QLatin1Char('x')));
    EXPECT_EQ(page.newPasswordEdit()->text().size(), 16);
    EXPECT_FALSE(page.controller().busy());
}

// Each new password of the table on both roads: one the devices cannot keep is refused by the page
// and nothing reaches the device, not even a login; the others reach it in the bytes the login
// sends, and the next change logs in with them.
class NewPasswordOnThePasswordPage : public PasswordPage, public ::testing::WithParamInterface<bool> {};

TEST_P(NewPasswordOnThePasswordPage, ReachesTheDeviceAsTheLoginSendsItOrNothingDoes)
{
    // The parameter picks the road, true for the web API. A new device is added for every
    // password, so all its counters start at zero.
    const bool web = GetParam();
    for (const newpassword::Case& c : newpassword::cases()) {
        SCOPED_TRACE(c.name);
        if (web)
            addWeb(1);
        else
            addMedia(1, true);
        // Looks up the newest device when it is called, so the same check works for both roads.
        const auto devicePassword = [&] { return web ? web_.back()->password() : private_.back().dev->password(); };
        const auto logins = [&] { return web ? web_.back()->logins() : private_.back().dev->logins(); };
        ChangePassword page;
        page.updateTableViewAll();
        page.show();
        if (!c.carried) {
            jttest::pressHeaderBox(page.tableView());
            page.passwordEdit()->setText(webbed::kPassword);
            page.newPasswordEdit()->setText(c.text);
            page.confirmEdit()->setText(c.text);
            // The list of messages grows over the cases, so the check is for one more than before
            // and not for a fixed number.
            const int shown = dialogs_.messages.size();
            QTest::mouseClick(page.modifyButton(), Qt::LeftButton);
            ASSERT_EQ(dialogs_.messages.size(), shown + 1);
            EXPECT_EQ(dialogs_.messages.last().textId, kPasswordNotCarried);
            EXPECT_FALSE(page.controller().busy());
            // Refused before the login: the device must not have received a single message. The
            // button is clicked directly because runToEnd would fail on a run that never starts.
            EXPECT_EQ(logins(), 0);
            if (web)
                EXPECT_TRUE(web_.back()->requests().empty());
            else
                EXPECT_TRUE(private_.back().dev->received().empty());
            EXPECT_EQ(devicePassword(), webbed::kPassword);
            continue;
        }
        change(page, webbed::kPassword, c.text, c.text);
        EXPECT_EQ(status(0), 5);
        // The device must hold the UTF-8 bytes of the text, and the change after it logs in with
        // them.
        EXPECT_EQ(devicePassword(), c.text.toUtf8().toStdString());
        change(page, c.text, "N3wPassw0rd", "N3wPassw0rd");
        EXPECT_EQ(status(0), 5) << "logged in with the password it set";
        EXPECT_EQ(devicePassword(), "N3wPassw0rd");
    }
}

// The two roads become separate tests with readable names, so a failure names the road.
INSTANTIATE_TEST_SUITE_P(Roads, NewPasswordOnThePasswordPage, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "WebRoad" : "PrivateRoad");
                         });

// ---- Initialise: what the record sends and how results map ------------------------------------

TEST(InitialiseRecord, ActivationRequestOfBothVariants)
{
    DeviceInfo d;
    jttest::setText(d.searchRsp.devIdB64, "aWQ=");
    jttest::setText(d.searchRsp.devEncB64, "a2V5");
    // Gives the two extra values of the full variant, an empty text and false, which are checked
    // below as "conn ipc pwd" and "is sync pwd".
    d.updateActivateInfo("", false);
    const QJsonObject full = QJsonDocument::fromJson(initialActivationRequest(d, true, "F1rstPass")).object();
    EXPECT_EQ(full.value("delay").toInt(), 200);
    EXPECT_EQ(full.value("timeout").toInt(), 3000);
    ASSERT_TRUE(full.value("data").isString()) << "the device list travels as a JSON text";
    // Decoded twice: the request is JSON, and its "data" is a string that holds JSON again. A
    // nested object instead of a string would fail the check above.
    const QJsonObject dev =
        QJsonDocument::fromJson(full.value("data").toString().toUtf8()).object().value("device").toArray().at(0).toObject();
    EXPECT_EQ(dev.value("id").toString(), "aWQ=");
    EXPECT_EQ(dev.value("key").toString(), "a2V5");
    EXPECT_EQ(dev.value("password").toString(), "F1rstPass");
    EXPECT_EQ(dev.value("is sync pwd"), QJsonValue(false));
    EXPECT_EQ(dev.value("conn ipc pwd"), QJsonValue(QString()));
    const QJsonObject shortForm = QJsonDocument::fromJson(
        QJsonDocument::fromJson(initialActivationRequest(d, false, "x")).object().value("data").toString().toUtf8()).object();
    // QJsonObject lists its keys in sorted order, so this comparison is for exactly these three
    // members and does not depend on the order they were written in.
    EXPECT_EQ(shortForm.value("device").toArray().at(0).toObject().keys(), (QStringList{"id", "key", "password"}));
}

// Stands in for the page and counts the row updates that announce the end of a run; others are
// ignored.
class RowRecorder : public DeviceRowView {
public:
    void updateTableView(DeviceInfo*, bool finished) override { ends += finished ? 1 : 0; }
    int ends = 0;
};

TEST(InitialiseRecord, ResultCodesMapToStatuses)
{
    // code -> status, and whether the device's run ends (11009 "need auth" keeps it running).
    const struct {
        // From 11000 to 11011 and for 11013 the status is the code minus 10943: 11000 gives 57,
        // 11013 gives 70. 11012 would give 69 but maps to 65, the same as 11008, and so does a
        // code outside the table such as 12000.
        int code, status;
        bool ends;
    } cases[] = {{11000, 57, true}, {11001, 58, true}, {11002, 59, true}, {11003, 60, true}, {11004, 61, true},
                 {11005, 62, true}, {11006, 63, true}, {11007, 64, true}, {11008, 65, true}, {11009, 66, false},
                 {11010, 67, true}, {11011, 68, true}, {11012, 65, true}, {11013, 70, true}, {12000, 65, true}};
    for (const auto& c : cases) {
        DeviceInfo d;
        RowRecorder page;
        d.initialPage = &page;
        // Puts the record into the state of a running activation, in which it takes the result
        // event.
        d.operationCode = DeviceInfo::OP_INITIAL;
        d.loginActive = true;
        QMultiEvent ev(DeviceEventType::MultiActivate, c.code);
        // sendEvent delivers before it returns, so the status, the row and loginActive can be read
        // directly afterwards.
        QCoreApplication::sendEvent(&d, &ev);
        EXPECT_EQ(d.pageStatus[DeviceInfo::PAGE_INITIAL].load(), c.status) << c.code;
        EXPECT_EQ(page.ends, c.ends ? 1 : 0) << c.code;
        EXPECT_EQ(d.loginActive.load(), !c.ends) << "an ended activation frees the record " << c.code;
        // The page was declared after the record and is destroyed first, so the record must not
        // keep a pointer to it.
        d.initialPage = nullptr;
    }
    bool parsed = false;
    // The reply says success but names another device, so it must not count for this one: the
    // result is 11008, "no response".
    EXPECT_EQ(DeviceInfo::multiResultCode(DeviceInfo::MultiKind::Activate, "own",  0,
                                          R"({"dev id":"other","result":"success"})", &parsed), 11008)
        << "a result naming another device counts as no response";
    // Here the name matches, so the text of the result decides and is translated to its code,
    // 11013.
    EXPECT_EQ(DeviceInfo::multiResultCode(DeviceInfo::MultiKind::Activate, "own", 0,
                                          R"({"dev id":"own","result":"ipc rule not met"})", &parsed), 11013);
}

}  // namespace
