// Every message of the v0 schemas against protoc: our serialisation equals protoc --encode of the
// same text-format values, protoc --decode_raw shows the field numbers and wire types the wire
// format fixes, and those bytes parse back to the same values.
#include <gtest/gtest.h>

#include <client_device.pb.h>
#include <client_iot.pb.h>
#include <client_iot_punch.pb.h>
#include <client_iot_turn.pb.h>
#include <client_stun.pb.h>
#include <client_turn.pb.h>
#include <iot.pb.h>
#include <iot_punch.pb.h>
#include <iot_turn.pb.h>
#include <multicast_iot.pb.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protoc_tool.h"

namespace {

using google::protobuf::MessageLite;
using p2ptest::bytes;

// Describes a message in three forms that must agree: text for protoc, the raw decoding of its
// wire form, and C++ code that fills it. The per-package tests list such cases and pass them to
// `check_package` with the .proto file that declares the types; it builds the message, gets
// reference octets from protoc and compares in both directions. A change to one form therefore
// needs the same change in the other two. The remaining tests use no protoc: they cover enum names
// and numbers, and how parsing treats invalid strings and unknown fields.
struct schema_case {
  std::string type;  // full type name
  std::string text;  // text-format values for protoc --encode
  std::string raw;   // what protoc --decode_raw must show
  std::function<std::unique_ptr<MessageLite>()> build;
};

// `M` has to be named at the call, since it cannot be deduced from a generic lambda. The closure
// keeps a copy of `fill`, and each call makes a fresh message, which the caller owns. Fillers that
// use locals of a test capture them by value.
template <class M>
std::function<std::unique_ptr<MessageLite>()> make(std::function<void(M&)> fill) {
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return std::unique_ptr<MessageLite>(std::move(m));
  };
}

// The ASSERTs return from this function only: the first fatal mismatch skips the rest of this
// package's cases, but a test that calls it again for a second .proto file still runs that one.
void check_package(const std::string& file, const std::vector<schema_case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " {" + c.text + "}");
    auto built = c.build();
    // Catches a case whose text and C++ type belong to different messages, which might otherwise
    // encode to the same octets.
    ASSERT_EQ(built->GetTypeName(), c.type);
    bool ok = false;
    // When protoc fails, the returned string is printed as the failure message.
    const std::string reference = p2ptest::protoc_encode(file, c.type, c.text, &ok);
    ASSERT_TRUE(ok) << reference;
    EXPECT_EQ(built->SerializeAsString(), reference);
    // The computed size must agree with the octets written; it is what a length prefix would be
    // based on.
    EXPECT_EQ(built->ByteSizeLong(), reference.size());

    // Raw decoding has no schema. It shows numbers and wire types as they are and prints a
    // length-delimited field as a nested message if its octets happen to parse as one, otherwise
    // as a string.
    const std::string raw = p2ptest::protoc_decode_raw(reference, &ok);
    ASSERT_TRUE(ok) << raw;
    EXPECT_EQ(raw, c.raw);

    // `New` gives an empty message of the same concrete type, so this step needs no knowledge of
    // `M`. The pointer is owned here.
    auto parsed = std::unique_ptr<MessageLite>(built->New());
    ASSERT_TRUE(parsed->ParseFromString(reference));
    EXPECT_EQ(parsed->SerializeAsString(), reference);
    parsed->Clear();
    // A cleared message must have lost its unknown fields too, since these would also count
    // towards the size.
    EXPECT_EQ(parsed->ByteSizeLong(), 0u);
  }
}

// Not valid UTF-8 and with a leading zero, so it can travel only in a bytes field and not through
// C-string handling. In the text format it is written \000\001\376, as octal 376 is 0xFE.
const std::string kUuid = bytes({0x00, 0x01, 0xFE});

TEST(Schema, IotHeaderAndHeartbeat) {
  check_package("iot.proto", {
    {"iot.header", R"(to: "iot")", "2: \"iot\"\n", make<iot::header>([](auto& m) { m.set_to("iot"); })},
    {"iot.header", R"(via: "\001\000\000\000" to: "turn" type: 0 body_length: 5)",
     "1: \"\\001\\000\\000\\000\"\n2: \"turn\"\n4: 5\n", make<iot::header>([](auto& m) {
       m.add_via(bytes({1, 0, 0, 0}));
       m.set_to("turn");
       // The text also gives `type: 0`, but neither the raw form nor this code has it: a proto3
       // scalar without presence is not written when it holds its default.
       m.set_body_length(5);
     })},
    {"iot.header", R"(to: "punch" type: 2 body_length: 16777215)",
     "2: \"punch\"\n3: 2\n4: 16777215\n", make<iot::header>([](auto& m) {
       m.set_to("punch");
       m.set_type(2);
       // 0xFFFFFF is the 16777215 of the text, a varint of four octets.
       m.set_body_length(0xFFFFFF);
     })},
    {"iot.Heartbeat", "value: 9", "1: 9\n", make<iot::Heartbeat>([](auto& m) { m.set_value(9); })},
  });
}

