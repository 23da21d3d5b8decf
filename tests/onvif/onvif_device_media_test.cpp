// The device layer's media side through the facade against the simulated device: PTZ commands,
// snapshot, playback by time (the replay address handed to the stream object), the recording
// calendar searches, and stops that end every callback.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device.h"
#include "media_util.h"
#include "onvif_calendar_util.h"
#include "onvif_device_test_util.h"
#include "onvif_http_files.h"
#include "onvif_test_util.h"
#include "ptz_command.h"
#include "rtsp_live.h"
#include "search_record.h"
#include "stream_maker.h"

using devsim::OnvifDevice;
using devsim::OnvifDeviceConfig;
using devsim::OnvifRecordedEvent;
using onvif_dev_test::Connection;
using onvif_dev_test::count_ops;
using onvif_dev_test::local;
using onvif_dev_test::recording_message;
using onvif_dev_test::Recorder;
using namespace std::chrono_literals;

namespace {

// What the stream objects were handed.
struct StreamLog {
  // One record per stream object made. Which fields are filled depends on how the stream was
  // started, and kind tells which start it was.
  struct Entry {
    std::string kind;  // "live", "live-url", "play"
    std::string url;
    // Filled by the playback start alone; the two live starts leave it as it was.
    wz_onvifs::record_time from, to;
    bool stopped = false;
    int commands = 0;
  };
  // Guards the list and the fields of its entries; the fake streams take it for each change they
  // make.
  std::mutex m;
  // Shared with the stream that fills the entry. The log can therefore still be read after the
  // layer has dropped the stream, and clearing the log leaves a living stream with a valid entry.
  std::vector<std::shared_ptr<Entry>> entries;

  // Returns copies made under the lock, so a test can read them freely. A copy doesn't follow
  // later changes, which is why the tests call this again after each stop or command.
  std::vector<Entry> all() {
    std::lock_guard<std::mutex> l(m);
    std::vector<Entry> out;
    for (auto &e : entries) out.push_back(*e);
    return out;
  }
};

// Stands in for the RTSP client's stream object; like it, a live view of a channel asks the
// device for the channel's stream address.
class FakeStream : public wz_onvifs::rtsp_base {
 public:
  // The base class is initialised first and gets a copy of dev; after that dev can be moved into
  // the member. The entry is logged at construction, so the number of entries counts streams made,
  // started or not.
  FakeStream(StreamLog &log, std::weak_ptr<wz_onvifs::device> dev)
      : rtsp_base(dev, 0), log_(log), dev_(std::move(dev)), e_(std::make_shared<StreamLog::Entry>()) {
    std::lock_guard<std::mutex> l(log_.m);
    log_.entries.push_back(e_);
  }
  bool start(const JTNetPreviewParam &p) override {
    // Takes ownership for the length of the call. If the device is already gone the logged address
    // is empty.
    auto d = dev_.lock();
    // The address is worked out before set takes the log's mutex, so the mutex isn't held while
    // the device layer is asked.
    return set("live", d ? d->get_rtsp_url(p) : std::string());
  }
  bool start(const JTNetPreviewParam &, const std::string &url) override { return set("live-url", url); }
  // Logs the range as read back from the play parameter, next to the address, so a test can check
  // that both carry the same times.
  bool start(const JTNetRecordPlayParamEx &p, const std::string &url) override {
    std::lock_guard<std::mutex> l(log_.m);
    wz_onvifs::read_play_range(p, e_->from, e_->to);
    e_->kind = "play";
    e_->url = url;
    // All three starts return false, yet the tests expect a valid id for the stream, so false does
    // not count as a refusal here.
    return false;
  }
  // Marks the entry and leaves it in the log, so a test can still see the stop once the stream
  // itself is gone.
  void stop() override {
    std::lock_guard<std::mutex> l(log_.m);
    e_->stopped = true;
  }
  // This notification and the two frame callbacks do nothing, as no media flows in these tests.
  void notify_status(bool) override {}
  // Counts commands without reading them, which lets a test pass a pointer that isn't a real
  // command.
  bool set_command(const rtsp_play_control *) override {
    std::lock_guard<std::mutex> l(log_.m);
    ++e_->commands;
    return true;
  }
  void frame_callback(const uint8_t *, size_t) override {}
  void frame_callback_second(const uint8_t *, size_t) override {}

 private:
  // Common end of the two live starts: takes the lock once and writes both fields together.
  bool set(const char *kind, const std::string &url) {
    std::lock_guard<std::mutex> l(log_.m);
    e_->kind = kind;
    e_->url = url;
    return false;
  }
  // A plain reference to the fixture's log, so the streams must not outlive the fixture.
  StreamLog &log_;
  // Weak, so a stream doesn't keep its device alive.
  std::weak_ptr<wz_onvifs::device> dev_;
  std::shared_ptr<StreamLog::Entry> e_;
};

// Replaces the layer's stream objects with fakes that write to this fixture's log. The tests then
// see which address and commands a stream gets without any RTSP traffic.
class OnvifDeviceMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    onvif_dev_test::fast_layer();
    // The maker is set for the whole layer, not for one connection, and it captures this fixture,
    // so TearDown has to take it away again.
    wz_onvifs::set_stream_maker(
        [this](std::weak_ptr<wz_onvifs::device> dev, int) { return std::make_shared<FakeStream>(log, std::move(dev)); });
  }
  // An empty maker removes the lambda before the fixture and its log are destroyed.
  void TearDown() override { wz_onvifs::set_stream_maker({}); }
  StreamLog log;
};

// The two speeds and the stay time have different non-zero values, so a record shows which field
// it was filled from: 40 is speed, 60 is speed2 and 7 is stay_time.
PTZControlReq_t ptz_req(int32_t value, const char *text = "", uint8_t speed = 40) {
  PTZControlReq_t r{};
  r.value = value;
  // Cuts a long text to the field and always terminates it.
  snprintf(r.text, sizeof r.text, "%s", text);
  r.speed = speed;
  r.stay_time = 7;
  r.speed2 = 60;
  return r;
}

