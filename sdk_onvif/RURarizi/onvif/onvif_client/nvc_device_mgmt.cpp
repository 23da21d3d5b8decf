// Device management members: identity, network, protocols, clock, users, power.
#include <cstring>
#include <string>

#include "nvc_internal.h"

namespace {

// Null when the device has no capability record or the record has no device service; callers pass
// the result on to service_endpoint as it is.
const char *device_xaddr(NVC_Dev_s *dev) {
  return dev->capa && dev->capa->device ? dev->capa->device->XAddr : nullptr;
}

// F2 (profile cache, when asked), F3 (context), F4 (device service endpoint) of a member whose
// handle the prologue has looked up.
struct Frame {
  // Declared before ctx because members are initialised in this order; the constructor body then
  // uses both to fill ep. ok turns true only when the context tests true and service_endpoint
  // succeeds, so a member checks this one flag before it calls the device.
  NVC_Dev_s *dev;
  nvc::Context ctx;
  char ep[256];
  bool ok = false;
  // A failed profile check gives the context a null device in place of d. The check runs inside
  // the initialiser list, so its message is printed before any context is made. func is the
  // member's own name, which makes the message point to the caller and not to this constructor.
  Frame(NVC_Dev_s *d, const char *func, bool profile_check, int mode = 0)
      : dev(d), ctx(profiles_ready(d, func, profile_check) ? d : nullptr, mode) {
    if (ctx) ok = nvc::service_endpoint(dev, device_xaddr(dev), ep);
  }
  static bool profiles_ready(NVC_Dev_s *dev, const char *func, bool profile_check) {
    // Members that pass profile_check as false work without a filled profile_tn; for the others a
    // null one ends the call here.
    if (!profile_check || dev->profile_tn) return true;
    printf("[%s][%d]--->>>Error: Invaild parameter! dev_handle\n", func, __LINE__);
    return false;
  }
};

// Direct device URL frame (no capability record needed).
struct DirectFrame {
  // Takes its address from nvc_direct_url and never reads dev->capa, so its members can run before
  // the capabilities are known. The clock members rely on this.
  NVC_Dev_s *dev;
  nvc::Context ctx;
  char ep[256];
  bool ok = false;
  explicit DirectFrame(NVC_Dev_s *d) : dev(d), ctx(d, 0) {
    if (ctx) ok = nvc_direct_url(dev, ep);
  }
};


}  // namespace

// Sets the leading `prefix` bits of a mask that the caller has zeroed: the last byte is OR-ed in
// and the bytes after it are not written. Prefix 0 writes nothing at all, so only a zeroed mask
// then reads 0.0.0.0. Returns -1 for a null mask or a prefix outside 0 to 32.
int PrefixLengthToNetMask(uint8_t mask[4], int prefix) {
  if (!mask) return -1;
  if (prefix > 32 || prefix < 0) {
    printf("The Prefixlength error!\n");
    return -1;
  }
  if (prefix == 0) return 0;
  // Using prefix - 1 keeps a multiple of 8 inside the array: 32 gives full = 3, not 4. For 20,
  // full = 2 and bits = 4, so two bytes become 255 and the third 0xF0, which is 255.255.240.0. For
  // 24, full = 2 and bits = 8, which is 255.255.255.0.
  int full = (prefix - 1) / 8;
  for (int i = 0; i < full; ++i) mask[i] = 255;
  int bits = prefix % 8 == 0 ? 8 : prefix % 8;
  // The cast drops the bits shifted above the byte: 0xFF << 4 is 0xFF0 and becomes 0xF0.
  mask[full] |= static_cast<uint8_t>(0xFF << (8 - bits));
  return 0;
}

int NetMaskToPrefixLength(const uint8_t mask[4], int *count) {
  if (!mask || !count) return -1;
  for (int i = 0; i < 4 && mask[i] != 0; ++i) *count += __builtin_popcount(mask[i]);
  return 0;
}

