/*
 * Rebuilds the whole document from every stored region on each change and hands it to the
 * callback.
 */
#include "v0/iot/wz_p2p_info.h"

#include <json/json.h>

namespace wz_p2p {

wz_p2p_info& wz_p2p_info::instance() {
  static wz_p2p_info g_wz_p2p_info;
  return g_wz_p2p_info;
}

void wz_p2p_info::set_server_list(char region, const std::string& text) {
  // The observer is told even when the text is the same as before.
  server_lists_[region] = text;
  notify();
}

void wz_p2p_info::set_callback(callback cb, void* user) {
  callback_ = cb;
  user_data_ = user;
}

std::string wz_p2p_info::text() const {
  Json::Value root(Json::objectValue);
  for (const auto& [region, list] : server_lists_) {
    Json::Value one(Json::objectValue);
    one[std::to_string(static_cast<int>(region))] = list;
    root["server_list"].append(one);
  }
  Json::StreamWriterBuilder w;
  return Json::writeString(w, root);
}

void wz_p2p_info::notify() {
  if (!callback_) return;
  // The pointer passed on is valid only during the call, because t is destroyed on return.
  const std::string t = text();
  callback_(t.c_str(), static_cast<int>(t.size()), user_data_);
}

}  // namespace wz_p2p
