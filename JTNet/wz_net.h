// The wz_net_ flat API: live preview and two-way talk over the JSON media stream protocol.
// Handles are looked up in a table; a null or stale handle gives -5.
#pragma once

#include "stream_client.h"

#include <cstdint>

struct wz_net_stream_param {
    const char* json;
    wz_net_status_callback status_cb;
    wz_net_data_callback data_cb;
    void* user;
};

int wz_net_search_device();
int wz_net_update_session_info(void* handle, const char* json);

void* wz_net_start_preview(const wz_net_stream_param* param);
int wz_net_pause_preview(void* handle);
int wz_net_resume_preview(void* handle, const wz_net_stream_param* param);
int wz_net_stop_preview(void* handle);

void* wz_net_start_talk_to_device(const wz_net_stream_param* param);
void* wz_net_start_talk_to_channel(const wz_net_stream_param* param);
int wz_net_send_talk_data(void* handle, const uint8_t* frame, int len);
int wz_net_stop_talk(void* handle);

namespace wz {

// Whether the caller runs on one of the clients' I/O threads (inside a callback of a stream, say).
// The stop, pause, resume and update functions wait for a client's I/O thread: there they are
// refused with -1 and change nothing.
bool on_stream_thread();

// The log tag of an address: "192***20_9000", "fe80***1_80", "null_80".
std::string masked_address(const std::string& ip, int port);

// Registers a handle record of another kind (playback, download) in the one handle table.
void* register_client_handle(std::shared_ptr<base_client_wrapper> h);
std::shared_ptr<base_client_wrapper> find_client_handle(void* handle);
std::shared_ptr<base_client_wrapper> take_client_handle(void* handle);

// Reads the session info keys of a parsed start or update text into `info` (`read_channel`:
// whether "channel" counts). False when the text does not parse.
bool read_session_info(const char* json, session_info& info, bool read_channel);

}  // namespace wz
