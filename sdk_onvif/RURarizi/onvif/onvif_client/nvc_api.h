// Flat API of the ONVIF client library: one device handle per device, one SOAP context per call.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hl/net/app_verify.h"
#include "nvc_cancel.h"

struct soap;

// ---------------------------------------------------------------------------------------------
// Capability record and profile cache

struct NVC_AnalyticsCapa_s {
  char XAddr[256];
  uint8_t RuleSupport;
  uint8_t AnalyticsModuleSupport;
};

struct NVC_Profile_s {
  char token[64];
  char name[64];
  char token2[64];
  char reserved0[64];
  char vsc_token[64], vsc_name[64], vsc_source_token[64];
  char asc_token[64], asc_name[64], asc_source_token[64];
  char vec_token[64], vec_name[64];
  char vec_encoding[64];
  uint16_t width, height;
  uint8_t audio_enc;
  uint8_t video_enc;
  float frame_rate;
  int32_t bit_rate;
  char aec_token[64], aec_name[64];
  char aec_encoding[64];
  char vac_token[64], vac_name[64];
  uint8_t reserved1[1288];
  void *owned1[10];
  uint8_t reserved2[1288];
  void *owned2[10];
  char ptz_token[64], ptz_node_token[64];
  char meta_token[64], meta_name[64];
  char aoc_token[64], aoc_name[64], aoc_output_token[64];
  int32_t aoc_output_level;
  char adc_token[64], adc_name[64];
};

struct NVC_ChnProfile_s {
  char token[64];
  char uri[256];
  NVC_Profile_s profile;
};

struct NVC_ChnProfiles_s {
  uint8_t used;
  NVC_ChnProfile_s *records;
  int32_t count;
};

struct NVC_DeviceCapa_s {
  char XAddr[256];
  uint8_t IPFilter, ZeroConfiguration, IPVersion6, DynDNS, DiscoveryResolve, DiscoveryBye,
      RemoteDiscovery, SystemBackup, SystemLogging, FirmwareUpgrade, TLS1_0, TLS1_1, TLS1_2,
      HttpFirmwareUpgrade;
  int32_t chn_num;
  int32_t relay_num;
  NVC_ChnProfiles_s *chn_profiles;
  NVC_ChnProfiles_s *chn_profiles_new;
  uint8_t chn_ready;
};

struct NVC_EventsCapa_s {
  char XAddr[256];
  uint8_t WSSubscriptionPolicySupport;
  uint8_t WSPullPointSupport;
  uint8_t WSPausableSubscriptionManagerInterfaceSupport;
};

struct NVC_MediaCapa_s {
  char XAddr[256];
  uint8_t RTPMulticast;
  uint8_t RTP_TCP;
  uint8_t RTP_RTSP_TCP;
};

struct NVC_PTZCapa_s {
  char XAddr[256];
  uint32_t present;
};

struct NVC_RecordingToken_s;
struct NVC_ReplayUri_s;

// Room for a token of the schema (ReferenceToken: up to 64 characters, in UTF-8 up to four bytes
// each) and its terminating zero.
constexpr size_t kNvcTokenBytes = 64 * 4 + 1;

struct NVC_SearchCapa_s {
  char XAddr[256];
  char recording_search_token[kNvcTokenBytes];
  char event_search_token[kNvcTokenBytes];
  int64_t data_from;   // seconds since 1970 (UTC)
  int64_t data_until;
  NVC_RecordingToken_s *recordings;  // owned; released at close
  int32_t recording_count;
  NVC_ReplayUri_s *replay_uris;  // owned; recording_count entries
  int32_t replay_uri_count;
  int32_t number_recordings;
};

struct NVC_Capa_s {
  uint32_t category;
  NVC_AnalyticsCapa_s *analytics;
  NVC_DeviceCapa_s *device;
  NVC_EventsCapa_s *events;
  char *imaging;  // 256
  NVC_MediaCapa_s *media;
  NVC_PTZCapa_s *ptz;
  char *media2;  // 260
  NVC_SearchCapa_s *search;
};

// ---------------------------------------------------------------------------------------------
// Device handle