int NVC_Get_DeviceInfo(void *handle, WZNet_DevInfo_s *info) {
  NVC_ENTER(handle, info);
  Frame f(dev, __func__, true);
  if (!f.ok) return -1;
  _tds__GetDeviceInformation req;
  _tds__GetDeviceInformationResponse rsp;
  // The lambda drops the return value of the soap call, so what run_call returns is the only
  // result to go by. When it is not 0, it goes to the caller before info is touched.
  int r = nvc::run_call(f.dev, f.ctx, __func__, [&](struct soap *s) { soap_call___tds__GetDeviceInformation(s, f.ep, nullptr, &req, rsp); });
  if (r) return r;
  // Fields that the device leaves empty keep what the caller had in them, so a caller that needs
  // to tell them apart clears info first.
  if (!rsp.Manufacturer.empty()) nvc::copy(info->manufacturer, rsp.Manufacturer);
  if (!rsp.Model.empty()) nvc::copy(info->model, rsp.Model);
  if (!rsp.FirmwareVersion.empty()) nvc::copy(info->firmware_version, rsp.FirmwareVersion);
  if (!rsp.SerialNumber.empty()) nvc::copy(info->serial_number, rsp.SerialNumber);
  if (!rsp.HardwareId.empty()) nvc::copy(info->hardware_id, rsp.HardwareId);
  // The channel and relay counts come from the stored capability record, not from this response; a
  // count of 0 leaves the caller's value.
  if (f.dev->capa->device->chn_num) info->chn_num = f.dev->capa->device->chn_num;
  if (f.dev->capa->device->relay_num) info->relay_num = f.dev->capa->device->relay_num;
  return 0;
}

int NVC_Get_ZeroConfig(void *handle) {
  NVC_ENTER(handle);
  Frame f(dev, __func__, true);
  if (!f.ok) return -1;
  _tds__GetZeroConfiguration req;
  _tds__GetZeroConfigurationResponse rsp;
  return nvc::run_call(f.dev, f.ctx, __func__, [&](struct soap *s) { soap_call___tds__GetZeroConfiguration(s, f.ep, nullptr, &req, rsp); });
}

// dst must have room for 64 bytes. A null address, or one whose text for its type is absent,
// leaves dst unchanged; a type other than IPv4 is read from the IPv6 text.
static void copy_ip(char *dst, const tt__IPAddress *a) {
  if (!a) return;
  const std::string *text = a->Type == tt__IPType__IPv4 ? a->IPv4Address : a->IPv6Address;
  if (text) nvc::copy_n(dst, 64, text->c_str());
}

int NVC_Get_DNS(void *handle, char *dns) {
  NVC_ENTER(handle, dns);
  Frame f(dev, __func__, true);
  if (!f.ok) return -1;
  _tds__GetDNS req;
  _tds__GetDNSResponse rsp;
  int r = nvc::run_call(f.dev, f.ctx, __func__, [&](struct soap *s) { soap_call___tds__GetDNS(s, f.ep, nullptr, &req, rsp); });
  if (r) return r;
  // The nested objects of a response belong to the gSOAP context, so the text is copied out while
  // f still lives.
  const tt__DNSInformation *info = rsp.DNSInformation;
  if (!info) return 0;
  // Only the first entry of one list is used: the DHCP servers when the device takes its DNS from
  // DHCP, otherwise the manual ones, and the search domain only when there are no manual ones.
  // With nothing to copy, dns keeps its content and the result is still 0.
  if (info->FromDHCP) {
    if (!info->DNSFromDHCP.empty()) copy_ip(dns, info->DNSFromDHCP[0]);
  } else if (!info->DNSManual.empty()) {
    copy_ip(dns, info->DNSManual[0]);
  } else if (!info->SearchDomain.empty()) {
    nvc::copy_n(dns, 64, info->SearchDomain[0].c_str());
  }
  return 0;
}

int NVC_Set_DNS(void *handle, const char *dns) {
  NVC_ENTER(handle, dns);
  Frame f(dev, __func__, true);
  if (!f.ok) return -1;
  char text[64];
  nvc::copy(text, dns);
  std::string ip4 = text;
  tt__IPAddress addr;
  addr.Type = tt__IPType__IPv4;
  // The request holds pointers to ip4 and addr, not copies, so both must outlive run_call.
  addr.IPv4Address = &ip4;
  _tds__SetDNS req;
  // Turns DHCP-supplied DNS off in the same request that names the manual server.
  req.FromDHCP = false;
  req.DNSManual.push_back(&addr);
  _tds__SetDNSResponse rsp;
  return nvc::run_call(f.dev, f.ctx, __func__, [&](struct soap *s) { soap_call___tds__SetDNS(s, f.ep, nullptr, &req, rsp); });
}

