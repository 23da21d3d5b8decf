// Take-in of device lists and the sealed requests built from them.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "Base64.h"
#include "Collector.h"
#include "Requests.h"
#include "Sealing.h"
#include "multisearch.h"

namespace {

using namespace multicast;

// Gives the raw 32-byte digest, not hex text, so it compares directly with the pwd_hash field. The
// length is passed explicitly, so zero bytes inside a salt are hashed too.
std::string sha256(const std::string& s) {
  unsigned char md[32];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

// The device's "info" is a JSON document carried as a string inside the outer JSON, so its quotes
// and backslashes must be escaped: {"dhcp":"auto"} goes in as {\"dhcp\":\"auto\"}. Without this
// the outer list would not parse.
std::string updateList(const std::string& infoJson) {
  std::string esc;
  for (char c : infoJson) {
    if (c == '"' || c == '\\') esc += '\\';
    esc += c;
  }
  return R"({"device":[{"id":"QQ==","key":"Qg==","password":"pw","username":"admin","info":")" + esc +
         R"("}]})";
}

// Runs one info document through take-in and request building, and returns the ids in the order
// they would be sent. The EXPECT_TRUE reports a refused list, which would otherwise look like a
// request with no ids.
std::vector<uint32_t> idsOf(const std::string& infoJson) {
  std::vector<UpdateInfo> e;
  EXPECT_TRUE(takeInUpdate(updateList(infoJson).c_str(), &e)) << infoJson;
  if (e.size() != 1) return {};
  auto r = buildUpdateRequest(e[0], false);
  return {r.update().ids().begin(), r.update().ids().end()};
}

TEST(Requests, UpdateSendsTheSetFieldsInTheFixedOrder) {
  struct Case {
    const char* info;
    std::vector<uint32_t> ids;
  };
  // The expected order does not depend on the order of the JSON keys: "dhcp" is written last in
  // the sixth case, yet its id 21 comes first. Zero ports and an empty "dhcp" count as unset and
  // send no id, while "static" and "auto" both do.
  const Case cases[] = {
      {R"({"wired ip":"10.0.0.9"})", {14}},
      {R"({"dhcp":"static"})", {21}},
      {R"({"dhcp":"auto"})", {21}},
      {R"({"dhcp":""})", {}},
      {R"({"web port":0,"media port":0})", {}},
      {R"({"media port":9000,"web port":80,"manufacture":"m","dhcp":"dhcp"})", {21, 6, 100, 19}},
      {R"({"cloud switch":true})", {}},
      {R"({"cloud switch":false,"net card":"eth1"})", {32, 33}},
      {R"({"dev name":"n","dev type":"t","ipv6":"fe80::1","wired dns1":"1","wired dns2":"2",)"
       R"("wired gateway":"g","wired mask":"m","wireless ip":"w","software":"ignored"})",
       {3, 1, 25, 17, 18, 16, 15, 20}},
  };
  for (const auto& c : cases) EXPECT_EQ(idsOf(c.info), c.ids) << c.info;

  std::vector<UpdateInfo> e;
  ASSERT_TRUE(takeInUpdate(updateList(R"({"wired ip":"10.0.0.9","dhcp":"dhcp"})").c_str(), &e));
  auto r = buildUpdateRequest(e[0], false);
  // The ids only say which fields are set, so the values are checked separately. The text "dhcp"
  // becomes a true flag here.
  EXPECT_EQ(r.update().dst_dev_info().wired_ip(), "10.0.0.9");
  EXPECT_TRUE(r.update().dst_dev_info().dhcp());
  EXPECT_TRUE(r.update().has_dst_dev_info());
}

TEST(Requests, UpdateDigestUsesTheDevicesSaltInTheSecondExchange) {
  std::vector<UpdateInfo> e;
  ASSERT_TRUE(takeInUpdate(updateList("{}").c_str(), &e));
  auto first = buildUpdateRequest(e[0], false).update();
  EXPECT_EQ(first.pwd_hash(), sha256("pw"));
  EXPECT_TRUE(first.salt().empty());
  EXPECT_EQ(first.username(), "admin");
  // The length 3 is needed because the salt holds a zero byte; a plain C string would stop after
  // the first byte. The second exchange then hashes five bytes, "pw" followed by the salt, and
  // sends the salt back.
  e[0].salt = std::string("\x01\x00\x02", 3);
  auto second = buildUpdateRequest(e[0], true).update();
  EXPECT_EQ(second.pwd_hash(), sha256(std::string("pw\x01\x00\x02", 5)));
  EXPECT_EQ(second.salt(), e[0].salt);
  // No salt from the device: the first-exchange digest again.
  e[0].salt.clear();
  EXPECT_EQ(buildUpdateRequest(e[0], true).update().pwd_hash(), sha256("pw"));
}

