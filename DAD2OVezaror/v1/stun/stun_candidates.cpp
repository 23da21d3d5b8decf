/*
 * Keeps the endpoints one STUN session can punch and compares the STUN servers' reports to decide
 * when batch punching starts or stops. Addresses enter through the set methods and the server
 * reports, and leave as lists from syn_pass and verify_pass for the caller to send to. A server's
 * first candidate report runs from handle_candidate through add_by_stun_server and, once the last
 * server has reported, into all_server_recv_candidate. Progress is written into the settings
 * shared through cfg_, so set_config has to come first: without it the report handlers return -44
 * and verify_pass gives nothing.
 */
#include "v1/stun/stun_candidates.h"

#include <algorithm>

namespace wz_p2p_v1 {

const char *candidate_type_name(uint32_t type) {
  // The order must follow candidate_type, which starts at 1: type 7 reads names[6],
  // "fd0_synack_addr". Type 0 and anything above 11 give "unknown", so a new type needs both a
  // name and a higher bound.
  static const char *const names[] = {"turn_server",     "stun_server",     "turn_candidate",
                                      "local_candidate", "stun_candidate",  "fd0_null_addr",
                                      "fd0_synack_addr", "fdx_null_addr",   "fdx_synack_addr",
                                      "batch_port_addr", "batch_fd_addr"};
  return type >= 1 && type <= 11 ? names[type - 1] : "unknown";
}

stun_candidates::stun_candidates(bool fd0, std::weak_ptr<batch_listener> listener)
    : fd0_(fd0), listener_(std::move(listener)) {}

void stun_candidates::set_config(std::shared_ptr<p2p_stun_config> cfg) {
  cfg_ = std::move(cfg);
  if (!fd0_ || !cfg_)
    return;
  for (const auto &s : cfg_->server_list) {
    const std::string key = stun_msg::host_text(s.ip, s.port);
    // An existing entry keeps its win_type and logged flags, so applying settings again resets the
    // state text without letting the first-time stamps be taken anew.
    auto it = pairing_log_.find(key);
    if (it == pairing_log_.end()) {
      pairing_entry e;
      e.win_type = stun_server;
      it = pairing_log_.emplace(key, std::move(e)).first;
    }
    it->second.json["host"] = key;
    it->second.json["state"] = "pair wait";
  }
}

// A missing entry is created; for a known host the type and state are overwritten, while the
// logged flags and recorded times stay.
void stun_candidates::touch_log(const std::string &ip, uint16_t port, uint32_t type) {
  const std::string key = stun_msg::host_text(ip, port);
  auto &e = pairing_log_[key];
  e.json["host"] = key;
  e.json["state"] = "pair wait";
  e.json["type"] = candidate_type_name(type);
  e.win_type = type;
}

namespace {
// A range test, so the four device types must stay adjacent in candidate_type, 6 to 9.
bool learnt_from_device(uint32_t type) { return type >= fd0_null_addr && type <= fdx_synack_addr; }
}  // namespace

// Finds a place for one insert, which may cost the oldest device-learnt record. Call it when
// nothing else can refuse the address, or a record is lost for nothing. An evicted record keeps
// its pairing log entry.
bool stun_candidates::make_room(uint32_t type) {
  if (candidates_.size() < kMaxCandidates)
    return true;
  if (learnt_from_device(type))
    return false;
  auto oldest = candidates_.end();
  // seq grows with each insertion, so the smallest one among the device types is the oldest; the
  // map itself is ordered by key, which says nothing about age.
  for (auto it = candidates_.begin(); it != candidates_.end(); ++it)
    if (learnt_from_device(it->second.type) && (oldest == candidates_.end() || it->second.seq < oldest->second.seq))
      oldest = it;
  if (oldest == candidates_.end())
    return false;
  candidates_.erase(oldest);
  return true;
}

// Callers must have ruled out a duplicate: emplace would leave the old record as it is, yet the
// log would take the new type.
void stun_candidates::insert(uint64_t key, const std::string &ip, uint16_t port, uint32_t type) {
  candidates_.emplace(key, candidate_record{ip, port, type, 0, 0, 0, next_seq_++});
  touch_log(ip, port, type);
}

bool stun_candidates::set_candidate(const std::string &ip, uint16_t port, uint32_t type) {
  const uint64_t key = stun_msg::candidate_key(ip, port);
  if (key == 0)
    return false;
  // A known address keeps its record with the first type and seq, so hearing it again does not
  // delay its eviction; just the log shows the latest type.
  if (candidates_.count(key) != 0) {
    touch_log(ip, port, type);
    return false;
  }
  if (!make_room(type))
    return false;
  insert(key, ip, port, type);
  return true;
}

int stun_candidates::set_local_candidate(const Json::Value &value) {
  int added = 0;
  // JsonCpp allows lookup by name on an object or null, so other values are replaced by null,
  // which then fails the array test and gives 0.
  const Json::Value &list = value.isObject() ? value["candidate"] : Json::Value::nullSingleton();
  if (!list.isArray())
    return 0;
  for (const auto &el : list) {
    if (!el.isObject() || !el["ip"].isString() || !el["port"].isUInt())
      continue;
    const std::string ip = el["ip"].asString();
    // Keeps the low 16 bits: 65616 becomes 80, and 65536 becomes 0, which has no key and is
    // skipped below.
    const auto port = static_cast<uint16_t>(el["port"].asUInt() & 0xFFFF);
    const uint64_t key = stun_msg::candidate_key(ip, port);
    // make_room stands last because it may evict: an invalid or known address has to be turned
    // away before that. Addresses already in the batch table are skipped too, which set_candidate
    // does not check.
    if (key == 0 || candidates_.count(key) != 0 || batch_syns_.count(key) != 0 || !make_room(local_candidate))
      continue;
    insert(key, ip, port, local_candidate);
    ++added;
  }
  return added;
}

void stun_candidates::record_batch_syn(const batch_domain_port &addr, uint32_t type, uint32_t number,
                                       uint32_t elapsed) {
  const uint64_t key = stun_msg::candidate_key(addr.ip, addr.port);
  if (key == 0)
    return;
  // A repeat raises syn_count and leaves the first type, number and time in place. seq is 0
  // because this table has no eviction.
  auto it = batch_syns_.find(key);
  if (it == batch_syns_.end())
    batch_syns_.emplace(key, candidate_record{addr.domain, addr.port, type, number, elapsed, 1, 0});
  else
    ++it->second.syn_count;
}

bool stun_candidates::in_candidates(const std::string &ip, uint16_t port) const {
  const uint64_t key = stun_msg::candidate_key(ip, port);
  return key != 0 && candidates_.count(key) != 0;
}

bool stun_candidates::in_batch(const std::string &ip, uint16_t port) const {
  const uint64_t key = stun_msg::candidate_key(ip, port);
  return key != 0 && batch_syns_.count(key) != 0;
}

const candidate_record *stun_candidates::find(const std::string &ip, uint16_t port,
                                              bool from_candidates) const {
  const auto &table = from_candidates ? candidates_ : batch_syns_;
  // An invalid address gives key 0, which is never inserted, so it ends as null too. The pointer
  // refers into the map and holds until that record is erased, which make_room can do in
  // candidates_.
  const auto it = table.find(stun_msg::candidate_key(ip, port));
  return it == table.end() ? nullptr : &it->second;
}

// Key order means port first, since the port fills the high bits. Use the pointers before adding
// another address, as make_room may erase a record they refer to.
std::vector<const candidate_record *> stun_candidates::syn_pass(uint32_t elapsed) {
  std::vector<const candidate_record *> out;
  for (auto &[key, r] : candidates_) {
    if (r.port == 0)
      continue;
    // Zero marks a record not yet stamped; syn_count rises together with the stamp, not on later
    // passes.
    if (r.first_syn_time == 0) {
      r.first_syn_time = elapsed;
      ++r.syn_count;
    }
    out.push_back(&r);
  }
  return out;
}

std::vector<stun_msg::endpoint4> stun_candidates::verify_pass(uint32_t elapsed) {
  std::vector<stun_msg::endpoint4> out;
  if (!cfg_)
    return out;
  for (const auto &s : cfg_->server_list) {
    // A candidate report sets this flag too, so either kind of report ends the verify codes to
    // this server.
    if (s.is_recv_ok)
      continue;
    // A server named by anything but a dotted IPv4 cannot be asked; the pass goes on.
    const auto a = stun_msg::parse_ipv4(s.ip);
    if (!a || s.port == 0)
      continue;
    out.push_back({*a, s.port});
    // find does not create an entry, so a session without server entries gains none here. The flag
    // keeps the time of the first send, though the server is asked again on later passes.
    auto it = pairing_log_.find(stun_msg::host_text(s.ip, s.port));
    if (it != pairing_log_.end() && !it->second.verify_logged) {
      it->second.verify_logged = true;
      it->second.json["send_verify_code"] = elapsed;
    }
  }
  return out;
}

// Needs cfg_ to be set; report_sender checks it before calling. The address is matched as text, so
// both sides need the same spelling.
server_info *stun_candidates::find_server(const std::string &ip, uint16_t port) {
  for (auto &s : cfg_->server_list)
    if (s.ip == ip && s.port == port)
      return &s;
  return nullptr;
}

bool stun_candidates::is_server(const std::string &ip, uint16_t port) const {
  return cfg_ && std::any_of(cfg_->server_list.begin(), cfg_->server_list.end(),
                             [&](const server_info &s) { return s.ip == ip && s.port == port; });
}

server_info *stun_candidates::report_sender(const std::string &ip, uint16_t port, int no_fd0, bool &log, int &rc) {
  // Preset for the return below; without settings `log` stays as the caller had it.
  rc = -44;
  if (!cfg_)
    return nullptr;
  log = false;
  rc = 0;
  // Only a STUN server's report counts: one from anyone else is dropped on every socket.
  server_info *s = find_server(ip, port);
  if (s == nullptr)
    return nullptr;
  if (!fd0_) {
    rc = no_fd0;
    return nullptr;
  }
  return s;
}

int stun_candidates::handle_ok(const std::string &ip, uint16_t port, uint32_t elapsed, bool &log) {
  int rc = 0;
  server_info *s = report_sender(ip, port, -42, log, rc);
  if (s == nullptr)
    return rc;
  // Stamped before the is_recv_ok test: a candidate report may already have set that flag, and the
  // time of the first ok would then be missed.
  auto it = pairing_log_.find(stun_msg::host_text(ip, port));
  if (it != pairing_log_.end() && !it->second.ok_logged) {
    it->second.ok_logged = true;
    it->second.json["recv_ok"] = elapsed;
  }
  if (s->is_recv_ok)
    return 0;
  s->is_recv_ok = true;
  log = true;
  cfg_->is_all_recv_ok = std::all_of(cfg_->server_list.begin(), cfg_->server_list.end(),
                                     [](const server_info &x) { return x.is_recv_ok; });
  return 0;
}

int stun_candidates::handle_candidate(const std::string &ip, uint16_t port,
                                      const stun_msg::candidate_fields &c, uint32_t elapsed, bool &log) {
  int rc = 0;
  server_info *s = report_sender(ip, port, -43, log, rc);
  if (s == nullptr)
    return rc;
  // Once all servers have reported, further reports change nothing, and the comparisons below do
  // not run again while the flag stands.
  if (cfg_->is_all_recv_candidate)
    return 0;
  const std::string first_ip = stun_msg::ipv4_text(c.first.addr);
  const std::string cand_ip = stun_msg::ipv4_text(c.cand.addr);
  auto it = pairing_log_.find(stun_msg::host_text(ip, port));
  if (it != pairing_log_.end() && !it->second.candidate_logged) {
    it->second.candidate_logged = true;
    it->second.json["recv_candidate"] = elapsed;
    it->second.json["state"] = "pair wait";
    it->second.json["candidate"] = stun_msg::host_text(cand_ip, c.cand.port);
  }
  // A candidate report counts as the server's ok, even if no ok datagram arrived.
  const bool ok_newly = !s->is_recv_ok;
  s->is_recv_ok = true;
  bool cand_newly = false;
  if (!s->is_recv_candidate) {
    // Set before add_by_stun_server so that this server is included in `reported`; its candidate
    // address is stored after the call, so the report is not compared with itself.
    s->is_recv_candidate = true;
    log = true;
    (void)add_by_stun_server(cand_ip, c.cand.port);
    // add_by_stun_server may not grow the server list, but look the entry up again for safety.
    s = find_server(ip, port);
    s->first_ip = first_ip;
    s->first_port = c.first.port;
    s->candidate_ip = cand_ip;
    s->candidate_port = c.cand.port;
    cand_newly = true;
  }
  if (!ok_newly && !cand_newly)
    return 0;
  const auto &list = cfg_->server_list;
  if (std::all_of(list.begin(), list.end(), [](const server_info &x) { return x.is_recv_ok; }))
    cfg_->is_all_recv_ok = true;
  if (cand_newly &&
      std::all_of(list.begin(), list.end(), [](const server_info &x) { return x.is_recv_candidate; })) {
    // The comparison that follows reads first_ip and first_port of all servers, so it must come
    // after they are stored above.
    cfg_->is_all_recv_candidate = true;
    (void)all_server_recv_candidate();
  }
  return 0;
}

namespace {
bool in_list(const std::vector<batch_domain_port> &l, const std::string &ip, uint16_t port) {
  return std::any_of(l.begin(), l.end(),
                     [&](const batch_domain_port &b) { return b.domain == ip && b.port == port; });
}
batch_domain_port make_batch(const std::string &ip, uint16_t port) {
  return {ip, port, stun_msg::parse_ipv4(ip).value_or(0)};
}
}  // namespace

// Compares a new endpoint with those the servers reported earlier. Say the first server reported
// X:4000: nothing was added then, as there was nothing to match. If the second reports X:4000 too,
// it goes to batch_fd_list and becomes a candidate; X:4001 goes to batch_port_list alone; another
// address Y becomes a plain candidate.
int stun_candidates::add_by_stun_server(const std::string &ip, uint16_t port) {
  if (!cfg_)
    return -44;
  if (cfg_->server_list.empty())
    return 0;
  size_t reported = 0;
  bool matched = false;
  bool start_fd = false;
  bool start_port = false;
  for (const auto &s : cfg_->server_list) {
    if (!s.is_recv_candidate)
      continue;
    ++reported;
    if (s.candidate_ip != ip)
      continue;
    matched = true;
    if (s.candidate_port == port) {
      // The same endpoint through two servers: the NAT keeps its mapping (cone); punch it.
      if (!in_candidates(ip, port) && !in_batch(ip, port))
        set_candidate(ip, port, stun_candidate);
      if (!in_list(cfg_->batch_fd_list, ip, port))
        cfg_->batch_fd_list.push_back(make_batch(ip, port));
      // The request flag lives in the shared settings, so the start is asked for once, however
      // many servers match.
      if (!cfg_->batch_fd_requested && !cfg_->batch_fd_list.empty()) {
        cfg_->batch_fd_requested = true;
        start_fd = true;
      }
    } else {
      // Same address, another port per server: a symmetric NAT; predict ports.
      if (!in_list(cfg_->batch_port_list, ip, port))
        cfg_->batch_port_list.push_back(make_batch(ip, port));
      if (!cfg_->batch_port_requested && !cfg_->batch_port_list.empty()) {
        cfg_->batch_port_requested = true;
        start_port = true;
      }
    }
  }
  // `reported` includes the server now reporting, so more than 1 means another came before, and
  // none of them had this address.
  if (!matched && reported > 1 && !in_candidates(ip, port) && !in_batch(ip, port))
    set_candidate(ip, port, stun_candidate);
  // Notify after the walk: the listener may touch the settings' lists.
  if (auto l = listener_.lock()) {
    if (start_fd)
      l->notify_start_batch_fd();
    if (start_port)
      l->notify_start_batch_port();
  }
  return 0;
}

int stun_candidates::all_server_recv_candidate() {
  if (!cfg_)
    return -44;
  const auto &list = cfg_->server_list;
  // With an entry in batch_fd_list no stop is asked for; with fewer than two servers there is no
  // pair to compare.
  if (!cfg_->batch_fd_list.empty() || list.size() < 2)
    return 0;
  // Each pair is compared once. The first with equal `first` endpoints asks for the stop, and
  // returning there keeps it to a single notice.
  for (size_t i = 0; i < list.size(); ++i)
    for (size_t j = i + 1; j < list.size(); ++j)
      if (list[i].is_recv_candidate && list[j].is_recv_candidate && list[i].first_ip == list[j].first_ip &&
          list[i].first_port == list[j].first_port) {
        if (auto l = listener_.lock())
          l->notify_stop_batch();
        return 0;
      }
  return 0;
}

// index_ stops at the list's size, so it cannot run past the end: {100, 300} gives 100, 300, 300
// and so on. An empty list gives 500 on each call.
uint32_t retransmit_schedule::next() {
  if (list_.empty())
    return 500;
  if (index_ >= list_.size())
    return list_.back();
  return list_[index_++];
}

}  // namespace wz_p2p_v1
