// Opens sealed frame envelopes where they were received, on the receiving thread: it follows the
// envelope stream across the chunks a ChunkReader fills and deciphers every other envelope whose
// body lies whole in one chunk, in place, marking it clear (sealed length 0), so the owner's open
// finds a clear envelope and only checks it. The owner opens the rest: the two threads share the
// cipher work beside the receiving and the writing. A body across a chunk edge or a stream that
// stops parsing it leaves as it came; an envelope whose tag fails stays marked sealed, for the
// owner's open to refuse as before. One thread.
#pragma once

#include "MsgCodec.h"
#include "MsgHeadWrap.h"

#include <cstddef>
#include <cstdint>

namespace wznet {

class EnvelopeOpener {
public:
    // Keeps a copy of the keys (cipher contexts of its own).
    explicit EnvelopeOpener(const EnvelopeKeys& keys) : keys_(keys) {}

    // The next n bytes of the stream.
    void Feed(uint8_t* p, size_t n);

private:
    void OpenBody(uint8_t* body, size_t size);

    EnvelopeKeys keys_;
    uint8_t head_[kMsgHeadSize] = {};
    size_t head_have_ = 0;
    size_t body_ = 0;      // the size of the body after the head in head_
    bool at_body_ = false; // the next byte starts that body
    size_t skip_ = 0;      // bytes of the body still to pass
    size_t bodies_ = 0;    // whole bodies seen: every other one is opened
    bool lost_ = false;    // the stream no longer parses: everything passes
};

}  // namespace wznet