int NVC_Get_HostName(void *handle, char *name) {
  NVC_ENTER(handle, name);
  Frame f(dev, __func__, true);
  if (!f.ok) return -1;
  _tds__GetHostname req;
  _tds__GetHostnameResponse rsp;
  int r = nvc::run_call(f.dev, f.ctx, __func__, [&](struct soap *s) { soap_call___tds__GetHostname(s, f.ep, nullptr, &req, rsp); });
  if (r) return r;
  // The name is optional in the response; without it the caller's buffer stays as it was and the
  // call still succeeds. The buffer must have room for 64 bytes.
  if (rsp.HostnameInformation && rsp.HostnameInformation->Name)
    nvc::copy_n(name, 64, rsp.HostnameInformation->Name->c_str());
  return 0;
}

int NVC_Set_HostName(void *handle, const char *name) {
  NVC_ENTER(handle, name);
  Frame f(dev, __func__, true);
  if (!f.ok) return -1;
  char text[64];
  nvc::copy(text, name);
  _tds__SetHostname req;
  req.Name = text;
  _tds__SetHostnameResponse rsp;
  return nvc::run_call(f.dev, f.ctx, __func__, [&](struct soap *s) { soap_call___tds__SetHostname(s, f.ep, nullptr, &req, rsp); });
}

int NVC_Get_NetworkDefaultGateway(void *handle, char *gateway) {
  NVC_ENTER(handle, gateway);
  Frame f(dev, __func__, true);
  if (!f.ok) return -1;
  _tds__GetNetworkDefaultGateway req;
  _tds__GetNetworkDefaultGatewayResponse rsp;
  int r = nvc::run_call(f.dev, f.ctx, __func__, [&](struct soap *s) { soap_call___tds__GetNetworkDefaultGateway(s, f.ep, nullptr, &req, rsp); });
  if (r) return r;
  // Only the first IPv4 gateway is reported; a device that names none leaves the buffer unchanged
  // with result 0.
  if (rsp.NetworkGateway && !rsp.NetworkGateway->IPv4Address.empty())
    nvc::copy_n(gateway, 64, rsp.NetworkGateway->IPv4Address[0].c_str());
  return 0;
}

int NVC_Set_NetworkDefaultGateway(void *handle, const char *gateway) {
  NVC_ENTER(handle, gateway);
  Frame f(dev, __func__, true);
  if (!f.ok) return -1;
  char text[64];
  nvc::copy(text, gateway);
  _tds__SetNetworkDefaultGateway req;
  req.IPv4Address.push_back(text);
  _tds__SetNetworkDefaultGatewayResponse rsp;
  return nvc::run_call(f.dev, f.ctx, __func__, [&](struct soap *s) { soap_call___tds__SetNetworkDefaultGateway(s, f.ep, nullptr, &req, rsp); });
}

