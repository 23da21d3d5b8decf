// The callbacks through which the pseudo-TCP engine reaches its channel.
#pragma once

#include <hl/shared_buffer.h>

#include <cstdint>

#include "shared/ptcp/packet.h"

namespace wz_ptcp {

enum write_result { WR_OK = 0, WR_TOO_LARGE = 1, WR_FAILED = 2 };

class IPseudoTcpNotify {
 public:
  virtual void OnTcpOpened() = 0;
  virtual void OnTcpReadReady() = 0;
  virtual void OnTcpWriteReady() = 0;
  virtual void OnTcpClosed() = 0;
  // The retransmission or delayed-acknowledgement deadline lies before the armed clock.
  virtual void OnTcpRearmClock(uint32_t snd_una) = 0;
  // One datagram: `m_head_size` bytes of outer head room, the 24-byte head, the payload.
  virtual write_result TcpWritePacket(const hl::shared_buffer& datagram) = 0;
  // 0cp: a batch of datagrams; ack_only for a single pure acknowledgement.
  virtual write_result TcpWritePacket(const packet_batch&, bool /*ack_only*/) { return WR_FAILED; }
  // 0cp: every byte handed over has been acknowledged.
  virtual void OnTcpNoData() {}
  virtual ~IPseudoTcpNotify() = default;
};

}  // namespace wz_ptcp
