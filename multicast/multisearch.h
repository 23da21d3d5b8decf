// The engine of one multicast exchange: one UDP socket per local interface address, one request
// datagram through each, replies collected until the timer ends the run, then opened and
// reported. Everything but clear_all() runs on the thread that owns the engine.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <hl/net/sender_quota.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "BatchResult.h"
#include "Requests.h"
#include "Sealing.h"
#include "SearchResult.h"

namespace multicast {

struct RawReply {
  std::string encData;    // the reply's sealed blob
  std::string replyKey;   // the reply's own key field, empty when absent
  std::string senderKey;  // the envelope's key field
};

class multisearch {
 public:
  // Replies one run keeps at most: far more than any network answers one request with, and a
  // bound on what a flood of distinct replies can make the engine hold. One sender address gets
  // a share of it, so a sender of reply after made-up reply crowds out no device elsewhere.
  static constexpr size_t kMaxKeptReplies = hl::sender_quota::kTotal;
  static constexpr size_t kMaxRepliesPerSender = hl::sender_quota::kPerSender;

  multisearch(const std::string& group4, const std::string& group6, uint16_t port);
  ~multisearch();
  multisearch(const multisearch&) = delete;
  multisearch& operator=(const multisearch&) = delete;

  void set_search_param(const MultiSearchReq_* req);
  int set_activate_param(const MultiActivateReq_* req);
  int set_update_param(const MultiUpdateReq_* req);
  int set_authop_param(const MultiAuthOP_* req);

  void check_native();
  void recv_message();
  void send_search_msg();
  void send_activate_msg();
  void send_update_msg(bool second);
  void send_auth_msg(bool repeat);

  void decrypt_all_msg();
  void load_search_result();
  void load_activate_result();
  void load_update_result(bool second);
  void clean_results();

  // Ends the run from any thread; a stop before the request is sent ends the run at once.
  void clear_all();

  // Inspection, for the thread bodies and tests.
  size_t socketCount() const { return sockets4_.size() + sockets6_.size(); }
  const std::vector<RawReply>& keptReplies() const { return replies_; }
  const std::vector<DEVICE_INFO>& devices() const { return devices_; }
  const std::vector<ActivateInfo>& activateEntries() const { return activateInfo_; }
  const std::vector<UpdateInfo>& updateEntries() const { return updateInfo_; }
  size_t droppedDatagrams() const { return dropped_; }
  // Replies refused in this run because their sender's share or the cap was used up.
  size_t refusedReplies() const { return quota_.refused(); }
  bool stopRequested() const { return stopRequested_; }
  // Handles one received datagram as the receive completion does (tests feed it directly).
  void handle_datagram(const uint8_t* data, size_t n, const hl::sender_address& from);
  // Makes the run's key pair without sending (tests that feed replies directly).
  bool make_key_pair() { return new_key_pair(); }
  const std::string& public_key_field() const { return keys_.field(); }

 private:
  using udp = boost::asio::ip::udp;
  struct Socket;

  bool open_socket(const boost::asio::ip::address& local, unsigned scope);
  void start_receive(const std::shared_ptr<Socket>& s);
  enum class ReadEnd { Empty, Budget, PastTheEnd, Failed };
  // Takes in up to `max` datagrams queued on the socket that arrived by the run's end, without
  // opening any, until `until`.
  ReadEnd read_in_time(Socket& s, int max,
                       std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max());
  // Keeps one datagram's reply for opening; counts a datagram that holds none.
  void take_datagram(const uint8_t* data, size_t n, const hl::sender_address& from);
  void run_exchange(const std::string& datagram);
  // At the time-out what came in time is still read; at a stop or a completed batch nothing.
  void stop_running(bool timedOut);
  bool decrypt_message(const Key32& peer, const std::string& blob, const std::string& senderKey);
  bool new_key_pair();
  void open_pending();
  template <typename Req>
  void take_callback(const Req* req, MultiResultCallback* cb, void** user);
  // Takes in a batch request's device list; a list that cannot be read or sent is reported
  // through the callback and refused.
  template <typename Entry, typename TakeIn, typename Build>
  int take_batch(const MultiBatchReq_* req, MultiResultCallback* cb, void** user,
                 std::vector<Entry>* entries, TakeIn takeIn, Build build);

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::steady_timer timer_;
  boost::asio::ip::address_v4 group4_;
  boost::asio::ip::address_v6 group6_;
  uint16_t port_;
  KeyPair keys_;
  // Per-run AES keys of the peers; filled as replies arrive so that opening after the run
  // is quick even for a thousand devices.
  std::unique_ptr<Opener> opener_;

  MultiResultCallback searchCb_ = nullptr, activateCb_ = nullptr, updateCb_ = nullptr,
                      authCb_ = nullptr;
  void *searchUser_ = nullptr, *activateUser_ = nullptr, *updateUser_ = nullptr,
       *authUser_ = nullptr;
  uint32_t delay_ = 200;
  int32_t timeout_ = 3000;
  bool mustUnderstand_ = false;
  std::string manufactures_;
  bool extended_ = false;

  bool running_ = false;          // touched on the engine thread only
  std::chrono::steady_clock::time_point runEnd_;  // the time-out; later datagrams are not read
  unsigned generation_ = 0;       // completions of an earlier run are ignored
  std::atomic<bool> stopRequested_{false};
  std::vector<std::shared_ptr<Socket>> sockets4_, sockets6_;
  std::vector<RawReply> replies_;
  size_t opened_ = 0;          // replies_[0, opened_) have been opened
  bool searching_ = false;     // the current run is a search
  // A batch exchange ends before its timeout once every listed device has answered (with
  // success, unless any answer will do); later copies could not change the result.
  enum class BatchWait { None, AnyAnswer, Success };
  BatchWait batchWait_ = BatchWait::None;
  std::set<std::string> unanswered_;  // raw dev ids still awaited in this exchange
  template <typename Entry>
  void await_answers(const std::vector<Entry>& entries, BatchWait wait);
  void answered(const std::string& devId, bool success);
  std::set<std::string> seenSearchReplies_;  // identical copies of one answer are kept once
  hl::sender_quota quota_;                   // of replies_, per run
  size_t dropped_ = 0;
  std::vector<DEVICE_INFO> devices_;
  std::vector<std::string> deviceTexts_;  // JSON of devices_[i], written as each is opened
  std::vector<ActivateRes> activateRes_;
  std::vector<UpdateRes> updateRes_;
  std::vector<ActivateInfo> activateInfo_;
  std::vector<UpdateInfo> updateInfo_;
  std::vector<AuthOpInfo> authInfo_;
};

}  // namespace multicast
