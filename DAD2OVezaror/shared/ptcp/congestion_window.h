#pragma once
// Congestion window rules (slow start, congestion avoidance, fast retransmit and recovery after
// RFC 5681/6582, limited transmit), shared by both engine generations. Pure functions over the
// engine's own members; what differs between the generations comes in as arguments.
#include <cstdint>

namespace wz_ptcp {

// An acknowledgement that moves snd_una outside recovery, releasing `segments` segments (at
// least 1): slow start adds one mss per segment below ssthresh, congestion avoidance at least
// one byte, segments * mss^2 / cwnd.
uint32_t cwnd_after_ack(uint32_t cwnd, uint32_t ssthresh, uint32_t mss, uint32_t segments);

// ssthresh after a loss (third duplicate acknowledgement or time-out): half of what is in
// flight, at least two segments.
uint32_t ssthresh_after_loss(uint32_t in_flight, uint32_t mss);

// cwnd on entering fast recovery: ssthresh (at most `cap`) inflated by the three segments the
// duplicates announced as having left the network.
uint32_t cwnd_on_fast_retransmit(uint32_t ssthresh, uint32_t mss, uint32_t cap);

// A partial acknowledgement inside recovery deflates the window by what it acknowledged and
// adds back one segment.
uint32_t cwnd_after_partial_ack(uint32_t cwnd, uint32_t mss, uint32_t acked);

// The acknowledgement that ends recovery: the window shrinks to ssthresh, or to what is in
// flight plus one segment when less.
uint32_t cwnd_on_recovery_end(uint32_t ssthresh, uint32_t in_flight, uint32_t mss);

// The duplicate counter saturates at 255: a wrap to 0 would restart recovery on a long run.
uint8_t next_duplicate_count(uint8_t dup_acks);

// cwnd grown by one segment per duplicate for the first two duplicates (limited transmit,
// RFC 3042); the send window is the smaller of it and the peer's window.
uint32_t cwnd_with_limited_transmit(uint32_t cwnd, uint8_t dup_acks, uint32_t mss);

// The payload one datagram of `mtu` bytes carries after `reserved` bytes of heads: at least 1
// byte, at most what a 65535-byte datagram holds.
uint32_t mss_for_mtu(uint32_t mtu, uint32_t reserved);

// What of the window is not in flight.
uint32_t usable_window(uint32_t window, uint32_t in_flight);

}  // namespace wz_ptcp
