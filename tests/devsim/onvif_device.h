// Simulated ONVIF device: the SOAP device, media, media2, imaging, DeviceIO and event services
// over HTTP and HTTPS, with HTTP Digest and WS-UsernameToken, answering as a camera or as a
// recorder. Tests script its events, inject faults and read back what the requests carried.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "onvif_ptz_state.h"
#include "onvif_ops_state.h"

struct soap;

namespace devsim {

enum class OnvifAuth {
  None,    // every request is served
  Digest,  // HTTP Digest only (a 401 challenge otherwise)
  Wsse,    // WS-UsernameToken only (a NotAuthorized fault otherwise)
  Either,  // either one
};

struct OnvifDeviceConfig {
  std::string bind_ip = "127.0.0.1";
  std::string advertise_ip = "127.0.0.1";  // host part of the advertised service addresses
  int channels = 1;                         // 1: camera, 4: recorder
  bool recorder = false;                    // a recorder (search service, DeviceIO) even with one channel
  bool concurrent = false;                  // each connection served on a thread of its own
  bool recorder_ptz = false;                // a recorder that offers PTZ on each of its channels
  bool media2 = false;
  std::string user = "admin";
  std::string password = "admin123";
  OnvifAuth auth = OnvifAuth::Either;
  std::string manufacturer = "JTDevsim";
  std::string model = "IPC-1";
  std::string firmware = "V1.0.0";
  std::string serial = "SN0001";
  std::string hardware_id = "HW100";
  std::string mac = "00:12:ab:34:cd:56";
  std::string name = "IPC";          // the "name" scope
  std::string hardware = "X100";     // the "hardware" scope
  std::string token_prefix;          // put before every profile token (for long tokens)
  std::string uri_query;             // put after every stream URI (for long URIs)
  std::string stream_host;           // host of the stream URIs; empty: advertise_ip
  int stream_port = 554;             // port of the stream URIs
  std::string subscription_address;  // given out for every subscription; empty: its own address
  std::string cert_pem;              // key and certificate (PEM file); empty: no HTTPS
  int http_port = 0;                 // 0: ephemeral
  // Network settings the device starts with (its answers to the network queries).
  int net_prefix = 24;
  std::string net_gateway = "192.168.1.1";
  std::string net_dns = "192.168.1.2";
  bool net_dhcp = false;
  int net_rtsp_port = 554;
  int https_port = 0;
  bool subscription_policy = false;  // the event service's WSSubscriptionPolicySupport
  bool pull_point = true;            // the event service's WSPullPointSupport
  std::string notify_prefix = "wsnt";  // prefix of the WS-BaseNotification elements it pushes
  bool push_on_event = true;  // push each scripted event at once; off: the test pushes with push_events
};

// What a client sent, as the device saw it.
struct OnvifRequest {
  std::string op;
  bool digest = false;  // carried an HTTP Digest authorization
  bool wsse = false;    // carried a WS-UsernameToken
  bool authorized = false;
  std::string to;      // WS-Addressing To header, when sent
  std::string action;  // WS-Addressing Action header, when sent
  std::string path;    // the HTTP request path
  std::string body;    // the request's XML as it arrived (after the HTTP head)
  std::string reply;   // the answer as it went out (HTTP head and XML; its first 64 KiB)
  long long seq = 0;   // order of arrival
  std::chrono::steady_clock::time_point arrived{};   // when its head and body were in
  std::chrono::steady_clock::time_point answered{};  // when its answer began to go out
};

// One notification the device hands to its subscribers, in script order.
struct OnvifEvent {
  std::string topic;
  std::string message;  // the XML inside wsnt:Message
};

struct OnvifSubscription {
  int id = 0;
  bool pull = false;
  std::string path;      // where its manager or pull point is served
  std::string consumer;  // push: the consumer address the client gave
  time_t expires = 0;
  bool ended = false;    // unsubscribed, expired or dropped
  size_t cursor = 0;     // pull: the next scripted event it gets
  int renewals = 0;
  int pulls = 0;
  int sync_points = 0;
};

struct OnvifNetState {
  std::string token = "eth0";
  bool enabled = true;
  bool dhcp = false;
  std::string ip;
  int prefix = 24;
  std::string gateway = "192.168.1.1";
  std::string dns = "192.168.1.2";
  std::string hostname = "devsim-onvif";
  int rtsp_port = 554;
};

// Last change requests, kept whole so tests can check their shape.
struct OnvifChanges {
  bool set_if = false;
  std::string if_token;
  bool if_has_dhcp = false, if_dhcp = false;
  int if_manual_count = 0;
  std::string if_address;
  int if_prefix = -1;
  std::vector<std::string> gateway4;
  std::vector<std::string> dns_manual;
  bool dns_from_dhcp = true;
  std::string hostname;
  std::vector<std::pair<std::string, int>> protocols;  // name, port
  int reboots = 0;
  int factory_default = -1;  // 0 hard, 1 soft
  std::string tz;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::vector<std::string> deleted_users;
  std::vector<std::string> capability_categories;
  std::vector<std::string> profile2_types;
  std::vector<std::string> stream_protocols;
};

// What the media, imaging and relay services answer; a set changes it.
struct OnvifMediaState {
  // media1 encoders (every configuration token answers with these)
  int encoding = 2;  // 0 JPEG, 1 MPEG4, 2 H264, 3 H265 (sent as the text devices use)
  int width = 1920, height = 1080;
  float quality = 4.5f;
  int fps = 25, interval = 1, bitrate = 4096;
  int gov = 50;
  int h264_profile = 3;  // High
  // media2 encoders of a profile: `enc2_count` configurations
  int enc2_count = 1;
  std::string enc2_encoding = "H265";
  float enc2_fps = 12.5f;
  int enc2_bitrate = 6144;
  bool enc2_cbr = true;
  int enc2_gov = 60;
  std::string enc2_profile = "Main";
  int enc2_width = 2560, enc2_height = 1440;
  // video source
  int rotate_mode = 1, rotate_degree = 180;
  int orientation_mode = 0;
  std::string orientation = "LensFilp";
  int bounds_x = 0, bounds_y = 0, bounds_w = 1920, bounds_h = 1080;
  // imaging
  float brightness = 50, saturation = 40, contrast = 60, sharpness = 30;
  int backlight_mode = 1;
  float backlight_level = 10;
  int wdr_mode = 1;
  float wdr_level = 20;
  float noise = 3;
  int focus_mode = 0;
  float focus_speed = 1.5f, focus_near = 0.5f, focus_far = 10;
  int exposure_mode = 1;
  float exposure_time = 1000, min_exposure = 10, max_exposure = 4000, min_gain = 0, max_gain = 80;
  float min_iris = 1, max_iris = 8, iris = 2;
  int wb_mode = 1;
  float cb_gain = 11, cr_gain = 12;
  int ir_cut = 2;  // AUTO
  bool report_white_balance = true;
  // relay outputs
  std::vector<std::string> relays = {"Relay_1", "Relay_2"};
  int relay_mode = 1;  // Bistable
  long long relay_delay_ms = 5000;
  int relay_idle = 1;  // open
};

struct OnvifUser {
  std::string name;
  std::string password;
  int level = 0;
};

class OnvifDevice {
 public:
  explicit OnvifDevice(OnvifDeviceConfig cfg);
  ~OnvifDevice();
  OnvifDevice(const OnvifDevice &) = delete;
  OnvifDevice &operator=(const OnvifDevice &) = delete;