// Every SDK command as the client's command record, field by field.
TEST(OnvifPtzCommand, SdkCommandsMapToClientRecords) {
  // A command and its value, followed by the fields expected in the record.
  struct Case {
    unsigned command;
    int32_t value;
    uint32_t cmd;
    const char *name, *token;
    uint8_t speed, mode;
    int8_t stay;
  };
  // The value means different things by command. For moves, zoom and command 107, zero starts and
  // non-zero stops, so 1/1 and 107/3 give PtzStop; focus has its own stop. For presets it is the
  // token: 9999 is still written as text, while 12000 leaves the token empty. Command 51 takes 0
  // or 1 as the mode, and 7 as the token of a tour to remove. Preset set alone takes speed2 and
  // the stay time.
  const Case cases[] = {
      {1, 0, PtzUp, "", "", 40, 0, 0},
      {8, 0, PtzDownRight, "", "", 40, 0, 0},
      {1, 1, PtzStop, "", "", 40, 0, 0},
      {11, 0, PtzZoomIn, "", "", 40, 0, 0},
      {12, 0, PtzZoomOut, "", "", 40, 0, 0},
      {15, 0, PtzIrisOpen, "", "", 40, 0, 0},
      {16, 0, PtzIrisClose, "", "", 40, 0, 0},
      {21, 0, PtzHome, "", "", 40, 0, 0},
      {100, 0, PtzAutoScan, "", "", 40, 0, 0},
      {105, 0, PtzAutoFocus, "", "", 40, 0, 0},
      {107, 0, PtzRefresh, "", "", 40, 0, 0},
      {107, 3, PtzStop, "", "", 40, 0, 0},
      {13, 0, PtzFocusNear, "", "", 40, 0, 0},
      {13, 1, PtzFocusStop, "", "", 40, 0, 0},
      {14, 0, PtzFocusFar, "", "", 40, 0, 0},
      {14, 5, PtzFocusStop, "", "", 40, 0, 0},
      {90, 4, PtzTourClear, "4", "4", 40, 0, 0},
      {91, 12, PtzPresetSet, "Door", "12", 60, 0, 7},
      {91, 9999, PtzPresetSet, "Door", "9999", 60, 0, 7},
      {91, 12000, PtzPresetSet, "Door", "", 60, 0, 7},
      {92, 12, PtzPresetClear, "Door", "12", 40, 0, 0},
      {93, 3, PtzPresetGoto, "Door", "3", 40, 0, 0},
      {51, 0, PtzTourOperate, "", "", 40, 0, 0},
      {51, 1, PtzTourOperate, "", "", 40, 1, 0},
      {51, 7, PtzTourRemove, "Door", "7", 40, 0, 0},
      {200, 0, 200, "", "", 40, 0, 0},  // unknown: the client refuses it
  };
  for (const Case &c : cases) {
    // Labels a failure with command and value, for example "91/12".
    SCOPED_TRACE(std::to_string(c.command) + "/" + std::to_string(c.value));
    // The text "Door" goes into all requests, so a row that expects an empty name proves that the
    // command ignores the text.
    PTZControlReq_t req = ptz_req(c.value, "Door");
    // Non-zero, so a channel that wasn't copied from the request would be noticed.
    req.channel = 2;
    const WZNet_Ptz_Ctl_s r = wz_onvifs::ptz_command_record(c.command, req);
    EXPECT_EQ(r.enPtzCmd, c.cmd);
    EXPECT_STREQ(r.preset_name, c.name);
    EXPECT_STREQ(r.preset_token, c.token);
    EXPECT_EQ(r.speed, c.speed);
    EXPECT_EQ(r.mode, c.mode);
    EXPECT_EQ(r.stay_time, c.stay);
    EXPECT_EQ(r.channel, 2);
  }
  // A name that fills the request's whole field stays terminated.
  PTZControlReq_t full = ptz_req(1);
  // Overwrites the terminator as well, so the text runs to the very end of its field.
  memset(full.text, 'n', sizeof full.text);
  // The record's name comes out 63 characters long and terminated. An unbounded copy would have
  // read past the request's text.
  EXPECT_EQ(strlen(wz_onvifs::ptz_command_record(93, full).preset_name), 63u);
}

