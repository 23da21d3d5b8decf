// Recording side of an ONVIF recorder: recording and event searches (search service), replay
// addresses and configuration (replay service), export (recording control) and the PTZ home
// position. Search tokens, found recordings and replay addresses are kept in the search record
// of the handle's capabilities, so a later call goes on where an earlier one stopped.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <string>

#include "nvc_internal.h"
#include "nvc_poll_pace.h"
#include "nvc_search_limit.h"

using nvc::has_text;
using nvc::value;

namespace {

constexpr char kEventFilter[] = "contains(//SimpleItem[Name=\"IsRecording\"])";

using Call = nvc::ServiceCall;

// WaitTime of the recording result poll and of the event poll that takes every result at once;
// the device may hold its answer that long.
constexpr int64_t kRecordingWaitMs = 20000;
constexpr int64_t kEventWaitMs = 100000;
// MinResults and MaxResults of the event result poll; an answer with fewer results is taken as
// progress all the same (nvc_poll_pace).
constexpr int kEventMinResults = 2;
constexpr int kEventMaxResults = 1000;

NVC_SearchCapa_s *search_of(NVC_Dev_s *dev) { return dev->capa ? dev->capa->search : nullptr; }

bool search_ready(NVC_Dev_s *dev) {
  NVC_SearchCapa_s *s = search_of(dev);
  return dev->profile_tn && s && has_text(s->XAddr);
}

const char *device_xaddr(NVC_Dev_s *dev, const char *func) {
  const char *x = dev->capa && dev->capa->device ? dev->capa->device->XAddr : nullptr;
  if (!x || strnlen(x, 256) < 2) {
    printf("[%s][%d]--->>>Error: Invaild parameter! dev_handle->capa: %p, soap_endpoint: %p\n", func, __LINE__,
           static_cast<void *>(dev->capa), static_cast<const void *>(x));
    return nullptr;
  }
  return x;
}

// rtsp(s):// or http(s)://, printable, without spaces or markup.
bool valid_replay_url(const std::string &u) {
  const bool scheme = u.rfind("rtsp://", 0) == 0 || u.rfind("rtsps://", 0) == 0 || u.rfind("http://", 0) == 0 ||
                      u.rfind("https://", 0) == 0;
  if (!scheme) return false;
  for (unsigned char c : u)
    if (c <= 0x20 || c >= 0x7f || c == '<' || c == '>' || c == '"' || c == '\\') return false;
  return true;
}

// Replaces a stored search token; a token that does not fit is refused rather than cut.
int store_token(char (&dst)[kNvcTokenBytes], const std::string &token) {
  if (token.empty()) return 0;
  char t[kNvcTokenBytes];
  if (!nvc::copy_exact(t, token.c_str())) return -1;
  memcpy(dst, t, sizeof t);
  return 0;
}

}  // namespace

int NVC_FindRecordings(void *handle) {
  NVC_ENTER(handle);
  if (!search_ready(dev)) return -1;
  NVC_SearchCapa_s *sc = search_of(dev);
  Call c(dev, sc->XAddr);
  if (!c) return -1;
  _tse__FindRecordings req;
  // The schema requires a Scope; an empty one asks for every recording.
  req.Scope = soap_new_tt__SearchScope(c.soap());
  req.MaxMatches = value(c.soap(), 1);
  if (!req.Scope || !req.MaxMatches) return -1;
  req.KeepAliveTime = 60000;
  _tse__FindRecordingsResponse rsp;
  int r = c.run(__func__, [&](struct soap *x, const char *ep) { soap_call___tse__FindRecordings(x, ep, nullptr, &req, rsp); });
  if (r) return r;
  return store_token(sc->recording_search_token, rsp.SearchToken);
}

