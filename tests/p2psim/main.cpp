// p2psim: the P2P library's servers for tests: the v1 IoT router (RouterSim.h) and, with
// --https-port, the HTTPS locators (LocatorSim.h) pointing at that router.
//
//   p2psim --port 0 [--listen ADDR] [--cert C --key K] [--record FILE] [--online ID=1,ID2=0]
//          [--fault NAME] [--https-port 443 --regions z,m] [--stun-ports 3478,3479]
//          [--stun-v0-ports 3488] [--relay-port 3480] [--v0-relay-port 3490] [--bind ADDR]
//
// --stun-ports starts STUN servers (StunSim.h), --stun-v0-ports v0 STUN servers (StunV0Sim.h),
// --relay-port a relay (RelaySim.h), --v0-relay-port the v0 relay (V0RelaySim.h), on --bind
// (default: the --listen address, else 127.0.0.1); each prints "stun <port>", "stun0 <port>",
// "relay <port>" or "v0relay <port>" before "ready".
//
// --v0-iot-port P starts the v0 IoT server (IotSimV0.h, TLS with --cert/--key, on --bind; prints
// "v0iot <port>"); --v0-route TEXT makes "/route.json" of the locators serve that v0 region list.
//
// Prints "ready <port>" once it listens; runs until killed.
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include "LocatorSim.h"
#include "RelaySim.h"
#include "RouterSim.h"
#include "StunSim.h"
#include "IotSimV0.h"
#include "V0RelaySim.h"
#include "StunV0Sim.h"

int main(int argc, char **argv) {
  p2psim::RouterOptions o;
  p2psim::LocatorOptions l;
  bool locator = false;
  std::vector<uint16_t> stun_ports, stun_v0_ports;
  int relay_port = -1;
  int v0_relay_port = -1;
  int v0_iot_port = -1;
  std::string bind;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--port") o.port = static_cast<uint16_t>(std::atoi(v.c_str()));
    else if (k == "--listen") o.listen = v;
    else if (k == "--cert") o.cert = v;
    else if (k == "--key") o.key = v;
    else if (k == "--record") o.record = v;
    else if (k == "--fault") o.fault = v;
    else if (k == "--punch-body") o.punch_body = v;
    else if (k == "--punch-second") o.punch_second = v;
    else if (k == "--https-port") {
      l.port = static_cast<uint16_t>(std::atoi(v.c_str()));
      locator = true;
    } else if (k == "--regions") {
      l.regions.clear();
      std::stringstream s(v);
      for (std::string r; std::getline(s, r, ',');) l.regions.push_back(r);
    }
    else if (k == "--stun-ports") {
      std::stringstream s(v);
      for (std::string p; std::getline(s, p, ',');) stun_ports.push_back(static_cast<uint16_t>(std::atoi(p.c_str())));
    } else if (k == "--stun-v0-ports") {
      std::stringstream s(v);
      for (std::string p; std::getline(s, p, ',');) stun_v0_ports.push_back(static_cast<uint16_t>(std::atoi(p.c_str())));
    } else if (k == "--relay-port") relay_port = std::atoi(v.c_str());
    else if (k == "--v0-relay-port") v0_relay_port = std::atoi(v.c_str());
    else if (k == "--v0-iot-port") v0_iot_port = std::atoi(v.c_str());
    else if (k == "--v0-route") l.v0_routes = {v};
    else if (k == "--bind") bind = v;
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
  std::vector<std::unique_ptr<p2psim::StunSim>> stuns;
  std::vector<std::unique_ptr<p2psim::StunV0Sim>> stuns_v0;
  std::unique_ptr<p2psim::RelaySim> relay;
  std::unique_ptr<p2psim::V0RelaySim> v0relay;
  std::unique_ptr<p2psim::IotSimV0> v0iot;
  try {
    if (bind.empty()) bind = o.listen.empty() ? "127.0.0.1" : o.listen;
    const auto addr = boost::asio::ip::make_address(bind);
    for (uint16_t p : stun_ports) {
      stuns.push_back(std::make_unique<p2psim::StunSim>(io, addr, p));
      std::cout << "stun " << stuns.back()->port() << std::endl;
    }
    for (uint16_t p : stun_v0_ports) {
      stuns_v0.push_back(std::make_unique<p2psim::StunV0Sim>(io, addr, p));
      std::cout << "stun0 " << stuns_v0.back()->port() << std::endl;
    }
    if (relay_port >= 0) {
      relay = std::make_unique<p2psim::RelaySim>(io, addr, static_cast<uint16_t>(relay_port));
      std::cout << "relay " << relay->port() << std::endl;
    }
    if (v0_relay_port >= 0) {
      v0relay = std::make_unique<p2psim::V0RelaySim>(io, addr, static_cast<uint16_t>(v0_relay_port));
      std::cout << "v0relay " << v0relay->port() << std::endl;
    }
    if (v0_iot_port >= 0) {
      p2psim::IotV0Options io0;
      io0.listen = bind;
      io0.port = static_cast<uint16_t>(v0_iot_port);
      io0.cert = o.cert;
      io0.key = o.key;
      v0iot = std::make_unique<p2psim::IotSimV0>(io, io0);
      if (!v0iot->start()) {
        std::cerr << "cannot start the v0 IoT server\n";
        return 1;
      }
      std::cout << "v0iot " << v0iot->port() << std::endl;
    }
  } catch (const std::exception &e) {
    std::cerr << "cannot bind: " << e.what() << "\n";
    return 1;
  }
  std::cout << "ready " << sim.port() << std::endl;
  io.run();
  return 0;
}