// The steps build on each other. The first set puts token 12 into the tour, the clear takes it out
// again, and the fault comes last because it would make any later preset set fail.
TEST_F(OnvifDeviceMedia, PtzCommandsReachTheDevice) {
  OnvifDevice d({});
  ASSERT_TRUE(d.start());
  Recorder rec;
  Connection c(rec, d);
  // Commands are sent after the recorder has seen code 101, not straight after the connection
  // object is made.
  ASSERT_TRUE(rec.wait_code(101));

  PTZControlReq_t up = ptz_req(0);
  EXPECT_EQ(JTOnvifPTZControl(c.handle(), 1, &up), 1);
  // rfind from position 0 is a test for a prefix. No pan and a tilt of 0.4 come from speed 40, and
  // further digits of the printed number don't matter.
  EXPECT_EQ(d.noted("ContinuousMove/Velocity.PanTilt").rfind("0,0.4", 0), 0u) << d.noted("ContinuousMove/Velocity.PanTilt");
  // The same command number with value 1 is the stop, as in the table above.
  PTZControlReq_t stop = ptz_req(1);
  EXPECT_EQ(JTOnvifPTZControl(c.handle(), 1, &stop), 1);
  EXPECT_EQ(d.noted("Stop/PanTilt"), "true");

  // A preset set names the preset and joins it to the tour; the device's token comes back.
  PTZControlReq_t set = ptz_req(12, "Door");
  // The later steps need this preset on the device, so a failure here ends the test.
  ASSERT_EQ(JTOnvifPTZControl(c.handle(), 91, &set), 1);
  EXPECT_EQ(d.noted("SetPreset/PresetName"), "Door");
  EXPECT_EQ(d.noted("SetPreset/PresetToken"), "12");
  // The returned token "12" is written back as a number, which here equals the one asked for.
  EXPECT_EQ(set.value, 12);
  // Looks through the spots of all tours on the device at the time of each call, so it can be used
  // before and after a change.
  auto tour_has = [&](const std::string &token) {
    for (const auto &t : d.ptz().tours)
      for (const auto &s : t.spots)
        if (s.preset == token) return true;
    return false;
  };
  EXPECT_TRUE(tour_has("12"));
  // Without a usable number the device picks the token: the value becomes its leading number.
  PTZControlReq_t unnamed = ptz_req(12000, "Gate2");
  ASSERT_EQ(JTOnvifPTZControl(c.handle(), 91, &unnamed), 1);
  // 12000 is not usable as a token, so the request leaves the element out, and the simulated
  // device notes that as "(absent)".
  EXPECT_EQ(d.noted("SetPreset/PresetToken"), "(absent)");
  // The caller's 12000 is overwritten even though the new token has no leading number to give.
  EXPECT_EQ(unnamed.value, 0) << "\"Preset_...\" starts with no number";

  // Clear removes the preset and takes it out of the tour.
  PTZControlReq_t clear = ptz_req(12, "Door");
  ASSERT_EQ(JTOnvifPTZControl(c.handle(), 92, &clear), 1);
  EXPECT_EQ(d.noted("RemovePreset/PresetToken"), "12");
  EXPECT_FALSE(tour_has("12"));
  // The preset itself has to be gone too, not just its place in the tour.
  for (const auto &p : d.ptz().presets) EXPECT_NE(p.token, "12");

  // A refused preset set answers 0 and leaves the tour alone.
  d.set_fault("SetPreset");
  // The successful set and the clear have already edited the tour, so the request list is emptied
  // to let the count below start from zero.
  d.clear_requests();
  PTZControlReq_t refused = ptz_req(13, "Refused");
  EXPECT_EQ(JTOnvifPTZControl(c.handle(), 91, &refused), 0);
  EXPECT_EQ(count_ops(d, "ModifyPresetTour"), 0);
  // On a refusal the request's value stays what the caller put in.
  EXPECT_EQ(refused.value, 13);
}

// The device gives out the snapshot's address and a separate HTTP server holds the picture. Both
// use the same user and password, since the layer has to log in to the second with the credentials
// of the first.
TEST_F(OnvifDeviceMedia, SnapshotIsTakenFromTheDevice) {
  OnvifDeviceConfig cfg;
  OnvifDevice d(cfg);
  ASSERT_TRUE(d.start());
  devsim::OnvifHttpFiles files(cfg.user, cfg.password);
  ASSERT_TRUE(files.start());
  files.set_snapshot(std::string(2000, 'j'));
  devsim::OnvifTransferState t;
  // The address contains the file server's own location, so that server has to be started before
  // this is built.
  t.snapshot_uri = files.url("/snapshot.jpg");
  d.set_transfer(t);
  Recorder rec;
  Connection c(rec, d);
  ASSERT_TRUE(rec.wait_code(101));
  JTNetDevCaptureParam cap{};
  // Success is 0 for a capture, unlike the PTZ calls, where it is 1.
  EXPECT_EQ(JTOnvifAsyncCapture(c.handle(), &cap), 0);
  const auto ex = files.exchanges();
  // Calling back on an empty list is undefined, so the test ends here if no request came in.
  ASSERT_FALSE(ex.empty());
  // The last exchange is the one checked, because HTTP authentication can begin with a request
  // that is turned away.
  EXPECT_EQ(ex.back().path, "/snapshot.jpg");
  EXPECT_TRUE(ex.back().authorized);
}

// Goes through the layer's own write_preview, so the tests don't need to know how the fields lie
// inside JTNetPreviewParam.
JTNetPreviewParam preview(int32_t channel, uint8_t stream_type) {
  JTNetPreviewParam p{};
  wz_onvifs::preview_fields f;
  f.channel = channel;
  f.stream_type = stream_type;
  wz_onvifs::write_preview(p, f);
  return p;
}

// A live view gets the stream address of the asked channel and profile; ids count up from 2.
TEST_F(OnvifDeviceMedia, LiveViewsGetTheChannelsStreamAddress) {
  // The channels field picks the device a row belongs to; the outer loop skips rows meant for the
  // other device.
  struct Case {
    int channels;
    int32_t channel;
    uint8_t stream_type;
    const char *url;  // empty: no such stream
  };
  // Channels and stream types count from 0, while the profile name counts both from 1: channel 3
  // with type 1 gives Profile_402. The rows with an empty address lie just outside the range: the
  // channel equal to the channel count, channel -1 and stream type 2.
  const Case cases[] = {
      {1, 0, 0, "rtsp://127.0.0.1:554/Profile_101"},
      {1, 0, 1, "rtsp://127.0.0.1:554/Profile_102"},
      {1, 0, 2, ""},
      {1, 1, 0, ""},
      {1, -1, 0, ""},
      {4, 3, 1, "rtsp://127.0.0.1:554/Profile_402"},
      {4, 4, 0, ""},
  };
  for (int channels : {1, 4}) {
    OnvifDeviceConfig cfg;
    cfg.channels = channels;
    OnvifDevice d(cfg);
    ASSERT_TRUE(d.start());
    Recorder rec;
    Connection c(rec, d);
    ASSERT_TRUE(rec.wait_code(101));
    {
      std::lock_guard<std::mutex> l(log.m);
      // Drops what the previous device's streams logged, so that index 0 below is the first stream
      // of this connection.
      log.entries.clear();
    }
    // Ids start again for each connection. A view without an address still uses one up, so the
    // count goes on through the failing rows.
    int expected_id = 2;
    for (const Case &k : cases) {
      if (k.channels != channels) continue;
      SCOPED_TRACE(std::to_string(k.channels) + "/" + std::to_string(k.channel) + "/" + std::to_string(k.stream_type));
      JTNetPreviewParam p = preview(k.channel, k.stream_type);
      EXPECT_EQ(RURarizItartPreview(c.handle(), &p), expected_id++);
      // A view's stream is logged before the call returns, so the last entry belongs to the row
      // just started.
      EXPECT_EQ(log.all().back().kind, "live");
      EXPECT_EQ(log.all().back().url, k.url);
    }
    // A command reaches every stream; a stopped stream is dropped, an unknown id changes nothing.
    auto *cmd = reinterpret_cast<const rtsp_play_control *>(&cfg);
    // The pointer is really the device's configuration. The fake streams only count commands, so
    // its contents don't matter.
    EXPECT_EQ(RURarizIetRTSPLiveCommand(c.handle(), cmd), 1);
    for (const auto &e : log.all()) EXPECT_EQ(e.commands, 1);
    // Id 2 is the first view, which is entry 0 in the log.
    EXPECT_TRUE(RURarizItopPreview(c.handle(), 2));
    EXPECT_TRUE(log.all()[0].stopped);
    // Stopping an id that was never given out still counts as success; an id of 0 is refused.
    EXPECT_TRUE(RURarizItopPreview(c.handle(), 99));
    EXPECT_FALSE(RURarizItopPreview(c.handle(), 0));
    EXPECT_EQ(RURarizIetRTSPLiveCommand(c.handle(), cmd), 1);
    // The entry outlives the stream, so its count can be compared: it stays at 1 although a second
    // command has been sent to the remaining streams.
    EXPECT_EQ(log.all()[0].commands, 1) << "the stopped stream is gone";
  }
}

