// Seals and opens 64 KiB frames in AES-256-GCM envelopes and compares the throughput with
// `openssl speed -evp aes-256-gcm` on the same machine. Prints figures; never fails on time.
#include <MsgCodec.h>
#include <le_bytes.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace wznet;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kFrame = 64 * 1024;

// openssl's figure for 64 KiB blocks, in bytes per second; 0 when it cannot be had.
double openssl_speed() {
  FILE* f = popen("openssl speed -evp aes-256-gcm -bytes 65536 -seconds 2 2>/dev/null", "r");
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

}  // namespace

int main() {
  uint8_t key[1024], iv[1024];
  for (int i = 0; i < 1024; ++i) key[i] = iv[i] = static_cast<uint8_t>(i * 29 + 3);
  MsgCodec codec;
  codec.set_mode(kModeGcm);
  codec.set_keys(key, key, iv);

  // A 64 KiB frame: 40-byte head and its payload.
  std::vector<uint8_t> frame(kFrame, 0x6B);
  memcpy(frame.data(), "WZFm", 4);
  store_le32(frame.data() + 12, kFrame - kFrameHeadSize);

  SendBuffer out;
  FrameBuf fb;
  fb.capacity = kFrame + 1024;
  fb.data.reset(new uint8_t[fb.capacity]);
  size_t failures = 0;
  // One trial: seal and open for about two seconds; best of three trials against openssl's best
  // of three, taken in turn, so a busy machine hurts both alike.
  auto trial = [&](double& seal, double& open) {
    double sealS = 0, openS = 0;
    int rounds = 0;
    const auto end = Clock::now() + std::chrono::seconds(2);
    while (Clock::now() < end) {
      auto t0 = Clock::now();
      const bool sealed = codec.compose_frame_v1(out, frame.data(), frame.size(), true);
      auto t1 = Clock::now();
      sealS += std::chrono::duration<double>(t1 - t0).count();
      memcpy(fb.data.get(), out.data() + kMsgHeadSize, out.size() - kMsgHeadSize);  // the receive
      t0 = Clock::now();
      const bool opened = sealed && open_frame_v1(out.data(), fb, &codec.keys(), nullptr, nullptr);
      t1 = Clock::now();
      openS += std::chrono::duration<double>(t1 - t0).count();
      if (!opened || fb.frame_len != kFrame) ++failures;
      ++rounds;
    }
    const double bytes = static_cast<double>(kFrame) * rounds;
    seal = bytes / sealS;
    open = bytes / openS;
  };
  double seal = 0, open = 0, ref = 0;
  for (int i = 0; i < 3; ++i) {
    double s = 0, o = 0;
    trial(s, o);
    if (2 / (1 / s + 1 / o) > 2 / (1 / seal + 1 / open) || seal == 0) {
      seal = s;
      open = o;
    }
    ref = std::max(ref, openssl_speed());
  }
  const double both = 2 / (1 / seal + 1 / open);  // per direction, comparable to openssl's
  std::printf("envelope seal, 64 KiB frames:  %8.1f MB/s\n", seal / 1e6);
  std::printf("envelope open, 64 KiB frames:  %8.1f MB/s\n", open / 1e6);
  std::printf("seal+open (per direction):     %8.1f MB/s\n", both / 1e6);
  if (ref > 0) {
    std::printf("openssl speed aes-256-gcm 64K: %8.1f MB/s\n", ref / 1e6);
    std::printf("ratio seal+open / openssl:     %8.2f (target 0.70)\n", both / ref);
  } else {
    std::printf("openssl speed: not available\n");
  }
  if (failures) std::printf("FAILED round trips: %zu\n", failures);
  return failures ? 1 : 0;
}
