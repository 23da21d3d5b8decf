/*
 * Plays a device's live or recorded RTSP stream and hands its frames and status codes to the
 * caller's callbacks. A start checks the address, opens a buffer writer and reader for each slot
 * in use and connects a client that is given the writer; the reader brings the frames back on the
 * global strand, where they are filtered and passed on. Live play may race two connections, and
 * the first frame decides which one stays. The slots, their streams and the run number are shared
 * under mutex_, and each start begins with stop(), which raises the run number so that reads armed
 * earlier are ignored.
 */
#include "rtsp_live.h"

#include "device.h"
#include "hl/strand.h"
#include "hl/url.h"
#include "media_util.h"
#include "rtsp/frame_assembler.h"

#include <boost/make_shared.hpp>

#include <cstdio>
#include <cstring>

namespace wz_onvifs {

namespace {

using global_strand = hl::strand::basic<hl::strand::__global_tag, void>;

// The caller's callbacks as the records carry them.
using live_frame_fn = long (*)(void *frame, unsigned long length, unsigned long user);
using live_status_fn = void (*)(unsigned long code, unsigned long user);

// The live record's status callback: the 64-bit word after the two the stream objects skip.
live_status_fn live_status_of(const JTNetPreviewParam &p) {
  // A zero word becomes a null pointer, which report() tests before it calls.
  return reinterpret_cast<live_status_fn>(static_cast<uintptr_t>(p.value7));
}

// The writer and the reader of a slot are opened with the same three id numbers; the reader's
// document only adds its info part.
hl::json::document stream_doc(int channel, int stream_type, int index, bool reader) {
  hl::json::document d = hl::json::document::object();
  auto &a = d.GetAllocator();
  d.AddMember("type", "av", a);
  rapidjson::Value id(rapidjson::kObjectType);
  id.AddMember("channel", channel, a);
  id.AddMember("streamType", stream_type, a);
  id.AddMember("index", static_cast<unsigned>(index), a);
  d.AddMember("id", id, a);
  if (reader) {
    rapidjson::Value info(rapidjson::kObjectType);
    // Given the allocator, the value copies the text. A mere reference would dangle once the
    // temporary string is gone.
    rapidjson::Value name(std::to_string(static_cast<unsigned>(index)).c_str(), a);
    info.AddMember("reader", name, a);
    info.AddMember("before_time", 0, a);
    d.AddMember("info", info, a);
  }
  return d;
}

// A device-given stream address, checked before any part of it is used: an RTSP URL whose host,
// when there is one, is an IP literal. Credentials written into it are never used.
std::optional<hl::url> checked_stream_url(const std::string &text) {
  // An empty host passes, and the callers then put the device's own address in its place.
  auto u = hl::parse_url(text);
  if (!u || (u->scheme != "rtsp" && u->scheme != "RTSP")) return std::nullopt;
  if (!u->host.empty() && !u->host_is_ip()) return std::nullopt;
  return u;
}

// Path "/live" with query "ch=1" gives "/live?ch=1"; with no query, no question mark is added.
std::string path_of(const hl::url &u) { return u.query.empty() ? u.path : u.path + "?" + u.query; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// rtsp_base: the frame buffer streams and the read-back.

template <typename Fn>
void rtsp_base::call_out(Fn &&fn) {
  // Calls to the caller's functions pass through the gate, which lets stop() wait for one that is
  // under way.
  device::call_out(gate_, device_, std::forward<Fn>(fn));
}

void rtsp_base::open_streams(int s, int channel, int stream_type) {
  // Two neighbouring indexes keep the streams of the two slots apart while both are open.
  const int index = s == main_slot ? index_ : index_ + 1;
  std::lock_guard<std::mutex> lock(mutex_);
  writer_[s] = std::make_shared<jt_buffer::sync_write>();
  (void)writer_[s]->start(stream_doc(channel, stream_type, index, false));
  reader_[s] = std::make_unique<jt_buffer::asyn_read>();
  (void)reader_[s]->start(stream_doc(channel, stream_type, index, true));
  arm_read_locked(s);
}

// Call with mutex_ held. A writer may outlive this reset, because the client's state callback
// holds a reference of its own.
void rtsp_base::close_streams_locked(int s) {
  writer_[s].reset();
  reader_[s].reset();
}

// Call with mutex_ held. This arms a single read, which read_back() renews after each frame. The
// bound callback keeps the object alive and remembers the run it was armed in.
void rtsp_base::arm_read_locked(int s) {
  if (!reader_[s]) return;
  auto self = shared_from_this();
  const uint32_t run = run_;
  auto bound = hl::strand::wrap(global_strand(), [self, s, run](const jt_buffer::weak_buffer &frame) {
    self->read_back(s, run, frame);
  });
  (void)reader_[s]->read([bound](const jt_buffer::weak_buffer &frame) { bound(frame); });
}

// Runs on the global strand. The mutex is released before the frame callback, because it is not
// recursive and code reached from there could not lock it again.
void rtsp_base::read_back(int s, uint32_t run, const jt_buffer::weak_buffer &frame) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (run != run_) return;  // armed before a stop
  }
  // The buffer is only weakly held: when it is already gone the frame is skipped, and reading
  // still goes on.
  if (auto data = frame.data.lock()) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(data.get());
    if (s == main_slot)
      frame_callback(bytes, frame.size);
    else
      frame_callback_second(bytes, frame.size);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Checked again because a stop may have come during the frame callback. A read armed in run 3
  // must not be renewed once run_ is 4, or it would be added to the next run's own read.
  if (running_ && run == run_) arm_read_locked(s);
}

// ---------------------------------------------------------------------------------------------
// rtsp_live

rtsp_live::~rtsp_live() {
  // Callbacks hold shared references, so none is pending here: only the clients remain.
  running_ = false;
  for (auto &c : client_)
    if (c) c->close();
}

std::string rtsp_live::url() const {
  std::lock_guard<std::mutex> lock(url_mutex_);
  return url_;
}

// The common step of the three starts, after their stop(): the gate opens for callbacks again and
// the main slot gets a fresh client. Null when the device is gone.
std::shared_ptr<device> rtsp_live::lock_device_for_start() {
  gate_.open();
  std::lock_guard<std::mutex> lock(mutex_);
  client_[main_slot] = boost::make_shared<rtsp::client::client>();
  return device_.lock();
}

bool rtsp_live::start(const JTNetPreviewParam &param) {
  stop();
  // The record of the first start is kept for the object's life, so a later start runs with it
  // whatever is passed in.
  const bool first = !param_saved_;
  if (first) preview_ = param;
  param_saved_ = true;
  const preview_fields f = read_preview(preview_);
  auto dev = lock_device_for_start();
  if (!dev) return false;
  std::string address;
  {
    std::lock_guard<std::mutex> lock(url_mutex_);
    // The device is asked only when no address is stored; restarts use the stored one again.
    if (url_.empty()) url_ = dev->get_rtsp_url(preview_);
    address = url_;
  }
  if (address.empty()) return false;
  const auto u = checked_stream_url(address);
  if (!u) {
    report(live_failed, false);
    return false;
  }
  const std::string port = u->port ? std::to_string(u->port) : "554";
  const std::string device_ip = dev->ip();
  // The stream may live on another host than the one the device was reached by (a recorder's
  // proxy, a NAT): then both are tried.
  if (u->host.empty() || u->host != device_ip) second_used_ = true;
  // The streams must be open before the connections, since make_param() takes the slot's writer
  // and hands it to the client.
  init_reader_writer(f.channel, f.stream_type);
  if (second_used_) init_reader_writer_second(f.channel, f.stream_type);
  connect_slot(main_slot, {device_ip, port, path_of(*u)});
  if (second_used_ && !u->host.empty()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      client_[second_slot] = boost::make_shared<rtsp::client::client>();
    }
    connect_slot(second_slot, {u->host, port, path_of(*u)});
  }
  return true;
}