// A live view of a given address, without a login, and its stop.
TEST_F(OnvifDeviceMedia, AddressLiveViewGetsTheGivenAddress) {
  Onvif_rtsp_live_ req{};
  req.ip = "rtsp://127.0.0.1:8554/live";
  req.port = 8554;
  req.user = "admin";
  req.password = "admin123";
  req.stream_type = 1;
  // Returns a handle of its own rather than a number, because there is no connection to count ids
  // in.
  void *h = RURarizItartRtspLive(&req);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(log.all().size(), 1u);
  EXPECT_EQ(log.all()[0].kind, "live-url");
  EXPECT_EQ(log.all()[0].url, "rtsp://127.0.0.1:8554/live");
  // Takes the address of the handle so that it can set the caller's copy to null.
  RURarizItopRtspLive(&h);
  EXPECT_EQ(h, nullptr);
  EXPECT_TRUE(log.all()[0].stopped);
  EXPECT_EQ(RURarizItartRtspLive(nullptr), nullptr);
}

// Both ends lie on the same day, and the end is on the full hour h2. The call play_range(2024, 5,
// 6, 7, 8, 9, 8) means 07:08:09 to 08:00:00.
JTNetRecordPlayParamEx play_range(uint16_t y, uint8_t mo, uint8_t d, uint8_t h, uint8_t mi, uint8_t s, uint8_t h2) {
  JTNetRecordPlayParamEx p{};
  wz_onvifs::write_play_range(p, {y, mo, d, h, mi, s}, {y, mo, d, h2, 0, 0});
  return p;
}

// A recorder that answers Searching before Completed still gives playback its address; the
// device's own times in the address are read as whole fields and replaced by the asked range.
TEST_F(OnvifDeviceMedia, PlaybackGetsTheReplayAddressWithTheAskedRange) {
  OnvifDeviceConfig cfg;
  cfg.channels = 4;
  OnvifDevice d(cfg);
  ASSERT_TRUE(d.start());
  devsim::OnvifRecordingState rs;
  // One inner list per search reply. The empty first one checks that a reply without recordings
  // isn't taken for the end of the search.
  rs.pages = {{}, {"Rec_7"}, {"Rec_8"}};  // nothing in the first reply, more in the last
  // The recording's token is added after "rec=". The times in the prefix differ from the asked
  // ones, so leaving them in place would be noticed.
  rs.replay_prefix = "rtsp://127.0.0.1:554/replay?&starttime=2024-01-01T00:00:00Z&endtime=2024-01-02T00:00:00Z&rec=";
  d.set_recording(rs);
  Recorder rec;
  Connection c(rec, d);
  ASSERT_TRUE(rec.wait_code(101));
  // A live view takes id 2 first, which shows that live views and playback share one row of ids.
  // The temporary parameter is zeroed and lives until the call has returned.
  const int live = RURarizItartPreview(c.handle(), std::make_unique<JTNetPreviewParam>().get());
  EXPECT_EQ(live, 2);
  JTNetRecordPlayParamEx p = play_range(2024, 5, 6, 7, 8, 9, 8);
  const int id = JTOnvifPlayRecordByTime(c.handle(), &p);
  EXPECT_EQ(id, 3);
  EXPECT_EQ(count_ops(d, "GetRecordingSearchResults"), 3) << "every reply until Completed";
  EXPECT_EQ(d.noted("FindRecordings/Scope"), "present");
  // The last replay request names Rec_8, but the address played below is that of Rec_7, the first
  // recording found.
  EXPECT_EQ(d.noted("GetReplayUri/RecordingToken"), "Rec_8");
  // Entry 0 is the live view and entry 1 the playback, in the order they were made.
  const auto streams = log.all();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[1].kind, "play");
  EXPECT_EQ(streams[1].url,
            "rtsp://127.0.0.1:554/replay?&starttime=2024-05-06T07:08:09Z&endtime=2024-05-06T08:00:00Z&rec=Rec_7");
  // The range reaches the stream in the play parameter as well as in the address.
  EXPECT_EQ(streams[1].from.hour, 7);
  EXPECT_TRUE(RURarizItopPlayRecord(c.handle(), id));
  EXPECT_TRUE(log.all()[1].stopped);
  // Stopping the playback by its id must leave the live view running.
  EXPECT_FALSE(log.all()[0].stopped);

  // Addresses the layer must not play: no range, or a range that is not whole date-times.
  for (const char *prefix : {"rtsp://127.0.0.1:554/replay/",
                             "rtsp://127.0.0.1:554/r?&starttime=X024-01-01T00:00:00Z&endtime=2024-01-02T00:00:00Z&rec="}) {
    SCOPED_TRACE(prefix);
    // The state is replaced while the connection stays open, so the same client now gets the new
    // address from the device.
    rs.replay_prefix = prefix;
    d.set_recording(rs);
    EXPECT_EQ(JTOnvifPlayRecordByTime(c.handle(), &p), 0);
    // A fake stream logs itself when it is constructed, so an unchanged count means that no object
    // was made, not just that none was started.
    EXPECT_EQ(log.all().size(), 2u) << "no stream made";
  }
  // Logging out stops every stream.
  c.stop();
  for (const auto &s : log.all()) EXPECT_TRUE(s.stopped);
}

