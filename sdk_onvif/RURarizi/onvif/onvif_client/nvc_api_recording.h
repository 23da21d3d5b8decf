// Flat API of the ONVIF client library, part three: recording search, replay and export.
// Included by nvc_api.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

struct NVC_RecordingToken_s {
  char token[kNvcTokenBytes];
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
  // Longest the poll goes on without a reply that brings results, in milliseconds, the wait for a
  // reply included; past it the poll fails with kNvcSearchTimedOut. 0: no limit.
  int64_t limit_ms = 0;
  // Longest the poll runs in all, however steadily results come; past it the poll fails the same
  // way. 0: no limit.
  int64_t ceiling_ms = 0;
};

// Failures of the event result poll beside -1, 401 and the SOAP errors.
constexpr int kNvcSearchTimedOut = -2;  // the poll's limit or ceiling passed before the search completed
constexpr int kNvcSearchNoState = -3;   // a reply without a search state (Unknown, or no result list)
constexpr int kNvcSearchNoToken = -4;   // a FindEvents reply without a SearchToken

// Most event results a recording-event search asks the device for (its MaxMatches).
constexpr int kNvcEventMaxMatches = 114514;
// Most bytes a reply to the event result poll may have: a thousand results (its MaxResults) of
// a recorder's usual size take about a megabyte.
constexpr uint64_t kNvcEventReplyBytes = 4u << 20;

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
// NVC_FindRecordEvents that also gives the caller the SearchToken of this very reply, the one
// search it may poll; a reply without one fails with kNvcSearchNoToken.
int NVC_FindRecordEventsToken(void *dev, time_t start, time_t end, char (&token)[kNvcTokenBytes]);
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
