// Two LANs behind NAT routers and a WAN with the servers, in namespaces of their own (natbed.sh):
//
//   client LAN 192.168.10.2 -- NAT A (203.0.113.10) -- WAN 203.0.113.0/24 -- NAT B (203.0.113.20)
//                                                                  -- device LAN 192.168.20.2
//
//   NatBed bed(NatBed::Variant::FullyRandom);
//   if (!NatBed::available(&why)) GTEST_SKIP() << why;   // no root or no NAT in this kernel
//   auto srv = bed.start(NatBed::Side::Wan, {"openssl", "s_server", ...});
//   { auto in = bed.enter(NatBed::Side::Client); /* sockets made here sit in the client LAN */ }
//
// Processes started through start()/run() go through `ip netns exec`, so they resolve the bed's
// names (router.p2p.test, stun1/stun2/relay/iot/https.p2p.test, and addHost() ones) from the
// namespace's own hosts file; threads switched by enter() resolve through the machine's. Delay and
// loss come from a UDP relay run in the WAN namespace (ImpairRelay), as this kernel has no netem.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "NetBed.h"

namespace netbed {

class BedGuard;

class NatBed {
 public:
  enum class Variant {
    PortPreserving,  // masquerade keeps the source port where it is free
    FullyRandom,     // a random port per flow: a symmetric NAT
    UdpDropped,      // the NAT routers forward no UDP
    SameLan,         // device and client share NAT A's LAN; there is no NAT B
  };
  enum class Side { Client, NatA, Wan, NatB, Device };

  explicit NatBed(Variant v = Variant::PortPreserving);
  ~NatBed();
  NatBed(const NatBed&) = delete;
  NatBed& operator=(const NatBed&) = delete;

  // Root, the script, and a kernel that can masquerade inside a namespace.
  static bool available(std::string* why = nullptr);
  static std::string scriptPath();
  static const char* variantName(Variant v);

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  const std::string& id() const { return id_; }
  Variant variant() const { return variant_; }
  std::string ns(Side s) const;

  static const char* clientAddr() { return "192.168.10.2"; }
  const char* deviceAddr() const { return variant_ == Variant::SameLan ? "192.168.10.3" : "192.168.20.2"; }
  // First address of devsim's devices, inside the device LAN's /24.
  const char* deviceBase() const { return variant_ == Variant::SameLan ? "192.168.10.100" : "192.168.20.100"; }
  static const char* natAWan() { return "203.0.113.10"; }
  static const char* natBWan() { return "203.0.113.20"; }
  static const char* routerAddr() { return "203.0.113.2"; }
  static const char* stunAddr(int n) { return n == 2 ? "203.0.113.4" : "203.0.113.3"; }
  static const char* relayAddr() { return "203.0.113.5"; }
  static const char* iotAddr() { return "203.0.113.6"; }
  static const char* httpsAddr() { return "203.0.113.7"; }

  // Adds "addr name" to the client's and the device's hosts files.
  bool addHost(const std::string& name, const std::string& addr) const;

  // Starts argv in one namespace (through `ip netns exec`); outFile gets stdout+stderr.
  Process start(Side s, const std::vector<std::string>& argv, const std::string& outFile = {}) const;
  // Runs argv and waits: its exit code, 128+signal, or -1 (not started, or killed after timeout).
  int run(Side s, const std::vector<std::string>& argv,
          std::chrono::milliseconds timeout = std::chrono::seconds(60),
          const std::string& outFile = {}) const;
  // devsim in the device LAN (addresses from deviceBase(), /24), started once it reports ready.
  Process startDevsim(std::vector<std::string> args,
                      std::chrono::milliseconds readyTimeout = std::chrono::seconds(30),
                      const std::string& outFile = {}) const;
  // Moves the calling thread (and threads it starts) into one namespace until the guard ends.
  NsGuard enter(Side s) const { return NsGuard(ns(s)); }

 private:
  Process startNs(const std::string& ns, const std::vector<std::string>& argv, const std::string& outFile,
                  int keepFd) const;

  Variant variant_;
  bool ok_ = false;
  std::string error_, id_;
  std::unique_ptr<BedGuard> guard_;
};

}  // namespace netbed
