// The plug-in shape of devsim: one protocol per file under protocols/, registered by name.
//
// A protocol gets the shared Context at start: the I/O context whose single thread (devsim's main
// thread) runs every protocol's sockets and timers, the device table, the options and the
// misbehaviour settings. It may start threads of its own but must join them in stop().
#pragma once

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "DeviceTable.h"
#include "Log.h"
#include "Options.h"

namespace devsim {

struct Context {
  boost::asio::io_context& io;
  DeviceTable& devices;
  const Options& options;
  const Misbehaviour& misbehaviour;
  Log& log;
};

class Protocol {
 public:
  virtual ~Protocol() = default;
  // Opens sockets and posts work on ctx.io; false (with a log line) when it cannot run.
  virtual bool start(Context& ctx) = 0;
  // Closes everything; called on the I/O thread before the context is destroyed.
  virtual void stop() = 0;
};

class ProtocolRegistry {
 public:
  using Factory = std::function<std::unique_ptr<Protocol>()>;
  static bool add(const std::string& name, const std::string& about, Factory f);
  static std::unique_ptr<Protocol> create(const std::string& name);
  static bool known(const std::string& name);
  static std::vector<std::string> names();
  static std::string about(const std::string& name);
};

}  // namespace devsim

// In a protocol's .cpp, inside namespace devsim, after the class:
//   DEVSIM_PROTOCOL(EchoProtocol, "echo", "UDP echo per device")
#define DEVSIM_PROTOCOL(Class, name, about)                                         \
  namespace {                                                                         \
  const bool registered_##Class = ::devsim::ProtocolRegistry::add(                    \
      name, about, [] { return std::unique_ptr<::devsim::Protocol>(new Class()); }); \
  }
