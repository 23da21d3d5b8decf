// A device object of the JSON device API logged in to a media-session device on loopback, for the
// device task tests: the device side runs on a thread of its own and records every request.
#pragma once

#include "jt_sdk_wrapper.h"

#include "DevConnection.h"
#include "login_record.h"
#include "le_bytes.h"
#include "protocols/MediaSessionHost.h"
#include "../wrapper_recorder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace task_test {

// The login answer's device information: a device class and 4 channels, ControlBit2 clear (no
// new record search of its own).
inline std::vector<uint8_t> device_info()
{
    std::vector<uint8_t> info(1232, 0);
    info[5] = 4;
    wznet::store_le16(info.data() + 6, 0x575A);
    info[166] = 4;  // channels
    return info;
}

class TaskBed : public ::testing::Test {
protected:
    void SetUp() override
    {
        wznet::set_conn_tick_ms(40);
        ASSERT_EQ(jt_sdk_wrapper_init(nullptr), 0);
        devsim::MediaSessionConfig cfg;
        cfg.password = "pw123456";
        cfg.login_answer = device_info();
        configure(cfg);
        dev = host.add(cfg);
        ASSERT_TRUE(dev);
        device = jt_create_device();
        char json[256];
        std::snprintf(json, sizeof json,
                      R"({"ip or id":"127.0.0.1","port":%u,"user":"admin","password":"pw123456","disable auto send msg":true})",
                      dev->port());
        ASSERT_EQ(jt_device_login(device, json, &jtapi_test::recorder::status, &jtapi_test::recorder::alarm, &rec), 0);
        ASSERT_TRUE(rec.wait([](const std::vector<jtapi_test::event>& ev) {
            for (const auto& e : ev)
                if (e.kind == "status" && jtapi_test::parse(e.text)["status"].asString() == "success")
                    return true;
            return false;
        }));
    }
    void TearDown() override
    {
        jt_destroy_device(device);
        jt_sdk_wrapper_uninit(nullptr);
    }
    // A fixture's own device settings (a live stream, refusals) before the device starts.
    virtual void configure(devsim::MediaSessionConfig&) {}
    // Every request of this main type the device received, in order.
    std::vector<devsim::MediaReceived> received(uint16_t main)
    {
        std::vector<devsim::MediaReceived> out;
        for (auto& m : dev->received())
            if (m.main == main)
                out.push_back(m);
        return out;
    }

    devsim::MediaSessionHost host;
    std::shared_ptr<devsim::MediaSessionDevice> dev;
    jtapi_test::recorder rec;
    void* device = nullptr;
};

}  // namespace task_test
