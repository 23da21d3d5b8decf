// The application connection's side of one pseudo-TCP channel, as the punch session calls it.
#pragma once

#include <cstdint>
#include <string>

#include "v0/common/buffer.h"

namespace wz_p2p {

class channel_end {
 public:
  virtual ~channel_end() = default;
  virtual uint32_t channel_conn_id() const = 0;
  // The channel opened: the connection hands over what it held back.
  virtual void channel_ready() = 0;
  // Bytes read off the channel for the application: 0, or the failure of the hand-over.
  virtual int channel_deliver(buffer&& b) = 0;
  virtual void channel_stop(std::string&& reason) = 0;
};

}  // namespace wz_p2p
