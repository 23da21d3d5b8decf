// The wire bytes: the worked examples, protoc --decode_raw, and the proto3 encoding rules the
// engine relies on.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "Base64.h"
#include "MulticastProtocol.pb.h"
#include "Requests.h"
#include "Sealing.h"

namespace {

using namespace multicast;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}

std::string decodeRaw(const std::string& message) {
  char path[] = "/tmp/mcwireXXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  close(fd);
  std::ofstream(path, std::ios::binary) << message;
  std::string cmd = std::string(PROTOC_PATH) + " --decode_raw < " + path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[1024];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  unlink(path);
  return out;
}

TEST(Wire, SearchDatagramMatchesTheWorkedExamples) {
  KeyPair kp;
  ASSERT_TRUE(kp.generate());
  bool extended = false;
  const std::string d = frame(buildSearch(kp, 200, false, "null", &extended));
  ASSERT_EQ(d.size(), 46u);
  EXPECT_EQ(d.substr(0, 5), bytes({0x11, 0xAA, 0x12, 0x21, 0xB0}));
  EXPECT_EQ(d.substr(4, 33), kp.field());
  EXPECT_EQ(d.substr(37), bytes({0x1A, 0x07, 0x10, 0xC8, 0x01, 0x22, 0x02, 0x01, 0x00}));
  EXPECT_FALSE(extended);

  const std::string e = frame(buildSearch(kp, 200, true, R"({"manu":["309"]})", &extended));
  ASSERT_EQ(e.size(), 53u);
  EXPECT_EQ(e.substr(37), bytes({0x1A, 0x0E, 0x08, 0x01, 0x10, 0xC8, 0x01, 0x1A, 0x03, 0x33, 0x30,
                                 0x39, 0x22, 0x02, 0x01, 0x00}));
  EXPECT_TRUE(extended);

  // A longer id that begins with 309 does not switch on the extra keys; delay 0 and
  // must_understand false put nothing on the wire.
  bool ext2 = false;
  const std::string f = frame(buildSearch(kp, 0, false, R"({"manu":["3091","31"]})", &ext2));
  EXPECT_FALSE(ext2);
  EXPECT_EQ(decodeRaw(f.substr(2)).substr(decodeRaw(f.substr(2)).find("3 {")),
            "3 {\n  3: \"3091\"\n  3: \"31\"\n  4: \"\\001\\000\"\n}\n");
}

TEST(Wire, ProtocDecodesOurBatchDatagram) {
  KeyPair engine, device;
  ASSERT_TRUE(engine.generate());
  ASSERT_TRUE(device.generate());
  ActivateInfo a;
  a.id = "QUJD";  // "ABC"
  a.key = "sA==";  // one byte: not a key, so this device is left out
  ActivateInfo b = a;
  b.id = "REVGRw==";  // "DEFG"
  b.key = base64Encode(device.field());
  b.password = "secret12";
  const std::string d =
      frame(buildBatch(engine, 7, {{a.id, a.key, buildActivateRequest(a)}, {b.id, b.key, buildActivateRequest(b)}}));
  const std::string raw = decodeRaw(d.substr(2));
  // One pack (the device with the broken key is left out), delay 7, dev_id "DEFG".
  EXPECT_NE(raw.find("4 {\n  1: 7\n  2 {\n    1: \"DEFG\"\n    2: \""), std::string::npos) << raw;
  EXPECT_EQ(raw.find("ABC"), std::string::npos);
  Multicast m;
  ASSERT_TRUE(m.ParseFromString(d.substr(2)));
  ASSERT_EQ(m.request().packs_size(), 1);
  // The blob is 29 bytes longer than the serialised request, and opens to it.
  const std::string plain = buildActivateRequest(b).SerializeAsString();
  EXPECT_EQ(m.request().packs(0).enc_data().size(), plain.size() + 29);
  Opener op(device.priv());
  auto opened = op.open(*keyFromField(engine.field()), m.request().packs(0).enc_data());
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);
  // Only field 1 of a SetPassword with defaults elsewhere.
  EXPECT_EQ(plain, bytes({0x0A, 0x0A, 0x0A, 0x08}) + "secret12");
}

TEST(Wire, EncodingRulesTheEngineReliesOn) {
  // Fields 100 and 101 carry two-byte tags.
  DeviceInfo info;
  info.set_media_port(1);
  info.set_rtsp_port(1);
  EXPECT_EQ(info.SerializeAsString(), bytes({0xA0, 0x06, 0x01, 0xA8, 0x06, 0x01}));
  DeviceInfoLimit lim;
  lim.mutable_media_port();
  lim.mutable_rtsp_port();
  EXPECT_EQ(lim.SerializeAsString(), bytes({0xA2, 0x06, 0x00, 0xAA, 0x06, 0x00}));
  // Packed categories; a reader also takes them unpacked.
  Multicast_SearchDeviceRequest s;
  ASSERT_TRUE(s.ParseFromString(bytes({0x20, 0x01, 0x20, 0x00})));
  ASSERT_EQ(s.categories_size(), 2);
  EXPECT_EQ(s.categories(0), NVR);
  // ids 3 and 100 packed as field 5.
  DecRequest_UpdateInfo u;
  u.add_ids(3);
  u.add_ids(100);
  EXPECT_EQ(u.SerializeAsString(), bytes({0x2A, 0x02, 0x03, 0x64}));
  // Empty oneof members are still written.
  DecRequest_AuthOperate a;
  a.mutable_load_default();
  EXPECT_EQ(a.SerializeAsString(), bytes({0x22, 0x00}));
  // Open enums and defaults.
  DecReply_UpdateInfo ur;
  ASSERT_TRUE(ur.ParseFromString(bytes({0x08, 0x07})));
  EXPECT_EQ(static_cast<int>(ur.error_code()), 7);
  DecReply_SetPassword sp;
  ASSERT_TRUE(sp.ParseFromString(""));
  EXPECT_EQ(sp.error_code(), DecReply_SetPassword_ErrorCode_NO_ERROR);
  // Unknown field 50 in DeviceInfo is skipped; invalid UTF-8 in a string fails the message.
  DeviceInfo d2;
  EXPECT_TRUE(d2.ParseFromString(bytes({0x90, 0x03, 0x05, 0x1A, 0x01, 'n'})));
  EXPECT_EQ(d2.dev_name(), "n");
  DecReply bad;
  EXPECT_FALSE(bad.ParseFromString(bytes({0x2A, 0x03, 0x22, 0x01, 0xFF})));
}

}  // namespace