// --- recording calendar -------------------------------------------------------------------------

struct CalendarLog {
  // Guards everything below; the callbacks write from the search while the test waits or counts.
  std::mutex m;
  std::condition_variable cv;
  // Raw bytes, because day records and intervals have different types and both end up here. They
  // are copied during the callback, so the layer's record isn't needed afterwards.
  std::vector<std::vector<uint8_t>> records;
  bool ended = false;
  // Counts the end call as well as the calls that bring a record.
  int calls = 0;
  // Kinds given to the error callback, and how many calls came before the first.
  std::vector<int> errors;
  // Stays -1 until an error arrives; 0 then means that the error came before any record or end
  // call.
  int calls_before_error = -1;

  // Gets the same user pointer as the record callback, so that pointer must be a CalendarLog in
  // any request that uses this function.
  static void on_error(const JTNetRecordSearchError *e, void *user) {
    auto *log = static_cast<CalendarLog *>(user);
    std::lock_guard<std::mutex> l(log->m);
    // Checked before the push, so the first error alone fixes the number of calls before it.
    if (log->errors.empty()) log->calls_before_error = log->calls;
    log->errors.push_back(e ? e->kind : -1);
  }

  // A null record is the end of the search, and its size is then ignored.
  void add(const void *rec, size_t size) {
    std::lock_guard<std::mutex> l(m);
    ++calls;
    if (rec)
      records.emplace_back(static_cast<const uint8_t *>(rec), static_cast<const uint8_t *>(rec) + size);
    else
      ended = true;
    cv.notify_all();
  }
  // The condition is checked before sleeping, so an end call that came earlier isn't missed. False
  // means the time ran out, which the stop test expects.
  bool wait_end(std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, limit, [this] { return ended; });
  }
  int count() {
    std::lock_guard<std::mutex> l(m);
    return calls;
  }
};

// The layer reports days one at a time: a record with count 1, and at the end a null with count 0.
// Any other pair fails the test.
void on_days(const void *records, uint64_t count, void *user) {
  EXPECT_EQ(count, records ? 1u : 0u);
  static_cast<CalendarLog *>(user)->add(records, sizeof(JTNetRecordDayInfo));
}

// The same agreement for intervals, with int as the type of the count.
void on_intervals(const void *record, int count, void *user) {
  EXPECT_EQ(count, record ? 1 : 0);
  static_cast<CalendarLog *>(user)->add(record, sizeof(wz_onvifs::record_interval));
}

// Sets the year and month and leaves the day and time zero, as a month search works out its own
// bounds. The log is passed as a plain pointer, so it must stay alive until the search has ended
// or been stopped.
JTNetQueryRecordFileByMonthParam month_req(CalendarLog &log, uint16_t y, uint8_t m) {
  JTNetQueryRecordFileByMonthParam q{};
  q.start.year = q.end.year = y;
  q.start.month = q.end.month = m;
  q.day_list_callback = &on_days;
  q.user = &log;
  return q;
}

// A recorder (it offers the search service) whose event search finds `events`, `pages` of them
// per reply.
std::unique_ptr<OnvifDevice> recorder(std::vector<OnvifRecordedEvent> events, std::vector<int> pages) {
  OnvifDeviceConfig cfg;
  cfg.channels = 4;
  auto d = std::make_unique<OnvifDevice>(cfg);
  // Null tells the caller that the device didn't start; the tests check for it before using the
  // device.
  if (!d->start()) return nullptr;
  devsim::OnvifRecordingState rs;
  rs.recorded_events = std::move(events);
  // The number of events in each reply, for example {2, 3, 1} for six events in three replies.
  rs.event_pages = std::move(pages);
  d->set_recording(rs);
  return d;
}

TEST_F(OnvifDeviceMedia, MonthSearchReportsEveryRecordingDayFromTheDevice) {
  // Three replies: Searching, Searching, Completed.
  auto dev = recorder({{local(2024, 2, 3, 10), recording_message("true")},
                       {local(2024, 2, 3, 11), recording_message("false")},
                       {local(2024, 2, 3, 12), recording_message("true")},
                       {local(2024, 2, 7, 1), recording_message("TRUE")},
                       {local(2024, 2, 7, 2), "<tt:Message/>"},
                       {local(2024, 2, 7, 3), recording_message("true")}},
                      {2, 3, 1});
  ASSERT_TRUE(dev);
  OnvifDevice &d = *dev;
  Recorder rec;
  Connection c(rec, d);
  ASSERT_TRUE(rec.wait_code(101));
  CalendarLog cal;
  JTNetQueryRecordFileByMonthParam q = month_req(cal, 2024, 2);
  const int id = RURarizIearchRecordByMonth(c.handle(), &q);
  ASSERT_GT(id, 0);
  // Records come in from the search, so they are read after the end call has been seen.
  ASSERT_TRUE(cal.wait_end());
  std::vector<int> days;
  for (const auto &r : cal.records) {
    JTNetRecordDayInfo info;
    // The bytes are copied into a real record because a byte vector is not an object of that type.
    memcpy(&info, r.data(), sizeof info);
    EXPECT_EQ(info.size, 12u);
    EXPECT_EQ(info.day.year, 2024);
    EXPECT_EQ(info.day.month, 2);
    days.push_back(info.day.day);
  }
  // Day 3 has "true" at 10 and 12 o'clock and so appears twice; its "false" gives nothing. On day
  // 7 "TRUE" and the message without a state are passed over, which leaves the one at 3 o'clock.
  EXPECT_EQ(days, (std::vector<int>{3, 3, 7})) << "one record per \"true\"; TRUE is not true";
  // The device was asked for the whole month, 29 days in this leap year, recording events only.
  EXPECT_EQ(d.noted("FindEvents/StartPoint"), std::to_string(local(2024, 2, 1)));
  // The range ends with the month's last second, not with the first second of the next month.
  EXPECT_EQ(d.noted("FindEvents/EndPoint"), std::to_string(local(2024, 2, 29, 23, 59, 59)));
  EXPECT_NE(d.noted("FindEvents/SearchFilter").find("IsRecording"), std::string::npos);
  EXPECT_EQ(count_ops(d, "GetEventSearchResults"), 3);
  // A search that has already ended can still be stopped by its id, while 0 is refused.
  EXPECT_EQ(RURarizItopSearchRecord(c.handle(), id), 1);
  EXPECT_EQ(RURarizItopSearchRecord(c.handle(), 0), 0);

  // A month that does not exist starts nothing.
  CalendarLog bad;
  JTNetQueryRecordFileByMonthParam q13 = month_req(bad, 2024, 13);
  EXPECT_EQ(RURarizIearchRecordByMonth(c.handle(), &q13), 0);
}