int NVC_Get_NetworkInterfacesInfo(void *handle, WZNet_NetworkInfo_s *info) {
  NVC_ENTER(handle, info);
  int r = 0;
  {
    // The block ends this frame before the getters below build their own from the same handle.
    // This step asks for no profile check, but those getters do.
    Frame f(dev, __func__, false);
    if (!f.ok) return -1;
    _tds__GetNetworkInterfaces req;
    _tds__GetNetworkInterfacesResponse rsp;
    r = nvc::run_call(f.dev, f.ctx, __func__, [&](struct soap *s) { soap_call___tds__GetNetworkInterfaces(s, f.ep, nullptr, &req, rsp); });
    // Only the first interface is read, and only when it is enabled and has an IPv4 part;
    // otherwise the address, mask and dhcp fields stay as the caller left them.
    if (r == 0 && !rsp.NetworkInterfaces.empty() && rsp.NetworkInterfaces[0]) {
      const tt__NetworkInterface *ni = rsp.NetworkInterfaces[0];
      if (ni->Enabled && ni->IPv4) {
        if (ni->Info && !ni->Info->HwAddress.empty()) nvc::copy(info->mac, ni->Info->HwAddress);
        const tt__IPv4Configuration *cfg = ni->IPv4->Config;
        // -1 stands for no address found and keeps the mask from being written.
        int prefix = -1;
        // A manual address wins over one from DHCP, even when the device lists both. The DHCP
        // address counts only while DHCP is also switched on.
        if (cfg && !cfg->Manual.empty() && cfg->Manual[0] && !cfg->Manual[0]->Address.empty()) {
          nvc::copy(info->ip, cfg->Manual[0]->Address);
          info->dhcp = 0;
          prefix = cfg->Manual[0]->PrefixLength;
        } else if (cfg && cfg->FromDHCP && !cfg->FromDHCP->Address.empty() && cfg->DHCP) {
          nvc::copy(info->ip, cfg->FromDHCP->Address);
          info->dhcp = 1;
          prefix = cfg->FromDHCP->PrefixLength;
        }
        if (prefix != -1) {
          // PrefixLengthToNetMask needs zeroed bytes, as it does not clear what the mask held
          // before.
          memset(info->netmask, 0, sizeof info->netmask);
          if (PrefixLengthToNetMask(info->netmask, prefix) != 0) {
            const uint8_t fallback[4] = {255, 255, 0, 0};
            memcpy(info->netmask, fallback, 4);
          }
        }
      }
    }
  }
  // Runs even when the interface call failed. An error from one of these getters is returned
  // first, and r only when all three succeed; on any error, info may already be partly filled.
  int sub = NVC_Get_DNS(handle, info->dns);
  if (sub != 0) {
    printf("[%s]-[%d] ##### Get DNSAddress failed #####\n", __func__, __LINE__);
    return sub;
  }
  sub = NVC_Get_HostName(handle, info->hostname);
  if (sub != 0) {
    printf("[%s]-[%d] ##### Get HostName failed #####\n", __func__, __LINE__);
    return sub;
  }
  sub = NVC_Get_NetworkDefaultGateway(handle, info->gateway);
  if (sub != 0) return sub;
  return r;
}

// Changes the IPv4 settings by reading the first interface, carrying its other settings over and
// sending the whole configuration back. The nested objects of the read belong to get_ctx, so the
// write uses a context of its own while `cur` is still in use.
int NVC_Set_NetworkInterfacesInfo(void *handle, const WZNet_NetworkInfo_s *info) {
  NVC_ENTER(handle, info);
  nvc::Context get_ctx(dev, 2);
  nvc::Context set_ctx(dev, 2);
  if (!get_ctx || !set_ctx) return -1;
  char ep[256];
  if (!nvc::service_endpoint(dev, device_xaddr(dev), ep)) return -1;

  _tds__GetNetworkInterfaces greq;
  _tds__GetNetworkInterfacesResponse grsp;
  int r = nvc::run_call(dev, get_ctx, __func__, [&](struct soap *s) { soap_call___tds__GetNetworkInterfaces(s, ep, nullptr, &greq, grsp); });
  if (r) return r;
  if (grsp.NetworkInterfaces.empty() || !grsp.NetworkInterfaces[0]) return -1;
  const tt__NetworkInterface *cur = grsp.NetworkInterfaces[0];

  bool enabled = cur->Enabled;
  tt__NetworkInterfaceConnectionSetting link;
  int mtu = 0;
  tt__NetworkInterfaceSetConfiguration conf;
  // conf holds pointers to these locals, which therefore live at function level until the call
  // returns. A setting that the device did not report stays unset in conf and is not sent.
  conf.Enabled = &enabled;
  if (cur->Link && cur->Link->AdminSettings) {
    link.AutoNegotiation = cur->Link->AdminSettings->AutoNegotiation;
    link.Speed = cur->Link->AdminSettings->Speed;
    link.Duplex = cur->Link->AdminSettings->Duplex;
    conf.Link = &link;
  }
  if (cur->Info && cur->Info->MTU) {
    mtu = *cur->Info->MTU;
    conf.MTU = &mtu;
  }
  tt__IPv4NetworkInterfaceSetConfiguration v4;
  bool v4_enabled = false;
  bool dhcp = false;
  tt__PrefixedIPv4Address manual;
  char address[64] = {0};
  // Without a current IPv4 configuration the request carries no IPv4 part, and the address in info
  // is not sent.
  if (cur->IPv4 && cur->IPv4->Config) {
    const tt__IPv4Configuration *cfg = cur->IPv4->Config;
    v4_enabled = cur->IPv4->Enabled;
    v4.Enabled = &v4_enabled;
    // Starts from the prefix in force, so that a caller who gives an address but no mask keeps the
    // present one.
    if (!cfg->DHCP && !cfg->Manual.empty() && cfg->Manual[0])
      manual.PrefixLength = cfg->Manual[0]->PrefixLength;
    else if (cfg->FromDHCP)
      manual.PrefixLength = cfg->FromDHCP->PrefixLength;
    if (info->dhcp == 1) {
      dhcp = true;
      v4.DHCP = &dhcp;
    } else {
      if (info->ip[0]) {
        dhcp = false;
        v4.DHCP = &dhcp;
        if (info->netmask[0] != 0) {
          int bits = 0;
          NetMaskToPrefixLength(info->netmask, &bits);
          manual.PrefixLength = bits;
        }
        nvc::copy(address, info->ip);
        manual.Address = address;
      }
      v4.Manual.push_back(&manual);
    }
    conf.IPv4 = &v4;
  }
  char token[100];
  nvc::copy(token, cur->token);
  _tds__SetNetworkInterfaces sreq;
  // The token of the interface read above, so that the write reaches the same one.
  sreq.InterfaceToken = token;
  sreq.NetworkInterface = &conf;
  _tds__SetNetworkInterfacesResponse srsp;
  return nvc::run_call(dev, set_ctx, __func__, [&](struct soap *s) { soap_call___tds__SetNetworkInterfaces(s, ep, nullptr, &sreq, srsp); });
}

