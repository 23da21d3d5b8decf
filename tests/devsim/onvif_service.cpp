// Operations of the simulated ONVIF device (device, media and media2 services, WS-Discovery stubs).
#include <algorithm>
#include <ctime>
#include <string>

#include "onvif_device.h"
#include "onvif_service_util.h"
#include "soapH.h"

using devsim::OnvifDevice;
using devsim::OnvifDeviceConfig;

namespace {

using devsim::dev_of;
using devsim::text;

// Optional elements are pointers in the generated types, so a plain value needs storage that
// outlives the operation: gSOAP writes the reply after the operation has returned. Memory from
// soap_malloc belongs to the context and goes when the context is cleaned up, so callers must not
// free it.
bool *flag(struct soap *soap, bool v) {
  auto *p = static_cast<bool *>(soap_malloc(soap, sizeof(bool)));
  *p = v;
  return p;
}

// Same storage and lifetime as flag(), for optional integers.
int *num(struct soap *soap, int v) {
  auto *p = static_cast<int *>(soap_malloc(soap, sizeof(int)));
  *p = v;
  return p;
}

// Profile tokens: channel c (from 1), stream k (1 main, 2 sub) -> Profile_c0k.
std::string profile_token(const OnvifDeviceConfig &cfg, int c, int k) {
  // The number is c * 100 + k, so channel 1 main ends in Profile_101 and channel 12 sub in
  // Profile_1202. Both media services build their tokens here, which keeps them equal.
  return cfg.token_prefix + "Profile_" + std::to_string(c * 100 + k);
}

// The stream URIs up to the profile's part: "rtsp://host:port/".
std::string stream_base(const OnvifDeviceConfig &cfg) {
  // An empty stream_host falls back to the advertised address. The trailing slash belongs to the
  // base, so callers append the path without one.
  return "rtsp://" + (cfg.stream_host.empty() ? cfg.advertise_ip : cfg.stream_host) + ":" +
         std::to_string(cfg.stream_port) + "/";
}

// The encoder configurations carry a multicast block even though the device streams none: address
// and port are zero and AutoStart is off, in line with RTPMulticast being false in
// GetCapabilities. Each call allocates a new block, so no two configurations share one.
tt__MulticastConfiguration *multicast(struct soap *soap) {
  auto *m = soap_new_tt__MulticastConfiguration(soap);
  m->Address = soap_new_tt__IPAddress(soap);
  m->Address->Type = tt__IPType__IPv4;
  m->Address->IPv4Address = text(soap, "0.0.0.0");
  m->Port = 0;
  m->TTL = 1;
  m->AutoStart = false;
  return m;
}

// Used by the profiles of both media services, so a channel shows the same video source
// configuration whichever service a client asks.
tt__VideoSourceConfiguration *vsc(struct soap *soap, int c) {
  auto *v = soap_new_tt__VideoSourceConfiguration(soap);
  v->token = "VSC_" + std::to_string(c);
  v->Name = "VideoSource_" + std::to_string(c);
  // Two users: the main and the sub profile of the channel both carry this configuration.
  v->UseCount = 2;
  // Must stay equal to the tokens GetVideoSources hands out, or clients cannot match a profile to
  // its source.
  v->SourceToken = "VS_" + std::to_string(c);
  v->Bounds = soap_new_tt__IntRectangle(soap);
  v->Bounds->width = 1920;
  v->Bounds->height = 1080;
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Device service

int __tds__GetDeviceInformation(struct soap *soap, _tds__GetDeviceInformation *, _tds__GetDeviceInformationResponse &r) {
  // The macro returns from the operation when authorize() gives a nonzero code, so it has to stand
  // before anything that reads or changes device state.
  DEVSIM_AUTH(soap, "GetDeviceInformation");
  const auto &cfg = dev_of(soap)->config();
  r.Manufacturer = cfg.manufacturer;
  r.Model = cfg.model;
  r.FirmwareVersion = cfg.firmware;
  r.SerialNumber = cfg.serial;
  r.HardwareId = cfg.hardware_id;
  return SOAP_OK;
}

int __tds__GetCapabilities(struct soap *soap, _tds__GetCapabilities *req, _tds__GetCapabilitiesResponse &r) {
  DEVSIM_AUTH(soap, "GetCapabilities");
  OnvifDevice *d = dev_of(soap);
  const auto &cfg = d->config();
  {
    // The block limits the lock to recording the request; the reply is built after it is released.
    std::lock_guard<std::mutex> lock(d->mutex());
    auto &cats = d->changes_locked().capability_categories;
    // Cleared first, so the list holds the categories of the latest request only. They are
    // recorded by their schema names and do not filter the reply, which is built in full whatever
    // was asked for.
    cats.clear();
    if (req)
      for (auto c : req->Category) cats.push_back(soap_tt__CapabilityCategory2s(soap, c));
  }
  auto *caps = soap_new_tt__Capabilities(soap);
  caps->Device = soap_new_tt__DeviceCapabilities(soap);
  caps->Device->XAddr = d->service_url("device_service");
  caps->Device->Network = soap_new_tt__NetworkCapabilities(soap);
  caps->Device->Network->IPFilter = flag(soap, false);
  caps->Device->Network->ZeroConfiguration = flag(soap, true);
  caps->Device->System = soap_new_tt__SystemCapabilities(soap);
  caps->Device->System->DiscoveryBye = true;
  caps->Device->System->FirmwareUpgrade = true;
  auto *ver = soap_new_tt__OnvifVersion(soap);
  ver->Major = 2;
  ver->Minor = 60;
  caps->Device->System->SupportedVersions.push_back(ver);
  caps->Device->Security = soap_new_tt__SecurityCapabilities(soap);
  // TLS 1.2 is announced only when the configuration holds a certificate.
  caps->Device->Security->TLS1_x002e2 = !cfg.cert_pem.empty();
  caps->Events = soap_new_tt__EventCapabilities(soap);
  caps->Events->XAddr = d->service_url("events_service");
  caps->Events->WSPullPointSupport = true;
  caps->Analytics = soap_new_tt__AnalyticsCapabilities(soap);
  caps->Analytics->XAddr = d->service_url("analytics_service");
  caps->Analytics->RuleSupport = true;
  caps->Analytics->AnalyticsModuleSupport = true;
  caps->Imaging = soap_new_tt__ImagingCapabilities(soap);
  caps->Imaging->XAddr = d->service_url("imaging_service");
  caps->Media = soap_new_tt__MediaCapabilities(soap);
  caps->Media->XAddr = d->service_url("media_service");
  caps->Media->StreamingCapabilities = soap_new_tt__RealTimeStreamingCapabilities(soap);
  caps->Media->StreamingCapabilities->RTPMulticast = flag(soap, false);
  caps->Media->StreamingCapabilities->RTP_USCORETCP = flag(soap, true);
  caps->Media->StreamingCapabilities->RTP_USCORERTSP_USCORETCP = flag(soap, true);
  // Two device shapes. With more than one channel, or with the recorder setting, the reply gets
  // DeviceIO and Search; otherwise it describes a single camera with PTZ and its own inputs and
  // relays. For example, channels = 4 takes this branch even with recorder false.
  if (cfg.channels > 1 || cfg.recorder) {
    // Recorders report their channels through DeviceIO.
    caps->Extension = soap_new_tt__CapabilitiesExtension(soap);
    caps->Extension->DeviceIO = soap_new_tt__DeviceIOCapabilities(soap);
    caps->Extension->DeviceIO->XAddr = d->service_url("deviceio_service");
    caps->Extension->DeviceIO->VideoSources = cfg.channels;
    caps->Extension->DeviceIO->RelayOutputs = 1;
    caps->Extension->Search = soap_new_tt__SearchCapabilities(soap);
    caps->Extension->Search->XAddr = d->service_url("search_service");
    // PTZ is optional in this branch. media1_profiles attaches a PTZConfiguration under the
    // equivalent condition, so change the two together or the profiles will contradict the
    // capabilities.
    if (cfg.recorder_ptz) {
      caps->PTZ = soap_new_tt__PTZCapabilities(soap);
      caps->PTZ->XAddr = d->service_url("ptz_service");
    }
  } else {
    caps->PTZ = soap_new_tt__PTZCapabilities(soap);
    caps->PTZ->XAddr = d->service_url("ptz_service");
    caps->Device->IO = soap_new_tt__IOCapabilities(soap);
    caps->Device->IO->InputConnectors = num(soap, 1);
    caps->Device->IO->RelayOutputs = num(soap, 1);
  }
  r.Capabilities = caps;
  return SOAP_OK;
}

int __tds__GetServices(struct soap *soap, _tds__GetServices *, _tds__GetServicesResponse &r) {
  DEVSIM_AUTH(soap, "GetServices");
  OnvifDevice *d = dev_of(soap);
  // Appends one service entry to the reply. A null caps leaves the Capabilities element out;
  // otherwise it must be well-formed XML, since it goes into the reply as it stands.
  auto add = [&](const char *ns, const char *path, const char *caps) {
    auto *s = soap_new_tds__Service(soap);
    s->Namespace = ns;
    s->XAddr = d->service_url(path);
    s->Version = soap_new_tt__OnvifVersion(soap);
    s->Version->Major = 2;
    s->Version->Minor = 60;
    if (caps) {
      s->Capabilities = soap_new__tds__Service_Capabilities(soap);
      // Copied into the context, so the entry does not depend on the lifetime of the caller's
      // text.
      s->Capabilities->__any = soap_strdup(soap, caps);
    }
    r.Service.push_back(s);
  };
  add("http://www.onvif.org/ver10/device/wsdl", "device_service",
      "<tds:Capabilities><tds:System HttpFirmwareUpgrade=\"true\" FirmwareUpgrade=\"true\"/></tds:Capabilities>");
  add("http://www.onvif.org/ver10/media/wsdl", "media_service", nullptr);
  // The Media2 setting takes effect in this list: the tr2 operations below do not test it, so a
  // client learns from here whether to use them.
  if (d->config().media2) add("http://www.onvif.org/ver20/media/wsdl", "media2_service", nullptr);
  add("http://www.onvif.org/ver10/events/wsdl", "events_service", nullptr);
  return SOAP_OK;
}

int __tds__GetNetworkInterfaces(struct soap *soap, _tds__GetNetworkInterfaces *, _tds__GetNetworkInterfacesResponse &r) {
  DEVSIM_AUTH(soap, "GetNetworkInterfaces");
  OnvifDevice *d = dev_of(soap);
  // One copy serves the whole reply, so the token, address and DHCP flag are fetched from the
  // device once.
  devsim::OnvifNetState net = d->net();
  auto *ni = soap_new_tt__NetworkInterface(soap);
  ni->token = net.token;
  ni->Enabled = net.enabled;
  ni->Info = soap_new_tt__NetworkInterfaceInfo(soap);
  ni->Info->Name = text(soap, net.token);
  // The hardware address comes from the fixed configuration, unlike the token and IP address,
  // which come from the network state.
  ni->Info->HwAddress = d->config().mac;
  ni->Info->MTU = num(soap, 1500);
  ni->Link = soap_new_tt__NetworkInterfaceLink(soap);
  ni->Link->AdminSettings = soap_new_tt__NetworkInterfaceConnectionSetting(soap);
  ni->Link->AdminSettings->AutoNegotiation = true;
  ni->Link->AdminSettings->Speed = 100;
  ni->Link->AdminSettings->Duplex = tt__Duplex__Full;
  // A separate object that receives the same values by assignment, so the operational link always
  // equals the administrative one: 100, full duplex, negotiated.
  ni->Link->OperSettings = soap_new_tt__NetworkInterfaceConnectionSetting(soap);
  *ni->Link->OperSettings = *ni->Link->AdminSettings;
  ni->Link->InterfaceType = 6;
  ni->IPv4 = soap_new_tt__IPv4NetworkInterface(soap);
  ni->IPv4->Enabled = true;
  ni->IPv4->Config = soap_new_tt__IPv4Configuration(soap);
  auto *addr = soap_new_tt__PrefixedIPv4Address(soap);
  addr->Address = net.ip;
  addr->PrefixLength = net.prefix;
  // The same address is reported either way; the DHCP flag decides whether it appears as FromDHCP
  // or as the one Manual entry, never as both.
  if (net.dhcp) {
    ni->IPv4->Config->FromDHCP = addr;
    ni->IPv4->Config->DHCP = true;
  } else {
    ni->IPv4->Config->Manual.push_back(addr);
    ni->IPv4->Config->DHCP = false;
  }
  r.NetworkInterfaces.push_back(ni);
  return SOAP_OK;
}

int __tds__SetNetworkInterfaces(struct soap *soap, _tds__SetNetworkInterfaces *req, _tds__SetNetworkInterfacesResponse &r) {
  DEVSIM_AUTH(soap, "SetNetworkInterfaces");
  OnvifDevice *d = dev_of(soap);
  if (!req || !req->NetworkInterface) return soap_sender_fault(soap, "missing NetworkInterface", nullptr);
  // A unique_lock, because the mutex has to be released by hand before net_changed() at the end.
  std::unique_lock<std::mutex> lock(d->mutex());
  auto &c = d->changes_locked();
  auto &net = d->net_locked();
  // Checked before anything is written, so a request for an unknown interface leaves both the
  // record and the network state as they were.
  if (req->InterfaceToken != net.token) return soap_sender_fault_subcode(soap, "ter:InvalidArgVal", "unknown interface", nullptr);
  c.set_if = true;
  c.if_token = req->InterfaceToken;
  const auto *v4 = req->NetworkInterface->IPv4;
  // DHCP is optional, and the two fields together tell three cases apart: absent gives
  // false/false, an explicit false gives true/false, an explicit true gives true/true.
  c.if_has_dhcp = v4 && v4->DHCP;
  c.if_dhcp = v4 && v4->DHCP && *v4->DHCP;
  c.if_manual_count = v4 ? static_cast<int>(v4->Manual.size()) : 0;
  // The record outlives the request, so the address and prefix are reset first; otherwise a
  // request without a manual address would show the previous one. A prefix of -1 means none was
  // sent.
  c.if_address.clear();
  c.if_prefix = -1;
  // Only the first manual entry is kept, though if_manual_count above counts them all. With two
  // entries the count is 2 and the address is that of the first.
  if (v4 && !v4->Manual.empty() && v4->Manual[0]) {
    c.if_address = v4->Manual[0]->Address;
    c.if_prefix = v4->Manual[0]->PrefixLength;
  }
  // A request that leaves DHCP out keeps the current mode.
  if (c.if_has_dhcp) net.dhcp = c.if_dhcp;
  // When the request turns DHCP on, a manual address sent along with it is recorded but does not
  // become the device's address.
  if (!c.if_dhcp && !c.if_address.empty()) {
    net.ip = c.if_address;
    net.prefix = c.if_prefix;
  }
  r.RebootNeeded = false;
  // std::mutex is not recursive: if it were still held here, code run by net_changed() that locks
  // it again would deadlock.
  lock.unlock();
  d->net_changed();
  return SOAP_OK;
}

int __tds__GetDNS(struct soap *soap, _tds__GetDNS *, _tds__GetDNSResponse &r) {
  DEVSIM_AUTH(soap, "GetDNS");
  devsim::OnvifNetState net = dev_of(soap)->net();
  r.DNSInformation = soap_new_tt__DNSInformation(soap);
  r.DNSInformation->FromDHCP = false;
  auto *a = soap_new_tt__IPAddress(soap);
  a->Type = tt__IPType__IPv4;
  // The state holds a single server, so the reply has one entry even after SetDNS was given
  // several.
  a->IPv4Address = text(soap, net.dns);
  r.DNSInformation->DNSManual.push_back(a);
  return SOAP_OK;
}

int __tds__SetDNS(struct soap *soap, _tds__SetDNS *req, _tds__SetDNSResponse &) {
  DEVSIM_AUTH(soap, "SetDNS");
  OnvifDevice *d = dev_of(soap);
  std::lock_guard<std::mutex> lock(d->mutex());
  auto &c = d->changes_locked();
  c.dns_from_dhcp = req && req->FromDHCP;
  c.dns_manual.clear();
  // Entries without an IPv4 address are skipped, so index 0 below is the first IPv4 server, not
  // necessarily the first entry sent.
  if (req)
    for (auto *a : req->DNSManual)
      if (a && a->IPv4Address) c.dns_manual.push_back(*a->IPv4Address);
  // All servers are recorded, but only the first becomes the state that GetDNS reads. A request
  // without any keeps the current server.
  if (!c.dns_manual.empty()) d->net_locked().dns = c.dns_manual[0];
  return SOAP_OK;
}

int __tds__GetHostname(struct soap *soap, _tds__GetHostname *, _tds__GetHostnameResponse &r) {
  DEVSIM_AUTH(soap, "GetHostname");
  r.HostnameInformation = soap_new_tt__HostnameInformation(soap);
  r.HostnameInformation->FromDHCP = false;
  r.HostnameInformation->Name = text(soap, dev_of(soap)->net().hostname);
  return SOAP_OK;
}

int __tds__SetHostname(struct soap *soap, _tds__SetHostname *req, _tds__SetHostnameResponse &) {
  DEVSIM_AUTH(soap, "SetHostname");
  OnvifDevice *d = dev_of(soap);
  std::lock_guard<std::mutex> lock(d->mutex());
  // A missing request is recorded as an empty name.
  d->changes_locked().hostname = req ? req->Name : "";
  // Taken from the record just written, so the record and the name GetHostname returns are equal.
  d->net_locked().hostname = d->changes_locked().hostname;
  return SOAP_OK;
}

int __tds__GetNetworkDefaultGateway(struct soap *soap, _tds__GetNetworkDefaultGateway *, _tds__GetNetworkDefaultGatewayResponse &r) {
  DEVSIM_AUTH(soap, "GetNetworkDefaultGateway");
  r.NetworkGateway = soap_new_tt__NetworkGateway(soap);
  r.NetworkGateway->IPv4Address.push_back(dev_of(soap)->net().gateway);
  return SOAP_OK;
}

int __tds__SetNetworkDefaultGateway(struct soap *soap, _tds__SetNetworkDefaultGateway *req, _tds__SetNetworkDefaultGatewayResponse &) {
  DEVSIM_AUTH(soap, "SetNetworkDefaultGateway");
  OnvifDevice *d = dev_of(soap);
  std::unique_lock<std::mutex> lock(d->mutex());
  auto &c = d->changes_locked();
  // The whole list is recorded and replaces the previous one; the first entry becomes the current
  // gateway, and an empty list leaves the gateway unchanged.
  c.gateway4 = req ? req->IPv4Address : std::vector<std::string>();
  if (!c.gateway4.empty()) d->net_locked().gateway = c.gateway4[0];
  // Released before net_changed(), for the same reason as in SetNetworkInterfaces.
  lock.unlock();
  d->net_changed();
  return SOAP_OK;
}

int __tds__GetNetworkProtocols(struct soap *soap, _tds__GetNetworkProtocols *, _tds__GetNetworkProtocolsResponse &r) {
  DEVSIM_AUTH(soap, "GetNetworkProtocols");
  OnvifDevice *d = dev_of(soap);
  // Adds one protocol with exactly one port.
  auto add = [&](tt__NetworkProtocolType name, bool enabled, int port) {
    auto *p = soap_new_tt__NetworkProtocol(soap);
    p->Name = name;
    p->Enabled = enabled;
    p->Port.push_back(port);
    r.NetworkProtocols.push_back(p);
  };
  add(tt__NetworkProtocolType__HTTP, true, d->http_port());
  // A port of 0 or less means no HTTPS listener; the entry is then left out instead of being
  // reported as disabled.
  if (d->https_port() > 0) add(tt__NetworkProtocolType__HTTPS, true, d->https_port());
  add(tt__NetworkProtocolType__RTSP, true, d->net().rtsp_port);
  return SOAP_OK;
}

int __tds__SetNetworkProtocols(struct soap *soap, _tds__SetNetworkProtocols *req, _tds__SetNetworkProtocolsResponse &) {
  DEVSIM_AUTH(soap, "SetNetworkProtocols");
  OnvifDevice *d = dev_of(soap);
  std::lock_guard<std::mutex> lock(d->mutex());
  auto &c = d->changes_locked();
  // Each request replaces the list. An entry becomes a pair of schema name and first port, with 0
  // when no port was sent: HTTP with ports 80 and 8080 is recorded as HTTP and 80.
  c.protocols.clear();
  if (req)
    for (auto *p : req->NetworkProtocols)
      if (p) c.protocols.emplace_back(soap_tt__NetworkProtocolType2s(soap, p->Name), p->Port.empty() ? 0 : p->Port[0]);
  return SOAP_OK;
}

int __tds__GetSystemDateAndTime(struct soap *soap, _tds__GetSystemDateAndTime *, _tds__GetSystemDateAndTimeResponse &r) {
  // Readable before authentication, as ONVIF asks, so clients can align their token time.
  dev_of(soap)->authorize(soap, "GetSystemDateAndTime", true);
  // The answer follows the host's clock. SetSystemDateAndTime only records the values it gets and
  // does not move this time.
  time_t now = time(nullptr);
  struct tm tm;
  // The reentrant form writes into the local tm, so concurrent requests do not share a buffer.
  gmtime_r(&now, &tm);
  auto *s = soap_new_tt__SystemDateTime(soap);
  s->DateTimeType = tt__SetDateTimeType__NTP;
  s->DaylightSavings = false;
  s->TimeZone = soap_new_tt__TimeZone(soap);
  // POSIX notation, where the sign is reversed: CST-8 is eight hours ahead of UTC. It is only a
  // label here, as the fields below stay in UTC.
  s->TimeZone->TZ = "CST-8";
  s->UTCDateTime = soap_new_tt__DateTime(soap);
  s->UTCDateTime->Date = soap_new_tt__Date(soap);
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 become 2024 and 3, which is March.
  s->UTCDateTime->Date->Year = tm.tm_year + 1900;
  s->UTCDateTime->Date->Month = tm.tm_mon + 1;
  s->UTCDateTime->Date->Day = tm.tm_mday;
  s->UTCDateTime->Time = soap_new_tt__Time(soap);
  s->UTCDateTime->Time->Hour = tm.tm_hour;
  s->UTCDateTime->Time->Minute = tm.tm_min;
  s->UTCDateTime->Time->Second = tm.tm_sec;
  r.SystemDateAndTime = s;
  return SOAP_OK;
}

int __tds__SetSystemDateAndTime(struct soap *soap, _tds__SetSystemDateAndTime *req, _tds__SetSystemDateAndTimeResponse &) {
  DEVSIM_AUTH(soap, "SetSystemDateAndTime");
  OnvifDevice *d = dev_of(soap);
  std::lock_guard<std::mutex> lock(d->mutex());
  auto &c = d->changes_locked();
  // A request without a time zone leaves the one recorded earlier.
  if (req && req->TimeZone) c.tz = req->TimeZone->TZ;
  // Date and time are taken together or not at all: a request that has only one of them records
  // neither.
  if (req && req->UTCDateTime && req->UTCDateTime->Date && req->UTCDateTime->Time) {
    c.year = req->UTCDateTime->Date->Year;
    c.month = req->UTCDateTime->Date->Month;
    c.day = req->UTCDateTime->Date->Day;
    c.hour = req->UTCDateTime->Time->Hour;
    c.minute = req->UTCDateTime->Time->Minute;
    c.second = req->UTCDateTime->Time->Second;
  }
  return SOAP_OK;
}

int __tds__SystemReboot(struct soap *soap, _tds__SystemReboot *, _tds__SystemRebootResponse &r) {
  DEVSIM_AUTH(soap, "SystemReboot");
  OnvifDevice *d = dev_of(soap);
  std::lock_guard<std::mutex> lock(d->mutex());
  // The reboot is only counted; this operation restarts nothing.
  d->changes_locked().reboots++;
  r.Message = "Rebooting";
  return SOAP_OK;
}

int __tds__SetSystemFactoryDefault(struct soap *soap, _tds__SetSystemFactoryDefault *req, _tds__SetSystemFactoryDefaultResponse &) {
  DEVSIM_AUTH(soap, "SetSystemFactoryDefault");
  OnvifDevice *d = dev_of(soap);
  std::lock_guard<std::mutex> lock(d->mutex());
  // Stored as the enum's number, with -1 for a missing request.
  d->changes_locked().factory_default = req ? static_cast<int>(req->FactoryDefault) : -1;
  return SOAP_OK;
}

int __tds__GetUsers(struct soap *soap, _tds__GetUsers *, _tds__GetUsersResponse &r) {
  DEVSIM_AUTH(soap, "GetUsers");
  for (const auto &u : dev_of(soap)->users()) {
    auto *t = soap_new_tt__User(soap);
    t->Username = u.name;
    // Levels are kept as plain integers in the device; upsert_users makes the opposite cast, so a
    // level comes back as it was sent. The reply carries no passwords.
    t->UserLevel = static_cast<tt__UserLevel>(u.level);
    r.User.push_back(t);
  }
  return SOAP_OK;
}

// Does the work of both CreateUsers and SetUser; create decides whether an existing or a missing
// name is the fault. The lock is held for the whole list, so no other request that takes it can
// come between the check and the write. Entries are handled in order: if a create request names
// the same user twice, the second entry meets the first and gets UsernameClash.
static int upsert_users(struct soap *soap, const std::vector<tt__User *> &users, bool create) {
  OnvifDevice *d = dev_of(soap);
  std::lock_guard<std::mutex> lock(d->mutex());
  auto &list = d->users_locked();
  for (const tt__User *u : users) {
    if (!u) continue;
    // Looked up again for each entry, because push_back below can invalidate iterators into the
    // list.
    auto it = std::find_if(list.begin(), list.end(), [&](const devsim::OnvifUser &x) { return x.name == u->Username; });
    if (create && it != list.end()) return soap_sender_fault_subcode(soap, "ter:UsernameClash", "user exists", nullptr);
    if (!create && it == list.end()) return soap_sender_fault_subcode(soap, "ter:UsernameMissing", "no such user", nullptr);
    // A missing password is stored as empty text.
    devsim::OnvifUser rec{u->Username, u->Password ? *u->Password : "", static_cast<int>(u->UserLevel)};
    // The checks above guarantee that the iterator points at a user whenever it is written
    // through.
    if (create)
      list.push_back(rec);
    else
      *it = rec;
  }
  return SOAP_OK;
}

int __tds__CreateUsers(struct soap *soap, _tds__CreateUsers *req, _tds__CreateUsersResponse &) {
  DEVSIM_AUTH(soap, "CreateUsers");
  return req ? upsert_users(soap, req->User, true) : SOAP_OK;
}

int __tds__SetUser(struct soap *soap, _tds__SetUser *req, _tds__SetUserResponse &) {
  DEVSIM_AUTH(soap, "SetUser");
  return req ? upsert_users(soap, req->User, false) : SOAP_OK;
}

int __tds__DeleteUsers(struct soap *soap, _tds__DeleteUsers *req, _tds__DeleteUsersResponse &) {
  DEVSIM_AUTH(soap, "DeleteUsers");
  OnvifDevice *d = dev_of(soap);
  std::lock_guard<std::mutex> lock(d->mutex());
  auto &list = d->users_locked();
  if (!req) return SOAP_OK;
  for (const auto &name : req->Username) {
    // Recorded before the lookup, so a name that matches no user is noted too and the request
    // still succeeds.
    d->changes_locked().deleted_users.push_back(name);
    // remove_if only moves the remaining users to the front; erase then cuts off the tail.
    list.erase(std::remove_if(list.begin(), list.end(), [&](const devsim::OnvifUser &u) { return u.name == name; }),
               list.end());
  }
  return SOAP_OK;
}

int __tds__GetZeroConfiguration(struct soap *soap, _tds__GetZeroConfiguration *, _tds__GetZeroConfigurationResponse &r) {
  DEVSIM_AUTH(soap, "GetZeroConfiguration");
  r.ZeroConfiguration = soap_new_tt__NetworkZeroConfiguration(soap);
  // The same token GetNetworkInterfaces reports, so clients can tie the two replies together.
  r.ZeroConfiguration->InterfaceToken = dev_of(soap)->net().token;
  r.ZeroConfiguration->Enabled = false;
  return SOAP_OK;
}

// ---------------------------------------------------------------------------------------------
// Media service

int __trt__GetServiceCapabilities(struct soap *soap, _trt__GetServiceCapabilities *, _trt__GetServiceCapabilitiesResponse &r) {
  DEVSIM_AUTH(soap, "trt:GetServiceCapabilities");
  r.Capabilities = soap_new_trt__Capabilities(soap);
  r.Capabilities->SnapshotUri = flag(soap, true);
  r.Capabilities->OSD = flag(soap, true);
  return SOAP_OK;
}

// Declared ahead because both operations below call it before its definition.
static void media1_profiles(struct soap *soap, _trt__GetProfilesResponse &r);

int __trt__GetProfiles(struct soap *soap, _trt__GetProfiles *, _trt__GetProfilesResponse &r) {
  DEVSIM_AUTH(soap, "trt:GetProfiles");
  media1_profiles(soap, r);
  return SOAP_OK;
}

int __trt__GetProfile(struct soap *soap, _trt__GetProfile *req, _trt__GetProfileResponse &r) {
  DEVSIM_AUTH(soap, "trt:GetProfile");
  // The full list is built and searched by token, so a single profile cannot differ from its entry
  // in GetProfiles. This response object is local, but the profiles in it belong to the context
  // and stay valid in the reply.
  _trt__GetProfilesResponse all;
  media1_profiles(soap, all);
  for (tt__Profile *p : all.Profiles)
    if (req && p->token == req->ProfileToken) r.Profile = p;
  // Still null when no token matched or the request was missing.
  if (!r.Profile) return soap_sender_fault_subcode(soap, "ter:InvalidArgVal", "no such profile", nullptr);
  return SOAP_OK;
}

// Appends two profiles per channel, in the order 101, 102, 201, 202 and so on. Main streams take
// their encoder values from the media state, which all channels share; sub streams have fixed
// values.
static void media1_profiles(struct soap *soap, _trt__GetProfilesResponse &r) {
  const auto &cfg = dev_of(soap)->config();
  // Copied once, so every profile in the reply is built from the same values.
  const devsim::OnvifMediaState m = dev_of(soap)->media();
  for (int c = 1; c <= cfg.channels; ++c) {
    for (int k = 1; k <= 2; ++k) {
      auto *p = soap_new_tt__Profile(soap);
      p->token = profile_token(cfg, c, k);
      p->Name = k == 1 ? "MainStream" : "SubStream";
      p->VideoSourceConfiguration = vsc(soap, c);
      auto *e = soap_new_tt__VideoEncoderConfiguration(soap);
      // Numbered like the profile but without the configured prefix: channel 2 main is VEC_201.
      // Media2 uses the same tokens.
      e->token = "VEC_" + std::to_string(c * 100 + k);
      e->Name = p->Name;
      e->UseCount = 1;
      // Main streams answer the media state, as GetVideoEncoderConfiguration does.
      e->Encoding = devsim::media1_encoding(soap, k == 1 ? m.encoding : tt__VideoEncoding__H264);
      e->Resolution = soap_new_tt__VideoResolution(soap);
      // With k == 1 the size follows the media state; the sub stream stays at 640 by 360, with 15
      // frames and a bitrate limit of 512 below.
      e->Resolution->Width = k == 1 ? m.width : 640;
      e->Resolution->Height = k == 1 ? m.height : 360;
      e->Quality = k == 1 ? m.quality : 4;
      e->RateControl = soap_new_tt__VideoRateControl(soap);
      e->RateControl->FrameRateLimit = k == 1 ? m.fps : 15;
      e->RateControl->EncodingInterval = k == 1 ? m.interval : 1;
      e->RateControl->BitrateLimit = k == 1 ? m.bitrate : 512;
      // Filled in whatever the encoding is, so a main stream reported as H265 carries its GOV
      // length here too.
      e->H264 = soap_new_tt__H264Configuration(soap);
      e->H264->GovLength = k == 1 ? m.gov : 30;
      e->H264->H264Profile = k == 1 ? static_cast<tt__H264Profile>(m.h264_profile) : tt__H264Profile__Main;
      e->Multicast = multicast(soap);
      e->SessionTimeout = 60000;
      p->VideoEncoderConfiguration = e;
      p->AudioEncoderConfiguration = soap_new_tt__AudioEncoderConfiguration(soap);
      // One token per channel, so main and sub refer to the same audio encoder; the analytics and
      // PTZ tokens below work the same way.
      p->AudioEncoderConfiguration->token = "AEC_" + std::to_string(c);
      p->AudioEncoderConfiguration->Name = "Audio";
      p->AudioEncoderConfiguration->Multicast = multicast(soap);
      p->VideoAnalyticsConfiguration = soap_new_tt__VideoAnalyticsConfiguration(soap);
      p->VideoAnalyticsConfiguration->token = "VAC_" + std::to_string(c);
      p->VideoAnalyticsConfiguration->Name = "Analytics";
      // Matches the PTZ choice in GetCapabilities: a single camera has it, a recorder or
      // multi-channel device only with recorder_ptz.
      if ((cfg.channels == 1 && !cfg.recorder) || cfg.recorder_ptz) {
        p->PTZConfiguration = soap_new_tt__PTZConfiguration(soap);
        p->PTZConfiguration->token = "PTZCFG_" + std::to_string(c);
        p->PTZConfiguration->Name = "PTZConfig";
        p->PTZConfiguration->NodeToken = "PTZNODE_" + std::to_string(c);
      }
      r.Profiles.push_back(p);
    }
  }
}

int __trt__GetStreamUri(struct soap *soap, _trt__GetStreamUri *req, _trt__GetStreamUriResponse &r) {
  DEVSIM_AUTH(soap, "trt:GetStreamUri");
  OnvifDevice *d = dev_of(soap);
  if (!req) return soap_sender_fault(soap, "missing request", nullptr);
  {
    // Records how the client asked for the stream, for example trt:RTP-Unicast:RTSP, or just trt
    // when no StreamSetup was sent. Entries are appended, so the list keeps the order of calls
    // across both media services.
    std::lock_guard<std::mutex> lock(d->mutex());
    std::string shape = "trt";
    if (req->StreamSetup) {
      shape += std::string(":") + soap_tt__StreamType2s(soap, req->StreamSetup->Stream);
      if (req->StreamSetup->Transport)
        shape += std::string(":") + soap_tt__TransportProtocol2s(soap, req->StreamSetup->Transport->Protocol);
    }
    d->changes_locked().stream_protocols.push_back(shape);
  }
  r.MediaUri = soap_new_tt__MediaUri(soap);
  // The path is the token as the client sent it, without a lookup in the profile list. uri_query
  // is appended as it stands, so it must bring its own separator.
  r.MediaUri->Uri = stream_base(d->config()) + req->ProfileToken + d->config().uri_query;
  r.MediaUri->Timeout = 0;
  return SOAP_OK;
}

int __trt__SetSynchronizationPoint(struct soap *soap, _trt__SetSynchronizationPoint *, _trt__SetSynchronizationPointResponse &) {
  DEVSIM_AUTH(soap, "trt:SetSynchronizationPoint");
  // Nothing is recorded or changed; an authorized client simply gets success.
  return SOAP_OK;
}

int __trt__GetVideoSources(struct soap *soap, _trt__GetVideoSources *, _trt__GetVideoSourcesResponse &r) {
  DEVSIM_AUTH(soap, "trt:GetVideoSources");
  for (int c = 1; c <= dev_of(soap)->config().channels; ++c) {
    auto *v = soap_new_tt__VideoSource(soap);
    // The token that vsc() names as SourceToken; the size below likewise equals the Bounds set
    // there.
    v->token = "VS_" + std::to_string(c);
    v->Framerate = 25;
    v->Resolution = soap_new_tt__VideoResolution(soap);
    v->Resolution->Width = 1920;
    v->Resolution->Height = 1080;
    r.VideoSources.push_back(v);
  }
  return SOAP_OK;
}

// ---------------------------------------------------------------------------------------------
// Media2 service

int __tr2__GetServiceCapabilities(struct soap *soap, _tr2__GetServiceCapabilities *, _tr2__GetServiceCapabilitiesResponse &r) {
  DEVSIM_AUTH(soap, "tr2:GetServiceCapabilities");
  r.Capabilities = soap_new_tr2__Capabilities2(soap);
  r.Capabilities->Mask = flag(soap, true);
  r.Capabilities->OSD = flag(soap, true);
  return SOAP_OK;
}

int __tr2__GetProfiles(struct soap *soap, _tr2__GetProfiles *req, _tr2__GetProfilesResponse &r) {
  DEVSIM_AUTH(soap, "tr2:GetProfiles");
  OnvifDevice *d = dev_of(soap);
  {
    std::lock_guard<std::mutex> lock(d->mutex());
    // Holds the types of the latest request only. They do not shape the reply: the configurations
    // below are filled in whichever types were asked for.
    d->changes_locked().profile2_types = req ? req->Type : std::vector<std::string>();
  }
  for (int c = 1; c <= d->config().channels; ++c) {
    for (int k = 1; k <= 2; ++k) {
      auto *p = soap_new_tr2__MediaProfile(soap);
      // The same token as in the media service, so a client can match the profiles of the two.
      p->token = profile_token(d->config(), c, k);
      p->Name = k == 1 ? "MainStream" : "SubStream";
      p->Configurations = soap_new_tr2__ConfigurationSet(soap);
      p->Configurations->VideoSource = vsc(soap, c);
      auto *e = soap_new_tt__VideoEncoder2Configuration(soap);
      e->token = "VEC_" + std::to_string(c * 100 + k);
      e->Name = p->Name;
      e->UseCount = 1;
      // These encoder values are fixed and do not follow the media state, so the two services can
      // describe the same profile differently. Encoding is plain text in Media2, which lets it
      // name H265 directly.
      e->Encoding = "H265";
      e->Resolution = soap_new_tt__VideoResolution2(soap);
      e->Resolution->Width = k == 1 ? 2560 : 640;
      e->Resolution->Height = k == 1 ? 1440 : 360;
      e->RateControl = soap_new_tt__VideoRateControl2(soap);
      e->RateControl->FrameRateLimit = 20.0f;
      e->RateControl->BitrateLimit = k == 1 ? 6144 : 512;
      e->Quality = 4;
      p->Configurations->VideoEncoder = e;
      p->Configurations->AudioEncoder = soap_new_tt__AudioEncoder2Configuration(soap);
      p->Configurations->AudioEncoder->token = "AEC_" + std::to_string(c);
      p->Configurations->AudioEncoder->Name = "Audio";
      p->Configurations->AudioEncoder->Encoding = "MP4A-LATM";
      r.Profiles.push_back(p);
    }
  }
  return SOAP_OK;
}

int __tr2__GetStreamUri(struct soap *soap, _tr2__GetStreamUri *req, _tr2__GetStreamUriResponse &r) {
  DEVSIM_AUTH(soap, "tr2:GetStreamUri");
  OnvifDevice *d = dev_of(soap);
  if (!req) return soap_sender_fault(soap, "missing request", nullptr);
  {
    std::lock_guard<std::mutex> lock(d->mutex());
    // Goes into the same list as the media service's requests; the tr2 prefix tells them apart.
    d->changes_locked().stream_protocols.push_back("tr2:" + req->Protocol);
  }
  // The media2 segment makes the URI differ from the media service's for the same token, so the
  // stream request shows which service the client used.
  r.Uri = stream_base(d->config()) + "media2/" + req->ProfileToken + d->config().uri_query;
  return SOAP_OK;
}

int __tr2__SetSynchronizationPoint(struct soap *soap, _tr2__SetSynchronizationPoint *, _tr2__SetSynchronizationPointResponse &) {
  DEVSIM_AUTH(soap, "tr2:SetSynchronizationPoint");
  return SOAP_OK;
}

// ---------------------------------------------------------------------------------------------
// WS-Discovery operations arrive over UDP in OnvifDiscoveryResponder, never over HTTP.

int __wsdd__Hello(struct soap *soap, struct wsdd__HelloType *) { return soap_receiver_fault(soap, "not served here", nullptr); }
// Each of these operations needs a definition because the generated gSOAP server code calls it by
// name. A request that does arrive here is answered with a receiver fault.
int __wsdd__Bye(struct soap *soap, struct wsdd__ByeType *) { return soap_receiver_fault(soap, "not served here", nullptr); }
int __wsdd__Probe(struct soap *soap, struct wsdd__ProbeType *) { return soap_receiver_fault(soap, "not served here", nullptr); }
int __wsdd__ProbeMatches(struct soap *soap, struct wsdd__ProbeMatchesType *) { return soap_receiver_fault(soap, "not served here", nullptr); }
int __wsdd__Resolve(struct soap *soap, struct wsdd__ResolveType *) { return soap_receiver_fault(soap, "not served here", nullptr); }
int __wsdd__ResolveMatches(struct soap *soap, struct wsdd__ResolveMatchesType *) { return soap_receiver_fault(soap, "not served here", nullptr); }

// One-way fault messages (WS-Addressing FaultTo) are accepted and dropped.
int SOAP_ENV__Fault(struct soap *soap, char *, char *, char *, struct SOAP_ENV__Detail *, struct SOAP_ENV__Code *,
                    struct SOAP_ENV__Reason *, char *, char *, struct SOAP_ENV__Detail *) {
  // Answers without a SOAP envelope, since the sender of a one-way message expects none.
  return soap_send_empty_response(soap, SOAP_OK);
}
