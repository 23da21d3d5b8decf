// Flat API of the JSON device API: requests go in as JSON text, results come back as JSON text
// through the caller's callbacks.
//
// Entries returning int answer 0 for success or one of the negative codes below; start entries
// answer a handle or null. Handles are looked up before use, so a destroyed, stopped or made-up
// handle answers its code instead of reaching freed memory.
#pragma once

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum jt_result_code {
    jt_success = 0,
    jt_failed = -1,
    jt_unknown_error = -2,
    jt_parse_json_error = -3,
    jt_invalid_device = -4,
    jt_invalid_task = -5,
    jt_buffer_too_small = -6,
    jt_index_not_found = -7,
    jt_file_not_found = -8,
    jt_file_access_error = -9,
    jt_need_input_password = -10,
    jt_no_param_page = -11,
    jt_parse_ptz_param_error = -12,
    jt_need_login_first = -13,
    jt_invalid_buffer = -14,
    jt_hk_mp4_file = -15,
    jt_unknown_mp4_file = -16,
    jt_no_right = -18,
    jt_audio_format_refused = -20,
    jt_decode_failed = -21,
    jt_frame_check_crc_failed = -22,
};

typedef void* jt_device_handle;
typedef void* jt_search_handle;

// One result per call; a sequence ends with a call whose text is null. Texts live only during
// the call.
typedef void (*jt_json_callback)(const char* json, void* user);
typedef void (*jt_alarm_callback)(const char* name, const char* json, void* user);
typedef void (*jt_raw_alarm_callback)(uint16_t type, const void* data, uint32_t length, void* user);
typedef void (*jt_message_callback)(uint32_t number, const char* json, void* user);
typedef void (*jt_log_callback)(const char* line, int zero);

typedef struct device_login_param {
    jt_device_handle device;
    const char* login_json;
    jt_json_callback status_callback;
    jt_alarm_callback alarm_callback;
    jt_raw_alarm_callback raw_alarm_callback;
    void* user;
    uint8_t reserved[256];
} device_login_param;

typedef struct simple_command_param {
    uint32_t main_type;
    uint32_t sub_type;   // the low 16 bits are sent
    uint64_t body;       // address of a length-prefixed body block, or 0
    uint32_t value;
} simple_command_param;

typedef struct cms_register_callback_param {
    jt_message_callback callback;
    void* user;
} cms_register_callback_param;

typedef struct _network_status_changed_param_ {
    uint8_t reserved[256];
} _network_status_changed_param_;

typedef struct _wrapper_init_param_ {
    const char* json;          // may be null
    void* p2p_pointer[2];      // handed to the device SDK's P2P settings when the first is set
    uint8_t reserved[256];
} _wrapper_init_param_;

typedef struct init_log_ex_param {
    const char* json;
    jt_log_callback callback;  // receives every API log line; null switches them off
} init_log_ex_param;

// Start-up and end.
int jt_sdk_wrapper_init(const char* json);
int jt_sdk_wrapper_init_v1(const _wrapper_init_param_* param);
int jt_sdk_wrapper_uninit(const char* unused);
int jt_init_log(const char* json);
int jt_init_log_ex(const init_log_ex_param* param);
int jt_get_sdk_version(char* buffer, int length);

// Device objects.
jt_device_handle jt_create_device(void);
int jt_destroy_device(jt_device_handle device);
int jt_get_device_type(jt_device_handle device);
int jt_get_channel_number(jt_device_handle device);
int jt_get_analogy_channel_number(jt_device_handle device);
int jt_reset_connection(jt_device_handle device);
int jt_send_simple_command(jt_device_handle device, const simple_command_param* param);
int jt_set_even_check_data(jt_device_handle device, const char* text);
int jt_cms_register_callback(jt_device_handle device, const cms_register_callback_param* param);
int jt_network_status_changed(const _network_status_changed_param_* param);
int jt_set_operator_plmn(const char* text);

// Login, status, abilities.
int jt_device_login_ex(const device_login_param* param);
int jt_device_login(jt_device_handle device, const char* json, jt_json_callback status_callback,
                    jt_alarm_callback alarm_callback, void* user);
