// Recording search, replay and export members against the simulated recorder: results gathered
// over several replies, the elements a strict device requires, and what the handle keeps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "onvif_raw_post.h"
#include "onvif_test_util.h"
#include "onvif_wire.h"

using devsim::OnvifDevice;
using devsim::OnvifDeviceConfig;
using devsim::OnvifRecordingState;
using onvif_test::open_on;

namespace onvif_recording_test {

namespace {

// Four channels, so SummaryAndHomePosition has to lower the channel count itself to reach the
// single-channel route; its camera bed takes a default config instead.
OnvifDeviceConfig recorder() {
  OnvifDeviceConfig cfg;
  cfg.channels = 4;
  return cfg;
}

// A running simulated device and a handle opened on it. Members are destroyed in reverse order, so
// the handle goes while its device still exists; keep d declared before h.
struct Bed {
  std::unique_ptr<OnvifDevice> d;
  std::unique_ptr<onvif_test::Handle> h;
  // The recording state is set after start and before the handle opens, so the whole session runs
  // against it; null leaves the device's own state. A constructor cannot use ASSERT macros, so a
  // failed open is only recorded here and each test checks dev() before it goes on.
  explicit Bed(const OnvifRecordingState *st = nullptr, OnvifDeviceConfig cfg = recorder()) {
    d = std::make_unique<OnvifDevice>(cfg);
    EXPECT_TRUE(d->start());
    if (st) d->set_recording(*st);
    h = open_on(*d);
    EXPECT_NE(h->dev, nullptr);
  }
  NVC_Dev_s *dev() const { return h->dev; }
  // Follows dev and capa without a check, so call it only once dev() is known to be non-null.
  NVC_SearchCapa_s *search() const { return h->dev->capa->search; }
  // Reads back what the device noted under "Operation/Element". An element left out reads
  // "(absent)", while one sent without content reads as an empty string, and the tests rely on
  // that difference.
  std::string n(const std::string &key) const { return d->noted(key); }
  // Copies the tokens out in list order, so a comparison covers order as well as content.
  std::vector<std::string> recordings() const {
    std::vector<std::string> v;
    for (int i = 0; i < search()->recording_count; ++i) v.push_back(search()->recordings[i].token);
    return v;
  }
};

// A recorder that answers Searching with the first results and Completed with the rest: every
// reply's recordings are kept (the search once kept only a Completed reply's).
TEST(OnvifRecording, SearchGathersEveryReplyUntilCompleted) {
  Bed b;
  ASSERT_NE(b.dev(), nullptr);
  // The find must come first: it stores the search token in the handle, and the results call sends
  // that token.
  ASSERT_EQ(NVC_FindRecordings(b.dev()), 0);
  EXPECT_STREQ(b.search()->recording_search_token, "Search_1");
  EXPECT_EQ(b.n("FindRecordings/Scope"), "present");
  EXPECT_EQ(b.n("FindRecordings/MaxMatches"), "1");
  EXPECT_EQ(b.n("FindRecordings/KeepAliveTime"), "60000");
  ASSERT_EQ(NVC_GetRecordResults(b.dev()), 0);
  EXPECT_EQ(b.recordings(), (std::vector<std::string>{"Rec_1", "Rec_2", "Rec_3", "Rec_4"}));
  EXPECT_EQ(b.n("GetRecordingSearchResults/SearchToken"), "Search_1");
  EXPECT_EQ(b.n("GetRecordingSearchResults/MinResults"), "1");
  EXPECT_EQ(b.n("GetRecordingSearchResults/MaxResults"), "500");
  EXPECT_EQ(b.n("GetRecordingSearchResults/WaitTime"), "20000");

  // Replay addresses for each recording; one refused with 401 leaves its entry empty.
  OnvifRecordingState st = b.d->recording();
  st.refused_replays = {"Rec_3"};
  b.d->set_recording(st);
  auto *query = reinterpret_cast<WZNetNewQueryRecordParamEx_t *>(&st);
  // A refusal does not stop the loop over the recordings: Rec_4 comes after the refused Rec_3 and
  // still gets its address, while the call as a whole returns the 401.
  EXPECT_EQ(NVC_QueryRemotePlayback(b.dev(), query), 401);
  EXPECT_STREQ(b.search()->replay_uris[0].uri, "rtsp://127.0.0.1:554/replay/Rec_1");
  EXPECT_STREQ(b.search()->replay_uris[2].uri, "");
  EXPECT_STREQ(b.search()->replay_uris[3].uri, "rtsp://127.0.0.1:554/replay/Rec_4");
  // Counts the addresses obtained, not the entries: with index 2 empty, indexes 0, 1 and 3 make 3.
  // Entries stay aligned with the recordings, so this count is no bound for walking them.
  EXPECT_EQ(b.search()->replay_uri_count, 3);
  EXPECT_EQ(b.n("GetReplayUri/Stream"), "RTP-Unicast");
  EXPECT_EQ(b.n("GetReplayUri/Protocol"), "RTSP");
  EXPECT_EQ(NVC_QueryRemotePlayback(b.dev(), nullptr), -1);

  EXPECT_EQ(NVC_GetRecordInformaton(b.dev()), 0);
  EXPECT_EQ(b.n("GetRecordingInformation/RecordingTokens"), "Rec_1;Rec_2;Rec_3;Rec_4;");
  EXPECT_EQ(NVC_GetRemotePlayback(b.dev()), 0);
}

TEST(OnvifRecording, FailedSearchKeepsThePreviousList) {
  Bed b;
  ASSERT_NE(b.dev(), nullptr);
  ASSERT_EQ(NVC_FindRecordings(b.dev()), 0);
  ASSERT_EQ(NVC_GetRecordResults(b.dev()), 0);
  ASSERT_EQ(b.recordings().size(), 4u);
  // The fault covers only the results operation, so the new search below starts normally and the
  // failure falls on gathering. The old list must therefore survive until a good reply replaces
  // it.
  b.d->set_fault("GetRecordingSearchResults");
  ASSERT_EQ(NVC_FindRecordings(b.dev()), 0);
  EXPECT_EQ(NVC_GetRecordResults(b.dev()), SOAP_SVR_FAULT);
  EXPECT_EQ(b.recordings().size(), 4u);
  // No search token: nothing is asked.
  b.search()->recording_search_token[0] = '\0';
  EXPECT_EQ(NVC_GetRecordResults(b.dev()), -1);
}

// A strict recorder refuses FindRecordings without a Scope and ExportRecordedData without its
// SearchScope and StorageDestination, as they were first specified; ours carry them.
TEST(OnvifRecording, StrictDeviceTakesTheRequiredElements) {
  Bed b;
  ASSERT_NE(b.dev(), nullptr);
  const std::string env =
      "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:tse=\"http://www.onvif.org/ver10/search/wsdl\" xmlns:trc=\"http://www.onvif.org/ver10/recording/wsdl\">"
      "<SOAP-ENV:Body>";
  const std::string end = "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
  // The raw posts carry no credentials. With authentication off they get as far as the check for
  // required elements instead of being refused earlier; it is turned back on before the handle's
  // own calls.
  b.d->set_auth(devsim::OnvifAuth::None);
  std::string answer = onvif_test::post_raw(
      b.d->http_port(), b.search()->XAddr,
      env + "<tse:FindRecordings><tse:MaxMatches>1</tse:MaxMatches><tse:KeepAliveTime>PT60S</tse:KeepAliveTime>"
            "</tse:FindRecordings>" + end);
  EXPECT_NE(answer.find("lacks its Scope"), std::string::npos) << answer;
  // Start, end and file format are all given, so the refusal can only concern the scope and the
  // destination. This goes to the device service's address, unlike the search request above.
  answer = onvif_test::post_raw(
      b.d->http_port(), b.dev()->capa->device->XAddr,
      env + "<trc:ExportRecordedData><trc:StartPoint>2024-01-01T00:00:00Z</trc:StartPoint><trc:EndPoint>"
            "2024-01-02T00:00:00Z</trc:EndPoint><trc:FileFormat>EEG-MICROMED</trc:FileFormat></trc:ExportRecordedData>" +
            end);
  EXPECT_NE(answer.find("lacks SearchScope or StorageDestination"), std::string::npos) << answer;
  b.d->set_auth(devsim::OnvifAuth::Either);

  EXPECT_EQ(NVC_FindRecordings(b.dev()), 0);
  ASSERT_EQ(NVC_ExportRecordData(b.dev(), 1700000000, 1700003600), 0);
  EXPECT_EQ(b.n("ExportRecordedData/StartPoint"), "1700000000");
  EXPECT_EQ(b.n("ExportRecordedData/EndPoint"), "1700003600");
  EXPECT_EQ(b.n("ExportRecordedData/SearchScope"), "present");
  EXPECT_EQ(b.n("ExportRecordedData/StorageDestination"), "present");
  EXPECT_EQ(b.n("ExportRecordedData/FileFormat"), "EEG-MICROMED");
}

// What the two callbacks saw during one poll, in order of arrival. Passed as the user pointer, so
// it must outlive the call.
struct Poll {
  std::vector<int> states;
  std::vector<int> counts;
  std::vector<time_t> times;
};

void on_status(int32_t st, void *u) { static_cast<Poll *>(u)->states.push_back(st); }
// A null list is recorded as -1, which keeps it apart from a batch of zero. It comes at the end of
// the results and also for a Queued reply, so -1 alone does not mean the end. Only the times are
// copied; no pointer into the list is kept.
void on_results(void *list, int32_t n, void *u) {
  auto *p = static_cast<Poll *>(u);
  p->counts.push_back(list ? n : -1);
  auto **r = static_cast<tt__FindEventResult **>(list);
  for (int i = 0; list && i < n; ++i) p->times.push_back(r[i]->Time);
}

TEST(OnvifRecording, EventSearchHandsEveryBatchToItsCallbacks) {
  Bed b;
  ASSERT_NE(b.dev(), nullptr);
  ASSERT_EQ(NVC_FindRecordEvents(b.dev(), 1700000000, 1700086400), 0);
  EXPECT_EQ(b.n("FindEvents/SearchFilter"), "contains(//SimpleItem[Name=\"IsRecording\"])");
  EXPECT_EQ(b.n("FindEvents/IncludeStartState"), "true");
  EXPECT_EQ(b.n("FindEvents/MaxMatches"), "114514");
  EXPECT_EQ(b.n("FindEvents/KeepAliveTime"), "100000");
  EXPECT_EQ(b.n("FindEvents/EndPoint"), "1700086400");
  EXPECT_EQ(b.n("FindEvents/Scope"), "present");

  Poll p;
  // With only the callbacks and user pointer given, the record has no flag or token of its own, so
  // the poll goes by the handle's record_search_active and its stored token.
  __NVC_Search_Record rec{on_results, on_status, &p};
  // Not active: started, end of results, no request.
  b.d->clear_requests();
  EXPECT_EQ(NVC_GetRecordEventsResults(b.dev(), &rec), 0);
  EXPECT_EQ(p.states, std::vector<int>({0}));
  EXPECT_EQ(p.counts, std::vector<int>({-1}));
  EXPECT_TRUE(b.d->requests().empty());

  // Resets the object in place, so the pointer held by rec stays valid.
  p = {};
  b.dev()->record_search_active = true;
  EXPECT_EQ(NVC_GetRecordEventsResults(b.dev(), &rec), 0);
  // 0 reports the start, 1 the reply that leaves the search running, 2 the end.
  EXPECT_EQ(p.states, std::vector<int>({0, 1, 2}));
  EXPECT_EQ(p.counts, std::vector<int>({2, 3, -1}));
  ASSERT_EQ(p.times.size(), 5u);
  // The simulated events lie 60 seconds apart from the start of the window, so the batches of 2
  // and 3 must join in order as offsets 0, 60, 120, 180 and 240.
  for (size_t i = 0; i < p.times.size(); ++i) EXPECT_EQ(p.times[i], 1700000000 + 60 * static_cast<time_t>(i));
  EXPECT_EQ(b.n("GetEventSearchResults/MinResults"), "2");
  EXPECT_EQ(b.n("GetEventSearchResults/MaxResults"), "1000");
  EXPECT_EQ(b.n("GetEventSearchResults/WaitTime"), "50000");

  // Without a filter of its own the search still carries the SearchFilter the schema requires:
  // empty, matching every event.
  ASSERT_EQ(NVC_FindRecordingsEvents(b.dev(), 1700000000, 1700086400), 0);
  // The noted value alone would not show the element's shape, so the request itself is parsed:
  // SearchFilter must stand inside FindEvents and have no children.
  const onvif_test::Wire w = onvif_test::read_wire(onvif_test::last_request(*b.d, "FindEvents").body);
  ASSERT_EQ(w.error, "");
  const int find = w.index(w.find(onvif_test::kNsTse, "FindEvents"));
  ASSERT_GE(find, 0);
  const onvif_test::WireElement *filter = w.find(onvif_test::kNsTse, "SearchFilter", find);
  ASSERT_NE(filter, nullptr);
  EXPECT_EQ(w.children(w.index(filter)), 0u) << "no content";
  EXPECT_EQ(b.n("FindEvents/SearchFilter"), "");
  EXPECT_EQ(b.n("FindEvents/MaxMatches"), "(absent)");
  EXPECT_EQ(b.n("FindEvents/IncludeStartState"), "false");
  // Static so that the captureless lambda below can reach it; reset on the next line in case the
  // test runs more than once in a process. The batches add up to 2 + 3 = 5.
  static int batches;
  batches = 0;
  EXPECT_EQ(NVC_GetRecordEventsResultsEvent(
                b.dev(), [](const char *, int32_t n, void *) -> int32_t { return batches += n; }, nullptr),
            0);
  EXPECT_EQ(batches, 5);
  EXPECT_EQ(b.n("GetEventSearchResults/MinResults"), "114514");
  EXPECT_EQ(b.n("GetEventSearchResults/MaxResults"), "1919810");
}

// One search's poll follows its own token and its own run flag, whatever the handle's stored
// token and flag say: another search on the handle neither ends nor redirects it.
TEST(OnvifRecording, EventPollFollowsItsOwnSearchAndFlag) {
  OnvifRecordingState st;
  st.event_pages = {2, 3};
  Bed b(&st);
  ASSERT_NE(b.dev(), nullptr);
  ASSERT_EQ(NVC_FindRecordEvents(b.dev(), 1700000000, 1700086400), 0);
  // Copied because the next find overwrites the handle's token buffer. rec.search_token later
  // points into this string, so it must live through the polls.
  const std::string mine = b.search()->event_search_token;
  ASSERT_EQ(NVC_FindRecordEvents(b.dev(), 1700000000, 1700086400), 0);
  ASSERT_NE(std::string(b.search()->event_search_token), mine) << "another search replaced the stored token";

  std::atomic<bool> active{true};
  Poll p;
  __NVC_Search_Record rec{on_results, on_status, &p};
  rec.active = &active;
  rec.search_token = mine.c_str();
  b.dev()->record_search_active = false;  // another search was stopped
  b.d->clear_requests();
  EXPECT_EQ(NVC_GetRecordEventsResults(b.dev(), &rec), 0);
  EXPECT_EQ(p.counts, std::vector<int>({2, 3, -1}));
  int polls = 0;
  // Only authorized requests count, so an attempt turned away for lack of credentials would not
  // upset the total of two, one for each page.
  for (const auto &r : b.d->requests())
    if (r.op == "GetEventSearchResults" && r.authorized) {
      ++polls;
      // The angle brackets make the match cover the whole element content: Search_1 would not be
      // found in an element holding Search_10.
      EXPECT_NE(r.body.find(">" + mine + "<"), std::string::npos) << "its own search";
    }
  EXPECT_EQ(polls, 2);

  // Its own flag clear: no request, whatever the handle's flag.
  p = {};
  active = false;
  b.dev()->record_search_active = true;
  b.d->clear_requests();
  EXPECT_EQ(NVC_GetRecordEventsResults(b.dev(), &rec), 0);
  EXPECT_EQ(p.counts, std::vector<int>({-1}));
  EXPECT_TRUE(b.d->requests().empty());
}

// The poll goes on through Queued (not begun yet) as through Searching; a reply whose state is
// Unknown fails the poll, as does its time limit; a FindEvents reply without a token gives the
// caller none, whatever token the handle still holds.
TEST(OnvifRecording, EventPollStatesLimitAndOwnToken) {
  using S = devsim::OnvifSearchState;
  // One scripted search: the device's state for successive replies and what the poll must then
  // report. In the first row, Queued gives status 1 and a null list (-1), Searching gives 1 and
  // the page of 2, Completed brings the page of 3, and the end adds 2 and -1. In the third row the
  // page of 2 is delivered before Unknown ends the poll, and the page of 3 never arrives. A failed
  // poll still reports its end.
  struct Case {
    const char *name;
    std::vector<S> states;
    int64_t limit_ms;
    int result;
    std::vector<int> statuses;
    std::vector<int> counts;
  } cases[] = {
      {"queued, searching, completed", {S::Queued, S::Searching, S::Completed}, 0, 0, {0, 1, 1, 2}, {-1, 2, 3, -1}},
      {"unknown", {S::Unknown}, 0, kNvcSearchNoState, {0, 2}, {-1}},
      {"searching, then unknown", {S::Searching, S::Unknown}, 0, kNvcSearchNoState, {0, 1, 2}, {2, -1}},
      {"queued to the limit", {S::Queued}, 500, kNvcSearchTimedOut, {}, {}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    OnvifRecordingState st;
    st.event_pages = {2, 3};
    st.event_states = c.states;
    // A fresh device for each case starts its search numbering again, which is why the token is
    // Search_1 every time.
    Bed b(&st);
    ASSERT_NE(b.dev(), nullptr);
    char token[kNvcTokenBytes];
    ASSERT_EQ(NVC_FindRecordEventsToken(b.dev(), 1700000000, 1700086400, token), 0);
    EXPECT_STREQ(token, "Search_1");
    std::atomic<bool> active{true};
    Poll p;
    __NVC_Search_Record rec{on_results, on_status, &p};
    rec.active = &active;
    rec.search_token = token;
    rec.limit_ms = c.limit_ms;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(NVC_GetRecordEventsResults(b.dev(), &rec), c.result);
    // How many polls fit within the limit depends on timing, so this row leaves its expected lists
    // empty and only lower bounds and the closing null list are checked.
    if (c.limit_ms > 0) {
      EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(c.limit_ms));
      EXPECT_GE(p.states.size(), 2u) << "polled on";
      EXPECT_EQ(p.counts.back(), -1);
    } else {
      EXPECT_EQ(p.states, c.statuses);
      EXPECT_EQ(p.counts, c.counts);
    }
  }

  // FindEvents answered without a token: none for the caller, whose search it is not; the handle
  // keeps the token it had. A reply without the element the schema requires does not even parse.
  for (const bool bare : {false, true}) {
    SCOPED_TRACE(bare ? "no SearchToken element" : "an empty SearchToken");
    OnvifRecordingState st;
    // The first FindEvents still gets Search_1 and the second gets no token, so the handle already
    // holds one when the tokenless reply arrives.
    st.tokenless_from = 1;
    st.tokenless_bare = bare;
    Bed b(&st);
    ASSERT_NE(b.dev(), nullptr);
    ASSERT_EQ(NVC_FindRecordEvents(b.dev(), 1700000000, 1700086400), 0);
    EXPECT_STREQ(b.search()->event_search_token, "Search_1");
    // Filled beforehand to show that the call empties the caller's buffer on both failures,
    // including the reply that does not parse.
    char token[kNvcTokenBytes] = "stale";
    EXPECT_EQ(NVC_FindRecordEventsToken(b.dev(), 1700000000, 1700086400, token), bare ? SOAP_OCCURS : kNvcSearchNoToken);
    EXPECT_STREQ(token, "");
    // Both searches reached the device, so the error comes from the second reply and not from a
    // request that was never sent.
    EXPECT_EQ(b.d->recording().finds, 2);
    EXPECT_STREQ(b.search()->event_search_token, "Search_1");
  }
}

// Each result poll lets the device hold its answer for the WaitTime it asks: an answer that comes
// twice the handle's receive time-out late is still read.
TEST(OnvifRecording, ResultPollsAwaitAnswersHeldPastTheHandlesTimeOut) {
  // run starts a search and gathers its results. It returns the first failing call's code, or -100
  // when the calls succeed but the number of results is wrong.
  struct Case {
    const char *op;
    std::function<int(Bed &)> run;
  } cases[] = {
      {"GetRecordingSearchResults",
       [](Bed &b) {
         if (int r = NVC_FindRecordings(b.dev())) return r;
         if (int r = NVC_GetRecordResults(b.dev())) return r;
         return b.search()->recording_count == 2 ? 0 : -100;
       }},
      {"GetEventSearchResults",
       [](Bed &b) {
         if (int r = NVC_FindRecordEvents(b.dev(), 1700000000, 1700086400)) return r;
         // The record below has no flag of its own; without this the poll would end at once with
         // no request and never meet the delay.
         b.dev()->record_search_active = true;
         Poll p;
         __NVC_Search_Record rec{on_results, on_status, &p};
         if (int r = NVC_GetRecordEventsResults(b.dev(), &rec)) return r;
         return p.times.size() == 5 ? 0 : -100;
       }},
      {"GetEventSearchResults",
       [](Bed &b) {
         if (int r = NVC_FindRecordEvents(b.dev(), 1700000000, 1700086400)) return r;
         static int batches;
         batches = 0;
         if (int r = NVC_GetRecordEventsResultsEvent(
                 b.dev(), [](const char *, int32_t n, void *) -> int32_t { return batches += n; }, nullptr))
           return r;
         return batches == 5 ? 0 : -100;
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.op);
    OnvifRecordingState st;
    // One page of each kind, holding the 2 recordings and 5 events that the run functions check
    // for.
    st.pages = {{"Rec_1", "Rec_2"}};
    st.event_pages = {5};
    Bed b(&st);
    ASSERT_NE(b.dev(), nullptr);
    // Shortened only after the handle is open, so opening is unaffected. The delay covers just the
    // polled operation, leaving the find that precedes it to answer within this time-out.
    b.dev()->timeout = 1;
    b.d->set_delay(c.op, 2000);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.run(b), 0);
    // Shows that the delay really took effect; without it, a prompt answer would pass as well.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000)) << "the answer came late";
  }
}

TEST(OnvifRecording, SummaryAndHomePosition) {
  Bed b;
  ASSERT_NE(b.dev(), nullptr);
  ASSERT_EQ(NVC_GetRecordSummary(b.dev()), 0);
  EXPECT_EQ(b.search()->number_recordings, 4);
  EXPECT_EQ(b.search()->data_from, 1690000000);
  EXPECT_EQ(b.search()->data_until, 1700000000);
  EXPECT_NE(b.n("GetRecordingSummary/path").find("search"), std::string::npos);
  // One channel and one relay: the summary goes to the device service.
  const auto channels = b.dev()->capa->device->chn_num;
  b.dev()->capa->device->chn_num = 1;
  b.dev()->capa->device->relay_num = 1;
  ASSERT_EQ(NVC_GetRecordSummary(b.dev()), 0);
  EXPECT_NE(b.n("GetRecordingSummary/path").find("device"), std::string::npos);
  b.dev()->capa->device->chn_num = channels;  // the close frees the per-channel lists by this count

  Bed cam(nullptr, OnvifDeviceConfig{});
  ASSERT_NE(cam.dev(), nullptr);
  ASSERT_EQ(NVC_SetHomePosition(cam.dev()), 0);
  EXPECT_EQ(cam.n("SetHomePosition/ProfileToken"), cam.dev()->profile_tn[0].token);
  // With the first token empty, the call falls back to token2 of the same profile entry.
  cam.dev()->profile_tn[0].token[0] = '\0';
  snprintf(cam.dev()->profile_tn[0].token2, sizeof cam.dev()->profile_tn[0].token2, "M2_Profile");
  ASSERT_EQ(NVC_SetHomePosition(cam.dev()), 0);
  EXPECT_EQ(cam.n("SetHomePosition/ProfileToken"), "M2_Profile");
}

TEST(OnvifRecording, FailuresGiveTheirCodes) {
  // Each case names an operation and the call that sends it. The results case also needs a step
  // beforehand: without a stored search token the call returns -1 and never reaches the device, so
  // a search is started first.
  std::vector<onvif_test::OpCase> cases = {
      {"find", "FindRecordings", [](NVC_Dev_s *d) { return NVC_FindRecordings(d); }},
      {"results", "GetRecordingSearchResults", [](NVC_Dev_s *d) { return NVC_GetRecordResults(d); },
       [](NVC_Dev_s *d) { EXPECT_EQ(NVC_FindRecordings(d), 0); }},
      {"summary", "GetRecordingSummary", [](NVC_Dev_s *d) { return NVC_GetRecordSummary(d); }},
      {"export", "ExportRecordedData", [](NVC_Dev_s *d) { return NVC_ExportRecordData(d, 1, 2); }},
      {"events", "FindEvents", [](NVC_Dev_s *d) { return NVC_FindRecordEvents(d, 1, 2); }},
  };
  onvif_test::expect_failure_codes(recorder(), cases);
}

}  // namespace
}  // namespace onvif_recording_test