TEST(Requests, ActivationTakeIn) {
  std::vector<ActivateInfo> e;
  ASSERT_TRUE(takeInActivate(
      R"({"device":[{"id":"QQ==","password":"p","client type":5},{"client type":-1,"sync onvif":null},)"
      R"({"client type":1,"sync onvif":true,"is sync pwd":true,"conn ipc pwd":"c"}]})",
      &e));
  ASSERT_EQ(e.size(), 3u);
  // Client types 5 and -1 are both taken in as 0 instead of failing the list, and a null flag
  // reads as false.
  EXPECT_EQ(e[0].clientType, 0u);
  // An entry holds 9 before any reply is matched to it.
  EXPECT_EQ(e[0].result, 9);
  EXPECT_EQ(e[1].clientType, 0u);
  EXPECT_FALSE(e[1].syncOnvif);
  EXPECT_EQ(e[2].clientType, 1u);
  // 0x0a is the tag of field 1, 0x01 the length and p the password. Client type 0 and the false
  // flags are proto3 defaults, so they add no bytes.
  EXPECT_EQ(buildActivateRequest(e[0]).set_pwd().SerializeAsString(), std::string("\x0a\x01p", 3));
  auto r2 = buildActivateRequest(e[2]).set_pwd();
  EXPECT_EQ(r2.client_type(), DecRequest_SetPassword_ClientId_NVR_OR_SWITCH);
  EXPECT_TRUE(r2.sync_onvif() && r2.is_sync_pwd());
  EXPECT_EQ(r2.conn_ipc_pwd(), "c");

  std::vector<ActivateInfo> none;
  // A missing "device" member and an empty array both succeed with no entries, unlike a "device"
  // of the wrong type.
  EXPECT_TRUE(takeInActivate("{}", &none));
  EXPECT_TRUE(takeInActivate(R"({"device":[]})", &none));
  EXPECT_TRUE(none.empty());
}

TEST(Requests, RefusesDeviceListsThatAreNotJsonOrHaveWrongTypes) {
  // Values are not converted between types: "1" is no client type and "yes" is no flag.
  const char* bad[] = {
      "not json",
      "",
      R"({"device":{"id":"x"}})",
      R"({"device":[{"id":5}]})",
      R"({"device":[{"password":["x"]}]})",
      R"({"device":[{"sync onvif":"yes"}]})",
      R"({"device":[{"client type":"1"}]})",
      R"({"device":["x"]})",
  };
  for (const char* t : bad) {
    std::vector<ActivateInfo> e;
    EXPECT_FALSE(takeInActivate(t, &e)) << t;
  }
  std::vector<ActivateInfo> e;
  EXPECT_FALSE(takeInActivate(nullptr, &e));
  // An update whose second device's "info" is not JSON keeps the first entry and stops.
  std::vector<UpdateInfo> u;
  EXPECT_FALSE(takeInUpdate(R"({"device":[{"info":"{}"},{"info":"{"},{"info":"{}"}]})", &u));
  EXPECT_EQ(u.size(), 1u);
  u.clear();
  EXPECT_FALSE(takeInUpdate(R"({"device":[{"id":"QQ=="}]})", &u));  // no "info": does not parse
  // The outer list is valid here; the negative port inside the nested document is what makes
  // take-in fail.
  EXPECT_FALSE(takeInUpdate(R"({"device":[{"info":"{\"web port\":-1}"}]})", &u));
}

TEST(Requests, AuthorisedOperationChoosesItsMember) {
  std::vector<AuthOpInfo> e;
  ASSERT_TRUE(takeInAuthOp(R"({"device":[{"request":1},{"request":2},{}]})", &e));
  ASSERT_EQ(e.size(), 3u);
  EXPECT_TRUE(buildAuthOpRequest(e[0], false).auth_op().has_get_ro_param());
  EXPECT_TRUE(buildAuthOpRequest(e[1], false).auth_op().has_load_default());
  // An entry without "request" is built the same way as request 2.
  EXPECT_TRUE(buildAuthOpRequest(e[2], false).auth_op().has_load_default());
}

