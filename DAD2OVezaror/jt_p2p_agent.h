// The P2P library's flat API. Every text argument is JSON (the operator PLMN excepted); every
// result is a jt_p2p_error_code value or an opaque session handle.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "jt_p2p_error_code.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _JT_P2P_INIT_PARAM_ {
  const char *json;       // the initialisation JSON, may be null
  char reserved[272];     // must be zero; not read
} JT_P2P_INIT_PARAM;

// What a v1 session hands to the creation callback when it learns the device's P2P mode.
typedef struct _p2p_session_callback_ {
  uint64_t ctx;               // user_value of the creation record
  void *user;                 // user_data of the creation record
  uint8_t is_turn;            // 1 relay path, 0 punched path
  uint16_t port;              // the application side's TCP port
  const char *region_list;    // valid only during the callback; may be null
  const char *current_region; // valid only during the callback; may be null
} p2p_session_callback;

// Runs on a library thread. Once jt_p2p_agent_stop_port_mapping, _stop_connect, _destroy_session
// or _uninit has returned it is not called again for what that call ended, and a call already
// under way has returned unless it outlasted 5 s: an ending call from another thread waits that
// long for it; one made inside the callback does not wait for itself.
typedef void (*jt_p2p_session_callback)(const p2p_session_callback *info);

typedef struct _JT_P2P_CREATE_PARAM_ {
  const char *json;                  // {"id": the device's P2P id}
  uint64_t user_value;               // handed back to callback
  jt_p2p_session_callback callback;  // may be null; runs on a library thread
  void *user_data;                   // handed back to callback
  char reserved[256];                // must be zero; not read
} JT_P2P_CREATE_PARAM;

// The session status; size is the caller's record size (564 for the whole record).
typedef struct _JT_P2P_STATUS_ {
  int32_t size;            // the caller's record size
  uint8_t proxy;           // 0 p2p, 1 relay, 2 LAN, 255 no path yet
  uint8_t reserved0[3];
  uint32_t support;        // application protocol bits
  uint32_t find;
  uint32_t app;
  char regions_list[256];
  char current_region[32];
  char reserved[256];
} JT_P2P_STATUS;

typedef void *jt_p2p_session_handle;

int jt_p2p_agent_init(const char *json);
int jt_p2p_agent_init_v1(const JT_P2P_INIT_PARAM *param);
int jt_p2p_agent_uninit(const char *json);
int jt_p2p_agent_set_log_level(const char *json);
jt_p2p_session_handle jt_p2p_agent_create_session(const char *json);
jt_p2p_session_handle jt_p2p_agent_create_session_v1(const JT_P2P_CREATE_PARAM *param);
int jt_p2p_agent_destroy_session(jt_p2p_session_handle sess);
int jt_p2p_agent_start_connect(jt_p2p_session_handle sess, const char *json);
int jt_p2p_agent_stop_connect(jt_p2p_session_handle sess, const char *json);
int jt_p2p_agent_start_port_mapping(jt_p2p_session_handle sess, const char *json);
int jt_p2p_agent_stop_port_mapping(jt_p2p_session_handle sess, const char *json);
int jt_p2p_agent_status(jt_p2p_session_handle sess, JT_P2P_STATUS *status);
int jt_p2p_agent_check_device_online(const char *json);
int jt_p2p_agent_enter_background(void *unused);
int jt_p2p_agent_network_status_changed(void *unused);
int jt_p2p_set_operator_plmn(const char *plmn);
const char *jt_p2p_agent_error_code_message(int code);

#ifdef __cplusplus
}
static_assert(sizeof(JT_P2P_STATUS) == 564, "the status record is 564 bytes");
static_assert(offsetof(JT_P2P_STATUS, support) == 8 && offsetof(JT_P2P_STATUS, regions_list) == 20 &&
                  offsetof(JT_P2P_STATUS, current_region) == 276,
              "status record offsets");
#endif