// A camera has no search service: its calendar searches are refused at once.
TEST_F(OnvifDeviceMedia, CameraRefusesCalendarSearches) {
  OnvifDevice d({});
  ASSERT_TRUE(d.start());
  Recorder rec;
  Connection c(rec, d);
  ASSERT_TRUE(rec.wait_code(101));
  CalendarLog cal;
  JTNetQueryRecordFileByMonthParam q = month_req(cal, 2024, 2);
  EXPECT_EQ(RURarizIearchRecordByMonth(c.handle(), &q), 0);
  JTNetQueryRecordFileByDayParam day{};
  // The fields are year, month, day, hour, minute, second and one extra.
  day.start = {2024, 5, 6, 0, 0, 0, 0};
  day.end = {2024, 5, 6, 1, 0, 0, 0};
  // The field is a plain void pointer, so the compiler doesn't check the callback's signature. It
  // has to match on_intervals exactly.
  day.callback = reinterpret_cast<void *>(&on_intervals);
  day.user = &cal;
  EXPECT_EQ(RURarizIearchRecordByDay(c.handle(), &day), 0);
  // The refusal is made by the layer itself: no event search reaches the device and the callback
  // isn't called, not even for an end.
  EXPECT_EQ(count_ops(d, "FindEvents"), 0);
  EXPECT_EQ(cal.count(), 0);
}

TEST_F(OnvifDeviceMedia, DaySearchReportsClosedIntervals) {
  auto dev = recorder({{local(2024, 5, 6, 1), recording_message("true")},
                       {local(2024, 5, 6, 2), recording_message("true")},
                       {local(2024, 5, 6, 3), recording_message("false")},
                       {local(2024, 5, 6, 4), recording_message("false")},
                       {local(2024, 5, 6, 5), recording_message("true")}},
                      {5});
  ASSERT_TRUE(dev);
  OnvifDevice &d = *dev;
  Recorder rec;
  Connection c(rec, d);
  ASSERT_TRUE(rec.wait_code(101));
  CalendarLog cal;
  JTNetQueryRecordFileByDayParam q{};
  q.start = {2024, 5, 6, 0, 0, 0, 0};
  q.end = {2024, 5, 6, 23, 59, 59, 0};
  q.callback = reinterpret_cast<void *>(&on_intervals);
  q.user = &cal;
  const int id = RURarizIearchRecordByDay(c.handle(), &q);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(cal.wait_end());
  // The "true" at 1 opens an interval, the one at 2 changes nothing and the "false" at 3 closes
  // it. The "false" at 4 finds nothing open, and the "true" at 5 is never closed. That leaves one
  // interval, 1 to 3.
  ASSERT_EQ(cal.records.size(), 1u) << "the last \"true\" opens no reported interval";
  wz_onvifs::record_interval r;
  memcpy(&r, cal.records[0].data(), sizeof r);
  EXPECT_EQ(r.size, 12u);
  EXPECT_EQ(r.start.hour, 1);
  EXPECT_EQ(r.end.hour, 3);
  EXPECT_EQ(r.start.day, 6);
  EXPECT_EQ(d.noted("FindEvents/StartPoint"), std::to_string(local(2024, 5, 6)));
  EXPECT_EQ(d.noted("FindEvents/EndPoint"), std::to_string(local(2024, 5, 6, 23, 59, 59)));
  // The export that follows carries what the schema requires.
  ASSERT_TRUE(rec.wait([&](const Recorder &) { return count_ops(d, "ExportRecordedData") > 0; }));
  EXPECT_EQ(d.noted("ExportRecordedData/SearchScope"), "present");
  EXPECT_EQ(d.noted("ExportRecordedData/StorageDestination"), "present");
  RURarizItopSearchRecord(c.handle(), id);
}

