// Recording, transfer and audio state of the simulated ONVIF device: what its search, replay,
// recording control, snapshot, firmware and audio services answer.
#pragma once

#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace devsim {

// One event a recorder's event search finds: its time and the message XML.
struct OnvifRecordedEvent {
  time_t time = 0;
  std::string message;
};

// The state of a search as a result poll answers it (the schema's SearchState, in its order).
enum class OnvifSearchState { Queued, Searching, Completed, Unknown };

// Event results the recorder makes up instead of its pages, as a busy or hostile recorder answers:
// each poll at once, `per_poll` IsRecording "true" events (one a minute from event_start), each
// message padded to about `message_bytes`; Searching until `total` results have gone (-1: for
// ever), then Completed. With `trickle_ms`, each answer goes out a byte at a time, that far apart.
struct OnvifEventFlood {
  bool on = false;
  int per_poll = 0;
  long long total = -1;
  size_t message_bytes = 0;
  long long trickle_ms = 0;
};

struct OnvifRecordingState {
  // One page per GetRecordingSearchResults: Searching with each page, Completed with the last.
  std::vector<std::vector<std::string>> pages = {{"Rec_1", "Rec_2"}, {"Rec_3"}, {"Rec_4"}};
  // Event results per page of GetEventSearchResults, the same way.
  std::vector<int> event_pages = {2, 3};
  // When set, the event results are these (paged by event_pages) instead of empty messages.
  std::vector<OnvifRecordedEvent> recorded_events;
  // The states the event result polls of each search answer, in order, the last one for every
  // later poll; empty: Searching with each page and Completed with the last. A Queued answer
  // carries no results and leaves the search at its page.
  std::vector<OnvifSearchState> event_states;
  OnvifEventFlood flood;
  // FindEvents answers from this one on (counted from 0) carry no SearchToken: an empty one, or
  // with `tokenless_bare` an empty response element; -1: every answer carries one.
  int tokenless_from = -1;
  bool tokenless_bare = false;
  int finds = 0;  // FindEvents answered
  // Search tokens are "Search_<n>"; with `token_chars`, that many `token_fill` characters (one
  // UTF-8 character each) instead, the same for every search.
  size_t token_chars = 0;
  std::string token_fill = "x";
  time_t event_start = 1700000000;
  std::string replay_prefix = "rtsp://127.0.0.1:554/replay/";
  std::set<std::string> refused_replays;  // answered with NotAuthorized
  time_t data_from = 1690000000, data_until = 1700000000;
  int number_recordings = 4;
  // A strict device refuses the requests that lack elements the schema requires.
  bool strict = true;
  // Searches: token -> next page, and the result polls answered.
  std::map<std::string, size_t> cursors;
  std::map<std::string, int> polls;
  int next_search = 1;
};

}  // namespace devsim

namespace devsim {

// Where the device points its snapshot and firmware upload addresses.
struct OnvifTransferState {
  std::string snapshot_uri;  // empty: "http://<advertised>/snapshot.jpg"
  std::string upload_uri;    // empty: none given
  long long upload_delay_ms = 1500;
  long long down_time_ms = 500;
};

}  // namespace devsim

namespace devsim {

// The audio encoder every profile shares (media1 and media2).
struct OnvifAudioState {
  int encoding = 2;  // AAC
  std::string encoding2 = "MP4A-LATM";
  int bitrate = 64, sample_rate = 16;
  int use_count = 2;
  long long session_timeout_ms = 30000;
  std::string multicast_ip = "239.2.2.9";
  int options = 10;       // encodings listed by the options
  int option_rates = 12;  // bit rates per option
};

}  // namespace devsim

namespace devsim {

struct OnvifOsd {
  std::string token;
  std::string text_type = "Plain";  // empty: an image OSD
  std::string plain;
  std::string date_format, time_format;
  float x = -1, y = 1;
};

struct OnvifMask {
  std::string token;
  std::string type = "Color";
  std::vector<std::pair<float, float>> points = {{-1, 1}, {0, 1}, {0, 0}, {-1, 0}};
  float color[3] = {16, 128, 128};
  bool enabled = true;
};

// On-screen displays and privacy masks of the (one) video source.
struct OnvifOsdState {
  std::vector<OnvifOsd> osds = {{"OSD_Name", "Plain", "Gate", "", "", -1, 1},
                                {"OSD_Date", "DateAndTime", "", "yyyy-MM-dd", "HH:mm:ss", 0.5f, 1}};
  std::vector<OnvifMask> masks;
  int date_formats = 12;
  int next = 1;
};

}  // namespace devsim
