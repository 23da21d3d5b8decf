// devsim's protocols in the test's own process, as `devsim ARGS` runs them: one I/O thread, the
// device table built from the arguments, each named protocol started on it. For loopback use
// (`--no-addresses` with a base address in 127.0.0.0/8); the table can be read and changed while
// the protocols run, as another road's change would.
#pragma once

#include <boost/asio/post.hpp>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "DeviceTable.h"
#include "Log.h"
#include "Options.h"
#include "Protocol.h"
#include "protocols/MediaSessionHost.h"

namespace devsim {

class InProcessDevsim {
 public:
  explicit InProcessDevsim(const std::vector<std::string>& args) {
    std::vector<char*> argv{const_cast<char*>("devsim")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    bool help = false;
    if (!parseOptions(static_cast<int>(argv.size()), argv.data(), &options_, &error_, &help)) return;
    devices_ = std::make_unique<DeviceTable>(DeviceTable::fromOptions(options_).snapshot());
    ctx_ = std::make_unique<Context>(Context{host_.io(), *devices_, options_, options_.misbehaviour, log_});
    // Protocols start on the I/O thread, as every handler of theirs runs there.
    ok_ = onIoThread([this] {
      for (const auto& n : options_.protocols) {
        auto p = ProtocolRegistry::create(n);
        if (!p || !p->start(*ctx_)) {
          error_ = "protocol " + n + " failed to start";
          return false;
        }
        running_.push_back(std::move(p));
      }
      return true;
    });
  }
  ~InProcessDevsim() {
    onIoThread([this] {
      for (auto& p : running_) p->stop();
      return true;
    });
    // Posted after the stops, so the handlers of the stopped listeners have run.
    onIoThread([this] {
      running_.clear();
      return true;
    });
  }
  InProcessDevsim(const InProcessDevsim&) = delete;
  InProcessDevsim& operator=(const InProcessDevsim&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  DeviceTable& devices() { return *devices_; }

 private:
  // Runs fn on the I/O thread and waits for its result; false when it has not run within 10 s.
  template <typename F>
  bool onIoThread(F fn) {
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    boost::asio::post(host_.io(), [done, fn] { done->set_value(fn()); });
    return result.wait_for(std::chrono::seconds(10)) == std::future_status::ready && result.get();
  }

  // Declared first: its thread ends, and its context goes, after everything that uses them.
  MediaSessionHost host_;
  Options options_;
  std::string error_;
  Log log_;
  std::unique_ptr<DeviceTable> devices_;
  std::unique_ptr<Context> ctx_;
  std::vector<std::unique_ptr<Protocol>> running_;
  bool ok_ = false;
};

}  // namespace devsim