// A search whose summary or event search the device refuses still ends: the requester learns of
// the failure through the error callback, then gets the end call without records, once, and no
// result poll follows.
TEST_F(OnvifDeviceMedia, FailedSearchEndsWithTheEndCall) {
  // Four cases in all, each with its own device, so neither a fault nor a request count carries
  // over to the next.
  for (const char *op : {"GetRecordingSummary", "FindEvents"}) {
    for (const bool by_month : {true, false}) {
      SCOPED_TRACE(std::string(op) + (by_month ? " month" : " day"));
      auto dev = recorder({{local(2024, 5, 6, 1), recording_message("true")}}, {1});
      ASSERT_TRUE(dev);
      OnvifDevice &d = *dev;
      Recorder rec;
      Connection c(rec, d);
      ASSERT_TRUE(rec.wait_code(101));
      // Set once the connection is up, so the fault meets the search and not the login.
      d.set_fault(op);
      CalendarLog cal;
      JTNetQueryRecordFileByMonthParam month = month_req(cal, 2024, 5);
      JTNetQueryRecordFileByDayParam day{};
      day.start = {2024, 5, 6, 0, 0, 0, 0};
      day.end = {2024, 5, 6, 23, 59, 59, 0};
      day.callback = reinterpret_cast<void *>(&on_intervals);
      day.user = &cal;
      // Both requests already carry the log as their user pointer, which on_error relies on.
      month.no_permission_callback = day.no_permission_callback = &CalendarLog::on_error;
      const int id = by_month ? RURarizIearchRecordByMonth(c.handle(), &month) : RURarizIearchRecordByDay(c.handle(), &day);
      // The search starts and gets an id in spite of the fault; the failure is reported later,
      // through the callbacks.
      ASSERT_GT(id, 0);
      ASSERT_TRUE(cal.wait_end(5s));
      // The single call is the end call, since no record came with it.
      EXPECT_EQ(cal.count(), 1);
      EXPECT_TRUE(cal.records.empty());
      EXPECT_EQ(cal.errors, std::vector<int>{JTONVIF_RECORD_SEARCH_FAILED});
      EXPECT_EQ(cal.calls_before_error, 0) << "the failure comes before the end call";
      EXPECT_GE(count_ops(d, op), 1) << "the device was asked";
      EXPECT_EQ(count_ops(d, "GetEventSearchResults"), 0);
      RURarizItopSearchRecord(c.handle(), id);
    }
  }
}

// Stops while a search waits on the device: nothing reaches the requester once the stop returns.
TEST_F(OnvifDeviceMedia, StoppedSearchesMakeNoCallback) {
  std::vector<OnvifRecordedEvent> events;
  // The states alternate, so the search always has more intervals and days to find.
  for (int i = 0; i < 400; ++i) events.push_back({local(2024, 3, 1, 0, i), recording_message(i % 2 ? "false" : "true")});
  // A search that outlasts the test, one result per reply.
  auto dev = recorder(events, std::vector<int>(100000, 1));
  ASSERT_TRUE(dev);
  OnvifDevice &d = *dev;
  for (const char *how : {"search stop", "connection stop"}) {
    SCOPED_TRACE(how);
    Recorder rec;
    Connection c(rec, d);
    ASSERT_TRUE(rec.wait_code(101));
    CalendarLog cal;
    JTNetQueryRecordFileByMonthParam q = month_req(cal, 2024, 3);
    // Both passes use the same device, so the second has to count from what the first left behind.
    const int before = count_ops(d, "GetEventSearchResults");
    const int id = RURarizIearchRecordByMonth(c.handle(), &q);
    ASSERT_GT(id, 0);
    // Waits for at least three new polls, so that the stop meets a search in full run and not one
    // about to start.
    ASSERT_TRUE(rec.wait([&](const Recorder &) { return count_ops(d, "GetEventSearchResults") > before + 2; }));
    const auto t0 = std::chrono::steady_clock::now();
    if (std::string(how) == "search stop")
      EXPECT_EQ(RURarizItopSearchRecord(c.handle(), id), 1);
    else
      c.stop();
    // The stop must not wait for the search to run out, which would take hundreds of replies.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    // Read right after the stop has returned; from here on the number must not change.
    const int calls = cal.count();
    const int polls = count_ops(d, "GetEventSearchResults");
    // Gives a late callback 300 ms to show up. The wait is meant to time out.
    EXPECT_FALSE(cal.wait_end(300ms));
    EXPECT_EQ(cal.count(), calls);
    // One more poll is allowed, as a request may already have been on its way when the stop came.
    EXPECT_LE(count_ops(d, "GetEventSearchResults"), polls + 1) << "the poll ends";
  }
}

// --- the calendar's pieces ------------------------------------------------------------------------

TEST(OnvifRecordCalendar, RecordingValueIsTheItemsOwnValue) {
  // The rows pin down what counts as the item's value: exactly "true" or "false" in an attribute
  // called Value, in the same element as the name. A neighbouring item's value, a DataValue
  // attribute, the name as plain text and an attribute that is never closed must not count.
  struct Case {
    const char *message;
    int value;  // 1 true, 0 false, -1 none
  } cases[] = {
      {"<tt:SimpleItem Name=\"IsRecording\" Value=\"true\"/>", 1},
      {"<tt:SimpleItem Name=\"IsRecording\" Value=\"false\"/>", 0},
      {"<tt:SimpleItem Name=\"IsRecording\" Value=\"true\" />", 1},  // blank before the slash
      {"<tt:SimpleItem Value='true' Name='IsRecording'/>", 1},       // other order, other quotes
      {"<tt:SimpleItem Name=\"IsRecording\" Value=\"TRUE\"/>", -1},
      {"<tt:SimpleItem Name=\"IsRecording\" Value=\"1\"/>", -1},
      {"<tt:SimpleItem Name=\"IsRecording\"/><tt:SimpleItem Name=\"X\" Value=\"true\"/>", -1},
      {"<tt:Topic>IsRecording</tt:Topic><tt:SimpleItem Name=\"IsRecording\" Value=\"false\"/>", 0},
      {"<tt:SimpleItem Name=\"IsRecording\" DataValue=\"true\" Value=\"false\"/>", 0},
      {"<tt:SimpleItem Name=\"IsRecording\" Value=\"true", -1},
      {"IsRecording", -1},
      {"", -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.message);
    const auto v = wz_onvifs::recording_value(c.message);
    // Turns the optional result into one number, so that "no value" differs from false.
    EXPECT_EQ(v ? (*v ? 1 : 0) : -1, c.value);
  }
}