int jt_device_logout(jt_device_handle device);
// Returns at once, from any thread: nothing of the device's current login begins any more (no
// probe, login step, poll or keep-alive goes out; an open session still gets its logout at
// jt_device_logout). 0, or -4 for an unknown device.
int jt_device_halt(jt_device_handle device);
int jt_get_login_rsp(jt_device_handle device, char* buffer, int length);
int jt_has_authority(jt_device_handle device, const char* json);
int jt_has_ability(jt_device_handle device, const char* json);

// Remote tests.
int jt_remote_test(jt_device_handle device, uint32_t type, const char* json, jt_message_callback callback,
                   void* user);

// Parameter pages: "message" is the page id, "type" the operation (queries: 900 with "data",
// 1000 current, 1200 default, 1100, 1300, 0 to 254 one channel; sets: 2000 all, 0 to 254 one
// channel, 800, 801). A save needs a query of the same device and page before it.
int jt_query_param(jt_device_handle device, const char* json, char* out, int out_size);
int jt_set_param(jt_device_handle device, const char* json, const char* data);

// The device's JSON parameter exchange: the text and callback stay valid until it has ended or
// been stopped; the callback runs on the device SDK's thread.
typedef struct async_query_json_param {
    uint32_t message;
    const char* json;
    uint32_t json_length;
    void* reply_callback;  // (answer, length, user)
    void* user_data;
    uint8_t flag;          // non-zero: one answer ends the exchange
} async_query_json_param;
typedef struct async_query_json_param async_set_json_param;  // callback: (ok, answer, length, user)

uint32_t jt_start_async_query_json(jt_device_handle device, const async_query_json_param* param);
uint32_t jt_start_async_set_json(jt_device_handle device, const async_set_json_param* param);
int jt_stop_async_json(jt_device_handle device, void* task);

// Finding devices and network modify (no login needed).
int jt_search_device(const char* json, jt_json_callback callback, void* user);
jt_search_handle jt_start_search_device(const char* json, jt_json_callback callback, void* user);
int jt_stop_search_device(jt_search_handle handle);
int jt_modify_device(const char* json);

// Face and object reports, the face parameter channel, the P2P entries, the HTTP client task,
// parameter import and export. Task handles are looked up before use: a stopped or made-up
// handle answers -5.
typedef void (*jt_face_report_data_callback)(const void* data, uint32_t length, const char* json, void* user);
typedef void (*jt_face_param_data_callback)(const char* json, uint32_t length, void* user);
typedef struct human_face_alarm_report_param {
    jt_device_handle device;
    jt_face_report_data_callback data_callback;
    jt_json_callback status_callback;
    void* user;
} human_face_alarm_report_param;
typedef struct human_face_param {
    jt_device_handle device;
    jt_face_param_data_callback data_callback;
    jt_json_callback status_callback;
    void* user;
} human_face_param;
void* jt_start_human_face_alarm_report(const human_face_alarm_report_param* param);
int jt_stop_human_face_alarm_report(void* task);
void* jt_start_human_face_param(const human_face_param* param);
int jt_send_human_face_param(void* task, const char* json, int length);
int jt_stop_human_face_param(void* task);
void* jt_start_p2p_tunnel(const char* json, jt_json_callback callback, void* user);
int jt_stop_p2p_tunnel(void* task);
int jt_check_p2p_status(const char* json, jt_json_callback callback, void* user);
int jt_init_p2p_resource_manual(const char* json);
int jt_register_p2p_process_callback(void* callback, void* user);
int jt_enable_tutk_many_connection(int enable);
int jt_destroy_p2p_resource_enter_background(void);
typedef struct http_client_param {
    const char* json;
    jt_json_callback callback;
    void* user;
} http_client_param;
void* jt_start_http_client(const http_client_param* param);
int jt_stop_http_client(void* task);
typedef void (*jt_export_callback)(const void* data, uint32_t length, void* user);
typedef struct remote_import_param {
    jt_device_handle device;
    const void* data;
    int32_t length;   // at most 393,216 bytes
} remote_import_param;
typedef struct remote_export_param {
    jt_device_handle device;
    jt_export_callback callback;
    void* user;
} remote_export_param;
int jt_remote_import(const remote_import_param* param);
int jt_remote_export(const remote_export_param* param);
// Device tasks: PTZ, record search and download, firmware upgrade, playback thumbnails. A task
// handle is looked up before use: a stop entry answers -5 for a null, made-up or already stopped
// handle (and 0, once, for a task its device's logout ended); the other task entries answer -5
// for any handle that names no running task.
typedef void* jt_task_handle;
// Frame (40-byte head and payload) offered before it is written; 0: do not write it.
typedef int (*jt_download_data_callback)(const void* frame, uint32_t length, void* user);
// Upgrade reports: the JSON text, a reserved pointer (null) and the user pointer.
typedef void (*jt_upgrade_callback)(const char* json, void* reserved, void* user);

