#pragma once
// The root of every v1 network object (identity for the logs, device id, type name, unique id,
// owner, I/O context) and the life cycle that those running on a context share.

#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "v1/common/io_context.h"

namespace wz_p2p_v1 {

enum client_status : uint32_t {
  uninitialized = 0,
  connecting = 1,
  success = 2,
  send_ready = 3,
  close = 4,
};
const char *client_status_name(uint32_t s);

// The process-wide object counter: the first object gets 1.
uint32_t next_global_unique_id();

class client_base : public std::enable_shared_from_this<client_base> {
 public:
  client_base(io_context &ctx, const std::string &did, const std::string &type_name,
              std::weak_ptr<client_base> owner, uint32_t unique_id, bool log_enabled);
  virtual ~client_base();
  client_base(const client_base &) = delete;
  client_base &operator=(const client_base &) = delete;

  // An empty text or "empty" is ignored; else the label joins the identity.
  void set_msg(const std::string &msg);

  uint32_t unique_id() const { return unique_id_; }
  const std::string &identity() const { return identity_; }
  const std::string &did() const { return did_; }
  const std::string &type_name() const { return type_name_; }
  uint32_t status() const { return status_; }
  bool is_running() const { return running_; }
  bool is_stopped() const { return stopped_; }
  io_context &ctx() { return ctx_; }

 protected:
  uint32_t unique_id_;
  io_context &ctx_;
  // Atomic: read by other threads (status queries) while the object's thread changes them.
  std::atomic<bool> stopped_{false};
  std::atomic<bool> running_{false};
  bool log_enabled_;
  std::string identity_;
  std::string did_;
  std::string type_name_;
  std::string msg_;
  std::atomic<uint32_t> status_{uninitialized};
  std::weak_ptr<client_base> owner_;

 private:
  void build_identity();
};

class net_base : public client_base {
 public:
  using client_base::client_base;
  ~net_base() override;

  // From any thread: posts the start (never inline). msg names the caller and must not be null.
  void start(const char *msg, uint32_t delay_start_ms);
  // On the object's thread: stops at once. Elsewhere: posts the stop and waits until the object's
  // thread has taken it (the close handling may still run after the return), or until no thread
  // runs the context any more (the library was ended): the object is then marked stopped here.
  void stop(const char *msg, boost::system::error_code ec, int ret, bool call_by_outside);
  // Posts the stop without waiting, also on the object's thread.
  void stop_post(const char *msg, bool call_by_outside);

  // On the object's thread: store a changed status and hand it to handle_net_status; a non-zero
  // result stops the object with "process_status_err" and is returned.
  int process_net_status(uint32_t status);

  template <typename Owner>
  std::shared_ptr<Owner> lock_owner() const {
    return std::dynamic_pointer_cast<Owner>(owner_.lock());
  }

  std::string log_ip;

 protected:
  virtual void start_in_loop() = 0;
  virtual void stop_in_loop() = 0;
  // On the object's thread, for a stop that finds it not started (its start not run yet, or still
  // to come after a delay): ends what it began ahead of its start.
  virtual void stop_unstarted_in_loop() {}
  virtual int handle_net_status(uint32_t status) = 0;

 private:
  void do_start(uint32_t delay_start_ms);
  void stop_here();
  std::shared_ptr<net_base> self() { return std::static_pointer_cast<net_base>(shared_from_this()); }

  std::unique_ptr<boost::asio::steady_timer> delay_timer_;
  bool delay_pending_ = false;
};

}  // namespace wz_p2p_v1
