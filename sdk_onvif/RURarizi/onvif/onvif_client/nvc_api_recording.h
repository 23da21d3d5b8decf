// Flat API of the ONVIF client library, part three: recording search, replay and export.
// Included by nvc_api.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

struct NVC_RecordingToken_s {
  char token[64];
};

struct NVC_ReplayUri_s {
  char uri[256];
};

struct __NVC_Search_Record {
  // Each batch of event results (an array of FindEventResult, valid during the call); a null
  // list with count 0 ends the search.
  void (*result_callback)(void *list, int32_t count, void *user);
  // 0 started, 1 searching, 2 finished.
  void (*status_callback)(int32_t state, void *user);
  void *user_data;
  // The poll goes on while this is set: one search's own flag, so that ending one search leaves
  // the others of the handle alone. Null: the handle's record_search_active.
  const std::atomic<bool> *active = nullptr;
  // The SearchToken polled. Null: the handle's event_search_token, which the next FindEvents on
  // the handle replaces.
  const char *search_token = nullptr;
  // WaitTime asked of the device, in milliseconds; each reply is awaited that long plus the
  // handle's own time-out.
  int64_t wait_ms = 50000;
};

// The playback query of the device layer; its fields are not read here.
struct WZNetNewQueryRecordParamEx_t;

typedef int32_t (*NVC_EventResultCallback)(const char *list, int32_t count, void *user);

// Longest a recording search is followed before the results gathered so far are kept.
constexpr int kNvcRecordSearchLimitSec = 20;
// Most recordings kept from one search.
constexpr int kNvcMaxRecordings = 4096;

// Sends the empty Scope the schema requires.
int NVC_FindRecordings(void *dev);
// Gathers the recordings of every reply until the search is Completed (or the time limit ends
// it) and keeps them all.
int NVC_GetRecordResults(void *dev);
int NVC_FindRecordEvents(void *dev, time_t start, time_t end);
int NVC_FindRecordingsEvents(void *dev, time_t start, time_t end);
int NVC_GetRecordEventsResults(void *dev, __NVC_Search_Record *rec);
int NVC_GetRecordEventsResultsEvent(void *dev, NVC_EventResultCallback cb, void *user);
int NVC_GetRecordSummary(void *dev);
int NVC_GetRecordInformaton(void *dev);
int NVC_QueryRemotePlayback(void *dev, WZNetNewQueryRecordParamEx_t *query);
int NVC_GetRemotePlayback(void *dev);
// Sends the empty SearchScope and the StorageDestination the schema requires.
int NVC_ExportRecordData(void *dev, time_t start, time_t end);
int NVC_SetHomePosition(void *dev);
