// Search, replay and recording control services of the simulated ONVIF recorder: recording and
// event searches whose results come over several replies, replay addresses, export, and the PTZ
// home position. Every request writes its elements down as notes ("Op/Element").
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "onvif_device.h"
#include "onvif_service_util.h"
#include "soapH.h"

using devsim::dev_of;
using devsim::OnvifDevice;
using devsim::OnvifRecordingState;
using devsim::OnvifSearchState;

namespace devsim {

// Hands out a copy, so a handler can read one consistent state without holding the lock. Changes
// to the live state go through recording_locked() with the mutex held.
OnvifRecordingState OnvifDevice::recording() const {
  std::lock_guard<std::mutex> lock(mu_);
  return recording_;
}

// Replaces the whole state, including search cursors, poll counts and the token counter. A search
// begun earlier stays known only if `r` carries its token.
void OnvifDevice::set_recording(const OnvifRecordingState &r) {
  std::lock_guard<std::mutex> lock(mu_);
  recording_ = r;
}

}  // namespace devsim

namespace {

// Optional elements arrive as pointers; a null one is noted as "(absent)", which keeps an omitted
// element apart from one sent as 0.
std::string opt(const int *v) { return v ? std::to_string(*v) : "(absent)"; }
std::string opt(const LONG64 *v) { return v ? std::to_string(*v) : "(absent)"; }

void note(OnvifDevice *d, const std::string &op, const std::string &key, const std::string &value) {
  d->note(op + "/" + key, value);
}

// Registers a search at page 0 and poll 0 and returns its token. It takes the device mutex itself,
// so the caller must not hold it.
std::string new_search(OnvifDevice *d) {
  std::lock_guard<std::mutex> lock(d->mutex());
  OnvifRecordingState &r = d->recording_locked();
  std::string token = "Search_" + std::to_string(r.next_search++);
  // A scripted token length replaces the numbered token with that many copies of token_fill.
  // Searches then share one token, and each new one resets the cursor and poll count of the one
  // before.
  if (r.token_chars > 0) {
    token.clear();
    for (size_t i = 0; i < r.token_chars; ++i) token += r.token_fill;
  }
  r.cursors[token] = 0;
  r.polls[token] = 0;
  return token;
}

// The next page of a search: false when the token is unknown.
bool next_page(OnvifDevice *d, const std::string &token, size_t total, size_t &page) {
  std::lock_guard<std::mutex> lock(d->mutex());
  auto &cursors = d->recording_locked().cursors;
  auto it = cursors.find(token);
  if (it == cursors.end()) return false;
  // The cursor stops at `total`, which callers read as nothing left. With 3 pages, successive
  // calls give 0, 1, 2 and then 3 each time.
  page = it->second < total ? it->second++ : total;
  return true;
}

// The state a scripted search answers to its poll number `poll`.
OnvifSearchState scripted_state(const OnvifRecordingState &st, int poll) {
  // The last scripted state repeats for later polls: with two states, polls 0, 1 and 5 use entries
  // 0, 1 and 1. The list must not be empty, because size() - 1 would wrap round; both callers
  // check that first.
  const size_t i = std::min(static_cast<size_t>(poll), st.event_states.size() - 1);
  return st.event_states[i];
}

// One more result poll of an event search: its number (from 0), or -1 when the token is unknown.
// A poll the script answers Queued leaves the search's page where it is.
int next_poll(OnvifDevice *d, const std::string &token, size_t &page, bool &queued) {
  std::lock_guard<std::mutex> lock(d->mutex());
  OnvifRecordingState &r = d->recording_locked();
  auto it = r.cursors.find(token);
  if (it == r.cursors.end()) return -1;
  // Queued polls are counted too; that is what moves the script on past a Queued entry.
  const int poll = r.polls[token]++;
  const size_t total = r.event_pages.size();
  // A flood ignores the scripted states, so its polls are never treated as queued.
  queued = !r.flood.on && !r.event_states.empty() && scripted_state(r, poll) == OnvifSearchState::Queued;
  page = it->second < total ? it->second : total;
  // `page` is taken before the cursor moves. With states Queued, Searching and two pages, poll 0
  // gives page 0 and leaves the cursor, poll 1 gives page 0 again and moves it to 1.
  if (!queued && it->second < total) ++it->second;
  return poll;
}

// An IsRecording "true" message padded to about `bytes` with an extension element.
std::string padded_message(size_t bytes) {
  const std::string head =
      "<tt:Message UtcTime=\"2024-02-03T00:00:00Z\"><tt:Source><tt:SimpleItem Name=\"RecordingToken\" "
      "Value=\"Rec_1\"/></tt:Source><tt:Data><tt:SimpleItem Name=\"IsRecording\" Value=\"true\"/></tt:Data>"
      "<tt:Extension><tt:Padding>";
  const std::string tail = "</tt:Padding></tt:Extension></tt:Message>";
  const size_t fixed = head.size() + tail.size();
  // A size below that of the fixed parts gives no padding, so the message is never cut short and
  // stays well-formed.
  return head + std::string(bytes > fixed ? bytes - fixed : 0, 'x') + tail;
}

// Builds one result in memory owned by the soap context. The message is duplicated there because
// the caller's string may be gone before the answer is serialised. A null message leaves the
// content for the caller to fill in.
tt__FindEventResult *event_result(struct soap *soap, time_t when, const char *message) {
  auto *e = soap_new_tt__FindEventResult(soap);
  e->RecordingToken = "Rec_1";
  e->TrackToken = "Video";
  e->Time = when;
  e->Event = soap_new_wsnt__NotificationMessageHolderType(soap);
  e->StartStateEvent = false;
  if (message) e->Event->Message.__any = soap_strdup(soap, message);
  return e;
}

// The answer of this connection goes out a byte at a time, `t_trickle_ms` apart, until the client
// closes the connection or the device stops.
thread_local int (*t_inner_send)(struct soap *, const char *, size_t) = nullptr;
// Both values are per thread because the send callback has no parameter for them. The handler that
// sets them and the sending of its answer must therefore run on the same thread.
thread_local long long t_trickle_ms = 0;

// Stands in for the context's fsend and passes each byte to the saved function. The stop check
// comes before every byte, so a long answer ends within about one pause of the device stopping. A
// non-zero return makes gSOAP give up the send.
int trickle_send(struct soap *soap, const char *s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (dev_of(soap)->stopping()) return soap->error = SOAP_EOF;
    if (int e = t_inner_send(soap, s + i, 1)) return e;
    std::this_thread::sleep_for(std::chrono::milliseconds(t_trickle_ms));
  }
  return SOAP_OK;
}