int NVC_RebootDev_Operation(void *handle, char *message) {
  NVC_ENTER(handle, message);
  Frame f(dev, __func__, true);
  if (!f.ok) return -1;
  _tds__SystemReboot req;
  _tds__SystemRebootResponse rsp;
  return nvc::run_call(f.dev, f.ctx, __func__, [&](struct soap *s) { soap_call___tds__SystemReboot(s, f.ep, nullptr, &req, rsp); });
}

int NVC_SetFactoryDefault_Operation(void *handle, char kind) {
  NVC_ENTER(handle);
  Frame f(dev, __func__, true);
  if (!f.ok) return -1;
  _tds__SetSystemFactoryDefault req;
  // Zero selects the hard reset, which in ONVIF also resets the network settings; any other value
  // selects the soft one.
  req.FactoryDefault = kind == 0 ? tt__FactoryDefaultType__Hard : tt__FactoryDefaultType__Soft;
  _tds__SetSystemFactoryDefaultResponse rsp;
  return nvc::run_call(f.dev, f.ctx, __func__, [&](struct soap *s) { soap_call___tds__SetSystemFactoryDefault(s, f.ep, nullptr, &req, rsp); });
}

int NVC_Get_SystemDateAndTime(void *handle, WZNet_SysTemDateAndTime_s *dt) {
  NVC_ENTER(handle, dt);
  DirectFrame f(dev);
  if (!f.ok) return -1;
  _tds__GetSystemDateAndTime req;
  _tds__GetSystemDateAndTimeResponse rsp;
  // No digest step, and the token must not ask the device clock again.
  int r = nvc::run_call(f.dev, f.ctx, __func__, [&](struct soap *s) { soap_call___tds__GetSystemDateAndTime(s, f.ep, nullptr, &req, rsp); },
                        false, true);
  if (r) return r;
  struct soap *soap = f.ctx;
  // Limits the search below to the bytes the buffer holds, and never past the array's end.
  size_t n = soap->buflen < sizeof soap->buf ? soap->buflen : sizeof soap->buf;
  // Looks for the marker in the raw text still in gSOAP's receive buffer, since the parsed
  // response has no field for it. It must come before anything else receives on this context,
  // which would overwrite the buffer.
  dt->pelmot_flag = memmem(soap->buf, n, "standard-pelmot", 15) ? 1 : 0;
  if (const tt__SystemDateTime *sdt = rsp.SystemDateAndTime) {
    if (sdt->TimeZone) nvc::copy(dt->tz, sdt->TimeZone->TZ);
    dt->date_time_type = static_cast<uint8_t>(sdt->DateTimeType);
    dt->daylight_savings = sdt->DaylightSavings ? 1 : 0;
    if (const tt__DateTime *u = sdt->UTCDateTime) {
      if (u->Date) {
        // The year is kept as an offset from 2000: 2024 is stored as 24. An earlier year leaves
        // dt->year alone, while the month and day are still written.
        if (u->Date->Year >= 2000) dt->year = u->Date->Year - 2000;
        dt->month = u->Date->Month;
        dt->day = u->Date->Day;
      }
      if (u->Time) {
        dt->hour = u->Time->Hour;
        dt->minute = u->Time->Minute;
        dt->second = u->Time->Second;
      }
    }
  }
  return 0;
}

