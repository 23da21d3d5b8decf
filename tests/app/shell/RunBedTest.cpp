// The bed that `make run` starts beside the tool (scripts/run-tool-devices.txt): every simulated
// listener is up, and a multicast modify works on an activated device as the tool comes.
#include "DeviceInfo.h"
#include "MultiSearch.h"
#include "MultiSearchReply.h"
#include "MulticastSearchUntil.h"
#include "NetBed.h"
#include "RunBedArgs.h"
#include "Singleton.h"
#include "WZAppSetting.h"
#include "nvc_api.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;

namespace {

using runbed::settingOf;
using runbed::valueOf;

// A bare TCP connect decides it, with nothing sent or read, so true means only that something
// listens there. It runs in whatever network the calling thread is in, which is why both callers
// hold the result of enterTool() first.
bool accepts(const std::string& ip, int port)
{
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    // On Linux the send timeout also bounds connect(), so an address that never answers costs two
    // seconds instead of the kernel's much longer retries.
    timeval tv{2, 0};
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
    close(s);
    return ok;
}

std::string readAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A search result as the search page turns it into a reply record.
SearchDevRsp replyOf(const Json::Value& v)
{
    // The parser takes text, so the parsed value is written out as JSON again. A failed parse is
    // recorded without stopping the test, and the caller goes on with whatever the zeroed record
    // holds by then.
    SearchDevRsp rsp{};
    EXPECT_TRUE(MultiSearchReply::parse(Json::FastWriter().write(v).c_str(), &rsp));
    return rsp;
}

// Each test gets a fresh bed with its own simulator, while the settings it changes are the
// process-wide ones.
class RunBed : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        if (!netbed::NetBed::available(&why))
            GTEST_SKIP() << why;
        args_ = runbed::arguments();
        ASSERT_FALSE(args_.empty()) << JT_RUN_TOOL_DEVICES;
        bed_ = std::make_unique<netbed::NetBed>();
        ASSERT_TRUE(bed_->ok()) << bed_->error();
        // The process id keeps runs that share a temporary directory from writing to one log.
        log_ = ::testing::TempDir() + "run-bed-devsim-" + std::to_string(getpid()) + ".log";
        sim_ = bed_->startDevsim(args_, 30s, log_);
        ASSERT_GT(sim_.pid(), 0) << readAll(log_);
        WZAppSetting* settings = Singleton<WZAppSetting>::instance();
        settings->edition = 5;          // the shipped config.xml
        settings->currentProtocol = 0;  // the multicast road, as the tool starts
    }
    void TearDown() override
    {
        // Google Test calls this after a skipped or failed SetUp too, so the simulator may never
        // have been started and the log name may still be empty.
        sim_.stop();
        if (!log_.empty())
            std::remove(log_.c_str());
    }
    // A multicast search from the tool side, repeated until `found` holds for its answers (every
    // device of the bed unless given).
    std::vector<Json::Value> search(const std::function<bool(const jttest::MulticastAnswers&)>& found = {})
    {
        auto in = bed_->enterTool();
        // std::stoul throws on the empty string that valueOf() gives for a missing option, so the
        // device list has to name --devices.
        const size_t devices = std::stoul(valueOf(args_, "--devices"));
        return jttest::multicastSearchUntil(found ? found : [devices](const jttest::MulticastAnswers& a) {
            return a.size() == devices;
        });
    }
    // Runs a multicast modify of one found device to `newIp`; returns its search-page status.
    int modify(const Json::Value& found, const std::string& newIp)
    {
        DeviceInfo record;
        const SearchDevRsp rsp = replyOf(found);
        record.updateDeviceInfo(&rsp, false);
        record.userName = "admin";
        record.password = QString::fromStdString(valueOf(args_, "--password"));
        record.updateSearchIPInfo(QString::fromStdString(newIp), 0, 0, "", "", 2, "", "");
        {
            // The tool side is held just for the call that starts the work; the waiting below
            // happens after it is left.
            auto in = bed_->enterTool();
            DeviceInfo::doModifyIPWork(&record);
        }
        QElapsedTimer clock;
        clock.start();
        // A negative status counts as still running. No event loop runs here, so posted events are
        // delivered by hand between short sleeps, and 40 seconds is the limit for a modify that
        // never reports.
        while (record.status.load() < 0 && clock.elapsed() < 40000) {
            QCoreApplication::sendPostedEvents();
            std::this_thread::sleep_for(10ms);
        }
        // Events posted between the loop's last delivery and the status change would otherwise
        // still be queued when the page status is read.
        QCoreApplication::sendPostedEvents();
        return record.pageStatus[DeviceInfo::PAGE_SEARCH].load();
    }

    std::vector<std::string> args_;
    std::unique_ptr<netbed::NetBed> bed_;
    std::string log_;
    // Declared after bed_, so it is destroyed before the bed that started it.
    netbed::Process sim_;
};