int NVC_GetRecordResults(void *handle) {
  NVC_ENTER(handle);
  if (!search_ready(dev) || !has_text(search_of(dev)->recording_search_token)) return -1;
  NVC_SearchCapa_s *sc = search_of(dev);
  std::vector<std::string> found;
  std::set<std::string> seen;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kNvcRecordSearchLimitSec);
  nvc_poll_pace pace;
  bool ended = false;
  while (!ended) {
    const auto sent = std::chrono::steady_clock::now();
    Call c(dev, sc->XAddr);
    if (!c) return -1;
    nvc::set_wait_timeout(c.soap(), dev, kRecordingWaitMs);
    _tse__GetRecordingSearchResults req;
    req.SearchToken.assign(sc->recording_search_token, strnlen(sc->recording_search_token, kNvcTokenBytes));
    req.MinResults = value(c.soap(), 1);
    req.MaxResults = value(c.soap(), 500);
    req.WaitTime = value<LONG64>(c.soap(), kRecordingWaitMs);
    if (!req.MinResults || !req.MaxResults || !req.WaitTime) return -1;
    _tse__GetRecordingSearchResultsResponse rsp;
    int r = c.run(__func__, [&](struct soap *x, const char *ep) {
      soap_call___tse__GetRecordingSearchResults(x, ep, nullptr, &req, rsp);
    });
    if (r) return r;
    const tt__FindRecordingResultList *list = rsp.ResultList;
    if (!list) return 0;
    // Results come in pieces while the device searches: each reply's are kept.
    for (const tt__RecordingInformation *ri : list->RecordingInformation) {
      if (!ri || ri->RecordingToken.empty() || ri->RecordingToken.size() >= kNvcTokenBytes) continue;
      if (static_cast<int>(found.size()) < kNvcMaxRecordings && seen.insert(ri->RecordingToken).second)
        found.push_back(ri->RecordingToken);
    }
    ended = list->SearchState != tt__SearchState__Searching && list->SearchState != tt__SearchState__Queued;
    if (!ended && std::chrono::steady_clock::now() >= deadline) ended = true;
    if (!ended) {
      const auto next = pace.next(sent, std::chrono::steady_clock::now(), list->RecordingInformation.size());
      if (!nvc::pause_until(dev, std::min(next, deadline))) return -1;
    }
  }
  auto *recs = static_cast<NVC_RecordingToken_s *>(calloc(std::max<size_t>(found.size(), 1), sizeof(NVC_RecordingToken_s)));
  if (!recs) return -1;
  for (size_t i = 0; i < found.size(); ++i) nvc::copy(recs[i].token, found[i]);
  free(sc->recordings);
  sc->recordings = recs;
  sc->recording_count = static_cast<int32_t>(found.size());
  return 0;
}

namespace {

// The reply's SearchToken goes to `token` when asked, and replaces the handle's stored one.
int find_events(NVC_Dev_s *dev, const char *func, time_t start, time_t end, bool recording_filter,
                std::string *token = nullptr) {
  NVC_SearchCapa_s *sc = search_of(dev);
  Call c(dev, sc->XAddr);
  if (!c) return -1;
  struct soap *s = c.soap();
  _tse__FindEvents req;
  req.StartPoint = start;
  req.EndPoint = value(s, end);
  req.Scope = soap_new_tt__SearchScope(s);
  // The schema requires a SearchFilter; an empty one matches every event.
  req.SearchFilter = soap_new_tt__EventFilter(s);
  if (!req.EndPoint || !req.Scope || !req.SearchFilter) return -1;
  if (recording_filter) {
    req.MaxMatches = value(s, kNvcEventMaxMatches);
    if (!req.MaxMatches) return -1;
    req.SearchFilter->__any = soap_strdup(s, kEventFilter);
    req.IncludeStartState = true;
    req.KeepAliveTime = 100000;
  } else {
    req.IncludeStartState = false;
    req.KeepAliveTime = 20000;
  }
  _tse__FindEventsResponse rsp;
  int r = c.run(func, [&](struct soap *x, const char *ep) { soap_call___tse__FindEvents(x, ep, nullptr, &req, rsp); });
  if (r) return r;
  if (token) *token = rsp.SearchToken;
  return store_token(sc->event_search_token, rsp.SearchToken);
}

bool event_search_ready(NVC_Dev_s *dev, const char *func) {
  NVC_SearchCapa_s *sc = search_of(dev);
  if (!sc || strnlen(sc->XAddr, 256) < 2) {
    printf("[%s][%d]--->>>Error: Invaild parameter! dev_handle->capa: %p, soap_endpoint: %p\n", func, __LINE__,
           static_cast<void *>(dev->capa), static_cast<void *>(sc));
    return false;
  }
  return true;
}

}  // namespace

int NVC_FindRecordEvents(void *handle, time_t start, time_t end) {
  NVC_ENTER(handle);
  if (!event_search_ready(dev, __func__)) return -1;
  return find_events(dev, __func__, start, end, true);
}

