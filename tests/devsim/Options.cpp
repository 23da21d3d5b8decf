/*
 * Turns the command line into an Options object and builds the usage text. parseOptions walks the
 * arguments once and checks single values as it reads them; the address range and the protocol
 * names are checked after the loop. It stops at the first error with a text in *err, leaving *o
 * partly filled. Settings from --set are kept as text and read back through setting() and
 * settingInt().
 */
#include "Options.h"

#include <cstdlib>
#include <sstream>

#include "Device.h"
#include "Protocol.h"

namespace devsim {
namespace {

// Digits only, since strtoul would also accept blanks and a sign. Ten characters hold the largest
// uint32_t, 4294967295, and *v is left alone on failure.
bool toU32(const std::string& s, uint32_t* v, uint32_t max) {
  if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos)
    return false;
  unsigned long x = std::strtoul(s.c_str(), nullptr, 10);
  if (x > max) return false;
  *v = static_cast<uint32_t>(x);
  return true;
}

}  // namespace

std::string Options::setting(const std::string& key, const std::string& def) const {
  auto it = settings.find(key);
  return it == settings.end() ? def : it->second;
}

// Gives def for a missing key and for text that is not wholly a decimal number: 7100 is read, 71x
// gives def. Empty text needs its own check because strtol leaves end on the terminator there too.
long Options::settingInt(const std::string& key, long def) const {
  auto it = settings.find(key);
  if (it == settings.end()) return def;
  char* end = nullptr;
  long v = std::strtol(it->second.c_str(), &end, 10);
  return end && *end == 0 && !it->second.empty() ? v : def;
}

std::string usage() {
  std::ostringstream o;
  o << "usage: devsim [options]\n"
       "  --devices N           number of devices (1..65000, default 1)\n"
       "  --base-ip A.B.C.D     first device address (default 10.77.1.1), then counting up\n"
       "  --prefix N            prefix length of the device addresses (default 16)\n"
       "  --base-mac MAC        first device MAC (default 02:4a:54:00:00:01)\n"
       "  --serial-base N       serial number of the first device (default 1000000)\n"
       "  --iface NAME          device-side interface (default: first non-loopback)\n"
       "  --no-addresses        do not add the device addresses (loopback use)\n"
       "  --protocols a,b       protocols to run (default: all). Known:";
  // These names come from the registry and the fault names below from faultName, so additions to
  // either show up here.
  for (const auto& n : ProtocolRegistry::names()) o << ' ' << n;
  o << "\n"
       "  --activated           devices start activated (password from --password)\n"
       "  --activated-devices SEL  only the selected devices start activated\n"
       "  --password P          password of activated devices (default admin123)\n"
       "  --name-prefix S --model S --software S --manufacturer S --channels N --ip6 ADDR\n"
       "  --set proto.key=value a protocol setting\n"
       "  --FAULT SEL           misbehave for the selected devices; FAULT is one of:\n"
       "                       ";
  for (size_t i = 0; i < static_cast<size_t>(Fault::Count); ++i)
    o << ' ' << faultName(static_cast<Fault>(i));
  o << "\n"
       "                        SEL: all | none | N | A-B | %K | %K+R, comma-separated (0-based)\n"
       "  --delay-ms N          delay used by the delay fault (default 0)\n"
       "  --ready-fd N          write \"ready\" to fd N once set up, then close it\n"
       "  --ready-file PATH     write \"ready\" to PATH once set up\n"
       "  --seed N --verbose --help\n";
  return o.str();
}

