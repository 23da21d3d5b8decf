// Composing and taking apart private-protocol messages for one connection's protection state:
// plain, scrambled, or wrapped in an AES-128-OFB or AES-256-GCM envelope. Does no I/O: bytes
// come in through a ByteReader and go out in a SendBuffer, so it is driven alike by the blocking
// socket, the simulated device and the fuzzer.
#pragma once

#include "JTFrameHead.h"
#include "MsgBuf.h"
#include "MsgHeadWrap.h"
#include "SendBuffer.h"

#include <hl/crypto/crypto.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace wznet {

enum ProtectionMode : int { kModePlain = 0, kModeScrambled = 1, kModeOfb = 2, kModeGcm = 4 };

constexpr size_t kEnvelopeBlockSize = 272;
constexpr size_t kDigestBlockSize = 400;
constexpr size_t kCapabilityBlockSize = 272;
constexpr size_t kRelayMaxText = 67;
constexpr size_t kGcmOverhead = 28;
constexpr char kEnvelopeTag[8] = {'K', 'O', 'P', 'R', 'V', '1', ' ', ' '};

// Where received bytes come from (a socket, a datagram, a fuzz input).
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  [[nodiscard]] virtual bool read_exact(uint8_t* p, size_t n) = 0;
  // False when `n` more bytes can never come (a buffer that holds less); a stream cannot tell.
  virtual bool can_supply(size_t) const { return true; }
};

class MemReader : public ByteReader {
 public:
  MemReader(const uint8_t* p, size_t n) : p_(p), left_(n) {}
  bool read_exact(uint8_t* out, size_t n) override;
  bool can_supply(size_t n) const override { return n <= left_; }
  size_t left() const { return left_; }

 private:
  const uint8_t* p_;
  size_t left_;
};

// Session keys of the protected modes (copied from the login; wiped on destruction).
struct EnvelopeKeys {
  uint8_t gcm[32] = {};
  uint8_t ofb_key[16] = {};
  uint8_t ofb_iv[16] = {};
  bool valid = false;
  // The cipher contexts keyed with `gcm` by MsgCodec::set_keys, kept for every envelope of the
  // socket; using them changes no key, hence mutable.
  mutable hl::crypto::Aes256Gcm gcm_ctx;
  EnvelopeKeys() = default;
  // A copy keys contexts of its own.
  EnvelopeKeys(const EnvelopeKeys& o) { *this = o; }
  EnvelopeKeys& operator=(const EnvelopeKeys& o);
  ~EnvelopeKeys();
  void wipe();
};

// The keyless scramble of mode 1 (one direction of it), in place over `n` bytes.
using ScrambleFn = void (*)(uint8_t* p, size_t n);

class MsgCodec {
 public:
  int mode() const { return mode_; }
  // The scramble is device-family specific; ours unless a peer (a simulated foreign device)
  // says otherwise.
  void set_scramble(ScrambleFn encode, ScrambleFn decode) {
    scramble_ = encode;
    unscramble_ = decode;
  }
  void set_mode(int mode) { mode_ = mode; }
  uint32_t envelope_seq() const { return env_seq_; }
  // Takes the number of the next envelope, as composing one does: a frame sealed elsewhere
  // (seal_frame_v1) keeps its place in the sending order.
  uint32_t reserve_envelope() { return ++env_seq_; }
  void set_keys(const uint8_t gcm[32], const uint8_t ofb_key[16], const uint8_t ofb_iv[16]);
  void clear_keys() { keys_.wipe(); }
  const EnvelopeKeys& keys() const { return keys_; }

  // Step A: the caller's head and `head.size` body bytes into `out`. `first_send` is the
  // socket's first-send state at the start of the call. False when nothing may be sent.
  [[nodiscard]] bool compose(SendBuffer& out, const MsgHeadWrap& head, const uint8_t* body,
                             bool first_send, bool announce, bool relay, const char* relay_text);

  // Step B over a stream: one message into `m` (zeroed first). `enc_frames` gets the
  // encrypt-frames flag of a GCM envelope when given.
  [[nodiscard]] bool recv_msg(ByteReader& in, MsgBuf& m, bool* enc_frames);
  // Step B for one datagram.
  [[nodiscard]] bool take_datagram(const uint8_t* d, size_t n, MsgBuf& m, bool* enc_frames);

  // A frame (40-byte head and payload, `len` bytes) inside an envelope.
  [[nodiscard]] bool compose_frame_v1(SendBuffer& out, const uint8_t* frame, size_t len,
                                      bool encrypt);
  // Whether compose_frame_v1 would take the frame; checked before numbers are reserved.
  [[nodiscard]] bool frame_v1_fits(const uint8_t* frame, size_t len, bool encrypt) const;

 private:
  [[nodiscard]] bool read_raw(ByteReader& in, MsgBuf& m);
  [[nodiscard]] bool open_envelope(MsgBuf& m, bool* enc_frames);
  [[nodiscard]] bool open_gcm(MsgBuf& m, bool* enc_frames);
  [[nodiscard]] bool open_ofb(MsgBuf& m);
  [[nodiscard]] bool move_inner(MsgBuf& m, size_t inner_at, size_t inner_avail);

  int mode_ = kModeScrambled;
  uint32_t env_seq_ = 0;
  ScrambleFn scramble_ = msg_head_encode;
  ScrambleFn unscramble_ = msg_head_decode;
  EnvelopeKeys keys_;
};

// The inner sequence number of the next frame envelope (one count for the whole process).
uint32_t next_frame_seq();

// One frame envelope numbered `envelope` whose inner message carries `frame_seq`: what
// compose_frame_v1 sends. Touches no codec, so another thread may seal with its own copy of the
// keys (their cipher contexts are not shared between threads).
[[nodiscard]] bool seal_frame_v1(SendBuffer& out, const EnvelopeKeys& keys, int mode,
                                 uint32_t envelope, uint32_t frame_seq, const uint8_t* frame,
                                 size_t len, bool encrypt);

// One frame received inside an envelope.
struct FrameBuf {
  std::unique_ptr<uint8_t[]> data;
  size_t capacity = 0;
  // When set, the envelope lies here (the receiver's own buffer, valid until its next receive)
  // and not in `data`.
  uint8_t* borrowed = nullptr;
  size_t borrowed_len = 0;
  size_t frame_len = 0;     // FrameSize + 40
  size_t frame_offset = 0;  // where the frame head lies in the envelope
  uint8_t* bytes() const { return borrowed ? borrowed : data.get(); }
  const uint8_t* frame() const { return bytes() + frame_offset; }
};

// The whole envelope of a frame must fit one receive.
constexpr size_t kFrameV1MaxSize = kMsgMaxBody;

// Opens in place the sealed part of a frame envelope's body (`size` bytes behind the 16-byte
// `head`); false when the body has no sealed part that fits it, or its tag does not verify (the
// sealed bytes are then spoiled).
[[nodiscard]] bool open_envelope_sealed(const uint8_t head[kMsgHeadSize], uint8_t* body,
                                        size_t size, const EnvelopeKeys& keys);

// Takes apart a frame envelope whose 16-byte head is `head` and whose `head.size` payload bytes
// are in `fb.bytes()`. `inner_main` receives the inner message's type when given; `enc_len` the
// protected length (0 for a clear frame).
[[nodiscard]] bool open_frame_v1(const uint8_t head[kMsgHeadSize], FrameBuf& fb,
                                 const EnvelopeKeys* keys, uint16_t* inner_main, uint32_t* enc_len);

}  // namespace wznet
