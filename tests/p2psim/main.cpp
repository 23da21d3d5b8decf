// p2psim: the P2P library's servers for tests. Today the v1 IoT router (RouterSim.h).
//
//   p2psim --port 0 [--cert C --key K] [--record FILE] [--online ID=1,ID2=0] [--fault NAME]
//
// Prints "ready <port>" once it listens; runs until killed.
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <iostream>
#include <sstream>

#include "RouterSim.h"

int main(int argc, char **argv) {
  p2psim::RouterOptions o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--port") o.port = static_cast<uint16_t>(std::atoi(v.c_str()));
    else if (k == "--cert") o.cert = v;
    else if (k == "--key") o.key = v;
    else if (k == "--record") o.record = v;
    else if (k == "--fault") o.fault = v;
    else if (k == "--punch-body") o.punch_body = v;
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
  std::cout << "ready " << sim.port() << std::endl;
  io.run();
  return 0;
}
