// devsim: plays N devices in the device-side namespace of the test bed.
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <vector>

#include "AddressSetup.h"
#include "DeviceTable.h"
#include "Log.h"
#include "Options.h"
#include "Protocol.h"

using namespace devsim;

namespace {

// Raises the soft limit on open files to the hard limit, which needs no privilege; a failure
// leaves the old limit in force.
void raiseFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

void signalReady(const Options& o) {
  if (o.readyFd >= 0) {
    ssize_t n = write(o.readyFd, "ready\n", 6);
    (void)n;
    // Closing also lets a reader that waits for end of file go on.
    close(o.readyFd);
  }
  if (!o.readyFile.empty()) std::ofstream(o.readyFile) << "ready\n";
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  std::string error;
  bool help = false;
  if (!parseOptions(argc, argv, &opts, &error, &help)) {
    std::fprintf(stderr, "devsim: %s\n%s", error.c_str(), usage().c_str());
    return 2;
  }
  if (help) {
    std::fputs(usage().c_str(), stdout);
    return 0;
  }
  // With the signal ignored, a write to a closed peer fails with EPIPE instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  raiseFileLimit();
  Log log(opts.verbose);

  // The interface comes first because the link-local lookup needs it, and both must be settled
  // before the device table is built from opts.
  if (opts.iface.empty()) opts.iface = AddressSetup::defaultInterface();
  if (opts.ip6.empty() && !opts.iface.empty()) opts.ip6 = AddressSetup::linkLocal6(opts.iface);
  DeviceTable devices = DeviceTable::fromOptions(opts);

  AddressSetup addresses(opts.iface, opts.prefix);
  if (opts.addAddresses) {
    if (opts.iface.empty()) {
      log.info("no interface for the device addresses (use --iface or --no-addresses)");
      return 1;
    }
    if (!addresses.add(devices, &error)) {
      log.info("%s", error.c_str());
      return 1;
    }
  }

  boost::asio::io_context io(1);
  Context ctx{io, devices, opts, opts.misbehaviour, log};
  std::vector<std::string> names = opts.protocols.empty() ? ProtocolRegistry::names() : opts.protocols;
  std::vector<std::unique_ptr<Protocol>> running;
  for (const auto& n : names) {
    auto p = ProtocolRegistry::create(n);
    // An unknown name gives a null pointer and ends here too. Only protocols already in running
    // are stopped; the one that failed is not.
    if (!p || !p->start(ctx)) {
      log.info("protocol %s failed to start", n.c_str());
      for (auto& r : running) r->stop();
      return 1;
    }
    running.push_back(std::move(p));
  }

  boost::asio::signal_set signals(io, SIGINT, SIGTERM, SIGHUP);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (ec) return;
    for (auto& r : running) r->stop();
    io.stop();
  });
  log.info("%u devices from %s on %s, protocols:%s", opts.deviceCount,
           ipv4Text(opts.baseIp).c_str(), opts.iface.empty() ? "-" : opts.iface.c_str(), [&] {
             // The string is static so that the pointer returned by the lambda is still valid when
             // log.info reads it.
             static std::string s;
             for (const auto& n : names) s += " " + n;
             return s.c_str();
           }());
  // Sent only after the protocols have started, so whoever waits does not connect too early.
  signalReady(opts);
  try {
    io.run();
  } catch (const std::exception& e) {
    log.info("event loop failed: %s", e.what());
    for (auto& r : running) r->stop();
    return 1;
  }
  // Destroys the protocols while io and ctx, which they were given at start, still exist.
  running.clear();
  return 0;
}
