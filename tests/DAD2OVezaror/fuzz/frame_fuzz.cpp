// libFuzzer target: peer bytes through the v0 frame readers and on into the message parsers.
// Byte 0 picks the link; the rest is what arrived on it.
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

#include <message_head.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace wz_p2p;

namespace {

// Parses an IoT body as the message its header selects, as the connection's dispatcher does.
int parse_iot_body(const wz_iot_header& h, const uint8_t* b, size_t n) {
  std::unique_ptr<google::protobuf::MessageLite> m;
  if (h.to == "iot") {
    if (h.type == client_iot::DEV_ONLINE_LIST) m = std::make_unique<client_iot::Iot2Client::DevOnlineList>();
    if (h.type == client_iot::CONFIG) m = std::make_unique<client_iot::Iot2Client::Config>();
    if (h.type == client_iot::HELLO) m = std::make_unique<client_iot::Iot2Client::Hello>();
  } else if (h.to == "turn") {
    if (h.type == iot_turn::Iot2Client::TURN_INFO) m = std::make_unique<iot_turn::TurnInfo>();
  } else if (h.to == "punch") {
    if (h.type == iot_punch::Iot2Client::PUNCH_REP) m = std::make_unique<iot_punch::PunchRep>();
    if (h.type == iot_punch::Iot2Client::CAND_REP) m = std::make_unique<iot_punch::CandRep>();
  }
  // A destination and type with no message here, or an empty body, count as handled and give 0;
  // only a failed parse gives an error.
  if (!m || n == 0) return 0;
  if (!m->ParseFromArray(b, static_cast<int>(n))) return jt_p2p_proto_parse_fail;
  std::string again;
  m->SerializeToString(&again);  // unknown fields are written back
  return 0;
}

void iot_stream(const uint8_t* d, size_t n) {
  // Fed in uneven pieces, as reads deliver them; a copy keeps every read inside its own buffer.
  iot_unpacker u;
  // Bytes fed but not yet consumed: each piece is appended, and what unpack reports as used is
  // erased from the front, so an unfinished tail is offered again with the next piece.
  std::vector<uint8_t> pending;
  size_t off = 0;
  while (off < n) {
    // The piece length comes from the piece's own first byte, so an input replays with the same
    // cuts. It is 1 to 17, never 0, so the loop advances: a byte of 40 gives 1 + 6 = 7.
    const size_t step = 1 + (d[off] % 17);
    const size_t take = std::min(step, n - off);
    pending.insert(pending.end(), d + off, d + off + take);
    off += take;
    std::vector<uint8_t> copy(pending);
    size_t used = 0;
    if (u.unpack(copy.data(), copy.size(), &used, parse_iot_body) != 0) return;
    // A count past the buffer would make the erase below run off the end of pending, so it stops
    // here as a crash.
    if (used > copy.size()) __builtin_trap();
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(used));
  }
}

void relay_stream(const uint8_t* d, size_t n) {
  std::vector<uint8_t> copy(d, d + n);
  size_t used = 0;
  const int rc = unpack_relay(copy.data(), copy.size(), &used, [](client_turn::Turn2Client& m) {
    std::string chosen;
    if (m.has_syn_ack()) (void)choose_protocol(m.syn_ack().support_protocol(), "auto", &chosen);
    return 0;
  });
  // The count is held to the input size only when the call succeeded.
  if (rc == 0 && used > n) __builtin_trap();
}

void datagram(const uint8_t* d, size_t n) {
  std::vector<uint8_t> copy(d, d + n);
  datagram_view v;
  if (check_messageh_head(copy.data(), copy.size(), &v) != 0) return;
  // The two parts of the view must reach exactly to the datagram's last byte: in 40 bytes, with
  // first at offset 8 and first_len 20, rest_len has to be 12.
  if (v.first + v.first_len + v.rest_len != copy.data() + copy.size()) __builtin_trap();
  if (v.tag == kFrameStunDown) {
    stun_reply r;
    if (read_stun_reply(v, &r) == 0 && r.body.has_candidate()) {
      for (const auto& e : r.body.candidate().endpoint()) {
        std::string ip;
        uint16_t port;
        (void)decode_stun_endpoint(e, &ip, &port);
      }
    }
  } else if (v.tag == kFrameDeviceDown) {
    device_reply r;
    (void)read_device_reply(v, &r);
  } else {
    // Any other tag that passed the head check lands here; the parse result is dropped, since a
    // rejected message is a normal outcome.
    client_device::Client2Device::PtcpSyn s;
    (void)s.ParseFromArray(v.first, static_cast<int>(v.first_len));
  }
}

void multicast(const uint8_t* d, size_t n) {
  std::vector<uint8_t> copy(d, d + n);
  multicast_iot::MulticastIot m;
  if (!unpack_multicast(copy.data(), copy.size(), true, &m)) return;
  // The reply field is parsed as a message of its own, once the outer one was accepted.
  multicast_iot::DecReply r;
  (void)r.ParseFromString(m.reply());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t* d = data + 1;
  const size_t n = size - 1;
  // The remainder picks the reader, so any byte value reaches one: 6 goes to datagram, 7 to
  // multicast. n may be 0 here.
  switch (data[0] % 4) {
    case 0: iot_stream(d, n); break;
    case 1: relay_stream(d, n); break;
    case 2: datagram(d, n); break;
    default: multicast(d, n); break;
  }
  return 0;
}
