/*
 * Turns device lists in JSON into entries, and entries into the protobuf envelope that goes out.
 * The takeIn functions parse and type-check the text, the build functions make one request per
 * entry, buildBatch seals each request for its device, and frame adds the two leading bytes. A
 * repeated update or auth request hashes the password with the entry's salt, so that salt must be
 * stored first. Bad JSON fails a whole take-in, while a bad id or key only drops that device from
 * the batch.
 */
#include "Requests.h"

#include <json/json.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>

#include "Base64.h"
#include "Sealing.h"

namespace multicast {
namespace {

// Succeeds for any JSON value, even null or a number, so callers test isObject() before they look
// up members.
bool parseJson(const char* text, Json::Value* v) {
  if (!text) return false;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string err;
  const size_t n = std::char_traits<char>::length(text);
  return r->parse(text, text + n, v, &err);
}

// Member readers: absent or null leaves the default; a present member of the wrong type fails.
bool readText(const Json::Value& o, const char* k, std::string* out) {
  const Json::Value& v = o[k];
  if (v.isNull()) return true;
  if (!v.isString()) return false;
  *out = v.asString();
  return true;
}

bool readFlag(const Json::Value& o, const char* k, bool* out) {
  const Json::Value& v = o[k];
  if (v.isNull()) return true;
  if (!v.isBool()) return false;
  *out = v.asBool();
  return true;
}

bool readUInt(const Json::Value& o, const char* k, uint32_t* out) {
  const Json::Value& v = o[k];
  if (v.isNull()) return true;
  if (!v.isUInt()) return false;
  *out = v.asUInt();
  return true;
}

// *devices points into *root, so root has to outlive it. A missing "device" gives a null value,
// which iterates as empty: the take-in then succeeds with no entries.
bool deviceArray(const char* text, Json::Value* root, const Json::Value** devices) {
  if (!parseJson(text, root) || !root->isObject()) return false;
  const Json::Value& d = (*root)["device"];
  if (!d.isNull() && !d.isArray()) return false;
  *devices = &d;
  return true;
}

bool readCommon(const Json::Value& d, std::string* id, std::string* key, std::string* password) {
  return d.isObject() && readText(d, "id", id) && readText(d, "key", key) &&
         readText(d, "password", password);
}

// "info" is a string that itself holds JSON, hence the second parse. Without it the text stays
// empty, which is no object, so the take-in fails; members inside the object are optional.
bool readInfo(const Json::Value& d, UpdateValues* v) {
  std::string text;
  if (!readText(d, "info", &text)) return false;
  Json::Value o;
  if (!parseJson(text.c_str(), &o) || !o.isObject()) return false;
  return readText(o, "dev type", &v->devType) && readText(o, "dev name", &v->devName) &&
         readText(o, "manufacture", &v->manufacture) && readText(o, "wired ip", &v->wiredIp) &&
         readText(o, "wired mask", &v->wiredMask) && readText(o, "wired gateway", &v->wiredGateway) &&
         readText(o, "wired dns1", &v->wiredDns1) && readText(o, "wired dns2", &v->wiredDns2) &&
         readUInt(o, "web port", &v->webPort) && readText(o, "wireless ip", &v->wirelessIp) &&
         readText(o, "dhcp", &v->dhcp) && readText(o, "ipv6", &v->ipv6) &&
         readText(o, "net card", &v->netCard) && readFlag(o, "cloud switch", &v->cloudSwitch) &&
         readUInt(o, "media port", &v->mediaPort) && readText(o, "software", &v->software) &&
         readText(o, "mac", &v->mac) && readText(o, "p2pid", &v->p2pid) &&
         readUInt(o, "rtsp port", &v->rtspPort) && readUInt(o, "channel num", &v->channelNum) &&
         readUInt(o, "analog num", &v->analogNum) && readUInt(o, "category", &v->category) &&
         readFlag(o, "wired connect", &v->wiredConnect) &&
         readFlag(o, "enable wifi", &v->enableWifi) &&
         readFlag(o, "wifi connect", &v->wifiConnect) && readFlag(o, "activate", &v->activate) &&
         readFlag(o, "support sta", &v->supportSta) && readFlag(o, "support ap", &v->supportAp);
}

// Raw digest (32 bytes) of a followed by b, or an empty string on failure. The joined copy holds
// the password, so it is wiped before return.
std::string sha256(const std::string& a, const std::string& b) {
  std::string in = a + b;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  const bool ok = EVP_Digest(in.data(), in.size(), md, &n, EVP_sha256(), nullptr) == 1;
  OPENSSL_cleanse(&in[0], in.size());
  return ok ? std::string(reinterpret_cast<char*>(md), n) : std::string();
}

}  // namespace

bool takeInActivate(const char* text, std::vector<ActivateInfo>* out) {
  Json::Value root;
  const Json::Value* devices = nullptr;
  if (!deviceArray(text, &root, &devices)) return false;
  for (const auto& d : *devices) {
    // Built apart and pushed only once complete: if the third element is bad, two entries stay in
    // out and nothing of the third does.
    ActivateInfo e;
    if (!readCommon(d, &e.id, &e.key, &e.password) || !readText(d, "conn ipc pwd", &e.connIpcPwd) ||
        !readFlag(d, "sync onvif", &e.syncOnvif) || !readFlag(d, "is sync pwd", &e.isSyncPwd))
      return false;
    const Json::Value& ct = d["client type"];
    if (!ct.isNull()) {
      if (!ct.isInt64() && !ct.isUInt64()) return false;
      // Any integer is accepted but only 0 and 1 are kept, so 7 becomes 0. isInt() guards asInt(),
      // which throws outside the int range.
      e.clientType = ct.isInt() && (ct.asInt() == 0 || ct.asInt() == 1) ? ct.asUInt() : 0;
    }
    out->push_back(std::move(e));
  }
  return true;
}

bool takeInUpdate(const char* text, std::vector<UpdateInfo>* out) {
  Json::Value root;
  const Json::Value* devices = nullptr;
  if (!deviceArray(text, &root, &devices)) return false;
  for (const auto& d : *devices) {
    UpdateInfo e;
    if (!readCommon(d, &e.id, &e.key, &e.password) || !readText(d, "username", &e.username) ||
        !readInfo(d, &e.info))
      return false;
    out->push_back(std::move(e));
  }
  return true;
}

bool takeInAuthOp(const char* text, std::vector<AuthOpInfo>* out) {
  Json::Value root;
  const Json::Value* devices = nullptr;
  if (!deviceArray(text, &root, &devices)) return false;
  for (const auto& d : *devices) {
    AuthOpInfo e;
    if (!readCommon(d, &e.id, &e.key, &e.password) || !readText(d, "username", &e.username) ||
        !readUInt(d, "request", &e.request))
      return false;
    out->push_back(std::move(e));
  }
  return true;
}

DecRequest buildActivateRequest(const ActivateInfo& e) {
  DecRequest r;
  auto* s = r.mutable_set_pwd();
  s->set_password(e.password);
  s->set_client_type(static_cast<DecRequest_SetPassword_ClientId>(e.clientType));
  s->set_sync_onvif(e.syncOnvif);
  s->set_is_sync_pwd(e.isSyncPwd);
  s->set_conn_ipc_pwd(e.connIpcPwd);
  return r;
}

// The first exchange sends an empty salt and the hash of the password alone. The second hashes
// password + salt with the salt matchUpdate stored in the entry, so it must be built after those
// replies are matched.
DecRequest buildUpdateRequest(const UpdateInfo& e, bool second) {
  DecRequest r;
  auto* u = r.mutable_update();
  const std::string salt = second ? e.salt : std::string();
  u->set_username(e.username);
  u->set_pwd_hash(sha256(e.password, salt));
  u->set_salt(salt);
  DeviceInfo* info = u->mutable_dst_dev_info();
  const UpdateValues& v = e.info;
  // Sets a field and lists its id together, or does neither: the name "cam" sets dev_name and adds
  // 3, while an empty text is left out.
  auto text = [&](const std::string& val, uint32_t id, void (DeviceInfo::*set)(const std::string&)) {
    if (val.empty()) return;
    (info->*set)(val);
    u->add_ids(id);
  };
  text(v.devName, 3, &DeviceInfo::set_dev_name);
  text(v.devType, 1, &DeviceInfo::set_dev_type);
  text(v.ipv6, 25, &DeviceInfo::set_ip6_link_local);
  if (!v.dhcp.empty()) {
    // Any text other than "dhcp" counts as off; only an empty one leaves the setting out.
    info->set_dhcp(v.dhcp == "dhcp");
    u->add_ids(21);
  }
  text(v.manufacture, 6, &DeviceInfo::set_manufacture);
  if (v.mediaPort) {
    info->set_media_port(v.mediaPort);
    u->add_ids(100);
  }
  if (v.webPort) {
    info->set_web_port(v.webPort);
    u->add_ids(19);
  }
  text(v.wiredDns1, 17, &DeviceInfo::set_wired_dns1);
  text(v.wiredDns2, 18, &DeviceInfo::set_wired_dns2);
  text(v.wiredGateway, 16, &DeviceInfo::set_wired_gw);
  text(v.wiredIp, 14, &DeviceInfo::set_wired_ip);
  text(v.wiredMask, 15, &DeviceInfo::set_wired_mask);
  text(v.wirelessIp, 20, &DeviceInfo::set_wireless_ip);
  // A false cloud switch looks the same as one not given, so netCard decides for both: ids 32 and
  // 33 are sent as a pair or not at all.
  if (!v.netCard.empty()) {
    info->set_net_card(v.netCard);
    u->add_ids(32);
    info->set_cloud_switch(v.cloudSwitch);
    u->add_ids(33);
  }
  return r;
}

DecRequest buildAuthOpRequest(const AuthOpInfo& e, bool repeat) {
  DecRequest r;
  auto* a = r.mutable_auth_op();
  const std::string salt = repeat ? e.salt : std::string();
  a->set_username(e.username);
  a->set_pwd_hash(sha256(e.password, salt));
  a->set_salt(salt);
  // Only 1 selects get_ro_param; any other value, the default 0 included, selects load_default.
  // Calling the mutable accessor is enough to mark the empty submessage as present.
  if (e.request == 1)
    a->mutable_get_ro_param();
  else
    a->mutable_load_default();
  return r;
}

Multicast buildBatch(const KeyPair& keyPair, uint32_t delay, const std::vector<Addressed>& devices) {
  Multicast m;
  m.set_pub_key(keyPair.field());
  auto* req = m.mutable_request();
  req->set_delay(delay);
  for (const auto& d : devices) {
    auto id = base64Decode(d.idText);
    auto keyField = base64Decode(d.keyText);
    auto peer = keyField ? keyFromField(*keyField) : std::nullopt;
    // A device that cannot be addressed is skipped and the rest go on. An empty key pair skips
    // them all, leaving an envelope without packs.
    if (!id || !peer || keyPair.empty()) continue;
    const std::string plain = d.request.SerializeAsString();
    if (plain.size() > kMaxSealedRequest) continue;
    auto blob = seal(keyPair.priv(), *peer, plain);
    if (!blob) continue;
    auto* p = req->add_packs();
    p->set_dev_id(*id);
    p->set_enc_data(*blob);
  }
  return m;
}

Multicast buildSearch(const KeyPair& keyPair, uint32_t delay, bool mustUnderstand,
                      const std::string& manufacturesJson, bool* extended) {
  Multicast m;
  m.set_pub_key(keyPair.field());
  auto* s = m.mutable_search();
  s->set_must_understand(mustUnderstand);
  s->set_delay(delay);
  s->add_categories(NVR);
  s->add_categories(IPC);
  Json::Value v;
  // The text "null" parses but is no object, so it adds no manufacturer. isObject() has to precede
  // the "manu" lookup.
  if (!manufacturesJson.empty() && parseJson(manufacturesJson.c_str(), &v) && v.isObject() &&
      v["manu"].isArray()) {
    for (const auto& e : v["manu"]) {
      if (!e.isString()) continue;
      const std::string id = e.asString();
      s->add_manufactures(id);
      // Only ever set to true here, so the caller must start *extended at false.
      if (id == "309" || id == "310" || id == "313") *extended = true;
    }
  }
  return m;
}

std::string frame(const Multicast& m) {
  std::string out("\x11\xaa", 2);
  // AppendToString keeps the two bytes already in out; SerializeToString would replace them.
  m.AppendToString(&out);
  return out;
}

}  // namespace multicast
