// Ways a simulated device can misbehave, each for a chosen set of devices. Protocols ask
// `applies(kind, index)` at the point where the fault belongs; what a fault means for one
// protocol's bytes is that protocol's business (e.g. WrongMarker: a wrong frame marker).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "Selector.h"

namespace devsim {

enum class Fault {
  Drop,         // never answer
  Duplicate,    // answer twice
  Delay,        // answer after delayMs
  WrongMarker,  // frame marker / magic wrong
  ShortBlob,    // sealed or framed payload cut below its minimum length
  CorruptBlob,  // one byte of the sealed payload flipped (fails authentication)
  WrongSource,  // answer from an address that is not the device's own
  WrongKey,     // answer sealed for / matched to another request's key or session
  Oversized,    // datagram larger than any sane reply
  Count
};

// Option name ("drop", "duplicate", ...) of a fault; FaultFromName returns false when unknown.
const char* faultName(Fault f);
bool faultFromName(const std::string& name, Fault* f);

struct Misbehaviour {
  std::array<Selector, static_cast<size_t>(Fault::Count)> who{};
  uint32_t delayMs = 0;

  bool applies(Fault f, uint32_t deviceIndex) const {
    return who[static_cast<size_t>(f)].contains(deviceIndex);
  }
};

}  // namespace devsim
