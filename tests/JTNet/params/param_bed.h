// A logged-in device of the JSON device API against devsim's media-session device with its
// parameter store, on loopback; and the independent record codec in /usr/bin/python3.
#pragma once

#include "jt_sdk_wrapper.h"

#include "DevConnection.h"
#include "le_bytes.h"
#include "protocols/MediaSessionHost.h"
#include "protocols/ParamStore.h"
#include "../sdk_wrapper/wrapper_recorder.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <unistd.h>

namespace param_test {

// Two lowercase digits per byte, high nibble first: 0x5A gives "5a".
inline std::string hex(const std::vector<uint8_t>& v)
{
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t b : v) {
        s += d[b >> 4];
        s += d[b & 15];
    }
    return s;
}

// The empty indentation puts the whole value on one line, without a trailing newline.
inline std::string compact(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

// The parser's error text stays local, so a caller learns of bad input only from the value it
// gets; tests check its size or members.
inline Json::Value parse(const std::string& s)
{
    Json::Value v;
    std::string err;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    r->parse(s.data(), s.data() + s.size(), &v, &err);
    return v;
}

// Runs the codec script with `input` on its standard input; its output as JSON.
inline Json::Value python(const std::string& mode, const Json::Value& input)
{
    // mkstemp replaces the six X in place, so path must be a writable array; the shell command
    // below reads the file by that name.
    char path[] = "/tmp/param_codec_XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0)
        return {};
    const std::string text = compact(input);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    std::string out;
    // After a short write the script is not run, and out stays empty.
    if (written) {
        const std::string cmd = std::string("/usr/bin/python3 ") + PARAM_CODEC_DIR "/param_codec.py " + mode + " < " + path;
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[65536];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
                out.append(buf, n);
            ::pclose(p);
        }
    }
    ::unlink(path);
    return parse(out);
}

inline Json::Value tables()
{
    std::ifstream in(PARAM_CODEC_DIR "/page_tables.json");
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return parse(s);
}

struct device_info {
    uint8_t type = 0;       // bits 40 to 43 of the first word
    uint8_t channels = 3;
    uint8_t tv = 2;
    uint8_t alarm_outputs = 4;
    bool area = false;
};

// Builds the 1232-byte login answer, zero except for the fields set here. Bit 40 of the first word
// is the low bit of byte 5, since 5 * 8 = 40, so type 4 is stored as info[5] = 4.
inline std::vector<uint8_t> login_info(const device_info& d)
{
    std::vector<uint8_t> info(1232, 0);
    info[5] = d.type;
    wznet::store_le16(info.data() + 6, 0x575A);
    info[166] = d.channels;
    info[167] = d.tv;
    info[169] = d.alarm_outputs;
    if (d.area)
        info[416] = 0x10;
    return info;
}

// One simulated device with a parameter store and one device object logged in to it.
class ParamDevice {
public:
    // Each step that fails returns early and leaves ok false, so a test must assert ok before it
    // uses dev, store or handle, which may still be null.
    ParamDevice(devsim::MediaSessionHost& host, const device_info& d = {})
    {
        devsim::MediaSessionConfig cfg;
        cfg.password = "pw123456";
        cfg.login_answer = login_info(d);
        dev = host.add(cfg);
        if (!dev)
            return;
        store = std::make_shared<devsim::ParamStore>();
        store->attach(*dev);
        handle = jt_create_device();
        char json[256];
        std::snprintf(json, sizeof json,
                      R"({"ip or id":"127.0.0.1","port":%u,"user":"admin","password":"pw123456","disable auto send msg":true})",
                      dev->port());
        if (jt_device_login(handle, json, &jtapi_test::recorder::status, &jtapi_test::recorder::alarm, &rec) != 0)
            return;
        // A login call that returns 0 has only begun the login; the device counts as logged in
        // once a status event says "success".
        ok = rec.wait([](const std::vector<jtapi_test::event>& ev) {
            for (const auto& e : ev)
                if (e.kind == "status" && jtapi_test::parse(e.text)["status"].asString() == "success")
                    return true;
            return false;
        });
    }
    // The login was given the address of rec. This body runs before the members are destroyed, so
    // the handle goes while rec still exists.
    ~ParamDevice()
    {
        if (handle)
            jt_destroy_device(handle);
    }
    // A copy would destroy the same handle twice, and the callbacks would still point at the first
    // object's rec.
    ParamDevice(const ParamDevice&) = delete;
    ParamDevice& operator=(const ParamDevice&) = delete;

    // The query answer as text; `code` gets the result.
    std::string query(int page, int type, int* code = nullptr, const std::string& data = "")
    {
        Json::Value req;
        req["message"] = page;
        req["type"] = type;
        if (!data.empty())
            req["data"] = data;
        // One MiB for the answer, passed with its size; the text is read up to its NUL.
        std::vector<char> out(1 << 20);
        const int r = jt_query_param(handle, compact(req).c_str(), out.data(), static_cast<int>(out.size()));
        if (code)
            *code = r;
        return r == 0 ? std::string(out.data()) : std::string();
    }
    // Returns the SDK's own result, 0 for success, so that tests can check the exact refusal code.
    int set(int page, int type, const std::string& data)
    {
        Json::Value req;
        req["message"] = page;
        req["type"] = type;
        return jt_set_param(handle, compact(req).c_str(), data.c_str());
    }

    std::shared_ptr<devsim::MediaSessionDevice> dev;
    std::shared_ptr<devsim::ParamStore> store;
    jtapi_test::recorder rec;
    void* handle = nullptr;
    bool ok = false;
};

// Takes one draw per byte and keeps its low 8 bits, so a given seed gives the same bytes on each
// run.
inline std::vector<uint8_t> random_bytes(std::mt19937& rng, size_t n)
{
    std::vector<uint8_t> v(n);
    for (auto& b : v)
        b = static_cast<uint8_t>(rng());
    return v;
}

// A record as devices send it: its first u32 is its size.
inline std::vector<uint8_t> sized(std::vector<uint8_t> r)
{
    // r must hold at least 4 bytes, because the size overwrites the first four.
    wznet::store_le32(r.data(), static_cast<uint32_t>(r.size()));
    return r;
}
// The fill shows from byte 4 on: sized(472, 0x33) starts D8 01 00 00, then 0x33 to the end.
inline std::vector<uint8_t> sized(size_t n, uint8_t fill) { return sized(std::vector<uint8_t>(n, fill)); }

// The SDK started with a short connection tick, and a devsim host for the test's devices.
class PageBed : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Set before the SDK is started, so that it starts with the short tick.
        wznet::set_conn_tick_ms(40);
        // A fatal failure in SetUp keeps the test body from running.
        ASSERT_EQ(jt_sdk_wrapper_init(nullptr), 0);
    }
    void TearDown() override { jt_sdk_wrapper_uninit(nullptr); }

    // Outlives the ParamDevice objects in a test body, which are destroyed before TearDown stops
    // the SDK.
    devsim::MediaSessionHost host;
};

}  // namespace param_test
