#pragma once
// The punching knowledge of one STUN session, without I/O or clock: the candidate and batch syn
// tables, the pairing log, the STUN servers' ok and candidate reports and the NAT comparison of
// those reports, which asks the owner to start or stop batch punching.

#include <json/json.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "v1/common/p2p_config.h"
#include "v1/stun/stun_msg.h"

namespace wz_p2p_v1 {

enum candidate_type : uint32_t {
  turn_server = 1,
  stun_server = 2,
  turn_candidate = 3,
  local_candidate = 4,
  stun_candidate = 5,
  fd0_null_addr = 6,
  fd0_synack_addr = 7,
  fdx_null_addr = 8,
  fdx_synack_addr = 9,
  batch_port_addr = 10,
  batch_fd_addr = 11,
};
const char *candidate_type_name(uint32_t type);

struct candidate_record {
  std::string ip;
  uint16_t port = 0;
  uint32_t type = 0;
  uint32_t number = 0;
  uint32_t first_syn_time = 0;
  uint32_t syn_count = 0;
  uint64_t seq = 0;  // order of addition
};

struct pairing_entry {
  Json::Value json{Json::objectValue};
  uint32_t win_type = 0;
  bool verify_logged = false;
  bool ok_logged = false;
  bool candidate_logged = false;
};

// What the NAT comparison asks of the punching manager.
class batch_listener {
 public:
  virtual ~batch_listener() = default;
  virtual void notify_start_batch_port() = 0;
  virtual void notify_start_batch_fd() = 0;
  virtual void notify_stop_batch() = 0;
};

class stun_candidates {
 public:
  stun_candidates(bool fd0, std::weak_ptr<batch_listener> listener);

  // Keeps the shared settings; the primary session makes a pairing log entry per server.
  void set_config(std::shared_ptr<p2p_stun_config> cfg);
  const std::shared_ptr<p2p_stun_config> &config() const { return cfg_; }
  bool fd0() const { return fd0_; }

  // Every candidate gets a syn on every pass: the table holds at most this many.
  static constexpr size_t kMaxCandidates = 64;
  // Adds a learnt address unless present, not a dotted IPv4 with a port, or the table is full;
  // true when added. When full, an address of the router or the STUN servers takes the place of
  // the oldest one learnt from the device's datagrams; those themselves are refused.
  bool set_candidate(const std::string &ip, uint16_t port, uint32_t type);
  // The device's LAN addresses, value["candidate"] = [{"ip", "port"}]; gives the count added.
  int set_local_candidate(const Json::Value &value);
  // Records one batch syn; a second one to the same address only counts.
  void record_batch_syn(const batch_domain_port &addr, uint32_t type, uint32_t number, uint32_t elapsed);

  bool in_candidates(const std::string &ip, uint16_t port) const;
  bool in_batch(const std::string &ip, uint16_t port) const;

  // The records of one syn pass in key order; stamps first syn times.
  std::vector<const candidate_record *> syn_pass(uint32_t elapsed);
  // The servers a verify pass sends to (list order, not yet ok, dotted IPv4 only).
  std::vector<stun_msg::endpoint4> verify_pass(uint32_t elapsed);

  // Whether ip:port is one of the STUN servers of the settings.
  bool is_server(const std::string &ip, uint16_t port) const;
  // STUN server reports; results are 0 or the library's error codes. `log` tells whether the
  // report was new. A report from an endpoint that is no STUN server changes nothing and gives
  // 0, on the primary socket and on a batch one alike; a server's report to a batch socket is a
  // fault of the pairing (-42, -43).
  int handle_ok(const std::string &ip, uint16_t port, uint32_t elapsed, bool &log);
  int handle_candidate(const std::string &ip, uint16_t port, const stun_msg::candidate_fields &c,
                       uint32_t elapsed, bool &log);

  const candidate_record *find(const std::string &ip, uint16_t port, bool from_candidates) const;
  std::map<std::string, pairing_entry> &pairing_log() { return pairing_log_; }
  const std::map<uint64_t, candidate_record> &candidates() const { return candidates_; }
  const std::map<uint64_t, candidate_record> &batch_syns() const { return batch_syns_; }

 private:
  server_info *find_server(const std::string &ip, uint16_t port);
  // The STUN server a report came from; null when the report goes no further, with rc its
  // result: 0 (from anyone else: dropped), -44 (no settings) or no_fd0 (no primary socket).
  server_info *report_sender(const std::string &ip, uint16_t port, int no_fd0, bool &log, int &rc);
  void touch_log(const std::string &ip, uint16_t port, uint32_t type);
  int add_by_stun_server(const std::string &ip, uint16_t port);
  int all_server_recv_candidate();
  bool make_room(uint32_t type);
  void insert(uint64_t key, const std::string &ip, uint16_t port, uint32_t type);

  bool fd0_;
  std::weak_ptr<batch_listener> listener_;
  std::shared_ptr<p2p_stun_config> cfg_;
  std::map<uint64_t, candidate_record> candidates_;
  std::map<uint64_t, candidate_record> batch_syns_;
  std::map<std::string, pairing_entry> pairing_log_;
  uint64_t next_seq_ = 0;
};

// The verify code's repeat intervals: list[0], list[1], ... then the last value for good.
class retransmit_schedule {
 public:
  explicit retransmit_schedule(std::vector<uint32_t> list) : list_(std::move(list)) {}
  uint32_t next();

 private:
  std::vector<uint32_t> list_;
  size_t index_ = 0;
};

}  // namespace wz_p2p_v1