// A FindEvents answer with no SearchToken element at all, as our bindings would never write it.
int answer_bare_find_events(struct soap *soap) {
  const std::string env =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
      "xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:tse=\"http://www.onvif.org/ver10/search/wsdl\">"
      "<SOAP-ENV:Body><tse:FindEventsResponse/></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  // The length is taken from the finished envelope, so the header stays right if the XML above is
  // edited.
  const std::string http = "HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " +
                           std::to_string(env.size()) + "\r\nConnection: close\r\n\r\n" + env;
  if (soap->fsend(soap, http.data(), http.size()) != SOAP_OK) return soap->error;
  // SOAP_STOP tells gSOAP that the handler has already sent the reply, so it does not add one of
  // its own.
  return SOAP_STOP;
}

}  // namespace

int __tse__FindRecordings(struct soap *soap, _tse__FindRecordings *req, _tse__FindRecordingsResponse &r) {
  DEVSIM_AUTH(soap, "FindRecordings");
  OnvifDevice *d = dev_of(soap);
  const std::string op = "FindRecordings";
  note(d, op, "Scope", req->Scope ? "present" : "(absent)");
  note(d, op, "MaxMatches", opt(req->MaxMatches));
  note(d, op, "KeepAliveTime", std::to_string(req->KeepAliveTime));
  // Only a strict device insists on the Scope. The notes are written first, so a refused request
  // can still be inspected by a test.
  if (!req->Scope && d->recording().strict)
    return soap_sender_fault_subcode(soap, "ter:InvalidArgVal", "FindRecordings lacks its Scope", nullptr);
  r.SearchToken = new_search(d);
  return SOAP_OK;
}