// Repeated strings appear as one raw line per element, with the field number repeated and the
// order of adding kept. Different field numbers come out in ascending order, whatever order the
// setters ran in.
TEST(Schema, ClientIot) {
  using namespace client_iot;
  check_package("client_iot.proto", {
    {"client_iot.Client2Iot.Hello", "sid: 7", "1: 7\n",
     make<Client2Iot::Hello>([](auto& m) { m.set_sid(7); })},
    {"client_iot.Client2Iot.DevOnlineList", R"(iotid: "JTAB12345678" notify_iotid: "JTAB12345678")",
     "1: \"JTAB12345678\"\n2: \"JTAB12345678\"\n", make<Client2Iot::DevOnlineList>([](auto& m) {
       m.add_iotid("JTAB12345678");
       m.add_notify_iotid("JTAB12345678");
     })},
    {"client_iot.Client2Iot.DevInfo", R"(iotid: "JTA" iotid: "JTB")", "1: \"JTA\"\n1: \"JTB\"\n",
     make<Client2Iot::DevInfo>([](auto& m) {
       m.add_iotid("JTA");
       m.add_iotid("JTB");
     })},
    {"client_iot.Client2Iot.CancleDevOnlineNotify", R"(iotid: "JTA")", "1: \"JTA\"\n",
     make<Client2Iot::CancleDevOnlineNotify>([](auto& m) { m.add_iotid("JTA"); })},
    {"client_iot.Iot2Client.Hello", "sid: 300", "1: 300\n",
     make<Iot2Client::Hello>([](auto& m) { m.set_sid(300); })},
    {"client_iot.Iot2Client.DevOnlineList", R"(online: "a1" offline: "b2" offline: "JTX" no_iotid: "zz")",
     "1: \"a1\"\n2: \"b2\"\n2: \"JTX\"\n3: \"zz\"\n", make<Iot2Client::DevOnlineList>([](auto& m) {
       m.add_online("a1");
       m.add_offline("b2");
       m.add_offline("JTX");
       m.add_no_iotid("zz");
     })},
    {"client_iot.Iot2Client.Config",
     "connection { param_1: 1 param_2: 2 param_3: 3 param_4: 4 param_5: 4294967295 } "
     "turn_after_punch_time: 1500",
     "1 {\n  1: 1\n  2: 2\n  3: 3\n  4: 4\n  5: 4294967295\n}\n2: 1500\n",
     make<Iot2Client::Config>([](auto& m) {
       auto* c = m.mutable_connection();
       c->set_param_1(1);
       c->set_param_2(2);
       c->set_param_3(3);
       c->set_param_4(4);
       // The largest uint32. A signed 32-bit field could not take this value from the text, and a
       // negative one would be sign-extended to ten octets, so the case fixes the field as
       // unsigned.
       c->set_param_5(0xFFFFFFFFu);
       m.set_turn_after_punch_time(1500);
     })},
    {"client_iot.Iot2Client.Config.Connection", "param_3: 8", "3: 8\n",
     make<Iot2Client::Config::Connection>([](auto& m) { m.set_param_3(8); })},
  });
}

