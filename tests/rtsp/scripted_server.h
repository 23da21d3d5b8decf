// A scripted RTSP server on loopback (127.0.0.1 unless told) for the cases gst-rtsp-server cannot show: it reads the
// client's requests and answers each as the test's script says (a reply, silence, or closing the
// connection), and the test can push interleaved data to the newest connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rtsptest {

struct ScriptedRequest {
  int connection = 0;  // 1 for the first accepted connection
  std::string method;
  std::string cseq;
  std::string text;
  std::chrono::steady_clock::time_point at;
};

struct ScriptedAnswer {
  enum { reply, silence, hang_up } what = reply;
  std::string bytes;
};

class ScriptedRtspServer {
 public:
  using script = std::function<ScriptedAnswer(const ScriptedRequest&)>;
  // Listens on the IPv4 loopback address given (a port the system picks).
  explicit ScriptedRtspServer(script s, const char* address = "127.0.0.1");
  ~ScriptedRtspServer();
  ScriptedRtspServer(const ScriptedRtspServer&) = delete;
  ScriptedRtspServer& operator=(const ScriptedRtspServer&) = delete;

  uint16_t port() const { return port_; }
  std::vector<ScriptedRequest> requests();
  int connections();
  int ended_by_client();  // connections the client closed
  // Waits until pred holds; pred may use the accessors.
  bool wait(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(8));
  // Sends bytes on the newest open connection; false when there is none or the send fails.
  bool push(const std::string& bytes);
  // Sends bytes on the newest open connection once its PLAY has come (media sent before would be
  // no reply to the client, which would give the connection up); false when it has not.
  bool push_playing(const std::string& bytes);
  // Closes the newest open connection.
  void hang_up();
  size_t count(const std::string& method);

 private:
  struct conn {
    int fd = -1;
    int number = 0;
    std::string pending;
    bool hung_up = false;
  };
  void loop();
  void handle(conn& c);
  bool send_newest(const std::string& bytes, bool playing_only);

  script script_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::mutex send_mutex_;
  std::condition_variable cv_;
  std::vector<conn> conns_;
  std::vector<ScriptedRequest> requests_;
  uint64_t changes_ = 0;  // bumped with every notify
  int accepted_ = 0;
  int ended_by_client_ = 0;
  bool stopping_ = false;
};

// Replies of a well-behaved server to the requests of one H.264 stream; timeout is announced
// in the Session header when not 0.
std::string reply_ok(const ScriptedRequest& r, const std::string& headers = {}, const std::string& body = {});
ScriptedAnswer standard_answer(const ScriptedRequest& r, uint16_t port, uint32_t timeout = 0);
// One interleaved RTP packet on channel 0 carrying payload.
std::string interleaved_rtp(uint16_t seq, uint32_t timestamp, bool marker, const std::string& payload,
                            uint8_t channel = 0);
// An H.264 IDR picture sent as one NAL unit: one 'I' frame.
std::string idr_packet(uint16_t seq, uint32_t timestamp);

// Runs fn every period on a thread of its own until destroyed (a server sending at a pace).
class Ticker {
 public:
  Ticker(std::chrono::milliseconds period, std::function<void()> fn);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace rtsptest
