// The remote tests of one device object: builds the request record of a test type from JSON,
// hands it to the device SDK and turns the device's reply record into JSON for the caller.
#pragma once

#include <json/json.h>

#include <cstdint>

class CWZDevice;

class CParamRemoteTest {
public:
    explicit CParamRemoteTest(CWZDevice* owner) : owner_(owner) {}
    virtual ~CParamRemoteTest() = default;

    // 1 handed over and accepted, 0 refused by the device SDK, -1 without an owner.
    int ParamRemoteTest(uint32_t type, const Json::Value& request);
    static void JTRemoteTestCallback(uint32_t type, const void* data, uint32_t length, void* user);
    // 1 when a reply was converted and handed on, 0 when it was ignored.
    int RemoteTestEventProcess(uint16_t type, const uint8_t* data, uint32_t length);
    // The JSON of a reply record (exposed for tests).
    static Json::Value reply_json(uint16_t type, const uint8_t* data, uint32_t length);

private:
    CWZDevice* owner_;
    int32_t running_id_ = 0;
};