// Plays from an address given by the caller, over one connection. Since the second slot stays
// empty, on_state() reports each state at once without waiting for a first frame.
bool rtsp_live::start(const JTNetPreviewParam &param, const std::string &address) {
  stop();
  external_url_ = true;
  {
    std::lock_guard<std::mutex> lock(url_mutex_);
    url_ = address;
  }
  if (!param_saved_) preview_ = param;
  param_saved_ = true;
  const preview_fields f = read_preview(preview_);
  auto dev = lock_device_for_start();
  // Tested after the stop and the saving above, so a failed call still ends the earlier run and
  // keeps the address.
  if (!dev || address.empty()) return false;
  const auto u = checked_stream_url(address);
  if (!u) {
    report(live_failed, false);
    return false;
  }
  const int device_port = dev->port();
  init_reader_writer(f.channel, f.stream_type);
  report(live_open, false);
  connect_slot(main_slot, {u->host.empty() ? dev->ip() : u->host,
                           device_port == -1 ? "554" : std::to_string(device_port), path_of(*u)});
  return true;
}

bool rtsp_live::start(const JTNetRecordPlayParamEx &param, const std::string &address) {
  stop();
  if (!param_saved_) {
    playback_ = param;
    // Decides from here on which record supplies the callbacks, user value and channel, and which
    // set of status codes is reported.
    playback_kind_ = true;
  }
  param_saved_ = true;
  auto dev = lock_device_for_start();
  if (!dev) return false;
  std::string used;
  {
    std::lock_guard<std::mutex> lock(url_mutex_);
    if (url_.empty()) url_ = address;
    used = url_;
  }
  if (used.empty()) return false;
  const auto u = checked_stream_url(used);
  if (!u) {
    report(play_other, false);
    return false;
  }
  const std::string device_ip = dev->ip();
  init_reader_writer(static_cast<int>(playback_.channel), static_cast<int>(playback_.record_type));
  // The recording is fetched from the device's own address whatever host the URL names; port and
  // path come from the URL.
  connect_slot(main_slot, {!u->host.empty() && u->host == device_ip ? u->host : device_ip,
                           u->port ? std::to_string(u->port) : "554", path_of(*u)});
  return true;
}

