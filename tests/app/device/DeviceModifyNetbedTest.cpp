// Network modify of a device record, end to end against devsim in a namespace pair: the real
// transports, the record's own work item, the device's address really changing.
#include "lan_bed.h"

#include "DeviceInfo.h"
#include "DeviceRowView.h"
#include "RepeatedSearch.h"
#include "Singleton.h"
#include "WZAppSetting.h"
#include "device/SearchPageStandIn.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstring>

namespace {

using jtnet_test::LanBed;
using jtnet_test::SearchResult;

// The index counts from 0 and the last byte from 1, so macOf(1) is 02:4a:54:00:00:02. The buffer
// holds the 17 characters and the closing zero, which fits indexes up to 254.
std::string macOf(int index)
{
    char buf[18];
    std::snprintf(buf, sizeof buf, "02:4a:54:00:00:%02x", index + 1);
    return buf;
}

// The device SDK's search, repeated until one finds the device with `mac`: its answer.
std::optional<SearchDevRsp> searchFor(const std::string& mac)
{
    std::optional<SearchDevRsp> found;
    // One attempt with its own result object. The matching record is copied out under the lock,
    // because the object ends with the attempt.
    const auto once = [&] {
        SearchResult result;
        JTNetSearchDevParam param{};
        param.callback = &SearchResult::callback;
        param.user = &result;
        JTNetSearchDev(&param);
        if (!result.wait())
            return false;
        std::lock_guard<std::mutex> lock(result.m);
        for (const auto& r : result.records)
            if (mac == r.mac)
                found = r;
        return true;
    };
    // A search that never finds the device only records a failure here and returns an empty
    // optional, so callers have to check it before using it.
    EXPECT_TRUE(jttest::searchUntil(once, [&] { return found.has_value(); })) << mac;
    return found;
}

using jttest::SearchPageStandIn;

// Delivers the events posted to this thread without an event loop, so that the record handles the
// results of its work.
void pump()
{
    for (int i = 0; i < 5; ++i)
        QCoreApplication::sendPostedEvents();
}

class DeviceModifyOnLan : public LanBed {
protected:
    void SetUp() override
    {
        LanBed::SetUp();
        // A skip or failure in the base set-up does not stop this function by itself, so it has to
        // leave before touching the settings.
        if (IsSkipped() || HasFatalFailure())
            return;
        WZAppSetting* settings = Singleton<WZAppSetting>::instance();
        // The settings are one object shared by the whole process, so the old values are kept and
        // put back in TearDown().
        savedEdition_ = settings->edition;
        savedProtocol_ = settings->currentProtocol;
        settings->edition = 0;
        settings->currentProtocol = 1;   // the device SDK's road
    }
    void TearDown() override
    {
        WZAppSetting* settings = Singleton<WZAppSetting>::instance();
        settings->edition = savedEdition_;
        settings->currentProtocol = savedProtocol_;
        LanBed::TearDown();
    }
    int savedEdition_ = 0;
    int savedProtocol_ = 0;
};

TEST_F(DeviceModifyOnLan, SdkBroadcastModifyChangesTheDevice)
{
    ASSERT_TRUE(start_devsim({"--devices", "3", "--activated", "--password", "secret77"}));
    enter_tool();
    const auto found = searchFor(macOf(1));
    ASSERT_TRUE(found);

    DeviceInfo record;
    record.updateDeviceInfo(&*found, false);
    record.userName = "admin";
    record.password = "secret77";
    record.updateSearchIPInfo("10.77.5.21", 9100, 8080, "10.77.0.1", "255.255.0.0", 2,
                              "10.77.0.53", "");
    SearchPageStandIn page;
    record.searchPage = &page;
    // The work item is called directly, so it runs on the test thread. pump() then delivers what
    // it posted.
    DeviceInfo::doModifyIPWork(&record);
    pump();
    EXPECT_EQ(record.pageStatus[DeviceInfo::PAGE_SEARCH].load(), 5);
    EXPECT_STREQ(record.searchRsp.ip, "10.77.5.21");
    ASSERT_EQ(page.calls.size(), 1u);
    EXPECT_EQ(page.calls[0], std::make_pair(true, true));

    // The record's fields show only what the tool believes. This search asks the device again, and
    // the MAC still identifies it after its address has changed.
    const auto after = searchFor(macOf(1));
    ASSERT_TRUE(after);
    EXPECT_STREQ(after->ip, "10.77.5.21");
    EXPECT_EQ(after->mediaPort, 9100);
    EXPECT_EQ(after->webPort, 8080);
    EXPECT_STREQ(after->dns1, "10.77.0.53");
}

TEST_F(DeviceModifyOnLan, RefusedOrUnsendableModifyLeavesTheDevice)
{
    ASSERT_TRUE(start_devsim({"--devices", "2", "--activated", "--password", "secret77"}));
    enter_tool();
    const auto found = searchFor(macOf(0));
    ASSERT_TRUE(found);

    DeviceInfo record;
    record.updateDeviceInfo(&*found, false);
    record.userName = "admin";
    // The address is valid here and the password is wrong, so the refusal comes from the login
    // data. The record must keep its old address.
    record.password = "guess";
    record.updateSearchIPInfo("10.77.6.1", 0, 0, "", "", 2, "", "");
    DeviceInfo::doModifyIPWork(&record);
    pump();
    EXPECT_EQ(record.status.load(), 6);
    EXPECT_STREQ(record.searchRsp.ip, found->ip);

    // Now the password is right, so the new address alone has to stop the change.
    record.password = "secret77";
    record.newIp = "10.77.006.1";   // does not parse: refused, never sent as 0.0.0.0
    DeviceInfo::doModifyIPWork(&record);
    pump();
    EXPECT_EQ(record.status.load(), 6);

    // One search covers both attempts: the device must still answer with the address it had at the
    // start.
    const auto after = searchFor(macOf(0));
    ASSERT_TRUE(after);
    EXPECT_STREQ(after->ip, found->ip);
}

}  // namespace