int NVC_FindRecordEventsToken(void *handle, time_t start, time_t end, char (&token)[kNvcTokenBytes]) {
  memset(token, 0, sizeof token);
  NVC_ENTER(handle);
  if (!event_search_ready(dev, __func__)) return -1;
  std::string mine;
  if (int r = find_events(dev, __func__, start, end, true, &mine)) return r;
  // Without a token of its own the search has nothing to poll; the handle's stored token names
  // another search.
  if (mine.empty()) return kNvcSearchNoToken;
  nvc::copy(token, mine);
  return 0;
}

int NVC_FindRecordingsEvents(void *handle, time_t start, time_t end) {
  NVC_ENTER(handle);
  if (!search_ready(dev)) return -1;
  return find_events(dev, __func__, start, end, false);
}

namespace {

// One GetEventSearchResults exchange of the search `token` on a context built by the caller.
int event_results(const char *func, Call &c, const std::string &token, int min, int max, LONG64 wait,
                  _tse__GetEventSearchResultsResponse &rsp) {
  _tse__GetEventSearchResults req;
  req.SearchToken = token;
  req.MinResults = value(c.soap(), min);
  req.MaxResults = value(c.soap(), max);
  req.WaitTime = value(c.soap(), wait);
  if (!req.MinResults || !req.MaxResults || !req.WaitTime) return -1;
  return c.run(func, [&](struct soap *x, const char *ep) { soap_call___tse__GetEventSearchResults(x, ep, nullptr, &req, rsp); });
}

}  // namespace

int NVC_GetRecordEventsResults(void *handle, __NVC_Search_Record *rec) {
  NVC_ENTER(handle);
  if (!rec || !search_ready(dev)) return -1;
  // The search polled is fixed here: another search started on the handle meanwhile replaces the
  // handle's stored token, not this one.
  const char *stored = rec->search_token ? rec->search_token : search_of(dev)->event_search_token;
  const std::string token(stored, strnlen(stored, kNvcTokenBytes));
  if (token.empty() || rec->wait_ms < 0 || rec->limit_ms < 0 || rec->ceiling_ms < 0) return -1;
  const std::atomic<bool> &active = rec->active ? *rec->active : dev->record_search_active.v;
  auto status = [&](int32_t st) {
    if (rec->status_callback) rec->status_callback(st, rec->user_data);
  };
  auto results = [&](void *list, int32_t n) {
    if (rec->result_callback) rec->result_callback(list, n, rec->user_data);
  };
  using clock = std::chrono::steady_clock;
  nvc_search_limit limit(clock::now(), rec->limit_ms, rec->ceiling_ms);
  nvc_poll_pace pace;
  clock::time_point next = clock::now();
  status(0);
  int r = 0;
  while (active) {
    const clock::time_point deadline = limit.deadline();
    // Paced; a stop of the handle or of this piece of work ends the pause.
    if (!nvc::pause_until(dev, std::min(next, deadline))) {
      r = -1;
      break;
    }
    if (!active) break;
    const clock::time_point sent = clock::now();
    if (sent >= deadline) {
      r = kNvcSearchTimedOut;
      break;
    }
    const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - sent).count();
    // The device may hold its answer for the whole WaitTime, but not past the limit.
    const int64_t wait = std::min(rec->wait_ms, left);
    Call c(dev, search_of(dev)->XAddr);
    if (!c) {
      r = -1;
      break;
    }
    nvc::set_wait_timeout(c.soap(), dev, wait);
    if (limit.limited()) nvc::limit_exchange(c.soap(), left);
    // A reply is read whole into memory: no more than a full one may take.
    c.soap()->recv_maxlength = kNvcEventReplyBytes;
    // The runtime takes one element past maxoccurs before it refuses the list.
    c.soap()->maxoccurs = kEventMaxResults - 1;
    _tse__GetEventSearchResultsResponse rsp;
    r = event_results(__func__, c, token, kEventMinResults, kEventMaxResults, wait, rsp);
    if (r) {
      if (clock::now() >= deadline) r = kNvcSearchTimedOut;
      break;
    }
    const tt__FindEventResultList *list = rsp.ResultList;
    const tt__SearchState state = list ? list->SearchState : tt__SearchState__Unknown;
    const size_t n = list ? list->Result.size() : 0;
    if (n > 0) limit.progress(clock::now());
    auto batch = [&] {
      results(n ? const_cast<tt__FindEventResult **>(list->Result.data()) : nullptr, static_cast<int32_t>(n));
    };
    // Queued: the device has not begun yet; polled on like a search under way.
    if (state == tt__SearchState__Searching || state == tt__SearchState__Queued) {
      status(1);
      batch();
      next = pace.next(sent, clock::now(), n);
      continue;
    }
    status(2);
    if (state == tt__SearchState__Completed) {
      batch();
    } else {
      // Unknown is no search state: nothing says the results are whole.
      r = kNvcSearchNoState;
    }
    break;
  }
  results(nullptr, 0);
  return r;
}

