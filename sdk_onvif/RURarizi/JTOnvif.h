// Flat API of the ONVIF facade.
#pragma once

#include <stdbool.h>

#include "JTNet.h"
#include "param_records.h"

#ifdef __cplusplus
extern "C" {
#endif

// Starts the layer's I/O thread; 1 on success, 0 when the thread cannot be started.
int JTOnvifInit(void);
void JTOnvifRelease(void);
bool RURarizIetSearchTimeout(int probeTimeout, int reserved, int listenWindow);

// Ending calls and callbacks. Every callback of the layer is made without a lock that an ending
// call takes. An ending call (the stops below) may be made from any thread, the callbacks of what
// it ends included: once it has returned no callback of what it ended begins, and one under way
// on another thread has finished. Called from inside any callback of the layer it waits for no
// callback under way elsewhere (two callbacks ending each other's work would wait on each other
// for ever): none begins after it, but the callback it is called from, and one under way on
// another thread, may still be finishing, and the layer's threads end on their own.

// WS-Discovery search on every local IPv4 address. Results (one record per device, then a null
// record) arrive through the request's callback. Null when the search cannot be made.
void *RURarizIearchDevStart(const JTNetSearchDevParam *param);
// Ends the search's probes, frees it and clears the caller's variable (an ending call, above).
void RURarizIearchDevStop(void **search);

// Writes the host's offset from UTC as "+hh:mm" or "-hh:mm" (buffer of at least 7 bytes).
int JTOnvifGetLocalTimeZone(char *buf);

// Services a logged-in device offers.
typedef struct Onvif_ser_s {
  uint8_t http_firmware_upgrade;
  uint8_t osd;
} Onvif_ser_s;

// Device web pages: accepted and not read.
typedef struct ONVIF_PAGE_S {
  uint8_t reserved[256];
} ONVIF_PAGE_S;

// Live view of a given RTSP address without a login.
typedef struct Onvif_rtsp_live_ {
  const char *ip;
  uint16_t port;
  const char *user;
  const char *password;
  int32_t channel;
  uint8_t stream_type;
  uint64_t frame_callback;
  uint64_t frame_callback2;
  uint64_t user_data;
} Onvif_rtsp_live_;

// The device clock as the device reports it (time-zone text, then the fields).
typedef struct onvif_device_date_and_time_ {
  char tz[128];
  uint8_t date_time_type;
  uint8_t daylight_savings;
  int32_t year, month, day, hour, second, minute;
  int32_t reserved;
} onvif_device_date_and_time_;

// Playback control command: passed to the streams unread.
typedef struct rtsp_play_control rtsp_play_control;

// Connection handle: the caller keeps the returned pointer in a variable and passes the
// variable's address to every per-device function. Status codes reach the record's status
// callback: 0 attempt begins, 101 connected, 104 credentials refused, 2 attempt or keep-alive
// failed (a new attempt follows).
void *JTOnvifConnectionStart(const JTNetConnectionParam *param);
// Logs out, ends the connection's streams and searches and waits for its threads (an ending call,
// above). Clears the variable.
void JTOnvifConnectionStop(void **handle);
// Returns at once, from any thread (the connection's callbacks included), waiting for nothing: no
// further call of the login starts, a call waiting on the device (a connect, a request) returns
// now, and no callback of the connection (status, messages, alarms, record searches, streams)
// begins once it has returned; no stream or search starts on it any more. A callback already under
// way on another thread may still be finishing: JTOnvifConnectionStop waits for it. So a callback
// that hands its data to a thread and waits for that thread never holds the thread's halt, and a
// caller stopping many connections tells them all first, then stops each with
// JTOnvifConnectionStop.
void JTOnvifConnectionHalt(void **handle);
// Logs out and in again; its searches and streams end. From inside a callback of the layer the
// connection halts at once (as JTOnvifConnectionHalt) and logs in again on the SDK's task pool.
void JTOnvifReconnect(void **handle);
void *RURarizItartRtspLive(const Onvif_rtsp_live_ *req);
void RURarizItopRtspLive(void **handle);

int RURarizItartPreview(void **handle, const JTNetPreviewParam *param);
// Ends that stream only (an ending call, above).
bool RURarizItopPreview(void **handle, int id);
int JTOnvifPTZControl(void **handle, int command, PTZControlReq_t *req);
int JTOnvifQueryParam(void **handle, JTNetQueryParamParam *param);
int JTOnvifQueryParamEx(void **handle, JTNetQueryParamParamEx *param);
int RURarizIetParam(void **handle, JTNetSetParamParam *param);
int JTOnvifRemoteTest(void **handle, JTNetRemoteTestParam *param);
int JTOnvifAsyncCapture(void **handle, JTNetDevCaptureParam *param);
int JTOnvifAlarmSubscribe(void **handle, int start);
int JTOnvifGetDevPages(void **handle, ONVIF_PAGE_S *pages);
bool JTOnvifGetServices(void **handle, Onvif_ser_s *services);
bool JTOnvifGetDevInfo(void **handle, LoginRsp *rsp, unsigned length);
bool RURarizIubscribeAlarm(void **handle, const char *address, unsigned length);
bool JTOnvifUnsubscribeAlarm(void **handle, const char *address, unsigned length);
// Recording calendar searches: a search id (0 when refused), results through the request's
// callback, ended by the end call without records. A search the device fails calls the request's
// error callback (`no_permission_callback`) with this kind first, then the end call.
#define JTONVIF_RECORD_SEARCH_FAILED 2
// The time bound of the calendar searches started from now on, in milliseconds: a search fails
// once `idleMs` pass without an answer of the device that brings results (180,000 unless set), or
// once `ceilingMs` have passed since it began, however steadily results come (3,600,000 unless
// set). False, changing nothing, unless both are positive.
bool RURarizIetRecordSearchLimit(int idleMs, int ceilingMs);
int RURarizIearchRecordByMonth(void **handle, JTNetQueryRecordFileByMonthParam *param);
int RURarizIearchRecordByDay(void **handle, JTNetQueryRecordFileByDayParam *param);
// Ends that search only (an ending call, above).
int RURarizItopSearchRecord(void **handle, int id);
int JTOnvifPlayRecordByTime(void **handle, const JTNetRecordPlayParamEx *param);
bool RURarizItopPlayRecord(void **handle, int id);
bool JTOnvifGetDeviceDateAndTime(void **handle, onvif_device_date_and_time_ *out);
int RURarizIetRTSPLiveCommand(void **handle, const rtsp_play_control *cmd);

#ifdef __cplusplus
}
#endif
