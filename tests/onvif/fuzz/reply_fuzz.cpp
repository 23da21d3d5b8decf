// libFuzzer target: one device reply (a SOAP envelope behind a fixed HTTP head) through the
// members of the event, video, imaging, relay, PTZ and analytics operations. The first byte picks the member;
// every SOAP context the members make reads the same reply from a scripted transport.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "nvc_api.h"
#include "soapH.h"

namespace {

// The whole HTTP response of the current input. It is written once per input, before the handle is
// made, and the transport functions below only read it, so every connection of a run sees the same
// bytes.
std::string g_reply;
// Read position in g_reply. It is per thread, so a context used on one thread does not move the
// position of another; contexts on the same thread share it and rely on fake_open to rewind it.
thread_local size_t g_pos = 0;

// Rewinds the reply, so a member that connects several times reads the same answer from its first
// byte each time. The 7 is only a number that passes for a valid socket: no descriptor is opened,
// and none of the functions here use it.
SOAP_SOCKET fake_open(struct soap *, const char *, const char *, int) {
  g_pos = 0;
  return 7;
}
int fake_close(struct soap *) { return SOAP_OK; }
// Reports success and drops the request, so what a member reads never depends on what it asked.
int fake_send(struct soap *, const char *, size_t) { return SOAP_OK; }
// Hands out at most len bytes and moves the position on. With 100 bytes left and a len of 64 the
// calls give 64, then 36, then 0, which gSOAP takes as the end of the input. The position never
// passes the size, so the unsigned subtraction cannot wrap.
size_t fake_recv(struct soap *, char *buf, size_t len) {
  size_t n = g_reply.size() - g_pos < len ? g_reply.size() - g_pos : len;
  memcpy(buf, g_reply.data() + g_pos, n);
  g_pos += n;
  return n;
}
int fake_poll(struct soap *) { return SOAP_OK; }

// Replaces all five transport callbacks of a context together. One left at its default would act
// on the made-up socket number.
void scripted(struct soap *soap) {
  soap->fopen = fake_open;
  soap->fclose = fake_close;
  soap->fsend = fake_send;
  soap->frecv = fake_recv;
  soap->fpoll = fake_poll;
}

// snprintf cuts the address to cap and terminates it, so cap must be no more than the room behind
// dst.
void fill_addr(char *dst, size_t cap, const char *path) { snprintf(dst, cap, "http://127.0.0.1:80/onvif/%s", path); }

// A handle as an open and a profile fetch leave it, without a device behind it.
NVC_Dev_s *make_dev() {
  // The handle comes from new, while the capability blocks and the profile array come from calloc.
  // Whatever releases them has to keep that split: delete for the one, free for the others.
  auto *dev = new NVC_Dev_s();
  snprintf(dev->ip, sizeof dev->ip, "127.0.0.1");
  dev->http_port = 80;
  snprintf(dev->user, sizeof dev->user, "admin");
  snprintf(dev->password, sizeof dev->password, "admin123");
  dev->timeout = 1;
  dev->capa = static_cast<NVC_Capa_s *>(calloc(1, sizeof(NVC_Capa_s)));
  NVC_Capa_s *c = dev->capa;
  c->analytics = static_cast<NVC_AnalyticsCapa_s *>(calloc(1, sizeof(NVC_AnalyticsCapa_s)));
  c->device = static_cast<NVC_DeviceCapa_s *>(calloc(1, sizeof(NVC_DeviceCapa_s)));
  c->events = static_cast<NVC_EventsCapa_s *>(calloc(1, sizeof(NVC_EventsCapa_s)));
  // Imaging and media2 are bare character buffers rather than records. Their sizes, 256 and 260,
  // are repeated as the caps of fill_addr below and must change together with them.
  c->imaging = static_cast<char *>(calloc(1, 256));
  c->media = static_cast<NVC_MediaCapa_s *>(calloc(1, sizeof(NVC_MediaCapa_s)));
  c->ptz = static_cast<NVC_PTZCapa_s *>(calloc(1, sizeof(NVC_PTZCapa_s)));
  c->media2 = static_cast<char *>(calloc(1, 260));
  c->search = static_cast<NVC_SearchCapa_s *>(calloc(1, sizeof(NVC_SearchCapa_s)));
  fill_addr(c->device->XAddr, 256, "device_service");
  fill_addr(c->events->XAddr, 256, "events_service");
  fill_addr(c->imaging, 256, "imaging_service");
  fill_addr(c->media->XAddr, 256, "media_service");
  fill_addr(c->media2, 260, "media2_service");
  fill_addr(c->ptz->XAddr, 256, "ptz_service");
  fill_addr(c->analytics->XAddr, 256, "analytics_service");
  dev->profile_tn = static_cast<NVC_Profile_s *>(calloc(2, sizeof(NVC_Profile_s)));
  // Both counts must match the two entries allocated above, because an index checked against a
  // larger count would reach past the array.
  dev->profile_num = 2;
  dev->profile_num2 = 2;
  for (int i = 0; i < 2; ++i) {
    NVC_Profile_s &p = dev->profile_tn[i];
    // The profile and encoder tokens differ per entry (Profile_101 and VEC_101, then Profile_102
    // and VEC_102); the remaining tokens are the same in both.
    snprintf(p.token, sizeof p.token, "Profile_10%d", i + 1);
    snprintf(p.token2, sizeof p.token2, "Profile_10%d", i + 1);
    snprintf(p.vec_token, sizeof p.vec_token, "VEC_10%d", i + 1);
    snprintf(p.vsc_token, sizeof p.vsc_token, "VSC_1");
    snprintf(p.vsc_source_token, sizeof p.vsc_source_token, "VS_1");
    snprintf(p.ptz_token, sizeof p.ptz_token, "PTZCFG_1");
    snprintf(p.vac_token, sizeof p.vac_token, "VAC_1");
  }
  return dev;
}

// Traps unless the reported length is exactly the string's: "abc" with 4 fails, and so does a
// negative length, which turns into a huge size_t. A null message is let through.
void on_alarm(const char *msg, int len, const char *, int, void *) {
  if (msg && static_cast<size_t>(len) != strlen(msg)) __builtin_trap();
}
// Traps on an empty topic, but only when topic and message are both given.
void on_pull(const char *topic, const char *message, void *) {
  if (topic && message && (!*topic)) __builtin_trap();
}

// Maps the selector byte to one member: 0 to 34 have their own case, 35 falls to the default, 36
// starts again at 0, and 255 gives 3. A new case needs a larger modulus, which also changes the
// member that existing inputs reach. Return codes are ignored, since a refusal is a valid outcome
// here.
void run(NVC_Dev_s *dev, uint8_t which) {
  switch (which % 36) {
    case 0: { bool a, b; NVC_Event_GetCap(dev, &a, &b); break; }
    case 1: { bool a = false, b = false; NVC_Event_GetCap_tds(dev, &a, &b); break; }
    case 2: { WZNet_EvnetInfo_s i{60, "127.0.0.1", 8080}; NVC_Event_SubscribeProcess(dev, &i); break; }
    case 3: NVC_Event_PullPointSubscription(dev, 60); break;
    case 4: NVC_Event_PullMsg(dev, 1000, 5, on_alarm, nullptr); break;
    case 5: {
      // Context and address start null and are used only after the create call returns 0. The
      // destroy call pairs with that success alone.
      soap *ctx = nullptr;
      char *url = nullptr;
      if (NVC_Event_PullMsg_CreateSoap(dev, ctx, url) == 0) {
        NVC_Event_PullMsg_Method(dev, ctx, url, 1000, 5, on_pull, nullptr);
        NVC_Event_PullMsg_DestroySoap(ctx, url);
      }
      break;
    }
    case 6: NVC_Event_Renew(dev, 60); break;
    case 7: { Video_Enc_s e{}; NVC_Get_Video_info(dev, &e); break; }
    case 8: { Video_Enc_s e{}; e.index = 1; NVC_Set_Video_info(dev, &e); break; }
    case 9: { WZNet_VideoStream_s s{}; NVC_Set_VideoStreamInfo(dev, &s); break; }
    case 10: { auto c = std::make_unique<WZNet_VideoEncConfig_t>(); *c = {}; NVC_Get_VideoEncoderConfigs(dev, c.get()); break; }
    case 11: { WZNet_VideoStream_s s{}; NVC_Get_H265VideoStreamInfo(dev, &s); break; }
    case 12: { WZNet_VideoStream_s s{}; s.encoding = 3; NVC_Set_H265VideoStreamInfo(dev, &s); break; }
    case 13: { auto o = std::make_unique<WZNet_VideoEncOpts_t>(); *o = {}; NVC_Get_VideoEncoderConfigOptions(dev, o.get()); break; }
    case 14: { auto o = std::make_unique<WZNet_VideoEnc2Opts_t>(); NVC_Get_VideoEncoder2ConfigOptions(dev, o.get()); break; }
    case 15: { auto o = std::make_unique<WZNet_VideoSourceOpts_t>(); *o = {}; NVC_Get_VideoSourceConfigOptions(dev, o.get()); break; }
    case 16: { WZ_VideoSourceInfo i{}; NVC_Get_VideoSourceInfo(dev, &i); break; }
    case 17: { WZNet_ImagingParamRange_s r{}; NVC_Get_ImagingParamRange(dev, &r); break; }
    case 18: { WZNet_ImagingColor_s c{}; NVC_Get_ImagingColorInfo(dev, &c); break; }
    case 19: { WZNet_ImagingColor_s c{}; NVC_Set_ImagingColorInfo(dev, &c); break; }
    case 20: { WZNet_MoveOptions_s m{}; NVC_GetMoveOptions(dev, m); break; }
    case 21: { WZNet_RelayOutputs_s r{}; NVC_Get_RelayOutputs(dev, &r); break; }
    case 22: { WZNet_RelayOutputs_s r{}; NVC_Set_RelayOutputSettings(dev, &r); break; }
    case 23: { auto l = std::make_unique<WZNet_Ptz_Preset_s>(); *l = {}; NVC_Get_PTZ_Presets_Operation(dev, l.get()); break; }
    case 24: { auto l = std::make_unique<NVC_PTZ_Preset_s>(); *l = {}; Get_PTZ_Presets_Operation(dev, l.get()); break; }
    case 25: { Ptz_Preset_s p{}; NVC_Set_PTZ_Preset_Operation(dev, &p); break; }
    case 26: {
      NVC_PTZ_AUX_ a{};
      NVC_Get_PTZ_Nodes(dev, &a);
      // The command strings belong to the caller, so they are freed here or each input would leak
      // them. The count comes from the parsed reply, hence the second limit of 64.
      for (int i = 0; i < a.count && i < 64; ++i) free(a.commands[i]);
      break;
    }
    case 27: { WZNet_Ptz_Config_t_s c{}; NVC_Get_PTZConfiguration(dev, &c); break; }
    case 28: { WZNet_Ptz_Config_t_s c{}; NVC_Set_PTZConfiguration(dev, &c); break; }
    case 29: { std::list<WZNet_Ptz_PresetTour_s> t; NVC_GetPresetTours(dev, &t, 0); break; }
    case 30: { WZNet_Ptz_Ctl_s c{}; c.enPtzCmd = PtzTourAddPreset; NVC_Control_PTZ_Operation(dev, &c); break; }
    case 31: { WZNet_Ptz_Ctl_s c{}; c.enPtzCmd = PtzTourRemovePreset; NVC_Control_PTZ_Operation(dev, &c); break; }
    case 32: { t_Motion_alarm_s m{}; t_VideoCover_Alarm_s v{}; NVC_Get_Motion_Cover_Param(dev, &m, &v); break; }
    // The grid gets a real size, 22 x 18 = 396 cells, so the write has cells to encode; a zeroed
    // record would describe an empty one.
    case 33: { t_Motion_alarm_s m{}; m.columns = 22; m.rows = 18; t_VideoCover_Alarm_s v{}; NVC_Modify_Motion_Cover_Param(dev, &m, &v); break; }
    case 34: { std::vector<std::string> t; NVC_Get_SupportedRules(dev, &t); break; }
    default: NVC_Get_Event_Properties(dev); break;
  }
}

}  // namespace

// libFuzzer calls this once before the first input. The hook has to be in place before any context
// is made, or the members would try real connections to the loopback addresses.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  nvc_set_context_hook(scripted);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The selector byte is required. A single byte is enough, though: it gives an empty body with a
  // Content-Length of 0.
  if (size < 1) return 0;
  std::string body(reinterpret_cast<const char *>(data) + 1, size - 1);
  // The length is computed from the body, so the HTTP head always fits and the fuzzed bytes reach
  // the envelope parser instead of failing at the framing.
  g_reply = "HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml; charset=utf-8\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
  NVC_Dev_s *dev = nvc_dev_adopt(make_dev());
  if (!dev) return 0;
  // Gives the pull and renew cases a subscription address to work with, as no subscribe call comes
  // before them in the same input.
  snprintf(dev->subscription_addr, sizeof dev->subscription_addr, "http://127.0.0.1/onvif/pullpoint/1");
  run(dev, data[0]);
  // Each input builds and closes its own handle, so nothing a reply left in it carries over to the
  // next.
  nvc_dev_close(dev);
  return 0;
}
