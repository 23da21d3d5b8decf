/*
 * Turns server list JSON into checked data. One function reads a list into its id, accepted
 * servers and refused prefixes; the other extracts a region's list text, still unparsed, from the
 * initial settings. Bad input yields empty results, not exceptions.
 */
#include "v0/iot/route_list.h"

#include <json/json.h>

#include <memory>

#include "hl/host_name.h"

namespace wz_p2p {

namespace {

bool parse_object(std::string_view text, Json::Value* out) {
  if (text.empty()) return false;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string errs;
  return r->parse(text.data(), text.data() + text.size(), out, &errs) && out->isObject();
}

}  // namespace

route_list parse_route_list(std::string_view text) {
  route_list out;
  Json::Value root;
  // parsed stays false here, which tells unusable text from an empty object.
  if (!parse_object(text, &root)) return out;
  out.parsed = true;
  for (const auto& name : root.getMemberNames()) {  // ascending order
    const Json::Value& v = root[name];
    if (name == "id") {
      // A negative number or a string such as "7" leaves sid at 0.
      if (v.isUInt()) out.sid = v.asUInt();
    } else if (v.isString()) {
      const std::string addr = v.asString();
      if (hl::is_host_name_or_ip(addr))
        out.servers[name] = addr;
      else
        out.refused.push_back(name);
    }
  }
  return out;
}

std::string initial_list_text(std::string_view text, char region) {
  Json::Value root;
  if (!parse_object(text, &root)) return {};
  const Json::Value& lists = root["server_list"];
  if (!lists.isObject()) return {};
  // The key is the character code in decimal: region 'A' is looked up as "65".
  const Json::Value& v = lists[std::to_string(static_cast<int>(region))];
  return v.isString() ? v.asString() : std::string();
}

}  // namespace wz_p2p