rtsp::client::connect_param rtsp_live::make_param(int s, const target &t) {
  auto self = std::static_pointer_cast<rtsp_live>(shared_from_this());
  rtsp::client::connect_param p;
  p.host = t.host;
  p.port = t.port;
  p.path = t.path;
  // If the device is gone by now, the connection is set up without credentials.
  if (auto dev = device_.lock()) {
    p.user = dev->user();
    p.password = dev->password();
  }
  p.transport = 0;
  p.fps = 25;
  if (playback_kind_) {
    p.channel = static_cast<uint8_t>(playback_.channel);
    p.stream = static_cast<uint8_t>(playback_.record_type);
    p.user_data = playback_.user;
  } else {
    const preview_fields f = read_preview(preview_);
    p.channel = static_cast<uint8_t>(f.channel);
    p.stream = f.stream_type;
    p.user_data = reinterpret_cast<void *>(static_cast<uintptr_t>(f.user));
  }
  p.audio = 1;
  p.allow_any_digest = 1;
  // The second host is only named by the device's reply: the password may reach it by Digest,
  // never in Basic form.
  p.digest_only = s == second_slot ? 1 : 0;
  std::shared_ptr<jt_buffer::sync_write> writer;
  {
    // The shared copy taken here goes into the state callback below, so a stop() that empties the
    // slot does not free a writer still in use.
    std::lock_guard<std::mutex> lock(mutex_);
    writer = writer_[s];
  }
  // Every client callback is queued to the one global thread, never run on the client's own.
  // The state callback also keeps the run's writer for as long as the client holds it.
  hl::strand::callback<void(rtsp::client::connect_state)> state(hl::strand::wrap(
      global_strand(), [self, s, writer](rtsp::client::connect_state st) { self->on_state(s, st); }));
  hl::strand::callback<void(rtsp::client::stream_param)> stream(
      hl::strand::wrap(global_strand(), [self, s](rtsp::client::stream_param sp) { self->on_stream_info(s, sp); }));
  p.state_cb = state.function();
  p.stream_cb = stream.function();
  // A bare pointer, valid because of the reference held in state_cb.
  p.writer = writer.get();
  return p;
}

