// What a v0 device session asks of the paths it races: the online check (IoT server manager),
// the LAN search (multicast manager), and the relay and hole-punching managers of a port
// mapping. The session holds them through these interfaces, so that tests can script them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace wz_p2p {

class p2p_session_base;

class online_check {
 public:
  virtual ~online_check() = default;
  // 0 when the request was taken (the answer comes as connect_notify with CALL_BY_IOT), -31 for
  // an id that is not valid.
  virtual int get_id_online(std::shared_ptr<p2p_session_base> p, std::string id, int timeout_ms) = 0;
  virtual void remove_session_base(uint32_t seq, std::string id) = 0;
};

class lan_search {
 public:
  virtual ~lan_search() = default;
  // The answer, if any, comes as connect_notify(0, CALL_BY_LAN, record).
  virtual void search_one_id(std::shared_ptr<p2p_session_base> p, std::string id, int timeout_ms) = 0;
  virtual void remove_session_base(uint32_t seq, std::string id) = 0;
};

// A relay or hole-punching manager: reports through map_notify with CALL_BY_TURN or CALL_BY_STUN.
class mapping_path {
 public:
  virtual ~mapping_path() = default;
  virtual void start() = 0;
  virtual void stop(unsigned reason) = 0;
  // Never reused by another manager of the same kind: the manager's reports carry it.
  virtual uint32_t seq() const = 0;
};

using mapping_path_factory = std::function<std::shared_ptr<mapping_path>(
    const std::string& id, const std::string& protocol, const std::shared_ptr<p2p_session_base>& session)>;

}  // namespace wz_p2p
