/*
 * Translates between fixed-layout parameter records, selected by a numeric id, and the NVC calls
 * that talk to an ONVIF device. get_param_class turns an id into an adapter that holds only a weak
 * reference to its device; each operation that contacts the device first obtains a strong
 * reference and a handle, and gives up with 0 if either is gone. Free conversion functions move
 * data between the records and the NVC structures, so the adapters keep to checks, call order and
 * results. The NVC calls report success as 0, the adapters as 1, so each result is inverted on the
 * way out.
 */
#include "param_adapters.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "device.h"
#include "nvc_internal.h"

namespace wz_onvifs {

namespace {

// The four bytes of a dotted IPv4 text; false (bytes untouched) for anything else, a number above
// 255 among them: its low byte would name another address.
bool dotted_bytes(const char *text, uint8_t out[4]) {
  in_addr a{};
  // inet_pton returns 1 only for a complete dotted address, so both 0 and -1 count as failure.
  if (!text || inet_pton(AF_INET, text, &a) != 1) return false;
  memcpy(out, &a.s_addr, 4);
  return true;
}

void dotted_text(const uint8_t b[4], char (&out)[64]) { snprintf(out, sizeof out, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]); }

bool all_zero(const uint8_t b[4]) { return !b[0] && !b[1] && !b[2] && !b[3]; }

bool valid_port(int32_t p) { return p > 0 && p <= 65535; }

}  // namespace

// Fills both outputs for the length of one operation. The strong references keep device and handle
// alive even if they are released elsewhere meanwhile; media_ is kept in the object because the
// local use ends here. After false the handle must not be used.
bool param_base::lock(std::shared_ptr<device> &dev, std::shared_ptr<NVC_Dev_s> &handle) const {
  dev = dev_.lock();
  if (!dev) return false;
  device::handle_use use = dev->use_handle();
  handle = std::move(use.handle);
  media_ = std::move(use.media);
  return handle != nullptr;
}

// --- conversions ------------------------------------------------------------------------------

void network_to_record(const WZNet_NetworkInfo_s &net, int rtsp_port, NetBase &out) {
  memcpy(out.NetMask, net.netmask, 4);
  // The results are ignored on purpose of the contract of dotted_bytes: an empty or malformed text
  // leaves the field as the caller initialised it, which is zero in QueryParamEx.
  dotted_bytes(net.ip, out.IPAddr);
  dotted_bytes(net.dns, out.dns1);
  dotted_bytes(net.gateway, out.GateWay);
  out.Port = static_cast<uint32_t>(rtsp_port);
  out.EnableDHCP = net.dhcp;
  // The record's mode is the inverse of the dhcp flag: dhcp 0 gives NetworkMode 1 for a static
  // address, and any other value gives 0. record_to_network reverses this and reads NetworkMode,
  // not EnableDHCP.
  out.NetworkMode = net.dhcp == 0 ? 1 : 0;
}

// A port outside 1..65535 is stored as 0, which also keeps the narrowing to uint16_t from turning
// it into another port: 65616 would otherwise become 80.
void protocols_to_record(const WZNet_Protol_s &proto, NetBase &out) {
  out.WebPort = valid_port(proto.http_port) ? static_cast<uint32_t>(proto.http_port) : 0;
  out.HttpsExtPort = valid_port(proto.https_port) ? static_cast<uint32_t>(proto.https_port) : 0;
  out.OnvifRtspPort = valid_port(proto.rtsp_port) ? static_cast<uint16_t>(proto.rtsp_port) : 0;
}

void record_to_network(const NetBase &in, WZNet_NetworkInfo_s &net, WZNet_Protol_s &proto) {
  net = WZNet_NetworkInfo_s{};
  dotted_text(in.IPAddr, net.ip);
  dotted_text(in.GateWay, net.gateway);
  memcpy(net.netmask, in.NetMask, 4);
  net.dhcp = in.NetworkMode == 0 ? 1 : 0;
  proto = WZNet_Protol_s{};
  // The range is tested while the value is still unsigned, so a huge number cannot turn negative
  // in the cast. A WebPort of 70000 becomes 0 here, and SetParam then refuses it through
  // valid_port.
  proto.http_port = static_cast<int32_t>(in.WebPort > 65535 ? 0 : in.WebPort);
  proto.http_listed = 1;
  proto.http_enabled = 1;
}

