// The wz_net_ functions of recorded media over the JSON media stream protocol: remote playback
// (frames to the caller, with flow control) and record download (frames written into a record
// file, with per-cent reports and pause/resume through a `DownloadResumeInfo`).
#pragma once

#include "download_resume.h"
#include "wz_net.h"

#include <cstdint>
#include <string>

// Frame callback of a download: nonzero writes the frame.
typedef int (*wz_net_download_data_callback)(const uint8_t* frame, int len, void* user);

struct wz_net_playback_param {
    const char* json;
    wz_net_status_callback status_cb;
    wz_net_data_callback data_cb;  // required
    void* user;
    uint8_t first_notice;   // the first frame is announced by a control record numbered 0
    uint8_t second_notice;  // ... or numbered 1
};

struct wz_net_download_param {
    const char* json;
    wz_net_status_callback status_cb;
    wz_net_download_data_callback data_cb;
    void* user;
    wznet::DownloadResumeInfo* resume;  // null for a fresh download
};

void* wz_net_start_download_by_file(const wz_net_download_param* param);
void* wz_net_start_download_by_time(const wz_net_download_param* param);
int wz_net_stop_download(void* handle);
// As wz_net_stop_download, but the download state and the open record file go into `resume`.
int wz_net_stop_download_by_pause(void* handle, wznet::DownloadResumeInfo* resume);

void* wz_net_start_remote_playback(const wz_net_playback_param* param);
int wz_net_remote_playback_request_more(void* handle, int ignored);
int wz_net_pause_remote_playback(void* handle);
int wz_net_resume_remote_playback(void* handle, const wz_net_playback_param* param);
int wz_net_stop_playback(void* handle);

namespace wz {

// The name of a playback control value ("normal", "I skip 3", "reverse I continuous" ...).
const char* http_get_playback_control_msg(int speed);

// "Y-M-D h:m:s" (as by atoi, no range tests) to the request's "%02d/%02d/%04d" and
// "%02d:%02d:%02d" texts; false when a separator is missing.
[[nodiscard]] bool request_date_time(const std::string& text, std::string& date, std::string& time);

}  // namespace wz
