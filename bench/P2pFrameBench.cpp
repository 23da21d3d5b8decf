// Encode and decode rates of v0 frames: the punch report (the largest message the client writes)
// and the keep-alives (the most frequent: the punched path's heartbeat and the IoT heartbeat).
#include <client_device.pb.h>
#include <client_iot.pb.h>
#include <client_iot_punch.pb.h>
#include <iot.pb.h>
#include <iot_punch.pb.h>

#include <message_head.h>

#include <chrono>
#include <cstdio>
#include <string>

using namespace wz_p2p;
using clock_type = std::chrono::steady_clock;

namespace {

// Each result is added to this volatile, so the compiler cannot drop the measured work as unused.
volatile size_t g_sink;

// Runs one() in batches of 256 and reads the clock only between batches, which keeps the cost of
// the clock out of the rate. The last batch may overrun 700 ms, so the division uses the real
// elapsed time: 1000 batches in 0.8 s give 320000 per second.
template <class F>
double rate(F&& one) {
  constexpr int kBatch = 256;
  size_t n = 0;
  const auto start = clock_type::now();
  auto now = start;
  while (now - start < std::chrono::milliseconds(700)) {
    for (int i = 0; i < kBatch; ++i) g_sink = g_sink + one();
    n += kBatch;
    now = clock_type::now();
  }
  return n / std::chrono::duration<double>(now - start).count();
}

std::string punch_log() {
  // A report after probing a dozen addresses: one entry per address and event.
  std::string log = "[";
  for (int i = 0; i < 14; ++i) {
    if (i) log += ",";
    // Entry i = 2, for example, has end_time 1274 and start_time 40.
    log += R"({"end_time":)" + std::to_string(1200 + i * 37) + R"(,"remote_ip":"203.0.113.)" +
           std::to_string(i) + R"(:40000","start_time":)" + std::to_string(i * 20) +
           R"(,"state":"wait_syn_ack","this":"0x55d4c3a1b2c0"})";
  }
  return log + "]";
}

void report(const char* what, size_t bytes, double enc, double dec) {
  std::printf("%-34s %5zu B  encode %10.0f msg/s  decode %10.0f msg/s\n", what, bytes, enc, dec);
}

}  // namespace

int main() {
  // Punch report inside its IoT frame.
  iot::header ph;
  ph.set_to("punch");
  ph.set_type(iot_punch::Client2Iot::PUNCH_STATE);
  iot_punch::PunchState state;
  state.set_uuid("5f0c6a3e-8d52-4a0b-9f1e-2b7d3c4e5a61");
  state.set_success(true);
  state.set_log(punch_log());
  state.set_product_type("sdk_type");
  state.set_iotid("JTAB1234567890CD");
  std::string frame;
  // Packed once outside the timing: this frame is the decoder's input, and its size lets the
  // encode loop reserve its buffer in one step.
  if (packer_msg(frame, kFrameIot, ph, state) != 0) return 1;
  const double enc_report = rate([&] {
    std::string buf;
    buf.reserve(frame.size());
    // A fresh header copy for each message, so the encode rate includes the cost of copying it.
    iot::header h = ph;
    return static_cast<size_t>(packer_msg(buf, kFrameIot, h, state)) + buf.size();
  });
  const double dec_report = rate([&] {
    // A new unpacker for each call, given the whole frame at once, so nothing carries over between
    // rounds. The callback parses the body as well, and the log length it stores ties the result
    // to that parse; got stays 0 if parsing fails.
    iot_unpacker u;
    size_t used = 0, got = 0;
    (void)u.unpack(reinterpret_cast<const uint8_t*>(frame.data()), frame.size(), &used,
                   [&](const wz_iot_header&, const uint8_t* b, size_t n) {
                     iot_punch::PunchState s;
                     if (!s.ParseFromArray(b, static_cast<int>(n))) return -15;
                     got = s.log().size();
                     return 0;
                   });
    return got;
  });
  report("punch report (IoT frame)", frame.size(), enc_report, dec_report);

  // Keep-alive on the punched path: type 13, header with the punch uuid, heartbeat body.
  client_device::Header dh;
  dh.set_uuid(state.uuid());
  client_device::Client2Device hb;
  // Touching the submessage marks it as present, although it is empty; without this the heartbeat
  // would not be written at all.
  hb.mutable_heartbeat();
  std::string ka;
  if (packer_msg(ka, kFrameDeviceUp, dh, hb) != 0) return 1;
  const double enc_ka = rate([&] {
    std::string buf;
    buf.reserve(64);
    return static_cast<size_t>(packer_msg(buf, kFrameDeviceUp, dh, hb)) + buf.size();
  });
  const double dec_ka = rate([&] {
    datagram_view v;
    // Decoding takes two steps: the head check fills the view, then read_device_reply works from
    // that view. The failure value is spelled size_t{0} because both returns of the lambda must
    // have the same type.
    if (check_messageh_head(reinterpret_cast<const uint8_t*>(ka.data()), ka.size(), &v) != 0) return size_t{0};
    device_reply r;
    return static_cast<size_t>(read_device_reply(v, &r)) + r.uuid.size();
  });
  report("keep-alive (punched path, type 13)", ka.size(), enc_ka, dec_ka);

  // Keep-alive of the IoT connection: header-only HEARTBEAT frame.
  iot::header ih;
  ih.set_to("iot");
  std::string ib;
  // This call takes the header by pointer and has no body argument, so the frame carries a header
  // only.
  if (packer_msg(ib, kFrameIot, &ih) != 0) return 1;
  const double enc_ih = rate([&] {
    std::string buf;
    buf.reserve(16);
    return static_cast<size_t>(packer_msg(buf, kFrameIot, &ih)) + buf.size();
  });
  const double dec_ih = rate([&] {
    iot_unpacker u;
    // With no body to parse, the callback just accepts the frame, and the count stored here is
    // what feeds the sink.
    size_t used = 0;
    (void)u.unpack(reinterpret_cast<const uint8_t*>(ib.data()), ib.size(), &used,
                   [](const wz_iot_header&, const uint8_t*, size_t) { return 0; });
    return used;
  });
  report("keep-alive (IoT HEARTBEAT)", ib.size(), enc_ih, dec_ih);
  return 0;
}
