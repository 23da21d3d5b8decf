/*
 * Files each outgoing search by index and matches incoming datagrams against it, so that a reply
 * reaches the device session that asked. A run opens with packer, which sends the keep-alive and
 * posts net_send_ready for handle_connect_status to pass to the manager. After search_one_id has
 * filed and sent a request, unpacker checks replies and decode_and_parse opens the matching one.
 * info_map_ has no lock and search_one_id uses send_in_loop, so this work belongs on the I/O
 * thread.
 */
#include "v0/multicast/multicast_session.h"

#include <boost/asio/post.hpp>

#include "jt_p2p_error_code.h"
#include "v0/common/log_prefix.h"
#include "v0/common/net_log.h"
#include "v0/multicast/client_manager_multicast.h"
#include "v0/session/call_by.h"

namespace wz_p2p {

namespace {
std::atomic<uint32_t> g_multicast_session_calls{0};
}

multicast_session::multicast_session(io_service& service, const std::shared_ptr<client_manager_multicast>& manager,
                                     multicast::subnet lan)
    : udp_client(service), manager_(manager), lan_(lan) {
  type_ = "mul_sess";
  // A LAN may stay silent for long; without this flag the read-idle count could close the session.
  no_read_timeout_ = true;
  heart_beat_enabled_ = true;
  // The tick count must exceed this value, so a beat falls due on the 61st tick, and is skipped if
  // sends are still queued.
  heart_beat_interval_ = 60;
  P2P_LOG0(tag::v0, info, "{} <multicast_session> create", prefix());
}

multicast_session::~multicast_session() { P2P_LOG0(tag::v0, info, "{} <multicast_session> destroy", prefix()); }

void multicast_session::stop(unsigned reason) {
  P2P_LOG0(tag::v0, info, "{} <multicast_session> stop {}", prefix(), call_by_name(reason));
  udp_client::stop();
}

int multicast_session::pack(buffer& b, uint32_t index, const multicast::digest& hash, const multicast::digest& salt) {
  const auto d = multicast::pack_request(index, hash, salt);
  if (d.empty()) return jt_p2p_proto_serialize_fail;
  return b.append(d.data(), d.size());
}

int multicast_session::packer(buffer& b) {
  auto self = std::static_pointer_cast<multicast_session>(shared_from_this());
  post_call(service(), self, g_multicast_session_calls, "packer", __LINE__, [self] { self->process_connect_status(net_send_ready); });
  (void)multicast::make_hash_and_salt(multicast::kKeepAliveId, hash_iot_, salt_);  // a new salt every run
  const int c = pack(b, multicast::kKeepAliveIndex, hash_iot_, salt_);
  if (c != 0) P2P_LOG0(tag::v0, err, "{} <packer> error:{}", prefix(), c);
  return c;
}

// Reuses the hash and salt that packer stored, so beats repeat the same request until the next
// run.
int multicast_session::packer_heart_beat(buffer& b) {
  const int c = pack(b, multicast::kKeepAliveIndex, hash_iot_, salt_);
  if (c != 0) P2P_LOG0(tag::v0, err, "{} <packer_heart_beat> error:{}", prefix(), c);
  return c;
}

void multicast_session::search_one_id(const _info_multicast_& info) {
  buffer b;
  // Packing comes first so that a request that cannot be sent is never filed.
  if (pack(b, info.index, info.hash_iot, info.salt) != 0) return;
  // emplace keeps an existing entry, so an index must be removed before it is filed again with
  // another hash or salt.
  info_map_.emplace(info.index, info);
  send_in_loop(b);
}

void multicast_session::remove_session_base(uint32_t index) { info_map_.erase(index); }

int multicast_session::unpacker(buffer& b, udp::endpoint& sender) {
  const auto head = multicast::parse_reply(b.read_begin(), b.readable_bytes(), sender.address().is_v4());
  b.reset();  // whatever arrived is dropped after this look
  if (!head) return 0;
  auto it = info_map_.find(head->index);
  if (it == info_map_.end()) return 0;
  const auto& h = it->second.hash_iot;
  if (head->element1 != std::string(reinterpret_cast<const char*>(h.data()), h.size())) return 0;
  // Copied because the erase below destroys the entry that it points to.
  const _info_multicast_ r = it->second;
  info_map_.erase(it);  // answered at most once, usable or not
  decode_and_parse(head->payload, r, sender.address().to_string());
  return 0;
}

// The entry is already erased, so an early return here ends the request: a repeated reply no
// longer matches.
void multicast_session::decode_and_parse(const std::string& payload, const _info_multicast_& r,
                                         const std::string& sender) {
  std::array<uint8_t, 32> key;
  if (!multicast::derive_key(r.id, r.salt, multicast::current_settings().key_label(), key)) return;
  const auto plain = multicast::open_payload(payload, key);
  if (!plain) return;
  std::vector<std::string> lines;
  auto records = multicast::read_reply(*plain, sender, lan_, &lines);
  for (const auto& l : lines) P2P_LOG0(tag::v0, info, "{} recv multicast, {}", log_prefix(this, r.id, type_), l);
  if (!records || records->empty()) return;
  if (auto s = r.session.lock()) s->connect_notify(jt_p2p_success, CALL_BY_LAN, std::move(records->front()));
}

int multicast_session::handle_connect_status(connect_status s) {
  if (!outcome_.first(s)) return 0;
  const bool ok = s == net_send_ready;
  auto m = manager_.lock();
  if (!m) return 0;
  // After a failure the lock above finds no manager, so nothing more is reported; m keeps it alive
  // for this last call.
  if (!ok) manager_.reset();
  return m->connect_notify(ok, std::static_pointer_cast<multicast_session>(shared_from_this()));
}

}  // namespace wz_p2p