int NVC_Set_SystemDateAndTime(void *handle, const WZNet_SysTemDateAndTime_s *dt) {
  NVC_ENTER(handle, dt);
  DirectFrame f(dev);
  if (!f.ok) return -1;
  char tz[128];
  nvc::copy(tz, dt->tz);
  tt__TimeZone zone;
  zone.TZ = tz;
  tt__Time t;
  t.Hour = dt->hour;
  t.Minute = dt->minute;
  t.Second = dt->second;
  tt__Date d;
  // Undoes the offset of the getter: 24 is sent as 2024. The date and time are sent as UTC, so the
  // caller must not pass local time.
  d.Year = dt->year + 2000;
  d.Month = dt->month;
  d.Day = dt->day;
  tt__DateTime utc;
  utc.Time = &t;
  utc.Date = &d;
  _tds__SetSystemDateAndTime req;
  // Cast without a range check, so the caller must pass a number that the enum has.
  req.DateTimeType = static_cast<tt__SetDateTimeType>(dt->date_time_type);
  req.DaylightSavings = dt->daylight_savings != 0;
  req.TimeZone = &zone;
  req.UTCDateTime = &utc;
  _tds__SetSystemDateAndTimeResponse rsp;
  return nvc::run_call(f.dev, f.ctx, __func__, [&](struct soap *s) { soap_call___tds__SetSystemDateAndTime(s, f.ep, nullptr, &req, rsp); });
}

// Picks the three fields of p that belong to the protocol, then fills them in one place. `listed`
// tells a protocol that the device reports as switched off (listed 1, enabled 0) from one it does
// not report. Only the first port is taken, and an empty list keeps the old one.
static void read_protocol(WZNet_Protol_s *p, const tt__NetworkProtocol *np) {
  int32_t *port;
  uint8_t *listed, *enabled;
  switch (np->Name) {
    case tt__NetworkProtocolType__HTTP: port = &p->http_port; listed = &p->http_listed; enabled = &p->http_enabled; break;
    case tt__NetworkProtocolType__HTTPS: port = &p->https_port; listed = &p->https_listed; enabled = &p->https_enabled; break;
    case tt__NetworkProtocolType__RTSP: port = &p->rtsp_port; listed = &p->rtsp_listed; enabled = &p->rtsp_enabled; break;
    // Must return here: the three pointers are unset for any other protocol.
    default: return;
  }
  *listed = 1;
  *enabled = np->Enabled ? 1 : 0;
  if (!np->Port.empty()) *port = np->Port[0];
}

int NVC_Get_NetworkProtocolRequest(void *handle, WZNet_Protol_s *p) {
  NVC_ENTER(handle, p);
  DirectFrame f(dev);
  if (!f.ok) return -1;
  _tds__GetNetworkProtocols req;
  _tds__GetNetworkProtocolsResponse rsp;
  int r = nvc::run_call(f.dev, f.ctx, __func__, [&](struct soap *s) { soap_call___tds__GetNetworkProtocols(s, f.ep, nullptr, &req, rsp); });
  if (r) return r;
  // Looks at no more than the first three entries, null ones included; if a protocol appears twice
  // among them, the later entry overwrites the earlier.
  for (size_t i = 0; i < rsp.NetworkProtocols.size() && i < 3; ++i)
    if (rsp.NetworkProtocols[i]) read_protocol(p, rsp.NetworkProtocols[i]);
  return 0;
}