int __tse__GetRecordingSearchResults(struct soap *soap, _tse__GetRecordingSearchResults *req,
                                     _tse__GetRecordingSearchResultsResponse &r) {
  DEVSIM_AUTH(soap, "GetRecordingSearchResults");
  OnvifDevice *d = dev_of(soap);
  const std::string op = "GetRecordingSearchResults";
  note(d, op, "SearchToken", req->SearchToken);
  note(d, op, "MinResults", opt(req->MinResults));
  note(d, op, "MaxResults", opt(req->MaxResults));
  note(d, op, "WaitTime", opt(req->WaitTime));
  // The page contents come from this copy, while next_page advances the cursor in the live state.
  const OnvifRecordingState st = d->recording();
  size_t page = 0;
  if (!next_page(d, req->SearchToken, st.pages.size(), page))
    return soap_sender_fault_subcode(soap, "ter:InvalidToken", "no such search", nullptr);
  r.ResultList = soap_new_tt__FindRecordingResultList(soap);
  // Completed comes with the last page, not in an extra reply after it: of 3 pages, page 2 is the
  // last. With no pages at all, the first poll answers Completed and an empty list.
  const bool last = page + 1 >= st.pages.size();
  r.ResultList->SearchState = last ? tt__SearchState__Completed : tt__SearchState__Searching;
  if (page < st.pages.size())
    for (const std::string &tok : st.pages[page]) {
      auto *ri = soap_new_tt__RecordingInformation(soap);
      ri->RecordingToken = tok;
      ri->Content = "Camera " + tok;
      r.ResultList->RecordingInformation.push_back(ri);
    }
  return SOAP_OK;
}

int __tse__FindEvents(struct soap *soap, _tse__FindEvents *req, _tse__FindEventsResponse &r) {
  DEVSIM_AUTH(soap, "FindEvents");
  OnvifDevice *d = dev_of(soap);
  const std::string op = "FindEvents";
  note(d, op, "StartPoint", std::to_string(req->StartPoint));
  note(d, op, "EndPoint", req->EndPoint ? std::to_string(*req->EndPoint) : "(absent)");
  note(d, op, "Scope", req->Scope ? "present" : "(absent)");
  // Three cases are kept apart: no filter, a filter without content (noted as an empty string) and
  // a filter with its content.
  note(d, op, "SearchFilter", req->SearchFilter ? (req->SearchFilter->__any ? req->SearchFilter->__any : "") : "(absent)");
  note(d, op, "IncludeStartState", req->IncludeStartState ? "true" : "false");
  note(d, op, "MaxMatches", opt(req->MaxMatches));
  note(d, op, "KeepAliveTime", std::to_string(req->KeepAliveTime));
  // Unlike FindRecordings, this check does not depend on the strict setting.
  if (!req->Scope || !req->SearchFilter)
    return soap_sender_fault_subcode(soap, "ter:InvalidArgVal", "FindEvents lacks Scope or SearchFilter", nullptr);
  bool tokenless = false, bare = false;
  {
    std::lock_guard<std::mutex> lock(d->mutex());
    OnvifRecordingState &st = d->recording_locked();
    // Requests are counted from 0, and those refused above are not counted. With tokenless_from at
    // 1 the first search gets a token and later ones get none; a negative value turns this off.
    const int n = st.finds++;
    tokenless = st.tokenless_from >= 0 && n >= st.tokenless_from;
    bare = st.tokenless_bare;
  }
  // Neither form registers a search, so no cursor exists for a client to poll. The bare form
  // writes its own envelope; the other leaves SearchToken as it was and lets gSOAP write the
  // answer.
  if (tokenless) return bare ? answer_bare_find_events(soap) : SOAP_OK;
  r.SearchToken = new_search(d);
  return SOAP_OK;
}