TEST(Schema, IotTurn) {
  using namespace iot_turn;
  // The request lives in a .proto file of its own although it shares the package name, hence the
  // two calls.
  check_package("client_iot_turn.proto", {
    {"iot_turn.Client2Iot.TurnReq", R"(iotid: "abc")", "1: \"abc\"\n",
     make<Client2Iot::TurnReq>([](auto& m) { m.set_iotid("abc"); })},
  });
  check_package("iot_turn.proto", {
    {"iot_turn.TurnInfo",
     R"(server_list { ip: "relay.example" port: 3478 time: 2 } server_list { ip: "::1" port: 5000 }
        uuid: "\000\001\376" value: 3 report_log: true)",
     "1 {\n  1: \"relay.example\"\n  2: 3478\n  3: 2\n}\n1 {\n  1: \"::1\"\n  2: 5000\n}\n"
     "2: \"\\000\\001\\376\"\n3: 3\n4: 1\n",
     make<TurnInfo>([](auto& m) {
       auto* a = m.add_server_list();
       a->set_ip("relay.example");
       a->set_port(3478);
       a->set_time(2);
       // The second server sets no `time`, so its raw block has no field 3, and nothing is carried
       // over from the first server.
       auto* b = m.add_server_list();
       b->set_ip("::1");
       b->set_port(5000);
       m.set_uuid(kUuid);
       m.set_value(3);
       // A bool is a varint, so true shows as 1 in the raw form. In the last case of this test
       // false is the default and vanishes.
       m.set_report_log(true);
     })},
    {"iot_turn.TurnInfo.ServerList", R"(ip: "relay.example" time: 5)", "1: \"relay.example\"\n3: 5\n",
     make<TurnInfo::ServerList>([](auto& m) {
       m.set_ip("relay.example");
       m.set_time(5);
     })},
    {"iot_turn.ReportLog", R"(uuid: "\000\001\376" success: true log: "[]" iotid: "abc")",
     "1: \"\\000\\001\\376\"\n2: 1\n3: \"[]\"\n4: \"abc\"\n", make<ReportLog>([](auto& m) {
       m.set_uuid(kUuid);
       m.set_success(true);
       m.set_log("[]");
       m.set_iotid("abc");
     })},
    {"iot_turn.ReportLog", R"(uuid: "\000\001\376" success: false)", "1: \"\\000\\001\\376\"\n",
     make<ReportLog>([](auto& m) { m.set_uuid(kUuid); })},
  });
}