// An atomic flag that copies by value, so the handle stays a plain record.
struct nvc_atomic_flag {
  std::atomic<bool> v{false};
  nvc_atomic_flag() = default;
  nvc_atomic_flag(const nvc_atomic_flag &o) : v(o.v.load()) {}
  nvc_atomic_flag &operator=(const nvc_atomic_flag &o) {
    v = o.v.load();
    return *this;
  }
  nvc_atomic_flag &operator=(bool b) {
    v = b;
    return *this;
  }
  operator bool() const { return v; }
};

struct NVC_Dev_s {
  char ip[64];
  uint16_t http_port;
  uint16_t vsc_use_count;
  char user[64];
  char password[32];
  uint8_t https;
  int32_t https_port;
  uint32_t profile_num;
  NVC_Profile_s *profile_tn;
  int32_t profile_num2;
  NVC_Capa_s *capa;
  int32_t timeout;
  char subscription_addr[256];
  int32_t aux_num;
  char *aux_cmds[64];
  char service_path[64];
  uint32_t has_media2;
  std::shared_ptr<hl::app_verify_arg> verify_arg;
  uint8_t allow_http;
  char cafile[64];
  char relay_token[64];
  std::vector<std::string> mask_tokens;
  nvc_atomic_flag record_search_active;  // cleared from other threads than the polling one
  uint8_t push_sender;  // a push subscription of this handle lets its device notify us
  std::shared_ptr<nvc_cancel> cancel;  // when set, ends every call of the handle at once
};

struct WZNet_Onvif_t {
  uint16_t http_port;
  int32_t timeout;
  char ip[40];
  char user[32];
  char password[32];
  char service_path[64];
  uint8_t https;
  int32_t https_port;
  std::string key_hash;
  std::function<void(const std::string &)> on_key_hash;
  std::function<void(unsigned int)> on_verify;
  char cafile[64];
  uint8_t allow_http;
  std::shared_ptr<nvc_cancel> cancel;  // the opened handle's calls end when it is cancelled
};

struct WZNet_RetVal_t {
  int32_t code;
};

// ---------------------------------------------------------------------------------------------
// WS-Discovery

struct nvc_probe_item_s {
  char ip[64];
  int32_t port;
  int32_t reserved_a;
  int32_t reserved_b;
  char mac[36];
  char hardware[36];
  char manufacture[36];
  char vender[36];
  char reserved_c[36];
  char name[36];
  int32_t reserved_d;
  char reserved_e[16], reserved_f[16], reserved_g[16];
  char path[64];
  char ipv6[64];
  char tag[8];
  uint8_t https;
};

struct MVC_Probe_s {
  char ip[64];
  int32_t port;
  int32_t reserved_a;
  int32_t reserved_b;
  char mac[36];
  char hardware[36];
  char manufacture[36];
  char vender[36];
  char reserved_c[36];
  char name[36];
  int32_t reserved_d;
  char reserved_e[16], reserved_f[16], reserved_g[16];
  char path[64];
  char ipv6[64];
  uint8_t https;
};

typedef int (*NVC_ProbeCallback)(nvc_probe_item_s *item, void **user);

struct NVC_Discovery_s {
  char local_ip[16];
  uint8_t timeout;
  uint8_t listen_time;
  NVC_ProbeCallback callback;
};

// ---------------------------------------------------------------------------------------------
// Device management records

struct WZNet_DevInfo_s {
  char manufacturer[64];
  char model[64];
  char firmware_version[64];
  char serial_number[64];
  char hardware_id[64];
  int32_t chn_num;
  int32_t relay_num;
};

struct WZNet_NetworkInfo_s {
  uint8_t dhcp;
  char ip[64];
  uint8_t netmask[4];
  char gateway[64];
  char dns[64];
  char mac[64];
  char hostname[64];
};

struct WZNet_Protol_s {
  int32_t http_port;
  int32_t https_port;
  int32_t rtsp_port;
  uint8_t http_listed, https_listed, rtsp_listed;
  uint8_t http_enabled, https_enabled, rtsp_enabled;
};

struct WZNet_SysTemDateAndTime_s {
  char tz[128];
  uint8_t date_time_type;
  uint8_t daylight_savings;
  int32_t year;
  int32_t month;
  int32_t day;
  int32_t hour;
  int32_t second;
  int32_t minute;
  int32_t pelmot_flag;
};

