// The last accepted server list text of every v0 region, passed to an observer on each change as
// {"server_list": [{"<decimal region code>": "<list text>"}, ...]} in ascending region order.
// Written only from the v0 I/O thread; the observer is set before the library runs.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace wz_p2p {

class wz_p2p_info {
 public:
  using callback = void (*)(const char* json, int length, void* user);

  static wz_p2p_info& instance();

  void set_server_list(char region, const std::string& text);
  void set_callback(callback cb, void* user);
  const std::map<char, std::string>& server_lists() const { return server_lists_; }
  // The observer's text now ("{}" without lists).
  std::string text() const;

 private:
  wz_p2p_info() = default;
  void notify();

  std::map<char, std::string> server_lists_;
  callback callback_ = nullptr;
  void* user_data_ = nullptr;
};

}  // namespace wz_p2p