void system_info_to_record(const WZNet_DevInfo_s &info, const WZNet_NetworkInfo_s &net, const char *ip,
                           int http_port, CSysInfBase &out) {
  out = CSysInfBase{};
  // Set after the reset above, which would clear it.
  out.StructSize = sizeof(CSysInfBase);
  copy_text(out.DeviceName, info.manufacturer);
  copy_text(out.SoftwareVer, info.firmware_version);
  copy_text(out.HardwareVer, info.hardware_id);
  copy_text(out.SerialNumberEX, info.serial_number);
  copy_text(out.IpAddr, ip);
  copy_text(out.MacAddr, net.mac);
  out.WebPort = static_cast<uint32_t>(http_port);
}

// --- 511 network --------------------------------------------------------------------------------

int param_network::QueryParam(const JTNetQueryParamParam &) { return 0; }

int param_network::QueryParamEx(const JTNetQueryParamParamEx &req) {
  std::shared_ptr<device> dev = dev_.lock();
  if (!dev || !req.dest) return 0;
  // A buffer shorter than the record is refused rather than overrun.
  if (req.param_length != 0 && req.param_length < sizeof(NetBase)) return 0;
  NetBase rec{};
  // The destination is zeroed before the device is contacted, so a caller that gets 0 for a
  // missing handle finds an empty record and not its old bytes.
  memcpy(req.dest, &rec, sizeof rec);
  const device::handle_use use = dev->use_handle();
  // A reference into use, which must therefore stay in scope until the last NVC call.
  const std::shared_ptr<NVC_Dev_s> &h = use.handle;
  if (!h) return 0;
  WZNet_NetworkInfo_s net{};
  (void)NVC_Get_NetworkInterfacesInfo(h.get(), &net);
  network_to_record(net, dev->get_rtsp_port(), rec);
  WZNet_Protol_s proto{};
  const int r = NVC_GetNetworkProtocol(h.get(), &proto);
  if (r == 0) protocols_to_record(proto, rec);
  memcpy(req.dest, &rec, sizeof rec);
  // The result follows the protocol query alone. The record has been delivered by then, with its
  // port fields still zero if that query failed.
  return r == 0 ? 1 : 0;
}

int param_network::SetParam(const JTNetSetParamParam &req) {
  std::shared_ptr<device> dev;
  std::shared_ptr<NVC_Dev_s> h;
  if (!req.param || !lock(dev, h)) return 0;
  NetBase in;
  // Reads a full NetBase from the caller's buffer, which must be at least that large; copying
  // avoids any demand on its alignment.
  memcpy(&in, req.param, sizeof in);
  WZNet_NetworkInfo_s net;
  WZNet_Protol_s proto;
  record_to_network(in, net, proto);
  // Nothing is sent that would leave the device unreachable: no static address 0.0.0.0, no web
  // port outside 1..65535.
  if (in.NetworkMode != 0 && all_zero(in.IPAddr)) return 0;
  // A WebPort of 0 in the record means leave the port alone, so only a nonzero value is checked
  // and sent.
  if (in.WebPort != 0 && !valid_port(proto.http_port)) return 0;
  // Each step runs only if the ones before it succeeded, but a step already applied is not undone.
  // The interface comes last because a new address can cut the connection that the other calls
  // need. If the record asks for none of the steps, r stays 0 and the result is success.
  int r = 0;
  if (in.WebPort != 0) r = NVC_SetNetworkProtocol(h.get(), &proto);
  if (r == 0 && !all_zero(in.GateWay)) r = NVC_Set_NetworkDefaultGateway(h.get(), net.gateway);
  if (r == 0 && in.NetworkMode != 0) r = NVC_Set_NetworkInterfacesInfo(h.get(), &net);
  return r == 0 ? 1 : 0;
}

// --- 502 system information ---------------------------------------------------------------------

