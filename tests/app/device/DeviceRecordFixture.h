#pragma once
// Recording stand-ins of the transports and the worker pool, recording pages, and a fixture that
// installs them around each device-record test.

#include "CXmlLanguage.h"
#include "DeviceInfo.h"
#include "DeviceRoads.h"
#include "DeviceRowView.h"
#include "Singleton.h"
#include "WZAppSetting.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace devtest {

struct QueuedWork {
    WorkFn fn;
    void* arg;
    bool priority;
};

// What the stand-ins saw and what they answer. One per test, reached through a global.
struct Recorder {
    std::mutex lock;
    std::vector<std::string> calls;
    std::vector<QueuedWork> work;
    std::vector<std::string> jsonRequests;   // multicast start texts
    std::vector<std::string> loginJson;
    std::vector<JTNetConnectionParam> connectParams;
    std::vector<std::string> webPosts;
    JTNetNewDevInfoEx lastModify{};
    uint32_t lastSetParamType = 0;
    std::vector<uint8_t> lastSetParamBody;
    uint32_t lastSetParamExSub = 0;
    void* lastUser = nullptr;

    bool connectFails = false;
    int setParamResult = 1;
    int setParamExResult = 1;
    int queryResult = 1;
    int ptzResult = 1;
    int8_t modifyResult = 1;
    int webLoginResult = 0;
    bool multiStartFails = false;
    int onvifQueryResult = 1;
    int onvifSetResult = 1;
    std::vector<uint8_t> onvifReadRecord;   // what the ONVIF read fills in, when set
    std::vector<uint8_t> lastOnvifSet;

    void note(const std::string& call)
    {
        std::lock_guard<std::mutex> g(lock);
        calls.push_back(call);
    }
    int count(const std::string& call)
    {
        std::lock_guard<std::mutex> g(lock);
        int n = 0;
        for (const auto& c : calls)
            n += (c == call);
        return n;
    }
};

Recorder& rec();
// The recording table.
DeviceRoads recordingRoads();

// A page that records every refresh it is asked for.
class RecordingPage : public DeviceRowView, public SearchRowView {
public:
    struct Refresh {
        DeviceInfo* record;
        bool finished;
        bool remove;
        bool search;
    };
    void updateTableView(DeviceInfo* record, bool finished) override
    {
        refreshes.push_back({record, finished, false, false});
    }
    void updateTableView(DeviceInfo* record, bool finished, bool remove) override
    {
        refreshes.push_back({record, finished, remove, true});
    }
    std::vector<Refresh> refreshes;
};

template <size_t N>
void setText(char (&field)[N], const char* text)
{
    std::memset(field, 0, N);
    std::memcpy(field, text, strnlen(text, N - 1));
}

class DeviceRecordTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The private-protocol road (edition 0, protocol 1) or the web-API road (protocol 0).
    void usePrivateRoad();
    void useWebRoad();
    // A record as the SDK search would have made it, owned by the fixture.
    DeviceInfo* makeRecord();
    // Delivers every posted event (the dispatcher runs here).
    static void pump();
    // The JSON device API answers a web login of the record with its session (cookie and token),
    // and the record takes it; the connection result that follows is left out, so no operation
    // starts.
    static void answerWebLogin(DeviceInfo* record);
    // Runs the queued work items in order (on this thread) until none is left.
    void runWork();
    // Sets a page pointer of every kind on the record to the one recording page.
    void attachAllPages(DeviceInfo* record);

    RecordingPage page;
    std::vector<DeviceInfo*> records;
    DeviceRoads saved{};
    int savedEdition = 0;
    int savedProtocol = 0;
    QTemporaryDir dir;
};

}  // namespace devtest