typedef struct download_by_file_param {
    jt_device_handle device;
    const char* json;
    jt_json_callback status_callback;
    jt_download_data_callback data_callback;
    void* user;
} download_by_file_param;
typedef download_by_file_param download_by_time_param;

int jt_ptz_control(jt_device_handle device, const char* json);
int jt_new_ptz_control(jt_device_handle device, const char* json);

jt_task_handle jt_search_record_by_month(jt_device_handle device, const char* json, jt_json_callback callback,
                                         void* user);
jt_task_handle jt_search_record_by_day(jt_device_handle device, const char* json, jt_json_callback callback,
                                       void* user);
int jt_stop_search_record(jt_task_handle task);

jt_task_handle jt_start_download_by_file(jt_device_handle device, const char* json, jt_json_callback callback,
                                         void* user);
jt_task_handle jt_start_download_by_time(jt_device_handle device, const char* json, jt_json_callback callback,
                                         void* user);
jt_task_handle jt_start_download_by_file_v1(const download_by_file_param* param);
jt_task_handle jt_start_download_by_time_v1(const download_by_time_param* param);
int jt_stop_download(jt_task_handle task);
int jt_pause_download(jt_task_handle task);
int jt_resume_download(jt_task_handle task);

jt_task_handle jt_start_upgrade(jt_device_handle device, const char* json, jt_upgrade_callback callback, void* user);
int jt_stop_upgrade(jt_task_handle task);

jt_task_handle jt_start_playback_thumbnails(jt_device_handle device, const char* json, jt_json_callback callback,
                                            void* user);
jt_task_handle jt_start_playback_thumbnails_index(jt_device_handle device, const char* json,
                                                  jt_json_callback callback, void* user);
int jt_stop_playback_thumbnails(jt_task_handle task);
int jt_delete_playback_thumbnails(jt_task_handle task, const char* json);


// Tasks with a player: live preview, local playback, capture and local recording, and the player
// controls of a task. Task handles are looked up before use (-5 for one that names no task).
struct jt_rect;   // the player's overlay rectangle: four floats left, top, right, bottom
struct jt_color;  // the player's overlay colour: three floats red, green, blue
typedef int jtFISHEYE_COMB_TYPE_E;
// A frame (40-byte head and payload) offered before the player gets it; 1: play it.
typedef int (*jt_preview_data_callback)(const void* frame, uint32_t length, void* user);
typedef void (*jt_capture_to_buf_callback)(const uint8_t* data, int length, int format, void* user);

typedef struct _preview_param_ {
    jt_device_handle device;
    const char* json;  // "channel", "stream type", "auto connect", "disable hardware decode"
    void* play_wnd;    // the player's view; unused when picture_callback is set
    jt_json_callback status_callback;
    void* user_data;
    void* draw_callback;
    void* picture_callback;  // the player's decoded-picture callback
    const void* bmp_data;    // 24-bit BMP shown before the first picture
    int32_t bmp_size;
    jt_json_callback zoom_callback;
    void* play_callbacks[4];  // the player's callback block after the user pointer
    jt_preview_data_callback data_callback;
} _preview_param_;

