#pragma once
// Reassembly of received segments into the receive ring, shared by both engine generations.
#include <cstdint>

#include "fifo_buffer.h"
#include "held_ranges.h"
#include "segment_head.h"

namespace wz_ptcp {

enum class arrival {
  duplicate,  // starts before rcv_nxt: nothing taken
  no_room,    // does not fit the free space of the ring: nothing taken
  taken,      // stored in order or held out of order (or skipped, see below)
};

struct arrival_result {
  arrival kind = arrival::taken;
  bool new_data = false;      // bytes became readable
  bool range_joined = false;  // a held range reached rcv_nxt and moved it on
};

// The receive side's view of one engine: its ring, its held out-of-order ranges (records with
// `seq` and `len`), rcv_nxt and the window it advertises.
template <class List>
struct receive_side {
  fifo_buffer& ring;
  List& held;
  uint32_t& rcv_nxt;
  uint32_t& rcv_wnd;
};

// What becomes of a segment's payload.
enum class payload_use {
  data,     // stored for the reader
  control,  // takes sequence space and is never read; what follows it still is
  closed,   // after a close or the peer's reset: takes sequence space; nothing more is read
};

// Takes a segment with payload. In order it is written and every held range it reaches is
// joined; out of order it is written in place and its range held. Payload that is not stored
// moves rcv_nxt on when it starts there. Held ranges lie in the ring at their offset from the
// ring's end, so they stay valid only while the ring's end moves with rcv_nxt: skipped control
// payload moves an empty ring on and joins them; with unread bytes in the ring it cannot, and
// the ranges are dropped (the peer sends them again). After a close nothing more is joined: a
// held range behind skipped bytes would reach the reader at an offset the peer never sent it at.
template <class List>
arrival_result reassemble(receive_side<List> r, uint32_t seq, const uint8_t* data, uint32_t len, payload_use use) {
  arrival_result out;
  if (before32(seq, r.rcv_nxt)) {
    out.kind = arrival::duplicate;
    return out;
  }
  const uint32_t free = r.ring.free_space();
  if (uint64_t(seq - r.rcv_nxt) + len > free) {
    out.kind = arrival::no_room;
    return out;
  }
  bool walk = false;
  if (use != payload_use::data) {
    if (seq == r.rcv_nxt) {
      r.rcv_nxt += len;
      if (use == payload_use::control && r.ring.held() == 0) {
        r.ring.AdvanceEmpty(len);
        walk = true;
      } else {
        r.held.clear();
      }
    }
  } else if (seq == r.rcv_nxt) {
    uint32_t written = 0;
    (void)r.ring.Write(data, len, &written);
    r.rcv_nxt += len;
    r.rcv_wnd = r.rcv_wnd > len ? r.rcv_wnd - len : 0;
    out.new_data = true;
    walk = true;
  } else {
    (void)r.ring.WriteOffset(data, len, seq - r.rcv_nxt);
    hold_range(r.held, r.rcv_nxt, seq, len);
  }
  while (walk && !r.held.empty() && !after32(r.held.front().seq, r.rcv_nxt)) {
    const uint32_t end = r.held.front().seq + r.held.front().len;
    if (after32(end, r.rcv_nxt)) {
      const uint32_t adj = end - r.rcv_nxt;
      out.range_joined = true;
      if (r.ring.ConsumeWriteBuffer(adj)) {
        r.rcv_nxt = end;
        r.rcv_wnd = r.rcv_wnd > adj ? r.rcv_wnd - adj : 0;
        out.new_data = true;
      }
    }
    r.held.pop_front();
  }
  return out;
}

}  // namespace wz_ptcp
