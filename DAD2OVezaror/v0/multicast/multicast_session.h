// One LAN search socket of the v0 multicast discovery, bound to one interface address: sends the
// keep-alive and the search requests to 239.255.255.250:9555 and turns a matching sealed reply
// into a LAN record for the waiting device session.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "v0/multicast/multicast_codec.h"
#include "v0/net/udp_client.h"
#include "v0/session/p2p_session_base.h"

namespace wz_p2p {

class client_manager_multicast;

// One search request, filed under the requesting session's seq_.
struct _info_multicast_ {
  std::weak_ptr<p2p_session_base> session;
  uint32_t index = 0;
  std::string id;
  multicast::digest hash_iot{};
  multicast::digest salt{};
  int timeout = 0;
};

class multicast_session : public udp_client {
 public:
  // lan: the subnet of the interface this session is bound to; replies naming addresses outside
  // it are not followed.
  multicast_session(io_service& service, const std::shared_ptr<client_manager_multicast>& manager,
                    multicast::subnet lan);
  ~multicast_session() override;

  void search_one_id(const _info_multicast_& info);
  void remove_session_base(uint32_t index);
  void stop(unsigned reason);
  using udp_client::stop;
  size_t filed() const { return info_map_.size(); }

 protected:
  int packer(buffer& b) override;
  int unpacker(buffer& b, udp::endpoint& sender) override;
  int unpacker_buffers(buffer& b) override {
    b.reset();  // batch receive is never switched on here
    return 0;
  }
  int packer_heart_beat(buffer& b) override;
  int handle_connect_status(connect_status s) override;
  void sub_clear_all() override {}

 private:
  int pack(buffer& b, uint32_t index, const multicast::digest& hash, const multicast::digest& salt);
  void decode_and_parse(const std::string& payload, const _info_multicast_& r, const std::string& sender);

  std::weak_ptr<client_manager_multicast> manager_;
  multicast::subnet lan_;
  outcome_latch outcome_;
  multicast::digest hash_iot_{};
  multicast::digest salt_{};
  std::map<uint32_t, _info_multicast_> info_map_;
};

}  // namespace wz_p2p