int NVC_GetRecordEventsResultsEvent(void *handle, NVC_EventResultCallback cb, void *user) {
  NVC_ENTER(handle);
  if (!event_search_ready(dev, __func__)) return -1;
  NVC_SearchCapa_s *sc = search_of(dev);
  // The device waits for results itself (WaitTime); the loop ends with the search and is bounded
  // by the same time limit as the recording search.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kNvcRecordSearchLimitSec);
  nvc_poll_pace pace;
  for (;;) {
    const auto sent = std::chrono::steady_clock::now();
    Call c(dev, sc->XAddr);
    if (!c) return -1;
    nvc::set_wait_timeout(c.soap(), dev, kEventWaitMs);
    _tse__GetEventSearchResultsResponse rsp;
    const std::string token(sc->event_search_token, strnlen(sc->event_search_token, kNvcTokenBytes));
    if (int r = event_results(__func__, c, token, 114514, 1919810, kEventWaitMs, rsp)) return r;
    const tt__FindEventResultList *list = rsp.ResultList;
    if (list && cb && !list->Result.empty())
      cb(reinterpret_cast<const char *>(list->Result.data()), static_cast<int32_t>(list->Result.size()), user);
    if (list && list->SearchState != tt__SearchState__Searching) return 0;
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    const auto next = pace.next(sent, std::chrono::steady_clock::now(), list ? list->Result.size() : 0);
    if (!nvc::pause_until(dev, std::min(next, deadline))) return -1;
  }
}

int NVC_GetRecordSummary(void *handle) {
  NVC_ENTER(handle);
  if (!search_ready(dev)) return -1;
  NVC_SearchCapa_s *sc = search_of(dev);
  const NVC_DeviceCapa_s *d = dev->capa->device;
  const char *xaddr = d && d->chn_num == 1 && d->relay_num == 1 ? d->XAddr : sc->XAddr;
  Call c(dev, xaddr);
  if (!c) return -1;
  _tse__GetRecordingSummary req;
  _tse__GetRecordingSummaryResponse rsp;
  int r = c.run(__func__, [&](struct soap *x, const char *ep) { soap_call___tse__GetRecordingSummary(x, ep, nullptr, &req, rsp); });
  if (r) return r;
  if (rsp.Summary) {
    sc->number_recordings = rsp.Summary->NumberRecordings;
    sc->data_from = rsp.Summary->DataFrom;
    sc->data_until = rsp.Summary->DataUntil;
  }
  return 0;
}

int NVC_GetRecordInformaton(void *handle) {
  NVC_ENTER(handle);
  NVC_SearchCapa_s *sc = search_of(dev);
  if (!sc || sc->recording_count <= 0 || !sc->recordings) return 0;
  int last = 0;
  for (int i = 0; i < sc->recording_count; ++i) {
    const char *x = device_xaddr(dev, __func__);
    if (!x) return -1;
    Call c(dev, x);
    if (!c) return -1;
    _tse__GetRecordingInformation req;
    req.RecordingToken.assign(sc->recordings[i].token, strnlen(sc->recordings[i].token, kNvcTokenBytes));
    _tse__GetRecordingInformationResponse rsp;
    int r = c.run(__func__, [&](struct soap *s, const char *ep) {
      soap_call___tse__GetRecordingInformation(s, ep, nullptr, &req, rsp);
    });
    if (r) last = r;
  }
  return last;
}