int __tse__GetEventSearchResults(struct soap *soap, _tse__GetEventSearchResults *req, _tse__GetEventSearchResultsResponse &r) {
  DEVSIM_AUTH(soap, "GetEventSearchResults");
  OnvifDevice *d = dev_of(soap);
  const std::string op = "GetEventSearchResults";
  note(d, op, "SearchToken", req->SearchToken);
  note(d, op, "MinResults", opt(req->MinResults));
  note(d, op, "MaxResults", opt(req->MaxResults));
  note(d, op, "WaitTime", opt(req->WaitTime));
  const OnvifRecordingState st = d->recording();
  size_t page = 0;
  bool queued = false;
  // Poll number, page and queued flag are settled together under one lock, so two polls of the
  // same search cannot get the same number.
  const int poll = next_poll(d, req->SearchToken, page, queued);
  if (poll < 0) return soap_sender_fault_subcode(soap, "ter:InvalidToken", "no such search", nullptr);
  r.ResultList = soap_new_tt__FindEventResultList(soap);
  if (st.flood.on) {
    if (st.flood.trickle_ms > 0) {
      t_inner_send = soap->fsend;
      t_trickle_ms = st.flood.trickle_ms;
      // gSOAP serialises the answer after this handler returns, so swapping the send function here
      // slows the whole reply.
      soap->fsend = trickle_send;
    }
    // A flood works out its results from the poll number, not from the event pages. With 100 per
    // poll and a total of 250, poll 2 starts at 200, sends 50 and is done; poll 3 would start at
    // 300, and the clamp makes its count 0. A negative total never completes.
    const long long from = static_cast<long long>(poll) * st.flood.per_poll;
    long long n = st.flood.per_poll;
    if (st.flood.total >= 0) n = std::max(0LL, std::min(n, st.flood.total - from));
    const bool done = st.flood.total >= 0 && from + n >= st.flood.total;
    r.ResultList->SearchState = done ? tt__SearchState__Completed : tt__SearchState__Searching;
    // Built once for the whole reply, since every result carries the same text; event_result makes
    // its own copy.
    const std::string message = padded_message(st.flood.message_bytes);
    for (long long i = 0; i < n; ++i)
      r.ResultList->Result.push_back(event_result(soap, st.event_start + 60 * (from + i), message.c_str()));
    return SOAP_OK;
  }
  r.ResultList->SearchState = page + 1 >= st.event_pages.size() ? tt__SearchState__Completed : tt__SearchState__Searching;
  // Scripted states override the one derived from the page. The cast goes by number, so
  // OnvifSearchState must keep the same values as tt__SearchState.
  if (!st.event_states.empty())
    r.ResultList->SearchState = static_cast<tt__SearchState>(scripted_state(st, poll));
  // A queued poll sends its state with an empty list. next_poll left the cursor alone, so the page
  // held back here goes out with a later poll.
  if (queued) return SOAP_OK;
  int before = 0;
  // Adds up the sizes of earlier pages to number events across the whole search. With pages of 2
  // and 3 events, page 1 has `before` 2 and covers events 2, 3 and 4.
  for (size_t i = 0; i < page && i < st.event_pages.size(); ++i) before += st.event_pages[i];
  const int n = page < st.event_pages.size() ? st.event_pages[page] : 0;
  for (int i = 0; i < n; ++i) {
    const size_t k = static_cast<size_t>(before + i);
    tt__FindEventResult *e = event_result(soap, st.event_start + 60 * (before + i), nullptr);
    // Recorded events replace the generated ones by index. Past the end of that list a result
    // keeps its computed time, 60 seconds after the one before, and has no message.
    if (k < st.recorded_events.size()) {
      e->Time = st.recorded_events[k].time;
      e->Event->Message.__any = soap_strdup(soap, st.recorded_events[k].message.c_str());
    }
    r.ResultList->Result.push_back(e);
  }
  return SOAP_OK;
}

int __tse__GetRecordingSummary(struct soap *soap, _tse__GetRecordingSummary *, _tse__GetRecordingSummaryResponse &r) {
  DEVSIM_AUTH(soap, "GetRecordingSummary");
  OnvifDevice *d = dev_of(soap);
  // Notes the HTTP path the request came in on, so a test can tell which service address the
  // client used.
  note(d, "GetRecordingSummary", "path", soap->path);
  const OnvifRecordingState st = d->recording();
  r.Summary = soap_new_tt__RecordingSummary(soap);
  r.Summary->DataFrom = st.data_from;
  r.Summary->DataUntil = st.data_until;
  r.Summary->NumberRecordings = st.number_recordings;
  return SOAP_OK;
}