TEST(Schema, IotPunch) {
  using namespace iot_punch;
  // Declared outside the cases because the text, the raw form and the filler must all hold the
  // same 64 characters.
  const std::string client_id(64, 'A');
  check_package("iot_punch.proto", {
    {"iot_punch.Candidate.Endpoint", R"(ip: "10.0.0.2" port: 5000 extra: 0)",
     "1: \"10.0.0.2\"\n2: 5000\n", make<Candidate::Endpoint>([](auto& m) {
       m.set_ip("10.0.0.2");
       m.set_port(5000);
     })},
    {"iot_punch.Candidate",
     R"(endpoint { ip: "::1" port: 1 extra: 7 } endpoint { ip: "10.0.0.2" } extra: "\000x")",
     "1 {\n  1: \"::1\"\n  2: 1\n  3: 7\n}\n1 {\n  1: \"10.0.0.2\"\n}\n2: \"\\000x\"\n",
     make<Candidate>([](auto& m) {
       auto* a = m.add_endpoint();
       a->set_ip("::1");
       a->set_port(1);
       a->set_extra(7);
       m.add_endpoint()->set_ip("10.0.0.2");
       // The zero octet is not a valid tag, so raw decoding cannot take this for a nested message
       // and prints it as a string.
       m.set_extra(bytes({0, 'x'}));
     })},
    {"iot_punch.PunchRep",
     R"(cand { endpoint { ip: "::1" port: 9000 } } uuid: "u-1" extra: 1 heartbeat_interval: 20
        fast_syn: 1 stun { host { ip: "::1" port: 3478 } host { ip: "relay.example" }
        resend_interval: 100 resend_interval: 300 } report_log: true packet_size: 1200
        stun_data: "\000\377")",
     "1 {\n  1 {\n    1: \"::1\"\n    2: 9000\n  }\n}\n2: \"u-1\"\n3: 1\n4: 20\n5: 1\n"
     "6 {\n  1 {\n    1: \"::1\"\n    2: 3478\n  }\n  1 {\n    1: \"relay.example\"\n  }\n"
     "  2: \"d\\254\\002\"\n}\n7: 1\n8: 1200\n9: \"\\000\\377\"\n",
     make<PunchRep>([](auto& m) {
       // `mutable_cand` creates the submessage on first use and returns the same one afterwards.
       // The raw form nests twice: field 1 of the reply holds the candidate, whose field 1 holds
       // the endpoint.
       auto* e = m.mutable_cand()->add_endpoint();
       e->set_ip("::1");
       e->set_port(9000);
       m.set_uuid("u-1");
       m.set_extra(1);
       m.set_heartbeat_interval(20);
       m.set_fast_syn(1);
       auto* s = m.mutable_stun();
       auto* h = s->add_host();
       h->set_ip("::1");
       h->set_port(3478);
       s->add_host()->set_ip("relay.example");
       // The two intervals are packed into one field of three octets: 100 is 0x64, the letter d,
       // and 300 is 0xAC 0x02, or \254\002 in octal. Unpacked they would appear as two varint
       // lines. Raw decoding prints a string because 0x64 reads as the end of a group that was
       // never opened.
       s->add_resend_interval(100);
       s->add_resend_interval(300);
       m.set_report_log(true);
       m.set_packet_size(1200);
       m.set_stun_data(bytes({0, 0xFF}));
     })},
    {"iot_punch.PunchRep.Stun", "resend_interval: 100 resend_interval: 300", "2: \"d\\254\\002\"\n",
     make<PunchRep::Stun>([](auto& m) {
       m.add_resend_interval(100);
       m.add_resend_interval(300);
     })},
    {"iot_punch.PunchRep.Stun.Host", R"(ip: "::1" port: 0)", "1: \"::1\"\n",
     make<PunchRep::Stun::Host>([](auto& m) { m.set_ip("::1"); })},
    {"iot_punch.CandRep", R"(cand { endpoint { ip: "::1" port: 1 } } uuid: "u-1")",
     "1 {\n  1 {\n    1: \"::1\"\n    2: 1\n  }\n}\n2: \"u-1\"\n", make<CandRep>([](auto& m) {
       auto* e = m.mutable_cand()->add_endpoint();
       e->set_ip("::1");
       e->set_port(1);
       m.set_uuid("u-1");
     })},
    {"iot_punch.PunchState",
     R"(uuid: "u-1" success: true log: "[{\"state\":\"x\"}]" product_type: "sdk_type" iotid: "JTA")",
     "1: \"u-1\"\n2: 1\n3: \"[{\\\"state\\\":\\\"x\\\"}]\"\n4: \"sdk_type\"\n6: \"JTA\"\n",
     make<PunchState>([](auto& m) {
       // The raw form here shows field 6 for `iotid` right after field 4: number 5 belongs to
       // `extern_ip_list`, which the next case sets by itself.
       m.set_uuid("u-1");
       m.set_success(true);
       // The raw string literal holds plain quotes; the text and the raw form escape them. It is
       // the same log, escaped once per layer.
       m.set_log(R"([{"state":"x"}])");
       m.set_product_type("sdk_type");
       m.set_iotid("JTA");
     })},
    {"iot_punch.PunchState", R"(uuid: "u-1" success: false extern_ip_list: "::1")",
     "1: \"u-1\"\n5: \"::1\"\n", make<PunchState>([](auto& m) {
       m.set_uuid("u-1");
       m.set_extern_ip_list("::1");
     })},
    {"iot_punch.Attach", R"(data: "\000\001" data: "" uuid: "zz")",
     "1: \"\\000\\001\"\n1: \"\"\n2: \"zz\"\n", make<Attach>([](auto& m) {
       m.add_data(bytes({0, 1}));
       // An element of a repeated field is written even when it is empty, unlike a single empty
       // field, so two lines with number 1 are expected.
       m.add_data("");
       m.set_uuid("zz");
     })},
  });
  // The client's own candidate is sent even when it holds no endpoint.
  check_package("client_iot_punch.proto", {
    {"iot_punch.Client2Iot.PunchReq", "iotid: \"abc\" cand {} client_id: \"" + client_id + "\"",
     "1: \"abc\"\n2: \"\"\n3: \"" + client_id + "\"\n", make<Client2Iot::PunchReq>([=](auto& m) {
       m.set_iotid("abc");
       // The call is made for its side effect: it marks the candidate as present, and an empty
       // submessage is written as tag and length 0. Raw decoding cannot tell that from an empty
       // string and shows `2: ""`. Without this line the field would be missing.
       m.mutable_cand();
       m.set_client_id(client_id);
     })},
    {"iot_punch.Client2Iot.PunchReq",
     "iotid: \"abc\" cand { endpoint { ip: \"::1\" port: 40000 extra: 0 } } client_id: \"" +
         client_id + "\"",
     "1: \"abc\"\n2 {\n  1 {\n    1: \"::1\"\n    2: 40000\n  }\n}\n3: \"" + client_id + "\"\n",
     make<Client2Iot::PunchReq>([=](auto& m) {
       m.set_iotid("abc");
       auto* e = m.mutable_cand()->add_endpoint();
       e->set_ip("::1");
       // 40000 is above 32767 and so does not fit a signed 16-bit port. The `extra: 0` of the text
       // is a default and leaves nothing on the wire.
       e->set_port(40000);
       m.set_client_id(client_id);
     })},
    {"iot_punch.Client2Iot", "", "", make<Client2Iot>([](auto&) {})},
    {"iot_punch.Iot2Client", "", "", make<Iot2Client>([](auto&) {})},
  });
}

