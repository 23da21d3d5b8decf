// Seals and opens AES-256-GCM message envelopes of 1, 16 and 64 KiB (and 64 KiB frames) the way
// a socket does, one codec and one receive buffer reused, and compares the throughput with
// `openssl speed -evp aes-256-gcm` at the same block size on the same machine. Prints figures;
// never fails on time.
#include <MsgCodec.h>
#include <le_bytes.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace wznet;
using Clock = std::chrono::steady_clock;

namespace {

// openssl's figure for blocks of `bytes`, in bytes per second; 0 when it cannot be had.
double openssl_speed(size_t bytes) {
  const std::string cmd = "openssl speed -evp aes-256-gcm -bytes " + std::to_string(bytes) +
                          " -seconds 1 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return 0;
  char line[512];
  double best = 0;
  while (fgets(line, sizeof line, f)) {
    if (strncasecmp(line, "aes-256-gcm", 11) != 0) continue;
    const char* k = strrchr(line, ' ');
    double v = 0;
    if (k && sscanf(k, " %lfk", &v) == 1) best = v * 1000.0;
  }
  pclose(f);
  return best;
}

struct Rate {
  double seal = 0, open = 0;
  double both() const { return seal > 0 && open > 0 ? 2 / (1 / seal + 1 / open) : 0; }
};

// A step of the benchmark: a seal alone, or a seal and the open of what it sealed; false on a
// failed round trip.
using Step = std::function<bool(bool open)>;

// Runs batches for about a second: 64 seals, then 64 seal+open pairs; the open time is the
// difference, so the clock is read per batch, not per message.
Rate trial(size_t bytes, const Step& step, size_t& failures) {
  double sealS = 0, pairS = 0;
  long rounds = 0;
  const auto end = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < end) {
    const auto t0 = Clock::now();
    for (int i = 0; i < 64; ++i)
      if (!step(false)) ++failures;
    const auto t1 = Clock::now();
    for (int i = 0; i < 64; ++i)
      if (!step(true)) ++failures;
    const auto t2 = Clock::now();
    sealS += std::chrono::duration<double>(t1 - t0).count();
    pairS += std::chrono::duration<double>(t2 - t1).count();
    rounds += 64;
  }
  const double total = static_cast<double>(bytes) * rounds;
  return {total / sealS, total / (pairS - sealS)};
}

// Best of three trials against openssl's best of three, taken in turn, so a busy machine hurts
// both alike.
void row(const char* what, size_t bytes, const Step& step, size_t& failures) {
  Rate best;
  double ref = 0;
  for (int i = 0; i < 3; ++i) {
    const Rate r = trial(bytes, step, failures);
    if (r.both() > best.both()) best = r;
    ref = std::max(ref, openssl_speed(bytes));
  }
  std::printf("%-9s %6zu KiB  seal %8.1f  open %8.1f  both %8.1f MB/s", what, bytes / 1024,
              best.seal / 1e6, best.open / 1e6, best.both() / 1e6);
  if (ref > 0)
    std::printf("  openssl %8.1f MB/s  ratio %5.2f\n", ref / 1e6, best.both() / ref);
  else
    std::printf("  openssl n/a\n");
}

}  // namespace

int main() {
  uint8_t key[1024], iv[1024];
  for (int i = 0; i < 1024; ++i) key[i] = iv[i] = static_cast<uint8_t>(i * 29 + 3);
  MsgCodec tx, rx;
  for (MsgCodec* c : {&tx, &rx}) {
    c->set_mode(kModeGcm);
    c->set_keys(key, key, iv);
  }
  SendBuffer out;
  auto m = std::make_unique<MsgBuf>();
  size_t failures = 0;

  std::printf("AES-256-GCM envelopes, per direction (both = harmonic mean of seal and open);\n"
              "target at 1 KiB messages: ratio 0.70 or more\n");
  for (size_t bytes : {size_t{1024}, size_t{16 * 1024}, size_t{64 * 1024}}) {
    const std::vector<uint8_t> body(bytes, 0x5A);
    MsgHeadWrap h;
    h.main = 600;
    h.size = static_cast<uint32_t>(bytes);
    row("message", bytes,
        [&](bool open) {
          if (!tx.compose(out, h, body.data(), false, false, false, nullptr)) return false;
          if (!open) return true;
          MemReader in(out.data(), out.size());
          return rx.recv_msg(in, *m, nullptr) && m->head.size == bytes;
        },
        failures);
  }

  // A 64 KiB frame: 40-byte head and its payload.
  const size_t kFrame = 64 * 1024;
  std::vector<uint8_t> frame(kFrame, 0x6B);
  memcpy(frame.data(), "WZFm", 4);
  store_le32(frame.data() + 12, kFrame - kFrameHeadSize);
  FrameBuf fb;
  fb.capacity = kFrame + 1024;
  fb.data.reset(new uint8_t[fb.capacity]);
  row("frame", kFrame,
      [&](bool open) {
        if (!tx.compose_frame_v1(out, frame.data(), frame.size(), true)) return false;
        if (!open) return true;
        memcpy(fb.data.get(), out.data() + kMsgHeadSize, out.size() - kMsgHeadSize);  // the receive
        return open_frame_v1(out.data(), fb, &rx.keys(), nullptr, nullptr) &&
               fb.frame_len == kFrame;
      },
      failures);

  if (failures) std::printf("FAILED round trips: %zu\n", failures);
  return failures ? 1 : 0;
}