int __tse__GetRecordingInformation(struct soap *soap, _tse__GetRecordingInformation *req,
                                   _tse__GetRecordingInformationResponse &r) {
  DEVSIM_AUTH(soap, "GetRecordingInformation");
  OnvifDevice *d = dev_of(soap);
  // The earlier note is read back and written again with the new token at its end, so requests for
  // Rec_1 and Rec_2 leave "Rec_1;Rec_2;".
  std::string seen = d->noted("GetRecordingInformation/RecordingTokens");
  note(d, "GetRecordingInformation", "RecordingTokens", seen + req->RecordingToken + ";");
  r.RecordingInformation = soap_new_tt__RecordingInformation(soap);
  r.RecordingInformation->RecordingToken = req->RecordingToken;
  return SOAP_OK;
}

int __trp__GetReplayUri(struct soap *soap, _trp__GetReplayUri *req, _trp__GetReplayUriResponse &r) {
  DEVSIM_AUTH(soap, "GetReplayUri");
  OnvifDevice *d = dev_of(soap);
  const std::string op = "GetReplayUri";
  note(d, op, "RecordingToken", req->RecordingToken);
  // StreamSetup and its Transport may each be missing. Their notes are then not written at all,
  // rather than written as "(absent)".
  if (req->StreamSetup) {
    note(d, op, "Stream", soap_tt__StreamType2s(soap, req->StreamSetup->Stream));
    if (req->StreamSetup->Transport)
      note(d, op, "Protocol", soap_tt__TransportProtocol2s(soap, req->StreamSetup->Transport->Protocol));
  }
  const OnvifRecordingState st = d->recording();
  // Refusal goes by recording token, so one recording can be denied while the others still get an
  // address.
  if (st.refused_replays.count(req->RecordingToken))
    return soap_sender_fault_subcode(soap, "ter:NotAuthorized", "Sender not Authorized", nullptr);
  // The two parts are joined with nothing between them, so the prefix must bring its own
  // separator: "replay/" and Rec_1 give "replay/Rec_1".
  r.Uri = st.replay_prefix + req->RecordingToken;
  return SOAP_OK;
}

int __trp__GetReplayConfiguration(struct soap *soap, _trp__GetReplayConfiguration *, _trp__GetReplayConfigurationResponse &r) {
  DEVSIM_AUTH(soap, "GetReplayConfiguration");
  r.Configuration = soap_new_tt__ReplayConfiguration(soap);
  r.Configuration->SessionTimeout = 60000;
  return SOAP_OK;
}

int __trc__ExportRecordedData(struct soap *soap, _trc__ExportRecordedData *req, _trc__ExportRecordedDataResponse &r) {
  DEVSIM_AUTH(soap, "ExportRecordedData");
  OnvifDevice *d = dev_of(soap);
  const std::string op = "ExportRecordedData";
  note(d, op, "StartPoint", std::to_string(req->StartPoint));
  note(d, op, "EndPoint", std::to_string(req->EndPoint));
  note(d, op, "SearchScope", req->SearchScope ? "present" : "(absent)");
  note(d, op, "FileFormat", req->FileFormat);
  note(d, op, "StorageDestination", req->StorageDestination ? "present" : "(absent)");
  // Both elements may be left out on a device that is not strict. As elsewhere, the notes above
  // are kept even when the request is refused.
  if (d->recording().strict && (!req->SearchScope || !req->StorageDestination))
    return soap_sender_fault_subcode(soap, "ter:InvalidArgVal", "ExportRecordedData lacks SearchScope or StorageDestination",
                                     nullptr);
  // A fixed answer: nothing is exported and no operation is stored, so repeated requests get the
  // same token and file name.
  r.OperationToken = "Export_1";
  r.FileNames.push_back("export_1.mp4");
  return SOAP_OK;
}

// Only the profile token is noted; no position is stored or changed.
int __tptz__SetHomePosition(struct soap *soap, _tptz__SetHomePosition *req, _tptz__SetHomePositionResponse &) {
  DEVSIM_AUTH(soap, "SetHomePosition");
  note(dev_of(soap), "SetHomePosition", "ProfileToken", req->ProfileToken);
  return SOAP_OK;
}