TEST(Schema, PunchTypeEnums) {
  using namespace iot_punch;
  // `up` and `down` are the names of the same number in each direction. For example 2 is
  // `PUNCH_STATE` from the client but `CAND_REP` towards it, so a type can be named only when the
  // direction is known.
  struct row {
    int value;
    bool valid;
    std::string up, down;
  };
  for (const row& r : std::vector<row>{{0, true, "STUN_HOST", "STUN_HOST"},
                                       {1, true, "PUNCH_REQ", "PUNCH_REP"},
                                       {2, true, "PUNCH_STATE", "CAND_REP"},
                                       {3, false, "", ""}}) {
    SCOPED_TRACE(r.value);
    EXPECT_EQ(Client2Iot_type_IsValid(r.value), r.valid);
    EXPECT_EQ(Iot2Client_type_IsValid(r.value), r.valid);
    // The cast is defined even for 3, because proto3 enums have a fixed underlying integer type.
    // The name of an unlisted number is the empty string, as the last row expects.
    EXPECT_EQ(Client2Iot_type_Name(static_cast<Client2Iot_type>(r.value)), r.up);
    EXPECT_EQ(Iot2Client_type_Name(static_cast<Iot2Client_type>(r.value)), r.down);
    // Parsing is the way back from name to number; the invalid row has no name to parse.
    if (r.valid) {
      Client2Iot_type up;
      Iot2Client_type down;
      ASSERT_TRUE(Client2Iot_type_Parse(r.up, &up));
      ASSERT_TRUE(Iot2Client_type_Parse(r.down, &down));
      EXPECT_EQ(static_cast<int>(up), r.value);
      EXPECT_EQ(static_cast<int>(down), r.value);
    }
  }
  // These constants go out as plain integers in the `type` of the IoT header, so changing a number
  // would break the wire format although the code still compiled.
  EXPECT_EQ(client_iot::type_Name(client_iot::HELLO), "HELLO");
  EXPECT_EQ(client_iot::CANCLE_DEV_ONLINE_NOTIFY, 2);
  EXPECT_EQ(iot_turn::Client2Iot::TURN_LOG, 1);
  EXPECT_EQ(iot_turn::Iot2Client::TURN_INFO, 0);
}

TEST(Schema, MulticastIot) {
  using namespace multicast_iot;
  // The zero is added as a one-character string, because a literal that begins with \0 would
  // convert to an empty `std::string`. The result is 32 octets, as for the salt.
  const std::string digest = std::string(1, '\0') + std::string(31, 'd');
  const std::string salt = std::string(1, '\0') + std::string(31, 's');
  // protoc reads and prints this octet as the same octal escape, so one escaped string serves both
  // the text and the raw form. The letters after it are not octal digits, so the escape ends where
  // it should.
  const std::string esc_digest = "\\000" + std::string(31, 'd');
  const std::string esc_salt = "\\000" + std::string(31, 's');
  check_package("multicast_iot.proto", {
    {"multicast_iot.MulticastIot",
     "search_id: \"\\377\\377\\377\\377\" search_id: \"" + esc_digest + "\" request { salt: \"" +
         esc_salt + "\" hash_iot: \"" + esc_digest + "\" }",
     "1: \"\\377\\377\\377\\377\"\n1: \"" + esc_digest + "\"\n2 {\n  1: \"" + esc_salt +
         "\"\n  2: \"" + esc_digest + "\"\n}\n",
     make<MulticastIot>([=](auto& m) {
       // The entries of `search_id` differ in size: four octets here, 32 in the next. The field
       // itself imposes no length.
       m.add_search_id(bytes({0xFF, 0xFF, 0xFF, 0xFF}));
       m.add_search_id(digest);
       m.mutable_request()->set_salt(salt);
       m.mutable_request()->set_hash_iot(digest);
     })},
    // Setting `reply` after `request` leaves only field 3 on the wire.
    {"multicast_iot.MulticastIot", R"(search_id: "\007\000\000\000" reply: "\000sealed")",
     "1: \"\\007\\000\\000\\000\"\n3: \"\\000sealed\"\n", make<MulticastIot>([](auto& m) {
       m.add_search_id(bytes({7, 0, 0, 0}));
       // Must leave no trace: `request` and `reply` share a oneof, so the setter on the next line
       // discards this one, salt included.
       m.mutable_request()->set_salt("x");
       // Built from a one-character string for the same reason as the digest: the leading zero
       // must not end the text.
       m.set_reply(std::string(1, '\0') + "sealed");
     })},
    {"multicast_iot.MulticastIot.Request", R"(salt: "\000s")", "1: \"\\000s\"\n",
     make<MulticastIot::Request>([](auto& m) { m.set_salt(bytes({0, 's'})); })},
    {"multicast_iot.DecReply",
     R"(device { ip: "127.000.000.001" protocol_port { protocol: "https" port: 443 }
        protocol_port { protocol: "http" port: 65534 } } device { })",
     "1 {\n  1: \"127.000.000.001\"\n  2 {\n    1: \"https\"\n    2: 443\n  }\n"
     "  2 {\n    1: \"http\"\n    2: 65534\n  }\n}\n1: \"\"\n",
     make<DecReply>([](auto& m) {
       auto* d = m.add_device();
       // Travels exactly as spelled, zeros included, because the field is a string and nothing
       // here normalises the address.
       d->set_ip("127.000.000.001");
       auto* a = d->add_protocol_port();
       a->set_protocol("https");
       a->set_port(443);
       auto* b = d->add_protocol_port();
       b->set_protocol("http");
       b->set_port(65534);
       // A device without fields still counts as an element and gives `1: ""`. The case after this
       // shows the contrast: a message on its own with an empty `ip` serialises to nothing.
       m.add_device();
     })},
    {"multicast_iot.DecReply.DeviceP2PRes", R"(ip: "")", "", make<DecReply::DeviceP2PRes>([](auto&) {})},
    {"multicast_iot.DecReply.DeviceP2PRes.DecProtocolPort", R"(protocol: "ssh" port: 22)",
     "1: \"ssh\"\n2: 22\n", make<DecReply::DeviceP2PRes::DecProtocolPort>([](auto& m) {
       m.set_protocol("ssh");
       m.set_port(22);
     })},
  });
}