struct WZNet_Users_s {
  char user[32];
  char password[32];
  int32_t level;
};

struct Service_capa_s {
  uint8_t osd;
};

struct Media2Service_capa_s {
  uint8_t mask;
  uint8_t osd;
};

struct NVC_Stream_Uri_s {
  uint32_t stream;
  uint32_t protocol;
  char uri[256];
  uint32_t index;
};

// ---------------------------------------------------------------------------------------------
// Video encoder and video source configuration of one media profile

struct Video_Enc_s {
  int8_t index;
  uint16_t encoding;  // 0 JPEG, 1 MPEG4, 2 H264; 65535 any other
  uint16_t width, height;
  uint16_t frame_rate;
  uint16_t bit_rate;
  float quality;
  uint8_t gov_length;
  uint8_t h264_profile;  // 0 Baseline, 1 Main, 2 High
};

struct WZNet_VideoStream_s {
  uint32_t reserved_a;
  uint32_t stream;  // profile index
  uint32_t reserved_b;
  uint32_t height;
  uint32_t width;
  int32_t frame_rate;
  int32_t bit_rate;
  int32_t gov_length;
  uint8_t reserved_c[260];
  int32_t encoding;  // 0 JPEG, 1 MPEG4, 2 H264, 3 H265
  uint8_t reserved_d;
  int8_t cbr;
  float quality;
  char profile[16];
};

struct NVC_EncConfig_s {
  char name[64];
  char token[64];
  char encoding[16];
  int32_t width, height;
  float frame_rate;
  int32_t bit_rate;
  uint8_t cbr;
  float quality;
  uint32_t index;  // first entry only: the profile index asked for
  int32_t gov_length;
  char profile[16];
};

struct WZNet_VideoEncConfig_t {
  uint32_t count;
  NVC_EncConfig_s configs[8];
};

struct NVC_CodecOpts_s {
  int32_t res_count;
  int32_t res[32][2];
  int32_t gov_min, gov_max;
  int32_t fps_min, fps_max;
  int32_t interval_min, interval_max;
  int32_t bitrate_min, bitrate_max;
};

struct WZNet_VideoEncOpts_t {
  uint32_t index;
  int32_t quality_min, quality_max;
  NVC_CodecOpts_s jpeg, mpeg4, h264;
};

struct NVC_Enc2Opts_s {
  int32_t res_count;
  int32_t res[32][2];
  int32_t bitrate_min, bitrate_max;
  float quality_min, quality_max;
  std::vector<int32_t> frame_rates;
  int32_t gov_min, gov_max;
  char encoding[16];
  uint8_t cbr_supported;
  char profiles[4][16];
  uint8_t profile_count;
};

struct WZNet_VideoEnc2Opts_t {
  int32_t count;
  uint32_t index;
  NVC_Enc2Opts_s options[32];
};

struct WZNet_VideoSourceOpts_t {
  uint32_t index;
  int32_t degree_count;
  int32_t degrees[6];
  int32_t mode_count;
  int32_t modes[3];
  int32_t x_min, x_max, y_min, y_max, width_min, width_max, height_min, height_max;
  int32_t token_count;
  char tokens[5][64];
};

struct WZ_VideoSourceInfo {
  char name[64];
  char token[64];
  char source_token[64];
  int32_t x, y, width, height;
  int32_t use_count;
  uint32_t index;
  int32_t rotate_mode;
  int32_t rotate_degree;
  int32_t orientation_mode;
  int32_t orientation;  // 1 "LensFilp", 2 "AngleFlip", 3 "LensAngle", 0 other
};

// ---------------------------------------------------------------------------------------------
// Imaging and relay outputs (values pass through as the device uses them)

struct WZNet_ImagingParamRange_s {
  float backlight_level[2];  // each pair: minimum, maximum
  float brightness[2];
  float color_saturation[2];
  float contrast[2];
  float sharpness[2];
  float gain[2];
  float iris[2];
  float wdr_level[2];
  float yr_gain[2];
  float yb_gain[2];
  uint8_t focus_modes[2];
  uint8_t focus_mode_count;
};