// A recorder's message made to cost: megabytes of the item's name inside and between long tags.
// Each is read in a time that grows with its length, not with its square.
TEST(OnvifRecordCalendar, RecordingValueReadsHostileMessagesInLinearTime) {
  // 4 MiB. With the name repeated every 12 bytes that makes about 350,000 places where a search
  // could begin, so scanning the whole message again from each would take over a million million
  // steps.
  const size_t kBytes = 4u << 20;
  std::string repeated;
  while (repeated.size() < kBytes) repeated += "IsRecording ";
  // A proper item at the very end, so the reader has to get through all the repeated names to find
  // the value.
  const std::string tail = "<tt:SimpleItem Name=\"IsRecording\" Value=\"true\"/>";
  struct Case {
    const char *name;
    std::string message;
    int value;  // 1 true, -1 none
  } cases[] = {
      {"between tags after one long tag", "<a " + std::string(kBytes / 2, 'x') + ">" + repeated + tail, 1},
      {"no tag at all", repeated, -1},
      {"one open tag never closed", "<" + repeated, -1},
      {"tags between the names", [&] {
         // The lambda is called on the spot to build this message: tags that hold the name as text
         // but carry no attributes.
         std::string m;
         while (m.size() < kBytes) m += "<b>IsRecording</b>";
         return m + tail;
       }(), 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = std::chrono::steady_clock::now();
    const auto v = wz_onvifs::recording_value(c.message);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(v ? (*v ? 1 : 0) : -1, c.value);
    // A few megabytes read a few times over take milliseconds; the square of it, hours.
    EXPECT_LT(took, 2s);
  }
}

TEST(OnvifRecordCalendar, RangesCoverWholeMonthsAndRefuseImpossibleDates) {
  // The month flag chooses between month_range and day_range. The times start and end are compared
  // only in rows that expect success.
  struct Case {
    JTNetRecordTime from, to;
    bool month;
    bool ok;
    time_t start, end;
  } cases[] = {
      {{2024, 2, 0, 0, 0, 0, 0}, {2024, 2, 0, 0, 0, 0, 0}, true, true, local(2024, 2, 1), local(2024, 2, 29, 23, 59, 59)},
      {{2100, 2, 0, 0, 0, 0, 0}, {2100, 2, 0, 0, 0, 0, 0}, true, true, local(2100, 2, 1), local(2100, 2, 28, 23, 59, 59)},
      {{2000, 2, 0, 0, 0, 0, 0}, {2000, 4, 0, 0, 0, 0, 0}, true, true, local(2000, 2, 1), local(2000, 4, 30, 23, 59, 59)},
      {{2024, 12, 0, 0, 0, 0, 0}, {2024, 12, 0, 0, 0, 0, 0}, true, true, local(2024, 12, 1), local(2024, 12, 31, 23, 59, 59)},
      {{2024, 0, 0, 0, 0, 0, 0}, {2024, 1, 0, 0, 0, 0, 0}, true, false, 0, 0},
      {{2024, 1, 0, 0, 0, 0, 0}, {2024, 13, 0, 0, 0, 0, 0}, true, false, 0, 0},
      {{1969, 1, 0, 0, 0, 0, 0}, {2024, 1, 0, 0, 0, 0, 0}, true, false, 0, 0},
      {{2024, 5, 6, 7, 8, 9, 0}, {2024, 5, 6, 8, 0, 0, 0}, false, true, local(2024, 5, 6, 7, 8, 9), local(2024, 5, 6, 8)},
      {{2024, 4, 31, 0, 0, 0, 0}, {2024, 5, 1, 0, 0, 0, 0}, false, false, 0, 0},
      {{2024, 5, 6, 24, 0, 0, 0}, {2024, 5, 7, 0, 0, 0, 0}, false, false, 0, 0},
      {{2023, 2, 29, 0, 0, 0, 0}, {2023, 3, 1, 0, 0, 0, 0}, false, false, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.from.year) + "-" + std::to_string(c.from.month) + "-" + std::to_string(c.from.day));
    time_t s = 0, e = 0;
    // A month search ignores the zero days and runs to the last second of the final month: 2000-02
    // to 2000-04 ends on 30 April. Leap years follow the century rule, so February has 28 days in
    // 2100. A day search takes its times as given and refuses 31 April, hour 24 and 29 February
    // 2023 rather than moving them on to the next valid time.
    const bool ok = c.month ? wz_onvifs::month_range(c.from, c.to, s, e) : wz_onvifs::day_range(c.from, c.to, s, e);
    EXPECT_EQ(ok, c.ok);
    // The outputs have no agreed value after a refusal, so they aren't looked at.
    if (!c.ok) continue;
    EXPECT_EQ(s, c.start);
    EXPECT_EQ(e, c.end);
  }
}

TEST(OnvifRecordCalendar, EmptyEventListGivesNoRecords) {
  EXPECT_TRUE(wz_onvifs::recording_days({}).empty());
  EXPECT_TRUE(wz_onvifs::recording_intervals({}).empty());
  // false before any true, and a second true while open, change nothing.
  std::vector<wz_onvifs::record_event> ev;
  for (const auto &[hour, value] : {std::pair<int, const char *>{1, "false"}, {2, "true"}, {3, "true"}, {4, "false"}}) {
    // Goes through the layer's own filter, so the events have the form a real search would keep.
    const auto e = wz_onvifs::kept_event(local(2024, 1, 1, hour), recording_message(value).c_str());
    ASSERT_TRUE(e);
    ev.push_back(*e);
  }
  EXPECT_FALSE(wz_onvifs::kept_event(local(2024, 1, 1, 5), "<tt:Message/>")) << "no state, not kept";
  // A null message is treated like one without a state.
  EXPECT_FALSE(wz_onvifs::kept_event(local(2024, 1, 1, 5), nullptr));
  const auto iv = wz_onvifs::recording_intervals(ev);
  // The "false" at 1 has nothing to close, the "true" at 2 opens the interval, the one at 3
  // doesn't move its start and the "false" at 4 closes it.
  ASSERT_EQ(iv.size(), 1u);
  EXPECT_EQ(iv[0].start.hour, 2);
  EXPECT_EQ(iv[0].end.hour, 4);
  const uint8_t zeros[28] = {};
  // The callback hands the whole record to the client, so its reserved bytes must be zero and not
  // leftover memory.
  EXPECT_EQ(memcmp(iv[0].reserved, zeros, sizeof zeros), 0);
  EXPECT_EQ(iv[0].start.extra, 0);
}

}  // namespace
