/*
 * Maps faults to their option names and back through one table.
 */
#include "Misbehaviour.h"

namespace devsim {
namespace {
// Indexed by the enum value, so the order must follow Fault; the assert checks only the number of
// entries.
constexpr const char* kNames[] = {"drop",       "duplicate",    "delay",
                                  "wrong-marker", "short-blob", "corrupt-blob",
                                  "wrong-source", "wrong-key",  "oversized"};
static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<size_t>(Fault::Count));
}  // namespace

const char* faultName(Fault f) { return kNames[static_cast<size_t>(f)]; }

bool faultFromName(const std::string& name, Fault* f) {
  for (size_t i = 0; i < static_cast<size_t>(Fault::Count); ++i) {
    if (name == kNames[i]) {
      *f = static_cast<Fault>(i);
      return true;
    }
  }
  return false;
}

}  // namespace devsim