struct WZNet_ImagingColor_s {
  float brightness;
  float color_saturation;
  float contrast;
  float sharpness;
  float backlight_level;
  float wdr_level;
  float noise_reduction;
  float focus_speed;
  float focus_near;
  float focus_far;
  float exposure_time;
  float min_exposure_time;
  float max_exposure_time;
  float min_gain;
  float max_gain;
  float cb_gain;
  float cr_gain;
  uint8_t focus_mode;      // 0 AUTO, 1 MANUAL
  uint8_t ir_cut_mode;     // 0 ON, 1 OFF, 2 AUTO
  uint8_t backlight_mode;  // 0 OFF, 1 ON
  uint8_t wdr_mode;        // 0 OFF, 1 ON
  uint8_t wb_mode;         // 0 AUTO, 1 MANUAL
  uint8_t exposure_mode;   // 0 AUTO, 1 MANUAL
  float min_iris;
  float max_iris;
  float iris;
};

struct WZNet_MoveOptions_s {
  float speed_min;
  float speed_max;
};

struct WZNet_RelayOutputs_s {
  uint8_t mode;        // 0 Monostable, 1 Bistable
  uint8_t idle_state;  // 0 closed, 1 open
  int64_t delay_time_ms;
};

// ---------------------------------------------------------------------------------------------
// Events

struct WZNet_EvnetInfo_s {
  int32_t termination_sec;
  char local_ip[16];
  uint32_t local_port;
};

// (message text, length, sender address text, sender port, user)
typedef void (*NVC_AlarmMsgCallback)(const char *msg, int len, const char *ip, int port, void *user);
// (topic, message XML, user); both null after a failed pull.
typedef void (*NVC_PullMsgCallback)(const char *topic, const char *message, void *user);

// ---------------------------------------------------------------------------------------------
// Handle, call frame and helpers

NVC_Dev_s *nvc_dev_open(const WZNet_Onvif_t *in, WZNet_RetVal_t *ret);
int nvc_dev_close(void *dev);
// Registers a handle built by hand (a fuzzer's device without a network behind it); from then on it
// is owned and closed like an opened one.
NVC_Dev_s *nvc_dev_adopt(NVC_Dev_s *dev);

struct soap *creat_soap(void *dev, int mode);
void destroy_soap(struct soap *soap);
// Called with every context creat_soap makes: lets a fuzzer put a scripted transport under the
// members. Null (the default) leaves contexts as they are.
void nvc_set_context_hook(void (*hook)(struct soap *));
int nvc_fshutdownsocket(struct soap *soap, int sock, int how);
// Returns false when the endpoint would leave TLS for clear text on an HTTPS handle.
bool GetEndPointStr(const char *addr, char out[256], void *dev, int unused);
int nvc_service_path(const char *addr, char out[256]);
bool nvc_direct_url(const NVC_Dev_s *dev, char out[256]);
bool IsNeedWsse(struct soap *soap);
int soap_wsse_add_UsernameTokenDigest(struct soap *soap, const char *id, const char *user,
                                      const char *password, void *dev, bool no_device_clock);
// False when no random bytes can be had (the token is then not built).
[[nodiscard]] bool soap_wsse_rand_nonce(unsigned char *buf, size_t len);
const char *create_soap_header(struct soap *soap, const char *to, const char *action,
                               const char *message_id);
int onvifFindNumStr(const char *text, const char *key, const char *end, std::string &out);

