// The hole-punching path of one v0 device session: makes and binds the punch session, asks the
// IoT side for a punch from the bound port, gives the first PunchRep to the punch session and
// starts it, feeds it every later CandRep, and passes the application connections' channel
// calls on to it. Every operation posts its work onto the I/O thread and returns at once.
//
// A bind failure is reported to the device session as this path's failure (map_notify -1), so a
// mapping does not wait on a path that can never answer.
#pragma once

#include <iot_punch.pb.h>

#include <atomic>
#include <memory>
#include <queue>
#include <string>

#include "v0/common/buffer.h"
#include "v0/common/io_service.h"
#include "v0/session/session_paths.h"
#include "v0/stun/channel_end.h"
#include "v0/stun/ptcp_mux.h"
#include "v0/iot/iot_requests.h"

namespace wz_p2p {

class p2p_session_base;
class session_stun;

class client_manager_stun : public mapping_path,
                            public iot_stun_requester,
                            public std::enable_shared_from_this<client_manager_stun> {
 public:
  client_manager_stun(std::string id, std::shared_ptr<iot_stun_service> iot_manager, std::string protocol,
                      const std::shared_ptr<p2p_session_base>& session);
  client_manager_stun(std::string id, std::shared_ptr<iot_stun_service> iot_manager, std::string protocol,
                      const std::shared_ptr<p2p_session_base>& session, io_service& service);
  ~client_manager_stun() override;


  void set_ptcp_factory(ptcp_mux_factory f) { ptcp_factory_ = std::move(f); }

  void start() override;
  void stop(unsigned reason) override;
  uint32_t seq() const override { return seq_; }
  uint32_t iot_index() const override { return seq_; }
  void handle_iot_response(iot_punch::PunchRep&& rep) override;
  void handle_iot_response(iot_punch::CandRep&& rep) override;
  int channel_connect_from_outside(std::shared_ptr<channel_end> connection);
  // Moves the queue's buffers out when running; leaves it untouched otherwise.
  int channel_send_from_outside(std::queue<buffer>& buffers, uint32_t conn_id);
  int channel_close_from_outside(unsigned reason, uint32_t conn_id);

  bool running() const { return running_; }
  // The punch session (I/O thread; tests).
  std::shared_ptr<session_stun> punch_session() const { return session_stun_; }

  const uint32_t seq_;

 private:
  std::string prefix() const;
  void start_in_loop();

  std::weak_ptr<p2p_session_base> session_;
  std::shared_ptr<iot_stun_service> iot_manager_;
  io_service& io_service_;
  std::atomic<bool> running_{false};
  std::string type_ = "mng_stun";
  std::string id_;
  std::string protocol_;
  std::shared_ptr<session_stun> session_stun_;
  bool punch_rep_received_ = false;
  ptcp_mux_factory ptcp_factory_;
};

// The default multiplexer maker: the pseudo-TCP v0 engine.
ptcp_mux_factory default_ptcp_factory();

}  // namespace wz_p2p
