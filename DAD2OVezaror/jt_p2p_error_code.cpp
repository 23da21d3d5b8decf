#include "jt_p2p_agent.h"

namespace {
// Indexed by code + 50; the spellings are the library's own ("encript", "not_find").
constexpr const char *kNames[51] = {
    "jt_p2p_protocol_err",
    "jt_p2p_ctx_err",
    "jt_p2p_iot_router_empty",
    "jt_p2p_json_head_param_error",
    "jt_p2p_change_ack",
    "jt_p2p_end_ack",
    "jt_p2p_config_is_null",
    "jt_p2p_recv_candidate_not_from_fd0",
    "jt_p2p_recv_ok_not_from_fd0",
    "jt_p2p_business_error",
    "jt_p2p_unknown_type",
    "jt_p2p_body_size_bigger_than_16m",
    "jt_p2p_not_found",
    "jt_p2p_uninitialized",
    "jt_p2p_class_not_found",
    "jt_p2p_iot_closed",
    "jt_iot_domain_not_found",
    "jt_p2p_wrong_id",
    "jt_p2p_sid_error",
    "jt_p2p_id_err",
    "jt_p2p_stun_server_or_host_empty",
    "jt_p2p_timeout",
    "jt_p2p_lan_error",
    "jt_p2p_stun_error",
    "jt_p2p_turn_error",
    "jt_p2p_iot_error",
    "jt_p2p_local_server_start_failed",
    "jt_p2p_app_stopped",
    "jt_p2p_id_offline",
    "jt_p2p_udp_recv_error",
    "jt_p2p_extend_size_error",
    "jt_p2p_protocol_not_find",
    "jt_p2p_protocol_empty",
    "jt_p2p_already_success",
    "jt_p2p_uuid_not_equal",
    "jt_p2p_proto_parse_fail",
    "jt_p2p_proto_serialize_fail",
    "jt_p2p_head_size_too_big",
    "jt_p2p_frame_head_size_incorrect",
    "jt_p2p_device_version_error",
    "jt_p2p_decript_error",
    "jt_p2p_encript_error",
    "jt_p2p_session_not_found",
    "jt_p2p_session_err",
    "jt_p2p_param_err",
    "jt_p2p_alloc_error",
    "jt_p2p_init_log_fail",
    "jt_p2p_parse_json_err",
    "jt_p2p_unknown",
    "jt_p2p_fail",
    "jt_p2p_success",
};
}  // namespace

extern "C" const char *jt_p2p_agent_error_code_message(int code) {
  // Unsigned arithmetic: every code above 0 or below -50 lands beyond 50, without overflow.
  const unsigned index = static_cast<unsigned>(code) + 50u;
  return index > 50u ? "unknown_error" : kNames[index];
}
