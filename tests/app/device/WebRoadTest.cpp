// The tool's web road goes through the JSON device API: the production table of roads holds the
// jt_ entries, whose handles are looked up, so a destroyed device answers its code.
#include "DeviceRoads.h"

#include <gtest/gtest.h>

namespace {

TEST(WebRoad, DefaultRoadsReachTheJsonDeviceApi)
{
    const DeviceRoads& roads = DeviceRoads::defaults();
    void* device = roads.createDevice();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(roads.getDeviceType(device), 0) << "a device object before any login";
    WebLoginRequest request;
    request.device = device;
    request.loginJson = "{";
    EXPECT_EQ(roads.deviceLoginEx(&request), -3) << "the API's answer to text that is not JSON";
    EXPECT_EQ(roads.deviceLoginEx(nullptr), -4);
    EXPECT_EQ(roads.deviceLogout(device), 0);
    EXPECT_EQ(roads.destroyDevice(device), 0);
    EXPECT_EQ(roads.getDeviceType(device), -1);
    EXPECT_EQ(roads.deviceLogout(device), -4);
}

}  // namespace
