// p2psim: the P2P library's servers for tests: the v1 IoT router (RouterSim.h) and, with
// --https-port, the HTTPS locators (LocatorSim.h) pointing at that router.
//
//   p2psim --port 0 [--listen ADDR] [--cert C --key K] [--record FILE] [--online ID=1,ID2=0] [--fault NAME]
//          [--https-port 443 --regions z,m]
//
// Prints "ready <port>" once it listens; runs until killed.
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>

#include "LocatorSim.h"
#include "RouterSim.h"

int main(int argc, char **argv) {
  p2psim::RouterOptions o;
  p2psim::LocatorOptions l;
  bool locator = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--port") o.port = static_cast<uint16_t>(std::atoi(v.c_str()));
    else if (k == "--listen") o.listen = v;
    else if (k == "--cert") o.cert = v;
    else if (k == "--key") o.key = v;
    else if (k == "--record") o.record = v;
    else if (k == "--fault") o.fault = v;
    else if (k == "--punch-body") o.punch_body = v;
    else if (k == "--https-port") {
      l.port = static_cast<uint16_t>(std::atoi(v.c_str()));
      locator = true;
    } else if (k == "--regions") {
      l.regions.clear();
      std::stringstream s(v);
      for (std::string r; std::getline(s, r, ',');) l.regions.push_back(r);
    }
    else if (k == "--online") {
      std::stringstream s(v);
      for (std::string item; std::getline(s, item, ',');) {
        const size_t eq = item.find('=');
        if (eq != std::string::npos) o.online[item.substr(0, eq)] = std::atoi(item.c_str() + eq + 1);
      }
    } else {
      std::cerr << "unknown option " << k << "\n";
      return 2;
    }
  }
  boost::asio::io_context io;
  p2psim::RouterSim sim(io, o);
  if (!sim.start()) {
    std::cerr << "cannot listen\n";
    return 1;
  }
  std::unique_ptr<p2psim::LocatorSim> loc;
  if (locator) {
    l.cert = o.cert;
    l.key = o.key;
    l.listen = o.listen;
    l.router_ip = o.listen;
    l.router_port = sim.port();
    loc = std::make_unique<p2psim::LocatorSim>(io, l);
    if (!loc->start()) {
      std::cerr << "cannot listen for https\n";
      return 1;
    }
  }
  std::cout << "ready " << sim.port() << std::endl;
  io.run();
  return 0;
}
