// Network modify of device records over the multicast update, end to end against devsim in a
// namespace pair: the record's work item, the engine's two exchanges, the result back on the
// GUI thread as event 1023, and the device's address really changing.
#include "DeviceInfo.h"
#include "DeviceRowView.h"
#include "MultiSearch.h"
#include "MultiSearchReply.h"
#include "MulticastSearchUntil.h"
#include "NetBed.h"
#include "Singleton.h"
#include "WZAppSetting.h"
#include "device/SearchPageStandIn.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstring>
#include <thread>

using namespace std::chrono_literals;

namespace {

// A search result as the search page turns it into a reply record.
SearchDevRsp replyOf(const Json::Value& v)
{
    SearchDevRsp rsp{};
    EXPECT_TRUE(MultiSearchReply::parse(Json::FastWriter().write(v).c_str(), &rsp));
    return rsp;
}

using jttest::SearchPageStandIn;

class DeviceMulticastModify : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!netbed::NetBed::available(&why))
            GTEST_SKIP() << why;
        bed_ = std::make_unique<netbed::NetBed>();
        ASSERT_TRUE(bed_->ok()) << bed_->error();
        WZAppSetting* settings = Singleton<WZAppSetting>::instance();
        savedEdition_ = settings->edition;
        savedProtocol_ = settings->currentProtocol;
        settings->edition = 0;
        settings->currentProtocol = 0;   // the multicast road
    }
    void TearDown() override
    {
        WZAppSetting* settings = Singleton<WZAppSetting>::instance();
        settings->edition = savedEdition_;
        settings->currentProtocol = savedProtocol_;
    }
    // A multicast search from the tool side, repeated until it finds all `devices`.
    std::vector<Json::Value> search(size_t devices)
    {
        auto in = bed_->enterTool();
        return jttest::multicastSearchFor(devices);
    }
    std::unique_ptr<netbed::NetBed> bed_;
    netbed::Process sim_;
    int savedEdition_ = 0;
    int savedProtocol_ = 0;
};

TEST_F(DeviceMulticastModify, UpdateMovesTheDeviceAndWrongPasswordIsReported)
{
    sim_ = bed_->startDevsim(
        {"--protocols", "multicast", "--devices", "3", "--activated", "--password", "goodpass1"});
    ASSERT_GT(sim_.pid(), 0);
    const auto found = search(3);
    ASSERT_EQ(found.size(), 3u);

    DeviceInfo moved;
    const SearchDevRsp first = replyOf(found[0]);
    moved.updateDeviceInfo(&first, false);
    moved.userName = "admin";
    moved.password = "goodpass1";
    moved.updateSearchIPInfo("10.77.9.21", 0, 0, "", "", 2, "", "");
    SearchPageStandIn movedPage;
    moved.searchPage = &movedPage;

    DeviceInfo refused;
    const SearchDevRsp second = replyOf(found[1]);
    refused.updateDeviceInfo(&second, false);
    refused.userName = "admin";
    refused.password = "wrongpass";
    refused.updateSearchIPInfo("10.77.9.22", 0, 0, "", "", 2, "", "");

    {
        // The engine's sockets are made on the thread that starts it: the tool side.
        auto in = bed_->enterTool();
        DeviceInfo::doModifyIPWork(&moved);
        DeviceInfo::doModifyIPWork(&refused);
    }
    ASSERT_NE(moved.multiUpdateHandle, nullptr);
    QElapsedTimer clock;
    clock.start();
    while ((moved.status.load() < 0 || refused.status.load() < 0) && clock.elapsed() < 40000) {
        QCoreApplication::sendPostedEvents();
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(moved.pageStatus[DeviceInfo::PAGE_SEARCH].load(), 57) << "success";
    EXPECT_EQ(refused.status.load(), 59) << "check error";
    EXPECT_EQ(moved.multiUpdateHandle, nullptr) << "the dispatcher stopped the update";
    EXPECT_EQ(refused.multiUpdateHandle, nullptr);
    ASSERT_EQ(movedPage.calls.size(), 1u);
    EXPECT_EQ(movedPage.calls[0], std::make_pair(true, true));

    const auto after = search(3);
    std::set<std::string> ips;
    for (const auto& v : after)
        ips.insert(v["wired ip"].asString());
    EXPECT_EQ(ips.count("10.77.9.21"), 1u);
    EXPECT_EQ(ips.count("10.77.9.22"), 0u);
    EXPECT_EQ(ips.count(found[1]["wired ip"].asString()), 1u);
}

}  // namespace