int NVC_Set_NetworkProtocolRequest(void *handle, const WZNet_Protol_s *p) {
  NVC_ENTER(handle, p);
  DirectFrame f(dev);
  if (!f.ok) return -1;
  // The request stores pointers into this array; its fixed size keeps the addresses valid until
  // the call is done.
  tt__NetworkProtocol entries[3];
  _tds__SetNetworkProtocols req;
  const struct {
    tt__NetworkProtocolType name;
    int32_t port;
    uint8_t enabled;
  } rows[3] = {{tt__NetworkProtocolType__HTTP, p->http_port, p->http_enabled},
               {tt__NetworkProtocolType__HTTPS, p->https_port, p->https_enabled},
               {tt__NetworkProtocolType__RTSP, p->rtsp_port, p->rtsp_enabled}};
  for (int i = 0; i < 3; ++i) {
    // A port outside 1 to 65535 leaves its protocol out of the request. With ports 80, 0 and 554,
    // only HTTP and RTSP are sent.
    if (rows[i].port < 1 || rows[i].port > 65535) continue;
    entries[i].Name = rows[i].name;
    entries[i].Enabled = rows[i].enabled != 0;
    entries[i].Port.push_back(rows[i].port);
    req.NetworkProtocols.push_back(&entries[i]);
  }
  _tds__SetNetworkProtocolsResponse rsp;
  return nvc::run_call(f.dev, f.ctx, __func__, [&](struct soap *s) { soap_call___tds__SetNetworkProtocols(s, f.ep, nullptr, &req, rsp); });
}

// Members that check the capability record themselves and print its pointers.
static bool check_device_service(NVC_Dev_s *dev, const char *func) {
  // The tests run from left to right, so XAddr is read only when both records exist. An address of
  // one character counts as missing too.
  if (!dev->capa || !dev->capa->device || strlen(dev->capa->device->XAddr) <= 1) {
    printf("[%s][%d]--->>>Error: Invaild parameter! dev_handle->capa: %p, soap_endpoint: %p\n", func, __LINE__,
           (void *)dev->capa, dev->capa ? (void *)dev->capa->device : nullptr);
    return false;
  }
  return true;
}

int NVC_GetNetworkProtocol(void *handle, WZNet_Protol_s *p) {
  NVC_ENTER(handle, p);
  if (!check_device_service(dev, __func__)) return -1;
  Frame f(dev, __func__, false);
  if (!f.ok) return -1;
  _tds__GetNetworkProtocols req;
  _tds__GetNetworkProtocolsResponse rsp;
  int r = nvc::run_call(f.dev, f.ctx, __func__, [&](struct soap *s) { soap_call___tds__GetNetworkProtocols(s, f.ep, nullptr, &req, rsp); });
  if (r) return r;
  // Goes through the whole list, unlike NVC_Get_NetworkProtocolRequest, which ends after three
  // entries.
  for (const tt__NetworkProtocol *np : rsp.NetworkProtocols) {
    if (!np) continue;
    for (int port : np->Port) {
      if (port < 1 || port > 65535) continue;
      switch (np->Name) {
        case tt__NetworkProtocolType__HTTP: p->http_port = port; p->http_enabled = 1; break;
        case tt__NetworkProtocolType__HTTPS: p->https_port = port; p->https_enabled = 1; break;
        case tt__NetworkProtocolType__RTSP: p->rtsp_port = port; p->rtsp_enabled = 1; break;
      }
      // Leaves the port loop, as the breaks above only leave the switch: the first valid port
      // wins. From 0, 8080 and 80, the 0 is skipped, 8080 is stored and 80 is not looked at.
      break;
    }
  }
  return 0;
}

int NVC_SetNetworkProtocol(void *handle, const WZNet_Protol_s *p) {
  NVC_ENTER(handle, p);
  if (!check_device_service(dev, __func__)) return -1;
  Frame f(dev, __func__, false);
  if (!f.ok) return -1;
  tt__NetworkProtocol http;
  // Only the HTTP entry is sent; the HTTPS and RTSP fields of p play no part here.
  http.Name = tt__NetworkProtocolType__HTTP;
  http.Enabled = p->http_enabled != 0;
  http.Port.push_back(p->http_port);
  _tds__SetNetworkProtocols req;
  req.NetworkProtocols.push_back(&http);
  _tds__SetNetworkProtocolsResponse rsp;
  return nvc::run_call(f.dev, f.ctx, __func__, [&](struct soap *s) { soap_call___tds__SetNetworkProtocols(s, f.ep, nullptr, &req, rsp); });
}

