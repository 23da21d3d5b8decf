// Hostile and broken datagrams never crash the engine or make it read past its input (run it in
// the sanitizer build). The engine is fed directly; nothing is sent.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "MulticastProtocol.pb.h"
#include "Sealing.h"
#include "multisearch.h"

namespace {

using namespace multicast;

class Malformed : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(engine.make_key_pair());
    ASSERT_TRUE(device.generate());
    enginePub = *keyFromField(engine.public_key_field());
  }
  void feed(const std::string& d, const hl::sender_address& from = sender(1)) {
    engine.handle_datagram(reinterpret_cast<const uint8_t*>(d.data()), d.size(), from);
  }
  // The n-th sender address, 10.0.x.y.
  static hl::sender_address sender(uint32_t n) { return hl::sender_address::ipv4(htonl(0x0A000000u + n)); }
  std::string reply(const std::string& blob, const std::string& senderKey, const std::string* replyKey = nullptr) {
    Multicast m;
    m.set_pub_key(senderKey);
    m.mutable_reply()->set_enc_data(blob);
    if (replyKey) m.mutable_reply()->set_pub_key(*replyKey);
    return std::string("\x11\xaa", 2) + m.SerializeAsString();
  }
  std::string searchAnswer(const std::string& ip) {
    DecReply r;
    r.set_dev_id("id-" + ip);
    r.mutable_search()->mutable_dev_info()->set_wired_ip(ip);
    r.mutable_search()->mutable_dev_info()->set_mac("mac-" + ip);
    return *seal(device.priv(), enginePub, r.SerializeAsString());
  }
  multisearch engine{"239.255.255.250", "ff02::fff3", 9555};
  KeyPair device;
  Key32 enginePub{};
};

TEST_F(Malformed, DatagramsThatAreNotRepliesAreDropped) {
  Multicast search;
  search.mutable_search()->set_delay(1);
  const std::vector<std::string> bad = {
      "",
      "\x11",
      std::string("\x11\xab", 2) + "x",
      std::string("\x12\xaa", 2),
      std::string("\x11\xaa", 2),  // an empty envelope: no member
      std::string("\x11\xaa", 2) + search.SerializeAsString(),
      reply("", device.field()),  // a reply without content
      std::string("\x11\xaa\x2a\xff\xff\xff\xff\x0f", 8),  // length far beyond the datagram
  };
  for (const auto& d : bad) feed(d);
  EXPECT_EQ(engine.keptReplies().size(), 0u);
  EXPECT_EQ(engine.droppedDatagrams(), bad.size());
}

// A flood of distinct replies from many senders, each within its share, fills the kept list
// only up to its cap; the rest are dropped.
TEST_F(Malformed, KeptRepliesHaveACap) {
  constexpr size_t kOver = 100;
  for (size_t i = 0; i < multisearch::kMaxKeptReplies + kOver; ++i)
    feed(reply("\xB0" + std::to_string(i) + std::string(40, 'z'), device.field()),
         sender(static_cast<uint32_t>(1 + i / multisearch::kMaxRepliesPerSender)));
  EXPECT_EQ(engine.keptReplies().size(), multisearch::kMaxKeptReplies);
  EXPECT_EQ(engine.droppedDatagrams(), kOver);
  EXPECT_EQ(engine.refusedReplies(), kOver);
  engine.decrypt_all_msg();
  EXPECT_TRUE(engine.devices().empty());
}

// One sender answers with more distinct replies than the whole cap before the devices answer:
// it fills its share only, and every device at another address is still kept and opened.
TEST_F(Malformed, OneSendersFloodLeavesRoomForTheDevices) {
  const size_t flood = multisearch::kMaxKeptReplies + 1000;
  for (size_t i = 0; i < flood; ++i)
    feed(reply("\xB0" + std::to_string(i) + std::string(40, 'z'), device.field()), sender(1));
  for (uint32_t d = 3; d < 8; ++d)
    feed(reply(searchAnswer("10.0.0." + std::to_string(d)), device.field()), sender(d));
  EXPECT_EQ(engine.keptReplies().size(), multisearch::kMaxRepliesPerSender + 5);
  EXPECT_EQ(engine.refusedReplies(), flood - multisearch::kMaxRepliesPerSender);
  engine.decrypt_all_msg();
  std::set<std::string> ips;
  for (const auto& dev : engine.devices()) ips.insert(dev.wiredIp);
  EXPECT_EQ(ips, (std::set<std::string>{"10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7"}));
}

TEST_F(Malformed, BadBlobsAndKeyFieldsOpenNothing) {
  const std::string good = searchAnswer("10.0.0.1");
  std::string corrupt = good;
  corrupt[5] = static_cast<char>(corrupt[5] ^ 1);
  const std::string k32 = device.field().substr(0, 32), k34 = device.field() + "x", empty;
  feed(reply(good.substr(0, 28), device.field()));  // under the minimum length
  feed(reply(good.substr(0, 1), device.field()));
  feed(reply(corrupt, device.field()));
  feed(reply(good, k32));  // key fields of the wrong length
  feed(reply(good, k34));
  feed(reply(good, empty));
  feed(reply(good, device.field(), &k32));
  feed(reply(std::string(29, '\0'), device.field()));
  feed(reply(good, device.field()));  // the one good reply
  // Present but empty reply key: opened with the envelope's key.
  feed(reply(searchAnswer("10.0.0.2"), device.field(), &empty));
  engine.decrypt_all_msg();
  ASSERT_EQ(engine.devices().size(), 2u);
  EXPECT_EQ(engine.devices()[0].wiredIp, "10.0.0.1");
  EXPECT_EQ(engine.devices()[0].devKey, device.field());
}

TEST_F(Malformed, ReplyKeyWinsOverTheEnvelopeKey) {
  KeyPair other;
  ASSERT_TRUE(other.generate());
  const std::string field = device.field();
  // Envelope carries another key; the reply's own key opens it; "dev enc" is the envelope's.
  feed(reply(searchAnswer("10.0.0.3"), other.field(), &field));
  engine.decrypt_all_msg();
  ASSERT_EQ(engine.devices().size(), 1u);
  EXPECT_EQ(engine.devices()[0].devKey, other.field());
}

TEST_F(Malformed, OversizedAndRandomDatagramsAreHarmless) {
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    std::string d(rng() % 1200, '\0');
    for (auto& c : d) c = static_cast<char>(rng());
    if (i % 2 && d.size() >= 2) {
      d[0] = 0x11;
      d[1] = static_cast<char>(0xaa);
    }
    feed(d);
  }
  // A valid reply followed by garbage up to 4000 bytes: the receiver reads at most 1024.
  std::string big = reply(searchAnswer("10.0.0.4"), device.field()) + std::string(4000, '\x01');
  feed(big);
  // Sealed answers whose plaintext is garbage, or a DecReply with nothing set.
  for (int i = 0; i < 200; ++i) {
    std::string plain(rng() % 200, '\0');
    for (auto& c : plain) c = static_cast<char>(rng());
    feed(reply(*seal(device.priv(), enginePub, plain), device.field()));
  }
  feed(reply(*seal(device.priv(), enginePub, ""), device.field()));
  engine.decrypt_all_msg();
  // The one valid answer is still found among the garbage.
  ASSERT_EQ(engine.devices().size(), 1u);
  EXPECT_EQ(engine.devices()[0].wiredIp, "10.0.0.4");
}

}  // namespace
