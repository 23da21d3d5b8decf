// wz_onvifs::device: PTZ, snapshot, record play and recording searches (the operations of the
// PTZ, snapshot and recording services).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "device.h"
#include "media_util.h"
#include "nvc_internal.h"
#include "ptz_command.h"
#include "rtsp_live.h"
#include "search_record.h"

namespace wz_onvifs {

namespace {

template <size_t N>
void set_text(char (&dst)[N], const char *src) {
  memset(dst, 0, N);
  if (src) memcpy(dst, src, strnlen(src, N - 1));
}

void set_number(char (&dst)[64], int32_t value) { snprintf(dst, sizeof dst, "%d", value); }

// The decimal number a device's preset token begins with; 0 without one, capped to the field.
int32_t leading_number(const char *token) {
  int64_t n = 0;
  for (const char *p = token; *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + (*p - '0');
    if (n > INT32_MAX) return INT32_MAX;
  }
  return static_cast<int32_t>(n);
}

}  // namespace

WZNet_Ptz_Ctl_s ptz_command_record(unsigned command, const PTZControlReq_t &req) {
  WZNet_Ptz_Ctl_s c{};
  c.speed = req.speed;
  c.channel = req.channel;
  char name[64];
  set_text(name, req.text);
  switch (command) {
    case 90:
      set_number(c.preset_name, req.value);
      set_number(c.preset_token, req.value);
      c.enPtzCmd = PtzTourClear;
      return c;
    case 91:
      memcpy(c.preset_name, name, sizeof name);
      c.speed = req.speed2;
      c.stay_time = static_cast<int8_t>(req.stay_time);
      if (req.value <= 9999) set_number(c.preset_token, req.value);
      c.enPtzCmd = PtzPresetSet;
      return c;
    case 92:
    case 93:
      memcpy(c.preset_name, name, sizeof name);
      set_number(c.preset_token, req.value);
      c.enPtzCmd = command == 92 ? PtzPresetClear : PtzPresetGoto;
      return c;
    case 51:
      if (req.value == 0 || req.value == 1) {
        c.mode = static_cast<uint8_t>(req.value);
        c.enPtzCmd = PtzTourOperate;
      } else {
        memcpy(c.preset_name, name, sizeof name);
        set_number(c.preset_token, req.value);
        c.enPtzCmd = PtzTourRemove;
      }
      return c;
    case 13:
      c.enPtzCmd = req.value == 0 ? PtzFocusNear : PtzFocusStop;
      return c;
    case 14:
      c.enPtzCmd = req.value == 0 ? PtzFocusFar : PtzFocusStop;
      return c;
    default:
      break;
  }
  if (req.value != 0) {
    c.enPtzCmd = PtzStop;
    return c;
  }
  struct pair {
    unsigned from, to;
  };
  static const pair kMoves[] = {{11, PtzZoomIn}, {12, PtzZoomOut},   {15, PtzIrisOpen},   {16, PtzIrisClose},
                                {21, PtzHome},   {100, PtzAutoScan}, {105, PtzAutoFocus}, {107, PtzRefresh}};
  c.enPtzCmd = command;
  for (const pair &p : kMoves)
    if (p.from == command) c.enPtzCmd = p.to;
  return c;
}

int device::ptz_control(unsigned command, PTZControlReq_t &req) {
  const handle_use use = use_handle();
  NVC_Dev_s *const h = use.handle.get();
  if (!h) return 0;
  WZNet_Ptz_Ctl_s first = ptz_command_record(command, req);
  if (NVC_Control_PTZ_Operation(h, &first) != 0) return 0;
  if (first.enPtzCmd != PtzPresetSet && first.enPtzCmd != PtzPresetClear) return 1;
  // The preset joins (or leaves) the tour. The second command carries the request's channel, so a
  // recorder's tour is the one of the channel whose preset changed.
  WZNet_Ptz_Ctl_s second{};
  second.channel = req.channel;
  memcpy(second.preset_name, first.preset_name, sizeof second.preset_name);
  memcpy(second.preset_token, first.preset_token, sizeof second.preset_token);
  second.preset_name[sizeof second.preset_name - 1] = '\0';
  second.preset_token[sizeof second.preset_token - 1] = '\0';
  if (first.enPtzCmd == PtzPresetSet) {
    second.speed = req.speed2;
    second.stay_time = static_cast<int8_t>(req.stay_time);
    second.enPtzCmd = PtzTourAddPreset;
    req.value = leading_number(second.preset_token);
  } else {
    second.enPtzCmd = PtzTourRemovePreset;
  }
  return NVC_Control_PTZ_Operation(h, &second) == 0 ? 1 : 0;
}

int device::snap_shot(const JTNetDevCaptureParam *) {
  const handle_use use = use_handle();
  NVC_Dev_s *const h = use.handle.get();
  if (!h) return 0;
  Snap_Shot_s shot{};
  shot.stream_index = 0;
  shot.timeout = 3;
  (void)NVC_GetSnapShot(h, &shot);  // the picture only triggers the device; it is not kept
  return 0;
}

int device::play_record_by_time(const JTNetRecordPlayParamEx *param) {
  if (!param) return 0;
  const handle_use use = use_handle();
  NVC_Dev_s *const h = use.handle.get();
  if (!h || halted()) return 0;
  // The playback query record is not read by the client; a cleared block stands for it.
  alignas(8) uint8_t query[256] = {0};
  if (NVC_FindRecordings(h) != 0 || NVC_GetRecordResults(h) != 0 ||
      NVC_QueryRemotePlayback(h, reinterpret_cast<WZNetNewQueryRecordParamEx_t *>(query)) != 0)
    return 0;
  std::string uri;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const NVC_SearchCapa_s *sc = h->capa ? h->capa->search : nullptr;
    if (!sc || sc->replay_uri_count <= 0 || sc->recording_count <= 0 || !sc->replay_uris) return 0;
    const char *first = sc->replay_uris[0].uri;
    uri.assign(first, strnlen(first, sizeof sc->replay_uris[0].uri));
  }
  if (uri.size() <= 2) return 0;
  record_time start, end;
  read_play_range(*param, start, end);
  std::optional<std::string> address = replay_address(uri, start, end);
  if (!address) return 0;
  const int id = ++stream_seq_;
  auto s = make_stream();
  s->start(*param, *address);
  return insert_stream(id, std::move(s));
}