bool parseOptions(int argc, char** argv, Options* o, std::string* err, bool* help) {
  *help = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the next argument and moves i past it, so the loop does not read it as an option, even
    // when it starts with dashes.
    auto value = [&](std::string* v) {
      if (i + 1 >= argc) {
        *err = a + " needs a value";
        return false;
      }
      *v = argv[++i];
      return true;
    };
    std::string v;
    Fault fault;
    if (a == "--help" || a == "-h") {
      *help = true;
    } else if (a == "--devices") {
      // The comma expression sets the message and then yields false, as in the branches below.
      if (!value(&v) || !toU32(v, &o->deviceCount, 65000) || o->deviceCount == 0)
        return *err = "bad --devices", false;
    } else if (a == "--base-ip") {
      if (!value(&v) || !parseIpv4(v, &o->baseIp)) return *err = "bad --base-ip", false;
    } else if (a == "--prefix") {
      if (!value(&v) || !toU32(v, &o->prefix, 32)) return *err = "bad --prefix", false;
    } else if (a == "--base-mac") {
      if (!value(&v) || !parseMac(v, &o->baseMac)) return *err = "bad --base-mac", false;
    } else if (a == "--serial-base") {
      // With at most 65000 devices the last serial number is 3000064999, so the 32-bit sum does
      // not wrap.
      if (!value(&v) || !toU32(v, &o->serialBase, 3000000000u)) return *err = "bad --serial-base", false;
    } else if (a == "--iface") {
      if (!value(&o->iface)) return false;
    } else if (a == "--no-addresses") {
      o->addAddresses = false;
    } else if (a == "--protocols") {
      if (!value(&v)) return false;
      std::stringstream ss(v);
      std::string p;
      // A repeated --protocols extends the list, and empty items, as in a,,b, are skipped.
      while (std::getline(ss, p, ','))
        if (!p.empty()) o->protocols.push_back(p);
    } else if (a == "--activated") {
      // Sets the same field as --activated-devices, so the later of the two wins.
      o->activated = Selector::all();
    } else if (a == "--activated-devices") {
      if (!value(&v) || !Selector::parse(v, &o->activated)) return *err = "bad --activated-devices", false;
    } else if (a == "--password") {
      if (!value(&o->password)) return false;
    } else if (a == "--name-prefix") {
      if (!value(&o->namePrefix)) return false;
    } else if (a == "--model") {
      if (!value(&o->model)) return false;
    } else if (a == "--software") {
      if (!value(&o->software)) return false;
    } else if (a == "--manufacturer") {
      if (!value(&o->manufacturer)) return false;
    } else if (a == "--ip6") {
      if (!value(&o->ip6)) return false;
    } else if (a == "--channels") {
      if (!value(&v) || !toU32(v, &o->channels, 256)) return *err = "bad --channels", false;
    } else if (a == "--set") {
      if (!value(&v)) return false;
      // Splits at the first equals sign only: k=a=b stores a=b under k. The value may be empty,
      // the key may not, and a repeated key replaces the earlier value.
      auto eq = v.find('=');
      if (eq == std::string::npos || eq == 0) return *err = "bad --set (want key=value)", false;
      o->settings[v.substr(0, eq)] = v.substr(eq + 1);
    } else if (a == "--delay-ms") {
      if (!value(&v) || !toU32(v, &o->misbehaviour.delayMs, 600000))
        return *err = "bad --delay-ms", false;
    } else if (a == "--ready-fd") {
      uint32_t fd;
      if (!value(&v) || !toU32(v, &fd, 65535)) return *err = "bad --ready-fd", false;
      o->readyFd = static_cast<int>(fd);
    } else if (a == "--ready-file") {
      if (!value(&o->readyFile)) return false;
    } else if (a == "--seed") {
      uint32_t s;
      if (!value(&v) || !toU32(v, &s, 0xffffffffu)) return *err = "bad --seed", false;
      o->seed = s;
    } else if (a == "--verbose" || a == "-v") {
      o->verbose = true;
    } else if (a.size() > 2 && a.compare(0, 2, "--") == 0 && faultFromName(a.substr(2), &fault)) {
      // Whole names are compared, so --delay lands here and takes a selector, while --delay-ms is
      // handled above as a number.
      if (!value(&v) || !Selector::parse(v, &o->misbehaviour.who[static_cast<size_t>(fault)]))
        return *err = "bad selector for " + a, false;
    } else {
      *err = "unknown option " + a;
      return false;
    }
  }
  // Done after the loop because the options involved can come in any order. Prefix 0 would mean an
  // undefined shift by 32, and prefix 32 has no host part to count in.
  if (o->prefix > 0 && o->prefix < 32) {
    const uint32_t host = ~(~uint32_t{0} << (32 - o->prefix));
    // For prefix 24 host is 255, so host part 1 with 300 devices gives 301 and is refused. A sum
    // of exactly 255 passes with the last device on 254, which keeps the all-ones address free.
    // Adding in 64 bits keeps the sum from wrapping.
    if ((o->baseIp & host) + uint64_t{o->deviceCount} > host) {
      *err = "the devices do not fit in the prefix";
      return false;
    }
  }
  for (const auto& p : o->protocols)
    if (!ProtocolRegistry::known(p)) return *err = "unknown protocol " + p, false;
  return true;
}

}  // namespace devsim
