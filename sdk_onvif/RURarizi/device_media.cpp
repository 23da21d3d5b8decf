// wz_onvifs::device: live and playback streams, stream addresses, date and time, recording
// searches.
#include <cstdio>
#include <cstring>

#include "device.h"
#include "media_util.h"
#include "nvc_internal.h"
#include "rtsp_live.h"
#include "search_record.h"
#include "stream_maker.h"

namespace wz_onvifs {

namespace {

std::mutex g_maker_mtx;
stream_maker g_maker;

}  // namespace

void set_stream_maker(stream_maker maker) {
  std::lock_guard<std::mutex> lock(g_maker_mtx);
  g_maker = std::move(maker);
}

std::shared_ptr<rtsp_base> device::make_stream() {
  {
    std::lock_guard<std::mutex> lock(g_maker_mtx);
    if (g_maker) return g_maker(weak_from_this(), seq_);
  }
  return std::make_shared<rtsp_live>(weak_from_this(), seq_);
}

int device::insert_stream(int id, std::shared_ptr<rtsp_base> s) {
  {
    std::lock_guard<std::mutex> lock(streams_mtx_);
    // A stop or halt that has begun has taken the streams, or takes them after this: a stream
    // started as the connection stops is ended here instead of left running.
    if (!halted()) {
      streams_.emplace(id, std::move(s));  // an id already present keeps its stream
      return id;
    }
  }
  s->stop();
  return 0;
}

void device::stop_streams(bool erase) {
  std::map<int, std::shared_ptr<rtsp_base>> streams;
  {
    std::lock_guard<std::mutex> lock(streams_mtx_);
    if (erase)
      streams.swap(streams_);
    else
      streams = streams_;
  }
  for (auto &s : streams) s.second->stop();
}

void device::halt_streams() {
  std::lock_guard<std::mutex> lock(streams_mtx_);
  for (auto &s : streams_) s.second->halt();
}

int device::start_live(const JTNetPreviewParam &param) {
  if (halted()) return 0;
  const int id = ++stream_seq_;
  auto s = make_stream();
  s->start(param);
  return insert_stream(id, std::move(s));
}

bool device::stop_live(int id) {
  if (id <= 0) return false;
  std::shared_ptr<rtsp_base> s;
  {
    std::lock_guard<std::mutex> lock(streams_mtx_);
    auto it = streams_.find(id);
    if (it == streams_.end()) return true;
    s = std::move(it->second);
    streams_.erase(it);
    // Silent before it leaves the list: a stop of the same id that finds it gone returns with no
    // callback of it to begin any more.
    s->halt();
  }
  s->stop();
  return true;
}

bool device::play_rtsp(const Onvif_rtsp_live_ *req) {
  if (!req || !req->user || !req->password) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    user_ = req->user;
    password_ = req->password;
    if (req->ip) ip_ = req->ip;
  }
  if (req->port) port_ = req->port;
  JTNetPreviewParam p{};
  preview_fields fields{req->channel, req->stream_type, req->frame_callback, req->user_data, req->frame_callback2};
  write_preview(p, fields);
  auto s = make_stream();
  s->start(p, req->ip ? std::string(req->ip) : std::string());
  insert_stream(1, std::move(s));
  return true;
}

bool device::stop_rtsp() {
  stop_streams(true);
  return true;
}

bool device::stop_play_record(int id) { return stop_live(id); }

int device::set_RTSP_play_command(const rtsp_play_control *cmd) {
  if (!cmd) return 0;
  std::map<int, std::shared_ptr<rtsp_base>> streams;
  {
    std::lock_guard<std::mutex> lock(streams_mtx_);
    streams = streams_;
  }
  for (auto &s : streams) s.second->set_command(cmd);
  return 1;
}

std::string device::get_rtsp_url(const JTNetPreviewParam &param) {
  const preview_fields f = read_preview(param);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!handle_ || !handle_->capa || !handle_->capa->device) return {};
  const NVC_DeviceCapa_s *d = handle_->capa->device;
  const int count = d->chn_num ? d->chn_num : d->relay_num;
  if (static_cast<uint32_t>(f.channel) >= static_cast<uint32_t>(count) || !d->chn_profiles ||
      f.channel >= d->chn_num)
    return {};
  const NVC_ChnProfiles_s &list = d->chn_profiles[f.channel];
  if (f.stream_type >= list.count || !list.records) return {};
  const char *uri = list.records[f.stream_type].uri;
  return std::string(uri, strnlen(uri, sizeof list.records[f.stream_type].uri));
}

bool device::get_date_and_time(onvif_device_date_and_time_ *out) {
  if (!out) return false;
  static_assert(sizeof(onvif_device_date_and_time_) == sizeof(WZNet_SysTemDateAndTime_s), "date and time record");
  out->tz[0] = '\0';
  std::shared_ptr<NVC_Dev_s> h = hold_handle();
  if (!h) return false;
  WZNet_SysTemDateAndTime_s dt{};
  if (NVC_Get_SystemDateAndTime(h.get(), &dt) != 0) return false;
  memcpy(out, &dt, sizeof dt);
  return true;
}

int device::stop_record_search(int id) {
  if (id < 1) return 0;
  std::shared_ptr<search_record> s;
  {
    std::lock_guard<std::mutex> lock(searches_mtx_);
    auto it = searches_.find(id);
    if (it != searches_.end()) {
      s = std::move(it->second);
      searches_.erase(it);
      // Silent before it leaves the list: a stop of the same id that finds it gone returns with
      // no callback of it to begin any more.
      s->halt();
    }
  }
  // Only this search ends: the others of the handle poll on, each by its own flag.
  if (s) s->stop_search();
  return 1;
}

}  // namespace wz_onvifs