int param_system_info::QueryParam(const JTNetQueryParamParam &req) {
  std::shared_ptr<device> dev;
  std::shared_ptr<NVC_Dev_s> h;
  if (!req.param_callback || !lock(dev, h)) return 0;
  WZNet_DevInfo_s info{};
  WZNet_NetworkInfo_s net{};
  const int r1 = NVC_Get_DeviceInfo(h.get(), &info);
  const int r2 = NVC_Get_NetworkInterfacesInfo(h.get(), &net);
  CSysInfBase rec;
  system_info_to_record(info, net, h->ip, h->http_port, rec);
  // The record lives on this stack frame, so the callback has to copy what it wants to keep. It is
  // called even when a query failed; the return value tells whether both succeeded.
  req.param_callback(&rec, req.user);
  return r1 == 0 && r2 == 0 ? 1 : 0;
}
int param_system_info::QueryParamEx(const JTNetQueryParamParamEx &) { return 0; }
int param_system_info::SetParam(const JTNetSetParamParam &) { return 0; }

// --- 303 reboot, 521 factory default ----------------------------------------------------------

int param_reboot::QueryParam(const JTNetQueryParamParam &) { return 0; }
int param_reboot::QueryParamEx(const JTNetQueryParamParamEx &) { return 0; }
int param_reboot::SetParam(const JTNetSetParamParam &) {
  std::shared_ptr<device> dev;
  std::shared_ptr<NVC_Dev_s> h;
  if (!lock(dev, h)) return 0;
  // Receives the text of the device's answer, which is not passed on; only the return code counts.
  char message[256] = {0};
  return NVC_RebootDev_Operation(h.get(), message) == 0 ? 1 : 0;
}

int param_default::QueryParam(const JTNetQueryParamParam &) { return 0; }
int param_default::QueryParamEx(const JTNetQueryParamParamEx &) { return 0; }
int param_default::SetParam(const JTNetSetParamParam &) {
  std::shared_ptr<device> dev;
  std::shared_ptr<NVC_Dev_s> h;
  if (!lock(dev, h)) return 0;
  return NVC_SetFactoryDefault_Operation(h.get(), 1) == 0 ? 1 : 0;
}

// --- ids whose three operations are "not supported" -------------------------------------------

#define WZ_PARAM_UNSUPPORTED(name)                                  \
  int name::QueryParam(const JTNetQueryParamParam &) { return 0; }     \
  int name::QueryParamEx(const JTNetQueryParamParamEx &) { return 0; } \
  int name::SetParam(const JTNetSetParamParam &) { return 0; }

// Each use defines the three operations as stubs returning 0, so these ids still yield an adapter,
// unlike an unknown id, which yields null.
WZ_PARAM_UNSUPPORTED(param_user)
WZ_PARAM_UNSUPPORTED(param_color)
WZ_PARAM_UNSUPPORTED(param_motion)
WZ_PARAM_UNSUPPORTED(param_general)
WZ_PARAM_UNSUPPORTED(param_main_stream)
WZ_PARAM_UNSUPPORTED(param_sub_stream)
WZ_PARAM_UNSUPPORTED(param_image_control)

#undef WZ_PARAM_UNSUPPORTED

// --- factory ------------------------------------------------------------------------------------

std::unique_ptr<param_base> get_param_class(uint32_t id, std::weak_ptr<device> dev) {
  // The adapter receives the weak pointer and does not prolong the device's life. An id gets its
  // behaviour only through a case here, and callers must check for null because of the default
  // branch.
  switch (id) {
    case 303: return std::make_unique<param_reboot>(std::move(dev));
    case 331: return std::make_unique<param_firmware_upgrade>(std::move(dev));
    case 502: return std::make_unique<param_system_info>(std::move(dev));
    case 505: return std::make_unique<param_user>(std::move(dev));
    case 508: return std::make_unique<param_color>(std::move(dev));
    case 510: return std::make_unique<param_ptz>(std::move(dev));
    case 511: return std::make_unique<param_network>(std::move(dev));
    case 516: return std::make_unique<param_motion>(std::move(dev));
    case 521: return std::make_unique<param_default>(std::move(dev));
    case 524: return std::make_unique<param_general>(std::move(dev));
    case 570: return std::make_unique<param_main_stream>(std::move(dev));
    case 571: return std::make_unique<param_sub_stream>(std::move(dev));
    case 573: return std::make_unique<param_live>(std::move(dev));
    case 587: return std::make_unique<param_image_control>(std::move(dev));
    default: return nullptr;
  }
}

}  // namespace wz_onvifs
