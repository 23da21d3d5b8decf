// The callbacks through which the v0 pseudo-TCP engine reaches its channel.
#pragma once

#include <hl/shared_buffer.h>

namespace wz_ptcp_v0 {

class IPseudoTcpNotify {
 public:
  enum WriteResult { WR_SUCCESS = 0, WR_TOO_LARGE = 1, WR_FAIL = 2 };

  virtual void OnTcpOpened() = 0;
  virtual void OnTcpReadable() = 0;
  virtual void OnTcpWritable() = 0;
  virtual void OnTcpClosed() = 0;
  // A timer started that the armed clock may not cover: re-arm it now.
  virtual void OnClockChanged() = 0;
  // One segment: head_size bytes for the carrier, the 24-byte head, the payload. is_syn marks the
  // connect message of the connecting side, which the punch session prefixes with its PtcpSyn.
  virtual WriteResult TcpWritePacket(const hl::shared_buffer& segment, bool is_syn) = 0;
  virtual ~IPseudoTcpNotify() = default;
};

}  // namespace wz_ptcp_v0