  bool start();
  void stop();
  int http_port() const { return http_port_; }
  int https_port() const { return https_port_; }
  const OnvifDeviceConfig &config() const { return cfg_; }

  std::vector<OnvifRequest> requests() const;
  void clear_requests();
  OnvifChanges changes() const;
  OnvifNetState net() const;
  std::vector<OnvifUser> users() const;
  void set_auth(OnvifAuth auth);

  // Answers every later request of this operation with a SOAP fault; `after` authorized ones are
  // answered as usual first.
  void set_fault(const std::string &op, int after = 0);
  // Holds every later authorized request of this operation unanswered until the client closes
  // its connection (counted by held_closed) or the device stops; `after` are answered first.
  void hold(const std::string &op, int after = 0);
  // Answers every later authorized request of this operation `ms` late, as a slow device does
  // (no answer when the client closes its connection meanwhile). With `concurrent`, the other
  // connections are served meanwhile.
  void set_delay(const std::string &op, long long ms);
  int held() const;         // requests held now
  int held_closed() const;  // held requests whose connection the client closed
  // Answers every later authorized request of this operation with this envelope, written as
  // given: for answers our own bindings would not write (other prefixes, other namespaces).
  void set_answer(const std::string &op, const std::string &envelope);
  // Values of the last requests, as the service operations wrote them down ("Op/Element").
  std::string noted(const std::string &key) const;
  bool was_noted(const std::string &key) const;
  void note(const std::string &key, const std::string &value);
  void clear_notes();

  // Events: scripted notifications reach every pull point in order and are pushed to every
  // live push subscriber; a dropped subscription is one the device has forgotten.
  void script_event(OnvifEvent e);
  void drop_subscriptions();
  std::vector<OnvifSubscription> subscriptions() const;
  std::vector<OnvifEvent> &events_locked() { return events_; }
  std::vector<OnvifSubscription> &subscriptions_locked() { return subs_; }
  std::condition_variable &events_cv() { return events_cv_; }
  bool stopping() const { return stop_; }

