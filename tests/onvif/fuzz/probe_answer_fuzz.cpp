// libFuzzer target: one datagram through the check a probe makes before it parses (UTF-8 XML text
// of an answer's size, naming the probe's MessageID as it is?) and through the parse itself, on
// its capped context. The check may let through what the parse refuses, never the other way round.
#include <cstddef>
#include <cstdint>

#include "nvc_api.h"

namespace {
const char kProbeId[] = "urn:uuid:0a1b2c3d-0000-4000-8000-00124b34cd56";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *d = reinterpret_cast<const char *>(data);
  nvc_probe_item_s item;
  if (!nvc_may_answer_probe(d, size, kProbeId) && nvc_read_probe_answer(d, size, kProbeId, &item)) __builtin_trap();
  return 0;
}