typedef struct _local_playback_param_ {
    const char* json;  // "file name" or "file list", "password", "sync play", "strategy", ...
    void* play_wnd;
    jt_json_callback status_callback;
    void* user_data;
    void* draw_callback;
    jt_json_callback zoom_callback;
    void* play_callbacks[4];
    void* spare_callback;
} _local_playback_param_;

typedef struct capture_picture_buf_param {
    int32_t picture_format;
    jt_capture_to_buf_callback capture_callback;
    void* capture_user_data;
} capture_picture_buf_param;

typedef struct record_ex_param {
    uint64_t begin_time;
    uint64_t end_time;
} record_ex_param;

jt_task_handle jt_start_preview(const _preview_param_* param);
int jt_stop_preview(jt_task_handle task);
// One decoded frame (a heap block the caller frees) or null; valid goes false for a task that
// is no longer running.
void* jt_get_decoded_frame(jt_task_handle task, bool* valid);
jt_task_handle jt_start_local_playback(const _local_playback_param_* param);
// Remote playback of a recorded range ("channel", "stream type", "begin time", "end time",
// "record type", "record_type_ex", "dst flag", "record type arr", "sync play", "strategy").
typedef struct remote_playback_param {
    jt_device_handle device;
    const char* json;
    void* play_wnd;
    jt_json_callback status_callback;
    void* user_data;
    void* draw_callback;
    jt_json_callback zoom_callback;
    void* play_callbacks[4];
    jt_preview_data_callback data_callback;  // 1: play it; 2: drop it and hold the session back
} remote_playback_param;
jt_task_handle jt_start_remote_playback(const remote_playback_param* param);
int jt_request_more_frame(jt_task_handle task);
int jt_stop_playback(jt_task_handle task);
int jt_seek_by_time(jt_task_handle task, const char* time_text);
int jt_seek_by_key_frame_index(jt_task_handle task, int index);

int jt_capture_picture_from_device(jt_device_handle device, const char* json);
int jt_capture_picture(jt_task_handle task, const char* json);
int jt_capture_picture_to_buf(jt_task_handle task, const capture_picture_buf_param* param);
int jt_start_record(jt_task_handle task, const char* json);
int jt_manual_switch_record(jt_task_handle task, const char* json);
int jt_stop_record(jt_task_handle task);
int jt_stop_record_ex(jt_task_handle task, record_ex_param* param);

int jt_open_sound(jt_task_handle task);
int jt_close_sound(jt_task_handle task);
int jt_set_volume(jt_task_handle task, int volume);
int jt_get_volume(jt_task_handle task);
int jt_set_mute_on(jt_task_handle task);
int jt_set_mute_off(jt_task_handle task);
int jt_set_video_proportion(jt_task_handle task, const char* json);
int jt_set_fishsye_mode(jt_task_handle task, jtFISHEYE_COMB_TYPE_E mode);
int jt_fisheye_mouse_control(jt_task_handle task, const char* json);
int jt_fisheye_ptz_control(jt_task_handle task, const char* json);
int jt_window_in_zoom_status(jt_task_handle task);
int jt_set_color(jt_task_handle task, const struct jt_color* color);
int jt_draw_line(jt_task_handle task, const struct jt_rect* rect, int width);
int jt_draw_rect(jt_task_handle task, const struct jt_rect* rect, int width);
int jt_draw_solid_rect(jt_task_handle task, const struct jt_rect* rect, int width, float alpha);
int jt_draw_hollow_circle(jt_task_handle task, const struct jt_rect* rect, int width);
int jt_draw_text(jt_task_handle task, const char* text, const struct jt_rect* rect);
void* jt_upload_picture_from_memory(jt_task_handle task, const char* data, int length);
int jt_delete_picture(jt_task_handle task, void* picture);
int jt_draw_picture(jt_task_handle task, void* picture, const struct jt_rect* rect, float alpha);
int jt_get_frame_width_and_height(jt_task_handle task, int* width, int* height);
int jt_adjust_render_frame_rect(jt_task_handle task, const struct jt_rect* rect);
// {"frame rate": F, "bit rate": B}; -1 when the buffer cannot hold the whole text.
int jt_get_stream_info(jt_task_handle task, char* buffer, int length);
int jt_get_net_stream_info(jt_task_handle task, char* buffer, int length);
int jt_play_lost(jt_task_handle task, const char* json);
int jt_play_reset(jt_task_handle task, const char* json);
void* jt_get_play_handle(jt_task_handle task);
int jt_switch_stream_type(jt_task_handle task, const char* json);
int jt_set_play_mode(jt_task_handle task, const char* json);
int jt_play_dynamic_config(void* unused, const char* json);

