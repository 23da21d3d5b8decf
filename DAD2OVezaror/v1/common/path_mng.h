#pragma once
// The two kinds of path a v1 session schedules, as the session and the local clients use them:
// a relay path (session_turn_mng, one connection) and a punched path (session_stun_mng, one
// channel per connection). The path engines derive from these; path_factory makes them, so the
// session runs unchanged over scripted paths in tests.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "v1/common/buffer.h"
#include "v1/common/client_base.h"
#include "v1/common/notify_status_info.h"
#include "v1/common/task_info.h"

namespace wz_p2p_v1 {

// Both kinds: the report to the owning session.
class path_mng : public net_base {
 public:
  path_mng(io_context &ctx, const std::string &did, const char *type_name, std::weak_ptr<client_base> owner,
           uint32_t unique_id, std::string protocol);
  // Hands a report to the owning session (on the loop): its result, or -7 when it is gone.
  int notify_status(notify_status_info info);
  const std::string &protocol() const { return protocol_; }
  // The winning session of the path and its two port numbers, for the bind log line.
  virtual std::string get_win(uint16_t &local, uint16_t &remote) {
    local = remote = 0;
    return {};
  }

 protected:
  std::string protocol_;
};

class session_turn_mng : public path_mng {
 public:
  session_turn_mng(io_context &ctx, const std::string &did, std::weak_ptr<client_base> owner, uint32_t unique_id,
                   std::string protocol)
      : path_mng(ctx, did, "session_turn_mng", std::move(owner), unique_id, std::move(protocol)) {}
  virtual std::string get_uuid() = 0;
  virtual void send_end(uint32_t conv, const std::string &uuid) = 0;
  virtual void start_business(const std::string &msg, const task_info &task) = 0;
  // Frames of the application connection toward the device.
  virtual void send_frame(buffer_queue frames) = 0;
};

class session_stun_mng : public path_mng {
 public:
  session_stun_mng(io_context &ctx, const std::string &did, std::weak_ptr<client_base> owner, uint32_t unique_id,
                   std::string protocol, uint32_t index, bool easy)
      : path_mng(ctx, did, "session_stun_mng", std::move(owner), unique_id, std::move(protocol)),
        index_(index),
        easy_(easy) {}
  virtual bool can_add_stream() = 0;
  virtual void add_stream_count(uint32_t conn_id, const char *msg) = 0;
  virtual void del_stream_count(uint32_t conn_id, const char *msg) = 0;
  virtual void stop_channel(const std::string &msg, uint32_t conn_id) = 0;
  virtual void stop_cache_msg(uint32_t conn_id) = 0;
  // uuid: the relay's, when the device is to take the connection over from it; else null.
  virtual void start_business(const std::string &msg, const task_info &task, const char *uuid) = 0;
  virtual void send_frame(buffer_queue frames, uint32_t conn_id) = 0;
  uint32_t index() const { return index_; }
  bool easy() const { return easy_; }

 private:
  uint32_t index_;
  bool easy_;
};

// Makers of the path managers; none installed: no path can be made (the attempt fails at once).
class path_factory {
 public:
  using turn_maker = std::function<std::shared_ptr<session_turn_mng>(
      io_context &, const std::string &did, std::weak_ptr<client_base> owner, uint32_t id, const std::string &protocol)>;
  using stun_maker = std::function<std::shared_ptr<session_stun_mng>(
      io_context &, const std::string &did, std::weak_ptr<client_base> owner, uint32_t id, const std::string &protocol,
      uint32_t index, bool easy)>;

  static void install(turn_maker turn, stun_maker stun);
  // Installs both only while neither kind is installed (makers a test put in stay); true if it did.
  static bool install_if_none(turn_maker turn, stun_maker stun);
  static std::shared_ptr<session_turn_mng> make_turn(io_context &ctx, const std::string &did,
                                                     std::weak_ptr<client_base> owner, uint32_t id,
                                                     const std::string &protocol);
  static std::shared_ptr<session_stun_mng> make_stun(io_context &ctx, const std::string &did,
                                                     std::weak_ptr<client_base> owner, uint32_t id,
                                                     const std::string &protocol, uint32_t index, bool easy);
};

}  // namespace wz_p2p_v1