int NVC_QueryRemotePlayback(void *handle, WZNetNewQueryRecordParamEx_t *query) {
  NVC_ENTER(handle, query);
  NVC_SearchCapa_s *sc = search_of(dev);
  if (!sc) return -1;
  const int n = sc->recordings ? std::max(0, sc->recording_count) : 0;
  auto *uris = static_cast<NVC_ReplayUri_s *>(calloc(static_cast<size_t>(std::max(n, 1)), sizeof(NVC_ReplayUri_s)));
  if (!uris) return -1;
  free(sc->replay_uris);
  sc->replay_uris = uris;
  int last = 0;
  for (int i = 0; i < n; ++i) {
    const char *x = device_xaddr(dev, __func__);
    if (!x) return -1;
    Call c(dev, x);
    if (!c) return -1;
    struct soap *s = c.soap();
    _trp__GetReplayUri req;
    req.StreamSetup = soap_new_tt__StreamSetup(s);
    if (!req.StreamSetup || !(req.StreamSetup->Transport = soap_new_tt__Transport(s))) return -1;
    req.StreamSetup->Stream = tt__StreamType__RTP_Unicast;
    req.StreamSetup->Transport->Protocol = tt__TransportProtocol__RTSP;
    req.RecordingToken.assign(sc->recordings[i].token, strnlen(sc->recordings[i].token, kNvcTokenBytes));
    _trp__GetReplayUriResponse rsp;
    int r = c.run(__func__, [&](struct soap *x2, const char *ep) { soap_call___trp__GetReplayUri(x2, ep, nullptr, &req, rsp); });
    if (r) {
      last = r;
      continue;
    }
    ++sc->replay_uri_count;
    // An address later handed to the player: one that is not a plain stream URL is not kept.
    if (!rsp.Uri.empty() && rsp.Uri.size() < sizeof uris[i].uri && valid_replay_url(rsp.Uri))
      nvc::copy(uris[i].uri, rsp.Uri);
  }
  return last;
}

int NVC_GetRemotePlayback(void *handle) {
  NVC_ENTER(handle);
  if (!dev->capa || !dev->capa->media || strnlen(dev->capa->media->XAddr, 256) < 2) {
    printf("[%s][%d]--->>>Error: Invaild parameter! dev_handle->capa: %p, soap_endpoint: %p\n", __func__, __LINE__,
           static_cast<void *>(dev->capa), static_cast<void *>(dev->capa ? dev->capa->media : nullptr));
    return -1;
  }
  const char *x = device_xaddr(dev, __func__);
  if (!x) return -1;
  Call c(dev, x);
  if (!c) return -1;
  _trp__GetReplayConfiguration req;
  _trp__GetReplayConfigurationResponse rsp;
  return c.run(__func__, [&](struct soap *s, const char *ep) { soap_call___trp__GetReplayConfiguration(s, ep, nullptr, &req, rsp); });
}

int NVC_ExportRecordData(void *handle, time_t start, time_t end) {
  NVC_ENTER(handle);
  const char *x = device_xaddr(dev, __func__);
  if (!x) return -1;
  Call c(dev, x);
  if (!c) return -1;
  struct soap *s = c.soap();
  _trc__ExportRecordedData req;
  req.StartPoint = start;
  req.EndPoint = end;
  // Both required by the schema: every recording, to the device's default storage.
  req.SearchScope = soap_new_tt__SearchScope(s);
  req.StorageDestination = soap_new_tt__StorageReferencePath(s);
  if (!req.SearchScope || !req.StorageDestination) return -1;
  req.FileFormat = "EEG-MICROMED";
  _trc__ExportRecordedDataResponse rsp;
  return c.run(__func__, [&](struct soap *s2, const char *ep) { soap_call___trc__ExportRecordedData(s2, ep, nullptr, &req, rsp); });
}

int NVC_SetHomePosition(void *handle) {
  NVC_ENTER(handle);
  if (!dev->profile_tn || !dev->capa || !dev->capa->ptz || !has_text(dev->capa->ptz->XAddr)) return -1;
  Call c(dev, dev->capa->ptz->XAddr);
  if (!c) return -1;
  _tptz__SetHomePosition req;
  const NVC_Profile_s &p = dev->profile_tn[0];
  req.ProfileToken = has_text(p.token) ? p.token : p.token2;
  _tptz__SetHomePositionResponse rsp;
  return c.run(__func__, [&](struct soap *s, const char *ep) { soap_call___tptz__SetHomePosition(s, ep, nullptr, &req, rsp); });
}