// Values from 1 to 10000 pass unchanged. Anything outside becomes the default 3000, not the
// nearest bound, so 10001 gives 3000 and not 10000.
TEST(Requests, TimeoutClamp) {
  EXPECT_EQ(clampTimeout(0), 3000u);
  EXPECT_EQ(clampTimeout(1), 1u);
  EXPECT_EQ(clampTimeout(10000), 10000u);
  EXPECT_EQ(clampTimeout(10001), 3000u);
}

TEST(Base64, StrictBothWays) {
  // Lengths 0 to 3 cover each padding form, and the last string includes a zero byte and bytes
  // above 127.
  for (std::string s : {std::string(), std::string("f"), std::string("fo"), std::string("foo"),
                        std::string("\xb0\x00\xff", 3)})
    EXPECT_EQ(base64Decode(base64Encode(s)), s);
  EXPECT_EQ(base64Encode("foob"), "Zm9vYg==");
  // A length divisible by four is not enough: padding in the middle, text after padding, spaces
  // and characters outside the alphabet are refused as well.
  for (const char* bad : {"Zm9vYg", "Zm9v\nYg==", "Zm=vYg==", "Zm9vYg=a", "Zm9v Yg=", "Zm9*"})
    EXPECT_FALSE(base64Decode(bad)) << bad;
  // The limit is on decoded bytes. 1025 and 1024 bytes both encode to 1368 characters, so the
  // length of the text alone could not tell them apart.
  EXPECT_FALSE(base64Decode(base64Encode(std::string(1025, 'x'))));
  EXPECT_TRUE(base64Decode(base64Encode(std::string(1024, 'x'))));
}

// A batch request's list is refused through its own callback when it cannot be read or would not
// fit in one datagram; a fitting list is taken in whole.
TEST(Requests, EveryBatchKindRefusesUnreadableAndOversizeListsThroughItsCallback) {
  KeyPair device;
  ASSERT_TRUE(device.generate());
  const std::string key = base64Encode(device.field());
  // Every entry has its own id but shares one valid key, and "info" is present so that the same
  // list also suits the update kind.
  auto list = [&](int n) {
    std::string out = R"({"device":[)";
    for (int i = 0; i < n; ++i) {
      if (i) out += ',';
      out += R"({"id":")" + base64Encode("device-id-" + std::to_string(i)) + R"(","key":")" + key +
             R"(","password":"a-password","username":"admin","info":"{}"})";
    }
    return out + "]}";
  };
  // Sealing adds 29 bytes and each id has at least 11, so 2000 devices need over 80,000 bytes,
  // more than a UDP datagram can hold. Both strings stay in scope because the requests point into
  // them.
  const std::string one = list(1), many = list(2000);
  using Set = int (multisearch::*)(const MultiBatchReq_*);
  using Count = size_t (*)(const multisearch&);
  // The third kind has no count function, so for it only the return value and the silent callback
  // are checked.
  const std::pair<Set, Count> kinds[] = {
      {&multisearch::set_activate_param, [](const multisearch& e) { return e.activateEntries().size(); }},
      {&multisearch::set_update_param, [](const multisearch& e) { return e.updateEntries().size(); }},
      {&multisearch::set_authop_param, nullptr},
  };
  for (const auto& [set, count] : kinds) {
    const std::pair<const char*, const char*> refused[] = {
        {"not json", R"({"msg":"parse json error"})"},
        {many.c_str(), R"({"msg":"request too large"})"},
    };
    for (const auto& [devices, text] : refused) {
      // A new engine and collector for each case keep texts from an earlier refusal out of the
      // comparison, which expects exactly one.
      multisearch engine("239.255.255.250", "ff02::fff3", 9555);
      Collector c;
      MultiBatchReq_ req;
      req.devices = devices;
      req.callback = Collector::cb;
      req.user = &c;
      EXPECT_EQ((engine.*set)(&req), -1) << text;
      EXPECT_EQ(c.texts, std::vector<std::string>{text});
    }
    multisearch engine("239.255.255.250", "ff02::fff3", 9555);
    Collector c;
    MultiBatchReq_ req;
    req.devices = one.c_str();
    req.callback = Collector::cb;
    req.user = &c;
    EXPECT_EQ((engine.*set)(&req), 0);
    EXPECT_TRUE(c.texts.empty());
    if (count) {
      EXPECT_EQ(count(engine), 1u);
    }
  }
}

}  // namespace
