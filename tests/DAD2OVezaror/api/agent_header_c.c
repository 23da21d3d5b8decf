/* The flat API's header as a C program sees it: it compiles as C, and its record and result code
   have the sizes, offsets and values the C++ side gives them. */
#include "jt_p2p_agent.h"

_Static_assert(sizeof(enum jt_p2p_error_code) == sizeof(int), "result codes are int-sized");

size_t c_side_status_size(void) { return sizeof(JT_P2P_STATUS); }
size_t c_side_current_region_offset(void) { return offsetof(JT_P2P_STATUS, current_region); }
size_t c_side_create_param_size(void) { return sizeof(JT_P2P_CREATE_PARAM); }
int c_side_uninitialized(void) { return jt_p2p_uninitialized; }
int c_side_protocol_err(void) { return jt_p2p_protocol_err; }