  // Used by the service operations (on the server threads).
  void add_reply(long long seq, const std::string &bytes);
  int authorize(struct soap *soap, const char *op, bool public_op = false);
  std::string service_url(const char *path) const;
  std::mutex &mutex() const { return mu_; }
  OnvifNetState &net_locked() { return net_; }
  OnvifChanges &changes_locked() { return changes_; }
  std::vector<OnvifUser> &users_locked() { return users_; }
  // Told of every change of the network settings (on a server thread, no lock held).
  void set_net_listener(std::function<void(const OnvifNetState &)> fn);
  void net_changed();
  OnvifMediaState &media_locked() { return media_; }
  OnvifMediaState media() const;
  void set_media(const OnvifMediaState &m);
  OnvifPtzState &ptz_locked() { return ptz_; }
  OnvifPtzState ptz() const;
  void set_ptz(const OnvifPtzState &p);
  OnvifAnalyticsState &analytics_locked() { return analytics_; }
  OnvifAnalyticsState analytics() const;
  void set_analytics(const OnvifAnalyticsState &a);
  OnvifRecordingState &recording_locked() { return recording_; }
  OnvifRecordingState recording() const;
  void set_recording(const OnvifRecordingState &r);
  OnvifTransferState transfer() const;
  void set_transfer(const OnvifTransferState &t);
  OnvifAudioState audio() const;
  void set_audio(const OnvifAudioState &a);
  OnvifOsdState &osd_locked() { return osd_; }
  OnvifOsdState osd() const;
  void set_osd(const OnvifOsdState &o);

 private:
  void serve(struct soap *master, bool tls);
  void push(const OnvifEvent &e);
  bool wsse_valid(struct soap *soap) const;
  int hold_until_closed(struct soap *soap);
  enum class Linger { elapsed, closed, stopped };
  // Waits `ms` (for ever when negative) unless the client closes its connection or the device
  // stops first.
  Linger linger(struct soap *soap, long long ms);
  void serve_connection(struct soap *c, bool tls);

  OnvifDeviceConfig cfg_;
  mutable std::mutex mu_;
  OnvifNetState net_;
  OnvifChanges changes_;
  std::vector<OnvifUser> users_;
  OnvifMediaState media_;
  OnvifPtzState ptz_;
  OnvifAnalyticsState analytics_;
  OnvifRecordingState recording_;
  OnvifTransferState transfer_;
  OnvifAudioState audio_;
  OnvifOsdState osd_;
  std::vector<OnvifRequest> requests_;
  // Operation -> authorized requests still answered as usual.
  std::map<std::string, int> faults_;
  std::map<std::string, int> holds_;
  std::map<std::string, long long> delays_;
  int held_ = 0, held_closed_ = 0;
  std::map<std::string, std::string> answers_;
  long long next_seq_ = 0;
  std::map<std::string, std::string> notes_;
  std::vector<OnvifEvent> events_;
  std::vector<OnvifSubscription> subs_;
  std::condition_variable events_cv_;
  OnvifAuth auth_;
  struct soap *http_ = nullptr;
  struct soap *https_ = nullptr;
  int http_port_ = 0;
  int https_port_ = 0;
  std::function<void(const OnvifNetState &)> net_listener_;
  std::atomic<bool> stop_{false};
  std::thread http_thread_;
  std::thread https_thread_;
  // The connection threads of a concurrent device (touched by its serving threads and by stop).
  struct Connection {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  std::mutex conns_mu_;
  std::list<Connection> conns_;
};

// The Notify body the device pushes for one event.
std::string notify_body(const OnvifEvent &e, const std::string &prefix);

// Answers WS-Discovery Probes for one device address (UDP 3702, IPv4 group and ff02::c).
class OnvifDiscoveryResponder {
 public:
  OnvifDiscoveryResponder(const OnvifDeviceConfig &cfg, int http_port, int https_port);
  ~OnvifDiscoveryResponder();
  OnvifDiscoveryResponder(const OnvifDiscoveryResponder &) = delete;
  OnvifDiscoveryResponder &operator=(const OnvifDiscoveryResponder &) = delete;

  // Joins the groups on the interface holding the advertised address; port 3702 unless given.
  bool start(int port = 3702);
  void stop();
  int probes() const { return probes_; }

  // Builds the ProbeMatches answer to one Probe datagram; empty when it is no Probe for us.
  std::string answer(const std::string &probe) const;

 private:
  void run();

  OnvifDeviceConfig cfg_;
  int http_port_;
  int https_port_;
  int fd4_ = -1;
  int fd6_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> probes_{0};
  std::thread thread_;
};

}  // namespace devsim