int NVC_GetVideoSource(void *handle, WZNet_Protol_s *p) {
  NVC_ENTER(handle, p);
  if (!check_device_service(dev, __func__)) return -1;
  Frame f(dev, __func__, false);
  if (!f.ok) return -1;
  _trt__GetVideoSources req;
  _trt__GetVideoSourcesResponse rsp;
  return nvc::run_call(f.dev, f.ctx, __func__, [&](struct soap *s) { soap_call___trt__GetVideoSources(s, f.ep, nullptr, &req, rsp); });
}

// Levels 0 to 4 pass through as the enum's own numbers, the same ones NVC_Get_Users hands out. Any
// other, such as -1 or 7, becomes User, so a bad number never yields an administrator.
static tt__UserLevel user_level(int32_t level) {
  return level >= 0 && level <= 4 ? static_cast<tt__UserLevel>(level) : tt__UserLevel__User;
}

// One tt:User built from the caller's record, sent by CreateUsers or SetUser.
template <typename Req, typename Rsp, typename Call>
static int send_user(NVC_Dev_s *dev, const WZNet_Users_s *u, const char *func, Call call) {
  // Works for both requests because each has a User list and their soap calls take the same
  // arguments. func carries the public member's name, since __func__ here would name this helper.
  Frame f(dev, func, false);
  if (!f.ok) return -1;
  char name[32], pass[32];
  nvc::copy(name, u->user);
  nvc::copy(pass, u->password);
  std::string password = pass;
  tt__User user;
  user.Username = name;
  // Only the pointer is stored, so password must stay alive until run_call returns.
  user.Password = &password;
  user.UserLevel = user_level(u->level);
  Req req;
  req.User.push_back(&user);
  Rsp rsp;
  return nvc::run_call(f.dev, f.ctx, func, [&](struct soap *s) { call(s, f.ep, nullptr, &req, rsp); });
}

int NVC_Creat_Users(void *handle, const WZNet_Users_s *u) {
  NVC_ENTER(handle, u);
  return send_user<_tds__CreateUsers, _tds__CreateUsersResponse>(dev, u, __func__, soap_call___tds__CreateUsers);
}

int NVC_Set_Users(void *handle, const WZNet_Users_s *u) {
  NVC_ENTER(handle, u);
  return send_user<_tds__SetUser, _tds__SetUserResponse>(dev, u, __func__, soap_call___tds__SetUser);
}

int NVC_Get_Users(void *handle, std::vector<WZNet_Users_s> *list) {
  NVC_ENTER(handle, list);
  Frame f(dev, __func__, false);
  if (!f.ok) return -1;
  _tds__GetUsers req;
  _tds__GetUsersResponse rsp;
  int r = nvc::run_call(f.dev, f.ctx, __func__, [&](struct soap *s) { soap_call___tds__GetUsers(s, f.ep, nullptr, &req, rsp); });
  if (r) return r;
  // Records are appended and the list is not cleared first, so a second call with the same list
  // adds the users again. A failed call leaves the list as it was.
  for (const tt__User *u : rsp.User) {
    if (!u) continue;
    WZNet_Users_s rec;
    // Clears the whole record so that a user reported without a password gets an empty one, not
    // leftover stack bytes.
    memset(&rec, 0, sizeof rec);
    nvc::copy(rec.user, u->Username);
    if (u->Password) nvc::copy(rec.password, *u->Password);
    rec.level = static_cast<int32_t>(u->UserLevel);
    list->push_back(rec);
  }
  return 0;
}

int NVC_Delete_Users(void *handle, const std::vector<std::string> *names) {
  NVC_ENTER(handle, names);
  // Refused before a context is made, so an empty list never reaches the device.
  if (names->empty()) return -1;
  Frame f(dev, __func__, false);
  if (!f.ok) return -1;
  _tds__DeleteUsers req;
  // All names go in a single request, so one result stands for the whole list.
  req.Username = *names;
  _tds__DeleteUsersResponse rsp;
  return nvc::run_call(f.dev, f.ctx, __func__, [&](struct soap *s) { soap_call___tds__DeleteUsers(s, f.ep, nullptr, &req, rsp); });
}