// A search of the recording calendar runs on its own worker; its id stops it.
int device::start_record_search(std::shared_ptr<search_record> s) {
  std::shared_ptr<NVC_Dev_s> h = hold_handle();
  if (!h || !s) return 0;
  {
    // A device without a search service (a camera) could never answer: refused here, rather
    // than a search that ends without a word.
    std::lock_guard<std::mutex> lock(mutex_);
    const NVC_SearchCapa_s *sc = h->capa ? h->capa->search : nullptr;
    if (!sc || strnlen(sc->XAddr, sizeof sc->XAddr) < 2) return 0;
  }
  std::lock_guard<std::mutex> lock(searches_mtx_);
  // A halt shuts the gate before it collects the searches to silence: a search either comes
  // before that and is silenced with the others, or is refused here.
  if (!running_ || halted()) return 0;
  const int id = ++search_seq_;
  // Started and registered at once: a stop of its id always finds it.
  s->start(std::move(h));
  searches_.emplace(id, std::move(s));
  return id;
}

int device::search_by_month(const JTNetQueryRecordFileByMonthParam *param) {
  if (!param) return 0;
  auto s = std::make_shared<search_record>(weak_from_this());
  if (!s->set_request(*param)) return 0;
  return start_record_search(std::move(s));
}

int device::search_by_day(const JTNetQueryRecordFileByDayParam *param) {
  if (!param) return 0;
  auto s = std::make_shared<search_record>(weak_from_this());
  if (!s->set_request(*param)) return 0;
  return start_record_search(std::move(s));
}

void device::halt_record_searches() {
  std::lock_guard<std::mutex> lock(searches_mtx_);
  for (auto &s : searches_) s.second->halt();
}

void device::stop_record_searches() {
  std::map<int, std::shared_ptr<search_record>> searches;
  {
    std::lock_guard<std::mutex> lock(searches_mtx_);
    searches.swap(searches_);
  }
  for (auto &s : searches) s.second->stop_search();
}

}  // namespace wz_onvifs