// WS-Discovery
int nvc_probe(NVC_Discovery_s *param, void **user, const char *tag);
int NVC_discovery(MVC_Probe_s *scratch, NVC_Discovery_s *param, void **user, const char *tag);
// The same, ended early (without any callback) once `stop_fd` becomes readable; -1: no stop.
int nvc_probe_until(NVC_Discovery_s *param, void **user, const char *tag, int stop_fd);
// Largest datagram a probe takes for an answer: a ProbeMatches takes a few KiB, and parsing costs
// more than in proportion to the size (attributes), so a larger datagram is refused unparsed.
constexpr size_t kMaxProbeAnswer = 16 * 1024;
// Whether one datagram may be a ProbeMatches to the probe `message_id`, without parsing it: XML
// text without NULs in the encoding it declares (UTF-8, shortest forms only, unless it declares
// another), at most kMaxProbeAnswer bytes once the NULs that end it are cut, naming `message_id`
// as it is. False for anything else, which nvc_read_probe_answer refuses too.
bool nvc_may_answer_probe(const char *data, size_t len, const char *message_id);
// Parses one datagram as ProbeMatches to the probe `message_id` into `item` (tag left to the
// caller), on a context capped in bytes, depth and counts. True: accepted.
bool nvc_read_probe_answer(const char *data, size_t len, const char *message_id, nvc_probe_item_s *item);
// Parses the first ProbeMatch of one answer into `item` (tag left to the caller). True: accepted.
bool nvc_parse_probe_match(const char *xaddrs, const char *scopes, const char *endpoint,
                           MVC_Probe_s *scratch, nvc_probe_item_s *item);

// Device management
int NVC_Get_DeviceInfo(void *dev, WZNet_DevInfo_s *info);
int NVC_Get_ZeroConfig(void *dev);
int NVC_Get_DNS(void *dev, char *dns);
int NVC_Set_DNS(void *dev, const char *dns);
int NVC_Get_HostName(void *dev, char *name);
int NVC_Set_HostName(void *dev, const char *name);
int NVC_Get_NetworkDefaultGateway(void *dev, char *gateway);
int NVC_Set_NetworkDefaultGateway(void *dev, const char *gateway);
int NVC_Get_NetworkInterfacesInfo(void *dev, WZNet_NetworkInfo_s *info);
int NVC_Set_NetworkInterfacesInfo(void *dev, const WZNet_NetworkInfo_s *info);
int NVC_RebootDev_Operation(void *dev, char *message);
int NVC_SetFactoryDefault_Operation(void *dev, char kind);
int NVC_Get_SystemDateAndTime(void *dev, WZNet_SysTemDateAndTime_s *dt);
int NVC_Set_SystemDateAndTime(void *dev, const WZNet_SysTemDateAndTime_s *dt);
int NVC_Get_NetworkProtocolRequest(void *dev, WZNet_Protol_s *p);
int NVC_Set_NetworkProtocolRequest(void *dev, const WZNet_Protol_s *p);
int NVC_GetNetworkProtocol(void *dev, WZNet_Protol_s *p);
int NVC_SetNetworkProtocol(void *dev, const WZNet_Protol_s *p);
int NVC_GetVideoSource(void *dev, WZNet_Protol_s *p);
int NVC_Creat_Users(void *dev, const WZNet_Users_s *u);
int NVC_Set_Users(void *dev, const WZNet_Users_s *u);
int NVC_Get_Users(void *dev, std::vector<WZNet_Users_s> *list);
int NVC_Delete_Users(void *dev, const std::vector<std::string> *names);
int PrefixLengthToNetMask(uint8_t mask[4], int prefix);
int NetMaskToPrefixLength(const uint8_t mask[4], int *count);

// Capabilities, services and media profiles
int NVC_Get_Capabilities(NVC_Dev_s *dev);
int NVC_Get_Service(NVC_Dev_s *dev);
int NVC_Get_ServiceCapbility(void *dev, Service_capa_s *out);
int NVC_Get_Media2ServiceCapbility(void *dev, Media2Service_capa_s *out);
int NVC_Get_profiles(NVC_Dev_s *dev);
int NVC_Get_Profiles2(NVC_Dev_s *dev);
int NVC_GetStreamUriNew(NVC_Dev_s *dev);
int NVC_Get_tr2_StreamUriNew(NVC_Dev_s *dev);
int NVC_GetStreamUri(NVC_Dev_s *dev, NVC_Stream_Uri_s *req);
int NVC_Get_tr2_StreamUri(NVC_Dev_s *dev, NVC_Stream_Uri_s *req);
int NVC_Media_SetSynchronizationPoint(void *dev, int index);
int NVC_Media2_SetSynchronizationPoint(void *dev, int index);

// Channel assignment of one profile token (rules of the channel step); -1: no channel.
int nvc_match_channel(const char *token, int chn_num, const NVC_ChnProfiles_s *current);
// Releases the record arrays of `count` channel entries and the array itself.
void nvc_free_chn_profiles(NVC_ChnProfiles_s *lists, int count);