void rtsp_live::connect_slot(int s, const target &t) {
  const rtsp::client::connect_param p = make_param(s, t);
  boost::shared_ptr<rtsp::client::client> c;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    c = client_[s];
  }
  if (!c) return;
  // Set before connecting, as on_state() drops whatever arrives while running_ is false.
  running_ = true;
  c->connect(p);
}

// Ends the run and may be called when nothing is playing. The order counts: new work is halted,
// the slots are emptied under the mutex, the clients are closed, and only then is a running
// callback waited for.
void rtsp_live::stop() {
  halt();
  is_playing_ = false;
  boost::shared_ptr<rtsp::client::client> clients[2];
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Outdates the reads armed so far: read_back() compares its own number with this one.
    ++run_;
    for (int s : {main_slot, second_slot}) {
      // Swapped out under the mutex and closed after its release. A state callback still queued
      // then finds its slot empty and returns.
      clients[s].swap(client_[s]);
      if (s == main_slot || second_used_) close_streams_locked(s);
      chosen_[s] = false;
    }
  }
  for (auto &c : clients)
    if (c) c->close();
  // A caller's callback may be under way on the callback thread: none follows it.
  gate_.wait_out();
}

// Called on a change of connection. Live play is restarted from the saved record and stored
// address once the device is back; a recording is only stopped.
void rtsp_live::notify_status(bool connected) {
  stop();
  if (connected && param_saved_ && !playback_kind_) start(preview_);
}

bool rtsp_live::set_command(const rtsp_play_control *cmd) {
  std::lock_guard<std::mutex> lock(mutex_);
  return cmd && running_ && client_[main_slot];
}

// Frames of both slots come here. The first one settles the race, and later frames of the losing
// slot are dropped because its client is gone.
void rtsp_live::deliver(int s, const uint8_t *frame, size_t size) {
  const int other = s == main_slot ? second_slot : main_slot;
  bool announce = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!chosen_[main_slot] && !chosen_[second_slot]) {
      // The first frame of a run decides: the other connection goes for good.
      if (client_[other]) {
        client_[other]->close();
        client_[other].reset();
        close_streams_locked(other);
        announce = true;
      }
      chosen_[s] = true;
    }
    if (!client_[s]) return;
  }
  // While two connections raced, neither's playing report reached the caller: the winner's does
  // now, before its first frame.
  if (announce && !playback_kind_) report(live_playing);
  if (size < rtsp::JTFrameHead::size) return;
  rtsp::JTFrameHead head;
  std::memcpy(head.bytes.data(), frame, rtsp::JTFrameHead::size);
  // The size in the head counts the bytes after the head. The sum is made in 64 bits, as a claimed
  // size near 4294967295 would wrap to a small number in 32 bits and pass the next test.
  const uint64_t length = uint64_t{head.get32(rtsp::JTFrameHead::FrameSize)} + rtsp::JTFrameHead::size;
  if (length > size) return;  // a head that claims more than the buffer holds
  call_frame(frame, static_cast<uint32_t>(length));
}

