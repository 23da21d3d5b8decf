#pragma once

// Result codes of the P2P library that the v0 frame readers and writers return. The library's
// full code table (0 to -50, with their names) extends this enum; the values are fixed.
enum jt_p2p_error_code : int {
  jt_p2p_success = 0,
  jt_p2p_alloc_error = -5,
  jt_p2p_frame_head_size_incorrect = -12,
  jt_p2p_head_size_too_big = -13,
  jt_p2p_proto_serialize_fail = -14,
  jt_p2p_proto_parse_fail = -15,
  jt_p2p_protocol_empty = -18,
  jt_p2p_protocol_not_find = -19,
  jt_p2p_extend_size_error = -20,
  jt_p2p_udp_recv_error = -21,
};
