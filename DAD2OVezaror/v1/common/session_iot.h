#pragma once
// The TLS connection to the IoT router: its endpoint from the router address cache (fetched over
// HTTPS when none is known), its readiness and close reported to the manager, 8-byte heartbeats,
// and the received bytes split into router frames.

#include <memory>
#include <string>

#include "v1/common/client_net_tcp.h"

namespace wz_p2p_v1 {

class session_https;

// What the connection reports to (the IoT router manager), by channel key and the connection's
// unique id: a channel may have replaced the connection meanwhile. A non-zero result stops it.
class iot_session_owner {
 public:
  virtual ~iot_session_owner() = default;
  virtual int handle_session_iot_net_status(const std::string &id, uint32_t connection, uint32_t status) = 0;
  // One whole frame (head, JSON head, body), valid during the call.
  virtual int handle_session_iot_msg(const std::string &id, uint32_t connection, const uint8_t *frame,
                                     size_t len) = 0;
};

class session_iot : public client_net_tcp {
 public:
  session_iot(io_context &ctx, const std::string &id, std::weak_ptr<iot_session_owner> manager);
  ~session_iot() override;

  void set_locator(const std::string &locator) { locator_ = locator; }
  const std::string &locator() const { return locator_; }
  // Connects to a cached router address, or fetches the list first.
  void start_private(const char *msg, uint32_t delay_ms);
  bool fetching() const { return fetching_; }

 protected:
  int handle_net_status(uint32_t status) override;
  void stop_unstarted_in_loop() override;
  int packer(buffer &out) override;
  int packer_heart_beat(buffer &out) override;
  int unpacker(buffer &in, bool &live) override;

 private:
  void on_fetch(session_https *s, int code, const std::string &text, const std::string &msg);
  void end_fetch();
  std::shared_ptr<session_iot> self() { return std::static_pointer_cast<session_iot>(shared_from_this()); }

  std::weak_ptr<iot_session_owner> manager_;
  std::string locator_;
  bool fetching_ = false;
  std::shared_ptr<session_https> fetch_;
};

}  // namespace wz_p2p_v1