void rtsp_live::call_frame(const void *frame, uint32_t length) {
  // Frames that arrive before the playing state, or after it has ended, are not passed on.
  if (!running_ || !is_playing_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!client_[main_slot] && !client_[second_slot]) return;
  }
  call_out([&] {
    if (playback_kind_) {
      if (playback_.data_callback) playback_.data_callback(frame, length, playback_.user);
    } else {
      const preview_fields f = read_preview(preview_);
      auto fn = reinterpret_cast<live_frame_fn>(static_cast<uintptr_t>(f.frame_callback));
      if (fn) fn(const_cast<void *>(frame), length, static_cast<unsigned long>(f.user));
    }
  });
}

// The starts pass false for while_running because they report before running_ is set; with true
// those codes would be lost.
void rtsp_live::report(uint32_t code, bool while_running) {
  if (while_running && !running_) return;
  call_out([&] {
    if (playback_kind_) {
      if (playback_.status_callback) playback_.status_callback(static_cast<int32_t>(code), playback_.user);
    } else if (auto fn = live_status_of(preview_)) {
      fn(code, static_cast<unsigned long>(read_preview(preview_).user));
    }
  });
}

void rtsp_live::on_state(int s, rtsp::client::connect_state state) {
  using cs = rtsp::client::connect_state;
  bool chosen = false, alone = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_ || !client_[s]) return;
    chosen = chosen_[s];
    // True when the other slot has no client, so there is no race whose outcome must be awaited.
    alone = !client_[s == main_slot ? second_slot : main_slot];
  }
  // Before the race is settled, a second host that offers no Digest costs only its own connection;
  // the main one goes on.
  if (s == second_slot && state == cs::auth_unsupported && !chosen) {
    drop_second();
    return;
  }
  if (playback_kind_) {
    uint32_t code = play_other;
    bool ended = false;
    switch (state) {
      // end_pending_ makes the end of a recording a one-time event: playing sets it and the next
      // disconnect clears it. A disconnect without playing before it reports play_ended but sends
      // no empty frame.
      case cs::playing: code = play_playing; is_playing_ = true; end_pending_ = true; break;
      case cs::auth_unsupported: code = play_auth_unsupported; break;
      case cs::auth_failed: code = play_auth_failed; break;
      case cs::disconnected: code = play_ended; ended = end_pending_; is_playing_ = false; end_pending_ = false; break;
    }
    report(code);
    // running_ is read again because the status callback just made may have stopped the run.
    if (ended && running_) {
      // The end of the recording: the frame callback once with no frame.
      call_out([&] {
        if (playback_.data_callback) playback_.data_callback(nullptr, 0, playback_.user);
      });
    }
    return;
  }
  uint32_t code = live_frame_info;
  switch (state) {
    case cs::playing: code = live_playing; is_playing_ = true; break;
    case cs::auth_unsupported: code = live_auth_unsupported; break;
    case cs::auth_failed: code = live_auth_failed; break;
    case cs::disconnected:
      code = live_failed;
      // is_playing_ is shared by both slots, so when two are in use the loss of one must not cut
      // off the frames of the other.
      if (!second_used_) is_playing_ = false;
      break;
  }
  // With two connections racing, only the winner speaks; a single connection always does, so
  // that refused credentials or an unreachable stream reach the caller before any frame.
  if (chosen || alone) report(code);
}

void rtsp_live::drop_second() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The client may have gone since on_state() released the mutex; then nothing is reported
    // either.
    if (!client_[second_slot]) return;
    client_[second_slot]->close();
    client_[second_slot].reset();
    close_streams_locked(second_slot);
  }
  printf("rtsp_live: the stream host named by the device asks for no Digest; no credentials sent to it\n");
  // Reported after the mutex is released, as this runs the caller's own function.
  report(live_auth_unsupported);
}

// The stream details are not passed on, only the fact that they came. Unlike the states, this is
// reported for either slot even while the race is open.
void rtsp_live::on_stream_info(int s, const rtsp::client::stream_param &) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_ || !client_[s]) return;
  }
  report(playback_kind_ ? play_info : live_frame_info);
}

}  // namespace wz_onvifs
