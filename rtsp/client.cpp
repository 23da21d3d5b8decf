#include "rtsp/client.h"

#include "rtsp/process.h"

#include <boost/make_shared.hpp>

namespace rtsp::client {

namespace {

std::mutex g_timing_mutex;
timing g_timing;

}  // namespace

timing get_timing() {
  std::lock_guard<std::mutex> g(g_timing_mutex);
  return g_timing;
}

void set_timing(const timing& t) {
  std::lock_guard<std::mutex> g(g_timing_mutex);
  g_timing = t;
}

client_impl::client_impl(boost::shared_ptr<callback_gate> gate, uint64_t generation)
    : reconnect_timer_(strand_.get_executor()), gate_(std::move(gate)), generation_(generation) {}

void client_impl::connect(const connect_param& param) {
  if (!strand_.running_in_this_thread()) {
    strand_.post([self = shared_from_this(), param] { self->connect(param); });
    return;
  }
  if (closed_) return;
  param_ = param;
  channel_ = param.channel;
  stream_ = param.stream;
  start_process();
}

void client_impl::start_process() {
  auto self = shared_from_this();
  process::report_callback report(hl::strand::wrap(strand_, [self](error_type r) { self->on_report(r); }));
  proc_ = boost::make_shared<process>(param_, std::make_pair(channel_, stream_), report, gate_, generation_);
  proc_->start();
}

void client_impl::on_report(error_type reason) {
  if (closed_) return;
  if (reason == error_type::auth_failed || reason == error_type::auth_unsupported || reason == error_type::stopped)
    return close();
  if (proc_) {
    proc_->stop();
    proc_.reset();
  }
  // A failed tunnel falls back to plain RTSP on 554; one inside TLS never falls back to clear text.
  if (param_.transport == 1) {
    param_.transport = 0;
    param_.port = "554";
  }
  reconnect_timer_.expires_after(get_timing().reconnect_delay);
  reconnect_timer_.async_wait(
      hl::strand::wrap(strand_, [self = shared_from_this()](const boost::system::error_code&) { self->on_timer(); }));
}

void client_impl::on_timer() {
  if (closed_) return;
  start_process();
}

void client_impl::close() {
  if (!strand_.running_in_this_thread()) {
    strand_.post([self = shared_from_this()] { self->close(); });
    return;
  }
  if (closed_) return;
  if (proc_) {
    proc_->stop();
    proc_.reset();
  }
  reconnect_timer_.cancel();
  closed_ = true;
}

client::client() : gate_(boost::make_shared<callback_gate>()) {}

// No handler holds the client any more, so its members are free to touch here.
client::~client() {
  gate_->close();
  if (impl_) impl_->close();
  gate_->wait_out();
}

void client::connect(const connect_param& param) {
  const uint64_t generation = gate_->open();
  // A callback of the earlier connect under way on another thread ends before this returns.
  gate_->wait_out();
  if (!strand_.running_in_this_thread()) {
    strand_.post([self = shared_from_this(), param, generation] { self->start(param, generation); });
    return;
  }
  start(param, generation);
}

void client::close() {
  gate_->close();
  if (!strand_.running_in_this_thread())
    strand_.post([self = shared_from_this()] { self->stop(); });
  else
    stop();
  gate_->wait_out();
}

void client::start(const connect_param& param, uint64_t generation) {
  // Two connects at once may reach the strand out of the order of their rounds: only the newest
  // is started (the gate lets no other's callbacks through).
  if (generation != gate_->round()) return;
  stop();
  impl_ = boost::make_shared<client_impl>(gate_, generation);
  impl_->connect(param);
}

void client::stop() {
  if (impl_) {
    impl_->close();
    impl_.reset();
  }
}

}  // namespace rtsp::client