// Time questions: a record file's time range and key frames, the time a task shows.
typedef struct get_file_time_v1_param {
    const char* json;  // "filename" (or "file_name", "file name"), "password", "comv_index"
    char* buffer;
    int32_t length;
} get_file_time_v1_param;
int jt_get_file_time(const char* path, char* buffer, int length);
int jt_get_file_time_v1(const get_file_time_v1_param* param);
int jt_get_file_key_frame_count(const char* path);
// "%04d-%02d-%02d %02d:%02d:%02d"; the buffer must hold at least 20 bytes (-1 otherwise).
int jt_get_current_time(jt_task_handle task, char* buffer, int length);
uint64_t jt_get_current_time_millisecond(jt_task_handle task);

// A sync playback group of local playbacks started with "sync play"; it owns them from then on
// and ends them when it ends (jt_stop_playback on the group).
typedef struct sync_playback_param {
    jt_task_handle* members;
    int32_t count;
    jt_json_callback status_callback;
    void* user_data;
} sync_playback_param;
jt_task_handle jt_start_sync_playback(const sync_playback_param* param);
int jt_sync_playback_add_session(jt_task_handle group, jt_task_handle member);
int jt_sync_playback_del_session(jt_task_handle group, jt_task_handle member);

// Two-way talk with a device or one of its channels ("channel", "talk mode", "audio format",
// "sample rate", "enable aec", "enable jt aec", "disable record", "enable db").
typedef int (*jt_talk_data_callback)(const void* frame, uint32_t length, void* user);  // 1: play it
typedef struct talk_to_device_param {
    jt_device_handle device;
    const char* json;
    jt_json_callback status_callback;
    jt_talk_data_callback data_callback;
    void* user;
    void* audio_hook;  // int (*)(void*, void*), placed in the player's callback block
} talk_to_device_param;
typedef talk_to_device_param talk_to_channel_param;
typedef struct talk_send_record_data_param {
    jt_task_handle task;
    const void* data;
    int32_t length;
} talk_send_record_data_param;
jt_task_handle jt_start_talk_to_device(jt_device_handle device, const char* json, jt_json_callback callback, void* user);
jt_task_handle jt_start_talk_to_channel(jt_device_handle device, const char* json, jt_json_callback callback, void* user);
jt_task_handle jt_start_talk_to_device_v1(const talk_to_device_param* param);
jt_task_handle jt_start_talk_to_channel_v1(const talk_to_channel_param* param);
int jt_stop_talk(jt_task_handle task);
int jt_talk_send_record_data(const talk_send_record_data_param* param);

// Record file conversion ("source file", "target file"); progress as {"progress": n}.
jt_task_handle jt_start_convert_file(const char* json, jt_json_callback callback, void* user);
int jt_stop_convert_file(jt_task_handle task);
// Local file thumbnails ("file name", "password", "picture type"): a picture (bytes, length,
// null JSON) per time named, or a status (null bytes, 0, JSON).
typedef void (*jt_local_thumbnail_callback)(const uint8_t* picture, uint32_t length, const char* json, void* user);
jt_task_handle jt_start_local_playback_thumbnails(const char* json, jt_local_thumbnail_callback callback, void* user);
int jt_input_local_playback_time(jt_task_handle task, uint64_t seconds);
int jt_stop_local_playback_thumbnails(jt_task_handle task);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(device_login_param) == 304, "login record layout");
static_assert(sizeof(simple_command_param) == 24, "simple command layout");
static_assert(sizeof(_wrapper_init_param_) == 280, "init record layout");
#endif