TEST(Schema, ClientStun) {
  using namespace client_stun;
  check_package("client_stun.proto", {
    {"client_stun.Header", R"(via: "\002\000\000\000" body_length: 9)",
     "1: \"\\002\\000\\000\\000\"\n2: 9\n", make<Header>([](auto& m) {
       m.add_via(bytes({2, 0, 0, 0}));
       // Here the length is field 2, while the IoT header has it in field 4 and the device header
       // in field 3, so the three headers cannot be read as one another.
       m.set_body_length(9);
     })},
    {"client_stun.Client2Stun", R"(candidate { uuid: "abc" stun_data: "\000\001" })",
     "1 {\n  1: \"abc\"\n  2: \"\\000\\001\"\n}\n", make<Client2Stun>([](auto& m) {
       m.mutable_candidate()->set_uuid("abc");
       m.mutable_candidate()->set_stun_data(bytes({0, 1}));
     })},
    {"client_stun.Client2Stun", R"(ack { uuid: "abc" extra: "\000" })",
     "2 {\n  1: \"abc\"\n  2: \"\\000\"\n}\n", make<Client2Stun>([](auto& m) {
       m.mutable_ack()->set_uuid("abc");
       // A one-octet value, spelled out because the literal alone would give an empty string,
       // which would not be written at all.
       m.mutable_ack()->set_extra(std::string(1, '\0'));
     })},
    {"client_stun.Client2Stun.Candidate", R"(uuid: "abc")", "1: \"abc\"\n",
     make<Client2Stun::Candidate>([](auto& m) { m.set_uuid("abc"); })},
    {"client_stun.Stun2Client", R"(candidate { uuid: "abc" endpoint: "\n\000\000\001P\037" endpoint: "" })",
     "1 {\n  1: \"abc\"\n  2: \"\\n\\000\\000\\001P\\037\"\n  2: \"\"\n}\n",
     make<Stun2Client>([](auto& m) {
       m.mutable_candidate()->set_uuid("abc");
       // The octets 10, 0, 0, 1, 0x50, 0x1F. The text shows the first as \n, 0x50 as P and 0x1F as
       // \037.
       m.mutable_candidate()->add_endpoint(bytes({0x0A, 0, 0, 1, 0x50, 0x1F}));
       m.mutable_candidate()->add_endpoint("");
     })},
    {"client_stun.Stun2Client", R"(ack { uuid: "abc" ok: true })", "2 {\n  1: \"abc\"\n  2: 1\n}\n",
     make<Stun2Client>([](auto& m) {
       m.mutable_ack()->set_uuid("abc");
       m.mutable_ack()->set_ok(true);
     })},
    {"client_stun.Stun2Client.Ack", "ok: true", "2: 1\n",
     make<Stun2Client::Ack>([](auto& m) { m.set_ok(true); })},
  });
  // The acknowledgement is a Stun2Client: body field 2 holding the uuid and the varint 1.
  Stun2Client ack;
  // 0x12 0x07 opens field 2 with seven octets: 0x0A 0x03 and "abc" for the uuid, then 0x10 0x01
  // for `ok`. This is the same body that the frame tests expect after a STUN header.
  ack.mutable_ack()->set_uuid("abc");
  ack.mutable_ack()->set_ok(true);
  EXPECT_EQ(ack.SerializeAsString(), bytes({0x12, 0x07, 0x0A, 0x03, 'a', 'b', 'c', 0x10, 0x01}));
  // Read as a Client2Stun, field 2 of the ack arrives with the wrong wire type and is kept aside.
  Client2Stun as_up;
  // The parse succeeds, so success does not prove that the right message type was used. Field 2 is
  // bytes here but came as a varint, so the uuid is read and `extra` stays empty.
  ASSERT_TRUE(as_up.ParseFromString(ack.SerializeAsString()));
  ASSERT_TRUE(as_up.has_ack());
  EXPECT_EQ(as_up.ack().uuid(), "abc");
  EXPECT_TRUE(as_up.ack().extra().empty());
}