TEST_F(RunBed, EveryListenerIsUpAndAnActivatedDeviceTakesAMulticastModify)
{
    const int devices = std::stoi(valueOf(args_, "--devices"));
    const std::string log = readAll(log_);
    // The simulator can stay up although one of its listeners did not start, so its log is
    // searched for words of failure as well.
    for (const char* failure : {"failed", "cannot", "skipped"})
        EXPECT_EQ(log.find(failure), std::string::npos) << log;

    const std::string onvifPort = settingOf(args_, "onvif.port");
    ASSERT_FALSE(onvifPort.empty()) << "ONVIF keeps its own port";
    // The ONVIF port is read from the bed's own arguments, so changing it there needs no change
    // here; the other two are fixed.
    const std::map<std::string, int> ports = {{"web API", 80}, {"media session", 9000}, {"ONVIF", std::stoi(onvifPort)}};
    {
        auto in = bed_->enterTool();
        for (int i = 0; i < devices; ++i) {
            // Device addresses run on in the last octet from 1, so index 0 is the device ending in
            // .1 and index 4 the one ending in .5.
            const std::string ip = "10.77.1." + std::to_string(1 + i);
            for (const auto& [name, port] : ports)
                EXPECT_TRUE(accepts(ip, port)) << name << " of " << ip << ":" << port;
        }
    }

    const auto found = search();
    ASSERT_EQ(found.size(), size_t(devices));
    // Both pointers look into found, which must stay unchanged while they are in use. The first
    // device of each kind is taken.
    const Json::Value* activated = nullptr;
    const Json::Value* waiting = nullptr;
    for (const auto& v : found) {
        if (v["activated"].asBool() && !activated)
            activated = &v;
        if (!v["activated"].asBool() && !waiting)
            waiting = &v;
    }
    ASSERT_NE(activated, nullptr) << "the bed has activated devices";
    ASSERT_NE(waiting, nullptr) << "the bed has devices waiting for their first password";

    EXPECT_EQ(modify(*activated, "10.77.9.31"), 57) << "success";
    EXPECT_EQ(modify(*waiting, "10.77.9.32"), 58) << "not supported before activation";
    // Used twice: as the condition the search repeats for, and as the check on the answers it
    // finally returned.
    const auto movedThere = [](const jttest::MulticastAnswers& answers) {
        for (const auto& v : answers)
            if (v["wired ip"].asString() == "10.77.9.31")
                return true;
        return false;
    };
    EXPECT_TRUE(movedThere(search(movedThere)));
    // The moved device's web API and media session answer at its new address.
    auto in = bed_->enterTool();
    for (int port : {80, 9000}) {
        // The services may need a moment at the new address, so the connect is retried for ten
        // seconds. The clock is read between tries, so a last try can run a little past that.
        QElapsedTimer clock;
        clock.start();
        bool reached = accepts("10.77.9.31", port);
        while (!reached && clock.elapsed() < 10000) {
            std::this_thread::sleep_for(100ms);
            reached = accepts("10.77.9.31", port);
        }
        EXPECT_TRUE(reached) << "port " << port << " at the new address";
    }
}

// What a device reports over ONVIF about its network is what its search answer says.
TEST_F(RunBed, OnvifNetworkSettingsAgreeWithTheSearchAnswers)
{
    const auto found = search();
    ASSERT_EQ(found.size(), size_t(std::stoi(valueOf(args_, "--devices"))));
    const std::string password = valueOf(args_, "--password");
    const int onvifPort = std::stoi(settingOf(args_, "onvif.port"));
    auto in = bed_->enterTool();
    for (const auto& v : found) {
        const std::string ip = v["wired ip"].asString();
        WZNet_Onvif_t request{};
        std::snprintf(request.ip, sizeof request.ip, "%s", ip.c_str());
        request.http_port = static_cast<uint16_t>(onvifPort);
        std::snprintf(request.user, sizeof request.user, "admin");
        std::snprintf(request.password, sizeof request.password, "%s", password.c_str());
        request.timeout = 3;
        WZNet_RetVal_t ret{};
        NVC_Dev_s* dev = nvc_dev_open(&request, &ret);
        // No later check can work without a connection, so this one ends the test; the others only
        // record a mismatch and let the remaining devices be compared.
        ASSERT_NE(dev, nullptr) << ip;
        EXPECT_EQ(NVC_Get_profiles(dev), 0) << ip;  // the network queries need the profiles
        WZNet_NetworkInfo_s net{};
        EXPECT_EQ(NVC_Get_NetworkInterfacesInfo(dev, &net), 0) << ip;
        nvc_dev_close(dev);
        // Four numbers of up to three digits and three dots make 15 characters, which leaves one
        // byte for the terminator.
        char mask[16];
        std::snprintf(mask, sizeof mask, "%u.%u.%u.%u", net.netmask[0], net.netmask[1], net.netmask[2], net.netmask[3]);
        EXPECT_EQ(std::string(net.ip), ip);
        EXPECT_EQ(std::string(mask), v["wired mask"].asString()) << ip;
        EXPECT_EQ(std::string(net.gateway), v["wired gateway"].asString()) << ip;
        EXPECT_EQ(std::string(net.dns), v["wired dns1"].asString()) << ip;
        // Compared as yes or no: the text "dhcp" in the search answer means on, and any other text
        // counts as off.
        EXPECT_EQ(net.dhcp != 0, v["dhcp"].asString() == "dhcp") << ip;
    }
}

}  // namespace
