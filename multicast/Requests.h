// Request records of the flat API, the per-device entries taken in from a device list, and the
// sealed per-device messages built from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "MulticastProtocol.pb.h"
#include "MultiSearch.h"

namespace multicast {

constexpr uint32_t kDefaultTimeoutMs = 3000;
// Timeouts from 1 to 10000 ms are kept; anything else becomes 3000.
inline uint32_t clampTimeout(uint32_t ms) { return ms >= 1 && ms <= 10000 ? ms : kDefaultTimeoutMs; }
// The largest datagram we send; a batch that does not fit is refused at take-in.
constexpr size_t kMaxDatagram = 65507;
// Sealing works on at most this many bytes of one serialised request.
constexpr size_t kMaxSealedRequest = 1024;

struct MultiSearchReq_ {
  uint32_t delay = 0;
  uint32_t timeout = 0;
  bool mustUnderstand = false;
  const char* manufactures = nullptr;  // JSON text {"manu":[...]} or "null"
  void* user = nullptr;
  MultiResultCallback callback = nullptr;
};

struct MultiBatchReq_ {
  uint32_t delay = 0;
  uint32_t timeout = 0;
  const char* devices = nullptr;  // the request's "data" text
  void* user = nullptr;
  MultiResultCallback callback = nullptr;
};
using MultiActivateReq_ = MultiBatchReq_;
using MultiUpdateReq_ = MultiBatchReq_;
using MultiAuthOP_ = MultiBatchReq_;

struct ActivateInfo {
  std::string id, key, password;
  int32_t result = 9;
  uint32_t clientType = 0;
  bool syncOnvif = false;
  bool isSyncPwd = false;
  std::string connIpcPwd;
};

// The "info" values of an update.
struct UpdateValues {
  std::string devType, devName, manufacture, wiredIp, wiredMask, wiredGateway, wiredDns1,
      wiredDns2, wirelessIp, dhcp, ipv6, netCard, software, mac, p2pid;
  uint32_t webPort = 0, mediaPort = 0, rtspPort = 0, channelNum = 0, analogNum = 0, category = 0;
  bool cloudSwitch = false, wiredConnect = false, enableWifi = false, wifiConnect = false,
       activate = false, supportSta = false, supportAp = false;
};

struct UpdateInfo {
  std::string id, key, password, username;
  std::string salt;
  UpdateValues info;
  int32_t result = 5;
};

struct AuthOpInfo {
  std::string id, key, password, username, salt;
  uint32_t request = 0;
};

// Take-in of a device list ("device" array). False when the text is not JSON, a member has the
// wrong type, or (update) an "info" text is not a JSON object; entries made before an update's
// failing element stay in `out`.
bool takeInActivate(const char* text, std::vector<ActivateInfo>* out);
bool takeInUpdate(const char* text, std::vector<UpdateInfo>* out);
bool takeInAuthOp(const char* text, std::vector<AuthOpInfo>* out);

DecRequest buildActivateRequest(const ActivateInfo& e);
// `second`: the update's second exchange (uses the salt the device returned).
DecRequest buildUpdateRequest(const UpdateInfo& e, bool second);
DecRequest buildAuthOpRequest(const AuthOpInfo& e, bool repeat);

// One addressed device of a batch datagram.
struct Addressed {
  std::string idText, keyText;
  DecRequest request;
};
// The envelope of a batch, each request sealed with its device's key under `keyPair`. A device
// whose id or key is not valid base64, whose key is not 33 bytes, or whose request is too large
// to seal is left out (it then ends as "no response").
class KeyPair;
Multicast buildBatch(const KeyPair& keyPair, uint32_t delay, const std::vector<Addressed>& devices);
// Search envelope; sets *extended when the list holds "309", "310" or "313".
Multicast buildSearch(const KeyPair& keyPair, uint32_t delay, bool mustUnderstand,
                      const std::string& manufacturesJson, bool* extended);

// 0x11 0xAA and the serialised envelope.
std::string frame(const Multicast& m);

}  // namespace multicast
