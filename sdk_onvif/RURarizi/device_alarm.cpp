// wz_onvifs::device: the alarm thread (pull point or push subscription) and the mapping of
// notifications to the device SDK's alarm records.
#include <cstdio>
#include <cstring>

#include "alarm_server.h"
#include "alarm_record.h"
#include "device.h"
#include "nvc_internal.h"

namespace wz_onvifs {

namespace {

struct topic_entry {
  const char *topic;
  int type;
};

// The whole topic text has to match, so a prefix or an extra path part finds nothing. Both motion
// topics give 191. No row may use 0, which alarm_type_of returns for an unknown topic and
// notify_alarm drops.
constexpr topic_entry kTopics[] = {
    {"tns1:RuleEngine/CellMotionDetector/Motion", 191},
    {"tns1:VideoSource/SignalLoss", 189},
    {"tns1:Monitoring/ProcessorUsage", 287},
    {"tns1:VideoSource/MotionAlarm", 191},
    {"tns1:IntelligentAnalysis/FDAlarm", 249},
    {"tns1:Device/HardwareFailure/StorageFull", 202},
    {"tns1:IntelligentAnalysis/CCAlarm", 250},
    {"tns1:IntelligentAnalysis/PDAlarm", 194},
    {"tns1:IntelligentAnalysis/PerimeterAlarm", 215},
    {"tns1:IntelligentAnalysis/OSCAlarm", 194},
    {"tns1:Bright/ImagingService", 207},
};

// Asked for when subscribing and again at each renewal, so one wait in run_alarm has to end before
// this runs out.
constexpr int kTerminationSec = 1000;

}  // namespace

int alarm_type_of(std::string_view topic) {
  for (const auto &e : kTopics)
    if (topic == e.topic) return e.type;
  return 0;
}

// Picks the fields out by plain text search, without parsing the XML. Only the time is required: a
// missing data item gives state 0 and a missing token channel 0, while a time that does not fit
// returns false with out left cleared.
bool build_alarm_record(std::string_view message, alarm_record &out) {
  out = alarm_record{};
  const std::string msg(message);
  // UtcTime="..."
  std::string time_text;
  size_t t = msg.find("UtcTime=\"");
  if (t != std::string::npos) {
    const size_t end = msg.find('"', t + 9);
    if (end != std::string::npos) time_text = msg.substr(t + 9, end - t - 9);
  }
  // Value of the first data item.
  std::string value;
  const size_t data = msg.find("<tt:Data>");
  if (data != std::string::npos) {
    // Each search runs only if the one before it succeeded. Value is looked for after the closing
    // quote of Name, so the same text inside the name is not taken for it.
    const size_t name = msg.find("Name=\"", data);
    const size_t name_end = name == std::string::npos ? name : msg.find('"', name + 6);
    const size_t v = name_end == std::string::npos ? name_end : msg.find("Value=\"", name_end + 1);
    const size_t v_end = v == std::string::npos ? v : msg.find('"', v + 7);
    if (v_end != std::string::npos) value = msg.substr(v + 7, v_end - v - 7);
  }
  // Channel: the number right after "VideoSourceToken" and one more character.
  int channel = 0;
  const size_t vst = msg.find("VideoSourceToken");
  if (vst != std::string::npos && vst + 16 <= msg.size()) {
    const size_t q = msg.find("\"/", vst + 16);
    // VideoSourceToken_2"/ gives 2: the underscore is the one skipped character, and the number
    // ends at the quote. Text that does not start with a digit there gives 0.
    if (q != std::string::npos && q != vst + 16 && vst + 17 <= q) {
      const std::string num = msg.substr(vst + 17, q - vst - 17);
      size_t i = 0;
      while (i < num.size() && isspace(static_cast<unsigned char>(num[i]))) ++i;
      long n = 0;
      while (i < num.size() && isdigit(static_cast<unsigned char>(num[i])) && n < 100000) n = n * 10 + (num[i++] - '0');
      channel = static_cast<int>(n);
    }
  }
  int y, mo, d, h, mi, s;
  char z = 0, extra = 0;
  // Six numbers and the zone letter make seven; extra catches anything after them and makes eight.
  // 2024-05-01T10:20:30Z passes, while a time ending in 30.5Z stores '.' and '5' and is refused.
  if (sscanf(time_text.c_str(), "%04d-%02d-%02dT%02d:%02d:%02d%c%c", &y, &mo, &d, &h, &mi, &s, &z, &extra) != 7 ||
      z != 'Z')
    return false;
  out.channel = channel;
  out.state = value == "true" ? 1 : 0;
  out.year = static_cast<uint16_t>(y);
  out.month = static_cast<uint8_t>(mo);
  out.day = static_cast<uint8_t>(d);
  out.hour = static_cast<uint8_t>(h);
  out.minute = static_cast<uint8_t>(mi);
  out.second = static_cast<uint8_t>(s);
  return true;
}

// The record is a local variable, so the callback has to copy whatever it wants to keep.
void device::notify_alarm(std::string_view topic, std::string_view message, bool) {
  if (topic.empty() || message.empty()) return;
  const int type = alarm_type_of(topic);
  if (!type) return;
  alarm_record rec;
  if (!build_alarm_record(message, rec)) return;
  gate_.call([&] {
    if (msg_cb_ && running_) msg_cb_(static_cast<uint16_t>(type), &rec, sizeof rec, user_data_);
  });
}

void device::pull_callback(const char *topic, const char *message, void *user) {
  // user is the device that run_alarm passes as this. The null checks come first because a
  // string_view cannot be built from a null pointer.
  if (!topic || !message || !user) return;
  static_cast<device *>(user)->notify_alarm(topic, message, false);
}

bool device::subscribe_pull(NVC_Dev_s *h) { return NVC_Event_PullPointSubscription(h, 0) == 0; }

void device::run_alarm(bool subscription, bool pull) {
  // This reference keeps the handle alive until the loop has ended.
  std::shared_ptr<NVC_Dev_s> held = hold_handle();
  if (!held) return;
  NVC_Dev_s *h = held.get();
  std::string local, ip;
  {
    // Copied out so that the lock is not held during the network calls below.
    std::lock_guard<std::mutex> lock(mutex_);
    local = local_addr_;
    ip = ip_;
  }
  const bool push_possible = subscription && !local.empty();
  alarm_server &server = alarm_server::instance();
  const layer_settings &cfg = layer_settings::instance();
  // A device that offers pull points is polled at its own pull point; push only for the others.
  if (pull) {
    if (!subscribe_pull(h)) return;
  } else {
    if (!push_possible) return;
    // Registered before the device is asked to subscribe, so a notification sent at once can
    // already find its entry.
    server.subscribe(weak_from_this(), ip, true);
    WZNet_EvnetInfo_s info{};
    info.termination_sec = kTerminationSec;
    snprintf(info.local_ip, sizeof info.local_ip, "%s", local.c_str());
    info.local_port = server.local_port();
    if (NVC_Event_SubscribeProcess(h, &info) != 0) return;
    if (NVC_Event_SetSynchronizationPoint(h) != 0) {
      server.subscribe(weak_from_this(), ip, false);
      return;
    }
  }
  bool resubscribe = false;
  while (connected_ && running_) {
    if (pull) {
      if (!wait_event(false, cfg.alarm_wait_ms)) break;
      // A pull point the device has dropped (expired or forgotten) is made again.
      if (resubscribe && connected_ && running_) {
        // On failure the flag stays set and the loop goes back to the wait, which spaces out the
        // attempts.
        if (!subscribe_pull(h)) continue;
        resubscribe = false;
      }
      struct soap *ctx = nullptr;
      char *url = nullptr;
      if (NVC_Event_PullMsg_CreateSoap(h, ctx, url) == 0 && ctx) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          pull_soap_ = ctx;
          pull_url_ = url;
        }
        int r = -1;
        // The flags are tested again once the pointers are published, so a stop that came before
        // that is noticed here. r then stays -1, which is no fault code and causes no new
        // subscription.
        if (connected_ && running_) r = NVC_Event_PullMsg_Method(h, ctx, url, cfg.pull_timeout_ms, 5, &pull_callback, this);
        {
          // Cleared before the context is destroyed, so whoever takes the lock next finds no
          // dangling pointer.
          std::lock_guard<std::mutex> lock(mutex_);
          pull_soap_ = nullptr;
          pull_url_ = nullptr;
        }
        NVC_Event_PullMsg_DestroySoap(ctx, url);
        // A fault is the device refusing this pull point (expired or forgotten).
        if (r == SOAP_CLI_FAULT || r == SOAP_SVR_FAULT) resubscribe = true;
      }
    } else {
      if (!wait_event(false, cfg.alarm_wait_ms)) break;
      if (connected_ && running_) NVC_Event_Renew(h, kTerminationSec);
    }
  }
  if (running_) NVC_Event_UnSubscribe(h);
  if (!pull) server.subscribe(weak_from_this(), ip, false);
}

bool device::query_alarm(const char *address, unsigned) {
  alarm_server &server = alarm_server::instance();
  server.subscribe(weak_from_this(), address ? address : "", true);
  server.start();
  return true;
}

bool device::unsubscribe_alarm(const char *address, unsigned) {
  alarm_server &server = alarm_server::instance();
  server.subscribe(weak_from_this(), address ? address : "", false);
  server.stop();
  return true;
}

// Returns -1 when the server is already in the state asked for, and 0 when it was told to change.
int device::access_alarm(int start) {
  alarm_server &server = alarm_server::instance();
  if (start) {
    if (server.is_running()) return -1;
    server.start();
    return 0;
  }
  if (!server.is_running()) return -1;
  server.stop();
  return 0;
}

}  // namespace wz_onvifs