// Events
int NVC_Get_Event_Properties(void *dev);
int NVC_Event_GetCap(void *dev, bool *subscription_policy, bool *pull_point);
int NVC_Event_GetCap_tds(void *dev, bool *subscription_policy, bool *pull_point);
int NVC_Event_SubscribeProcess(void *dev, WZNet_EvnetInfo_s *info);
int NVC_Event_UnSubscribe(void *dev);
// A zero duration would ask the device to end the subscription at once: refused with -1.
int NVC_Event_Renew(void *dev, unsigned long termination_sec);
int NVC_Event_SetSynchronizationPoint(void *dev);
int NVC_Event_PullPointSubscription(void *dev, int termination_sec);
int NVC_Event_PullMsg(void *dev, int timeout_ms, int message_limit, NVC_AlarmMsgCallback cb, void *user);
int NVC_Event_PullMsg_CreateSoap(void *dev, struct soap *&ctx, char *&url);
int NVC_Event_PullMsg_Method(void *dev, struct soap *ctx, char *url, int timeout_ms, int message_limit,
                             NVC_PullMsgCallback cb, void *user);
int NVC_Event_PullMsg_DestroySoap(struct soap *&ctx, char *&url);
// A device address for later requests: "http(s)://", printable, no spaces or markup, under 256.
bool nvc_valid_device_url(const char *url, size_t len);

// PackBits coder of the motion cell grid. Both refuse (-1) rather than read or write past a buffer:
// the encoder's output, with its terminating zero, must fit in dst_size; the decoder refuses a
// packet that runs past the source or, with a destination, past dst_size. A null destination
// asks the decoder for the decoded length only.
int tiff6_PackBits(const unsigned char *src, int len, unsigned char *dst, int dst_size);
int tiff6_unPackBits(const unsigned char *src, int len, unsigned char *dst, int dst_size);

// Imaging and relay outputs
int NVC_Get_ImagingParamRange(void *dev, WZNet_ImagingParamRange_s *range);
int NVC_Get_ImagingColorInfo(void *dev, WZNet_ImagingColor_s *color);
int NVC_Set_ImagingColorInfo(void *dev, WZNet_ImagingColor_s *color);
int NVC_GetMoveOptions(void *dev, WZNet_MoveOptions_s &options);
int NVC_Get_RelayOutputs(void *dev, WZNet_RelayOutputs_s *relay);
int NVC_Set_RelayOutputSettings(void *dev, WZNet_RelayOutputs_s *relay);
int NVC_Set_RelayOutputState(void *dev, uint8_t state);

// Video encoder and video source
int NVC_Get_Video_info(NVC_Dev_s *dev, Video_Enc_s *enc);
int NVC_Set_Video_info(NVC_Dev_s *dev, Video_Enc_s *enc);
int NVC_Get_VideoStreamInfo(void *dev, WZNet_VideoStream_s *s);
int NVC_Set_VideoStreamInfo(void *dev, WZNet_VideoStream_s *s);
int NVC_Get_VideoEncoderConfigs(void *dev, WZNet_VideoEncConfig_t *cfg);
int NVC_Get_H265VideoStreamInfo(void *dev, WZNet_VideoStream_s *s);
int NVC_Set_H265VideoStreamInfo(void *dev, WZNet_VideoStream_s *s);
int NVC_Get_VideoEncoderConfigOptions(void *dev, WZNet_VideoEncOpts_t *opts);
int NVC_Get_VideoEncoder2ConfigOptions(void *dev, WZNet_VideoEnc2Opts_t *opts);
int NVC_Get_VideoSourceConfigOptions(void *dev, WZNet_VideoSourceOpts_t *opts);
int NVC_Get_VideoSourceInfo(void *dev, WZ_VideoSourceInfo *info);
int NVC_Set_VideoSourceInfo(void *dev, WZ_VideoSourceInfo *info);

#include "nvc_api_ptz.h"
#include "nvc_api_recording.h"
#include "nvc_api_transfer.h"
#include "nvc_api_audio.h"
#include "nvc_api_osd.h"