// The empty messages `ack` and `heartbeat` carry their meaning in the field number alone: 2 and 3,
// each with length 0. Touching them through the mutable accessor is enough to select them, and
// reading them through the const accessor would not be.
TEST(Schema, ClientDevice) {
  using namespace client_device;
  check_package("client_device.proto", {
    {"client_device.Header", R"(via: "\001\000\000\000" uuid: "abc" body_length: 4)",
     "1: \"\\001\\000\\000\\000\"\n2: \"abc\"\n3: 4\n", make<Header>([](auto& m) {
       m.add_via(bytes({1, 0, 0, 0}));
       m.set_uuid("abc");
       m.set_body_length(4);
     })},
    {"client_device.Heartbeat", "", "", make<Heartbeat>([](auto&) {})},
    {"client_device.Device2Client", R"(null { ip: "::1" })", "1 {\n  1: \"::1\"\n}\n",
     make<Device2Client>([](auto& m) { m.mutable_null()->set_ip("::1"); })},
    {"client_device.Device2Client", R"(syn_ack { support_protocol: "https" support_protocol: "http" })",
     "2 {\n  1: \"https\"\n  1: \"http\"\n}\n", make<Device2Client>([](auto& m) {
       // The order of adding is the order on the wire, here https before http.
       m.mutable_syn_ack()->add_support_protocol("https");
       m.mutable_syn_ack()->add_support_protocol("http");
     })},
    {"client_device.Device2Client", "heartbeat {}", "3: \"\"\n",
     make<Device2Client>([](auto& m) { m.mutable_heartbeat(); })},
    {"client_device.Device2Client.SynAck", R"(support_protocol: "")", "1: \"\"\n",
     make<Device2Client::SynAck>([](auto& m) { m.add_support_protocol(""); })},
    {"client_device.Client2Device", R"(syn { ip: "::1" })", "1 {\n  1: \"::1\"\n}\n",
     make<Client2Device>([](auto& m) { m.mutable_syn()->set_ip("::1"); })},
    {"client_device.Client2Device", "ack {}", "2: \"\"\n",
     make<Client2Device>([](auto& m) { m.mutable_ack(); })},
    {"client_device.Client2Device", "heartbeat {}", "3: \"\"\n",
     make<Client2Device>([](auto& m) { m.mutable_heartbeat(); })},
    {"client_device.Client2Device", R"(protocol { protocol: "https" })", "4 {\n  1: \"https\"\n}\n",
     make<Client2Device>([](auto& m) { m.mutable_protocol()->set_protocol("https"); })},
    {"client_device.Client2Device.PtcpSyn", R"(uuid: "abc")", "1: \"abc\"\n",
     make<Client2Device::PtcpSyn>([](auto& m) { m.set_uuid("abc"); })},
  });
}

