// devsim's protocols in the test's own process, as `devsim ARGS` runs them: one I/O thread, the
// device table built from the arguments, each named protocol started on it. For loopback use
// (`--no-addresses` with a base address in 127.0.0.0/8); the table can be read and changed while
// the protocols run, as another road's change would.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "DeviceTable.h"
#include "Log.h"
#include "Options.h"
#include "Protocol.h"

namespace devsim {

class InProcessDevsim {
 public:
  explicit InProcessDevsim(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>("devsim")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    bool help = false;
    if (!parseOptions(static_cast<int>(argv.size()), argv.data(), &options_, &error_, &help)) return;
    devices_ = std::make_unique<DeviceTable>(DeviceTable::fromOptions(options_).snapshot());
    ctx_ = std::make_unique<Context>(Context{io_, *devices_, options_, options_.misbehaviour, log_});
    thread_ = std::thread([this] { io_.run(); });
    // Protocols start on the I/O thread, as every handler of theirs runs there.
    std::promise<bool> started;
    boost::asio::post(io_, [this, &started] {
      for (const auto& n : options_.protocols) {
        auto p = ProtocolRegistry::create(n);
        if (!p || !p->start(*ctx_)) {
          error_ = "protocol " + n + " failed to start";
          started.set_value(false);
          return;
        }
        running_.push_back(std::move(p));
      }
      started.set_value(true);
    });
    ok_ = started.get_future().get();
  }
  ~InProcessDevsim() {
    if (thread_.joinable()) {
      std::promise<void> stopped;
      boost::asio::post(io_, [this, &stopped] {
        for (auto& p : running_) p->stop();
        stopped.set_value();
      });
      stopped.get_future().wait();
      // Handlers of the stopped listeners run before the protocols go.
      std::promise<void> drained;
      boost::asio::post(io_, [&drained] { drained.set_value(); });
      drained.get_future().wait();
      guard_.reset();
      io_.stop();
      thread_.join();
    }
    running_.clear();
  }
  InProcessDevsim(const InProcessDevsim&) = delete;
  InProcessDevsim& operator=(const InProcessDevsim&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  DeviceTable& devices() { return *devices_; }

 private:
  Options options_;
  std::string error_;
  Log log_;
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_{io_.get_executor()};
  std::unique_ptr<DeviceTable> devices_;
  std::unique_ptr<Context> ctx_;
  std::vector<std::unique_ptr<Protocol>> running_;
  std::thread thread_;
  bool ok_ = false;
};

}  // namespace devsim
