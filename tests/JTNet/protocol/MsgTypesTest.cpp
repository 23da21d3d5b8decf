// The table of message numbers and answer codes: each name carries the number the protocol gives
// it, and the variant-indexed tables reach the wire unchanged.
#include <WZSyncSocketWrapper.h>
#include <le_bytes.h>
#include <login_request.h>
#include <msg_types.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

using namespace wznet;

namespace {

// The numbers both ends of a connection must agree on to log in and to open an envelope.
static_assert(kMainLoginRequest == 31 && kMainHeartbeat == 32 && kMainTerminalInfo == 439);
static_assert(kMainLogin == 10000 && kSubLoginA == 10001 && kSubLoginM1 == 10002);
static_assert(kMainEnvelope == 10003 && kSubBigSecret == 621);
static_assert(kAckOk == 0 && kAckLoginRequired == 10000 && kAckBadServerProof == 10002 &&
              kAckLoginDenied11 == 10004 && kAckLoginDenied12 == 10005);
static_assert(kAckWrongUser == 11 && kAckWrongPassword == 12 && kAckNoPermission == 50);
static_assert(kMainAlarmReport == 890 && kMainAlarmReportEx == 891);
static_assert(kMainPtzControl == 101 && kMainRecordQuery == 111 && kMainRecordQueryNew == 112 &&
              kMainParamQuery == 211 && kMainParamSet == 216 && kSubChunkedTest == 723);
static_assert(kMainSearch == 11 && kMainModifyOld == 12 && kMainModify == 13 &&
              kMainBroadcastTool == 0xC001);

// The login request's type for variants 1 to 16 as the protocol lists them; any other variant
// sends the plain request.
constexpr uint16_t kVariantMain[16] = {617, 31, 619, 622, 31,  624, 627, 629,
                                       31,  31, 637, 638, 641, 642, 645, 647};

TEST(MsgTypes, LoginRequestCarriesItsVariantsType) {
  for (int variant = -1; variant <= 18; ++variant) {
    const uint16_t want =
        variant >= 1 && variant <= 16 ? kVariantMain[variant - 1] : uint16_t{31};
    const auto req = make_login_request(0, variant, 0, "admin", "pw", false);
    ASSERT_TRUE(req.has_value()) << variant;
    EXPECT_EQ(load_le16(req->data() + 4), want) << variant;
    EXPECT_EQ(login_main_of_variant(variant), want) << variant;
  }
}

// A request is held back for the SRP-6a login when it is a login request of one of these
// types: variants 15 and 16 (645, 647) are not among them.
TEST(MsgTypes, SensitiveRequestsAreTheListedLoginTypes) {
  const uint16_t sensitive[] = {31, 617, 619, 622, 624, 627, 629, 637, 638, 641, 642};
  for (uint32_t main = 0; main <= 0xFFFF; ++main) {
    const bool want =
        std::find(std::begin(sensitive), std::end(sensitive), main) != std::end(sensitive);
    EXPECT_EQ(WZSyncSocketWrapper::is_sensitive(static_cast<uint16_t>(main)), want) << main;
  }
}

}  // namespace
