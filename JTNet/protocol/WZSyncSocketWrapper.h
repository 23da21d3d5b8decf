// The blocking private-protocol socket: messages in every protection mode, the SRP-6a login
// when a request needs it, and media frames in packs or in envelopes.
#pragma once

#include "JTFrameHead.h"
#include "MsgBuf.h"
#include "MsgCodec.h"
#include "SendBuffer.h"
#include "SyncLoginSource.h"
#include "SyncSocket.h"
#include "srp6/jt_srp6_client.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wznet {

class WZSyncSocketWrapper : public SyncSocket {
 public:
  explicit WZSyncSocketWrapper(SyncLoginSource* conn = nullptr, const char* tag = nullptr);

  [[nodiscard]] bool SendMsg(const MsgHeadWrap& head, const uint8_t* body, bool announce = false,
                             size_t chunk = 0, int pause_ms = 0, bool relay = false,
                             const char* relay_text = nullptr);
  [[nodiscard]] bool RecvMsg(MsgBuf& m, bool* enc_frames = nullptr);
  [[nodiscard]] bool SendAndRecvMsg(const MsgHeadWrap& head, const uint8_t* body, MsgBuf& answer,
                                    bool login_allowed, bool relay = false,
                                    const char* relay_text = nullptr, bool* enc_frames = nullptr);

  // `frame` holds the 40-byte head and its payload; `len` is what the caller has.
  [[nodiscard]] bool SendFrame(const uint8_t* frame, size_t len);
  [[nodiscard]] bool RecvPack(PackBuf& p);
  [[nodiscard]] bool SendFrameV1(const uint8_t* frame, size_t len, bool encrypt);
  [[nodiscard]] bool RecvFrameV1(FrameBuf& fb, MsgHeadWrap* inner = nullptr,
                                 uint32_t* enc_len = nullptr);
  // Read-ahead (SyncSocket::StartReadAhead) for a stream of frame envelopes: with the envelope
  // key set, the receiving thread also deciphers part of them, and RecvFrameV1 finds those open.
  [[nodiscard]] bool StartEnvelopeReadAhead(size_t chunk, size_t chunks);
  [[nodiscard]] bool SendRaw(const uint8_t* a, size_t an, const uint8_t* b, size_t bn);

  int mode() const { return codec_.mode(); }
  MsgCodec& codec() { return codec_; }
  wz_srp6_client& srp() { return srp_; }

  static bool is_sensitive(uint16_t main);
  // A login text as it travels: u32 length with the NUL, the text, a NUL.
  static void put_login_text(std::vector<uint8_t>& out, const std::string& text);

 private:
  [[nodiscard]] bool Transmit(const uint8_t* p, size_t n, size_t chunk, int pause_ms);
  [[nodiscard]] bool Exchange(const MsgHeadWrap& head, const uint8_t* body, MsgBuf& answer,
                              bool relay, const char* relay_text, bool* enc_frames);
  [[nodiscard]] bool Login(int mode, MsgBuf& answer);
  [[nodiscard]] bool LoginStep(uint16_t sub, const std::vector<uint8_t>& body, MsgBuf& answer);

  SyncLoginSource* conn_;
  MsgCodec codec_;
  wz_srp6_client srp_;
  SendBuffer out_;
  std::vector<uint8_t> datagram_;
};

}  // namespace wznet
