// "onvif": every device answers WS-Discovery Probes (UDP 3702, 239.255.255.250 and ff02::c) and
// serves the ONVIF device, media, media2, imaging, DeviceIO and event services over HTTP (and
// HTTPS with onvif.cert).
// Settings: onvif.port (80), onvif.https_port (443), onvif.cert (PEM with key and certificate),
// onvif.auth (either|digest|wsse|none), onvif.recorders (selector: 4-channel recorders with
// media2), onvif.samemac (selector: report device 0's MAC), onvif.nomac (selector: no MAC).
// The SOAP servers run on threads of their own (gSOAP is blocking); stop() joins them.
#include <memory>
#include <vector>

#include "../Protocol.h"
#include "../Selector.h"
#include "../onvif_device.h"

namespace devsim {
namespace {

bool selected(const Options &o, const char *key, uint32_t index) {
  std::string text = o.setting(key);
  if (text.empty()) return false;
  Selector s;
  return Selector::parse(text, &s) && s.contains(index);
}

OnvifAuth auth_of(const std::string &s) {
  if (s == "none") return OnvifAuth::None;
  if (s == "digest") return OnvifAuth::Digest;
  if (s == "wsse") return OnvifAuth::Wsse;
  return OnvifAuth::Either;
}

class OnvifProtocol : public Protocol {
 public:
  bool start(Context &ctx) override {
    const Options &o = ctx.options;
    const auto devices = ctx.devices.snapshot();
    std::string first_mac = devices.empty() ? std::string() : devices[0].macText();
    for (const auto &d : devices) {
      OnvifDeviceConfig cfg;
      cfg.bind_ip = d.net.ip;
      cfg.advertise_ip = d.net.ip;
      cfg.http_port = static_cast<int>(o.settingInt("onvif.port", 80));
      // The same network settings the device's search answers report.
      uint32_t mask = 0;
      cfg.net_prefix = parseIpv4(d.net.mask, &mask) ? __builtin_popcount(mask) : 24;
      cfg.net_gateway = d.net.gateway;
      cfg.net_dns = d.net.dns1;
      cfg.net_dhcp = d.net.dhcp;
      cfg.net_rtsp_port = d.rtspPort;
      cfg.cert_pem = o.setting("onvif.cert");
      cfg.https_port = static_cast<int>(o.settingInt("onvif.https_port", 443));
      cfg.auth = auth_of(o.setting("onvif.auth", "either"));
      const bool recorder = selected(o, "onvif.recorders", d.index) || d.channels > 1;
      cfg.channels = recorder ? (d.channels > 1 ? static_cast<int>(d.channels) : 4) : 1;
      cfg.media2 = recorder;
      cfg.user = d.user;
      cfg.password = d.password.empty() ? o.password : d.password;
      cfg.manufacturer = "JTDevsim";
      cfg.model = d.model;
      cfg.firmware = d.software;
      cfg.serial = d.serial;
      cfg.hardware_id = d.model;
      cfg.name = d.name;
      cfg.hardware = d.model;
      cfg.mac = selected(o, "onvif.samemac", d.index) ? first_mac : d.macText();
      if (selected(o, "onvif.nomac", d.index)) cfg.mac.clear();
      auto dev = std::make_unique<OnvifDevice>(cfg);
      // A network change over ONVIF is the device's: the other protocols report it from then on.
      DeviceTable *table = &ctx.devices;
      const size_t index = d.index;
      dev->set_net_listener([table, index](const OnvifNetState &n) {
        table->update(index, [&n](Device &x) {
          x.net.ip = n.ip;
          x.net.gateway = n.gateway;
          x.net.dhcp = n.dhcp;
          x.net.dns1 = n.dns;
          const uint32_t bits = n.prefix <= 0 ? 0 : (n.prefix >= 32 ? 0xffffffffu : ~(0xffffffffu >> n.prefix));
          x.net.mask = ipv4Text(bits);
        });
      });
      if (!dev->start()) {
        ctx.log.info("onvif: cannot serve on %s:%d", cfg.bind_ip.c_str(), cfg.http_port);
        return false;
      }
      auto disc = std::make_unique<OnvifDiscoveryResponder>(cfg, dev->http_port(), dev->https_port());
      if (!disc->start(static_cast<int>(o.settingInt("onvif.discovery_port", 3702)))) {
        ctx.log.info("onvif: cannot answer discovery on %s", cfg.bind_ip.c_str());
        return false;
      }
      devices_.push_back(std::move(dev));
      responders_.push_back(std::move(disc));
    }
    return true;
  }

  void stop() override {
    for (auto &r : responders_) r->stop();
    for (auto &d : devices_) d->stop();
    responders_.clear();
    devices_.clear();
  }

 private:
  std::vector<std::unique_ptr<OnvifDevice>> devices_;
  std::vector<std::unique_ptr<OnvifDiscoveryResponder>> responders_;
};

}  // namespace

DEVSIM_PROTOCOL(OnvifProtocol, "onvif", "ONVIF WS-Discovery and SOAP device/media services per device")

}  // namespace devsim