TEST(Schema, ClientTurn) {
  using namespace client_turn;
  check_package("client_turn.proto", {
    {"client_turn.Client2Turn", R"(pair { p2pid: "abc" uuid: "" })", "2 {\n  1: \"abc\"\n}\n",
     make<Client2Turn>([](auto& m) { m.mutable_pair()->set_p2pid("abc"); })},
    {"client_turn.Client2Turn",
     R"(header { via: "\001\000\000\000" } pair { p2pid: "abc" uuid: "\000\001\376" })",
     "1 {\n  1: \"\\001\\000\\000\\000\"\n}\n2 {\n  1: \"abc\"\n  2: \"\\000\\001\\376\"\n}\n",
     make<Client2Turn>([](auto& m) {
       // The header is a field inside the message rather than a separate first message, so it is
       // nested as field 1 and sits in the octets the frame length counts.
       m.mutable_header()->add_via(bytes({1, 0, 0, 0}));
       m.mutable_pair()->set_p2pid("abc");
       m.mutable_pair()->set_uuid(kUuid);
     })},
    {"client_turn.Client2Turn", "syn {}", "3: \"\"\n", make<Client2Turn>([](auto& m) { m.mutable_syn(); })},
    {"client_turn.Client2Turn", R"(ack { protocol: "https" })", "4 {\n  1: \"https\"\n}\n",
     make<Client2Turn>([](auto& m) { m.mutable_ack()->set_protocol("https"); })},
    {"client_turn.Turn2Client", "pair {}", "2: \"\"\n", make<Turn2Client>([](auto& m) { m.mutable_pair(); })},
    {"client_turn.Turn2Client",
     R"(header { via: "\001\000\000\000" } syn_ack { support_protocol: "https" support_protocol: "ssh" })",
     "1 {\n  1: \"\\001\\000\\000\\000\"\n}\n3 {\n  1: \"https\"\n  1: \"ssh\"\n}\n",
     make<Turn2Client>([](auto& m) {
       m.mutable_header()->add_via(bytes({1, 0, 0, 0}));
       m.mutable_syn_ack()->add_support_protocol("https");
       // The offer is field 3 in this direction, where the device protocol's `syn_ack` is field 2;
       // the list of names inside is field 1 in both.
       m.mutable_syn_ack()->add_support_protocol("ssh");
     })},
  });
}

// Strings must be UTF-8 on receipt; bytes fields take any octets. Unknown fields survive a
// parse and are written back after the known ones.
TEST(Schema, StringsAreCheckedAndUnknownFieldsKept) {
  struct row {
    std::function<std::unique_ptr<MessageLite>()> make;
    std::string wire;
    bool parses;
  };
  // 0xC3 opens a two-octet UTF-8 sequence, and 0x28 cannot continue one.
  const std::string bad = bytes({0xC3, 0x28});
  // The wire prefix is a tag and the length 2: 0x0A is field 1, 0x12 field 2, 0x1A field 3. The
  // two rows for `Pair` show the rule within one message: the same octets are refused in the
  // string `p2pid` and accepted in the bytes field `uuid`.
  const std::vector<row> rows = {
      {[] { return std::make_unique<iot::header>(); }, "\x12\x02" + bad, false},
      {[] { return std::make_unique<client_iot::Iot2Client::DevOnlineList>(); }, "\x0A\x02" + bad, false},
      {[] { return std::make_unique<iot_turn::Client2Iot::TurnReq>(); }, "\x0A\x02" + bad, false},
      {[] { return std::make_unique<iot_punch::PunchState>(); }, "\x0A\x02" + bad, false},
      {[] { return std::make_unique<iot_punch::Client2Iot::PunchReq>(); }, "\x1A\x02" + bad, false},
      {[] { return std::make_unique<multicast_iot::DecReply::DeviceP2PRes>(); }, "\x0A\x02" + bad, false},
      {[] { return std::make_unique<client_device::Device2Client::SynAck>(); }, "\x0A\x02" + bad, false},
      {[] { return std::make_unique<client_turn::Client2Turn::Pair>(); }, "\x0A\x02" + bad, false},
      {[] { return std::make_unique<client_turn::Client2Turn::Pair>(); }, "\x12\x02" + bad, true},
      {[] { return std::make_unique<client_stun::Header>(); }, "\x0A\x02" + bad, true},
      {[] { return std::make_unique<iot_turn::TurnInfo>(); }, "\x12\x02" + bad, true},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    auto m = rows[i].make();
    EXPECT_EQ(m->ParseFromString(rows[i].wire), rows[i].parses);
  }

  iot_punch::PunchState state;
  // 0x78 is 15 << 3 with wire type 0, so the unknown value is the varint 5. It stands between two
  // known fields here.
  const std::string wire = bytes({0x0A, 0x01, 'u', 0x78, 0x05, 0x10, 0x01});  // field 15 unknown
  ASSERT_TRUE(state.ParseFromString(wire));
  EXPECT_EQ(state.uuid(), "u");
  EXPECT_TRUE(state.success());
  // The seven octets are all kept but reordered, with 0x78 0x05 moved to the end, so parsing and
  // writing back does not promise identical octets.
  EXPECT_EQ(state.SerializeAsString(), bytes({0x0A, 0x01, 'u', 0x10, 0x01, 0x78, 0x05}));
}

}  // namespace
