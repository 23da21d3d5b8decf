// Audio encoder of one media profile over media (enumerated encodings) and media2 (named ones).
#include <algorithm>
#include <cstring>
#include <string>

#include "nvc_internal.h"

using nvc::has_text;
using nvc::media1;
using nvc::media2;

namespace {

// The service address and the profile index checks shared by every member; -1 when they fail.
bool ready(NVC_Dev_s *dev, const char *xaddr, const char *func) {
  // An address of fewer than two characters counts as absent. The scan stops at 256 bytes, so a
  // buffer without a terminator is not read further.
  if (!xaddr || strnlen(xaddr, 256) < 2) {
    printf("[%s][%d]--->>>Error: Invaild parameter! dev_handle\n", func, __LINE__);
    return false;
  }
  (void)dev;
  return true;
}

bool profiles_ok(NVC_Dev_s *dev, const char *func) {
  // Every member runs this before it builds a ServiceCall or indexes profile_tn. It establishes
  // that the table exists and has at least one entry, which leaves only the index itself for
  // index_ok.
  if (!dev->profile_tn || dev->profile_num == 0 || !dev->capa) {
    printf("[%s][%d]--->>>Error: Invaild parameter! dev_handle\n", func, __LINE__);
    return false;
  }
  return true;
}

bool index_ok(NVC_Dev_s *dev, long index, const char *func) {
  // Taking a long lets one check serve the int8_t index of Audio_Enc_s and the uint32_t index of
  // the other records. With two profiles, -1 fails the lower bound, 0 and 1 pass, and 2 fails the
  // upper one.
  if (index < 0 || index >= static_cast<long>(dev->profile_num)) {
    printf("<%s>:(%d), stream type error\n", func, __LINE__);
    return false;
  }
  return true;
}

// Makes a string owned by the given soap context, for optional request fields that are pointers.
// Null when the allocation fails.
std::string *text(struct soap *s, const char *v, size_t cap) {
  auto *p = soap_new_std__string(s);
  // The cap is the size of the source field, so a token that fills its field without a terminator
  // is still read only to the field's end.
  if (p) p->assign(v, strnlen(v, cap));
  return p;
}

// Copies at most eight values and sets the count to the number copied, so ten items give a count
// of 8. Without a list, both the count and the array keep what the caller had in them.
void copy_list(const tt__IntItems *l, int32_t &count, int32_t (&out)[8]) {
  if (!l) return;
  count = static_cast<int32_t>(std::min<size_t>(l->Items.size(), 8));
  for (int i = 0; i < count; ++i) out[i] = l->Items[static_cast<size_t>(i)];
}

// A copy of the device's multicast settings in the write context; null when it has none.
tt__MulticastConfiguration *copy_audio_multicast(struct soap *w, const tt__MulticastConfiguration *m) {
  // A device without multicast settings gives null, and the caller then leaves the element out of
  // its request.
  if (!m) return nullptr;
  auto *n = soap_new_tt__MulticastConfiguration(w);
  if (!n) return nullptr;
  if (m->Address) {
    n->Address = soap_new_tt__IPAddress(w);
    if (!n->Address) return nullptr;
    // The type goes over together with the matching address text, since the write request must not
    // point into strings that the read context owns.
    n->Address->Type = m->Address->Type;
    if (m->Address->Type == tt__IPType__IPv4 && m->Address->IPv4Address)
      n->Address->IPv4Address = text(w, m->Address->IPv4Address->c_str(), 64);
    else if (m->Address->IPv6Address)
      n->Address->IPv6Address = text(w, m->Address->IPv6Address->c_str(), 64);
  }
  n->Port = m->Port;
  n->TTL = m->TTL;
  n->AutoStart = m->AutoStart;
  return n;
}

}  // namespace

int NVC_Get_Audio_infoOptions(void *handle, WZNet_AudioEncOpts_t *opts) {
  NVC_ENTER(handle, opts);
  if (!profiles_ok(dev, __func__)) return -1;
  nvc::ServiceCall c(dev, media1(dev));
  if (!ready(dev, media1(dev), __func__) || !index_ok(dev, opts->stream_index, __func__) || !c) return -1;
  const NVC_Profile_s &p = dev->profile_tn[opts->stream_index];
  _trt__GetAudioEncoderConfigurationOptions req;
  // Naming both the encoder configuration and the profile narrows the answer to options that fit
  // this pair. The media service gets the profile's token field; the media2 members below send
  // token2 instead.
  req.ConfigurationToken = text(c.soap(), p.aec_token, 64);
  req.ProfileToken = text(c.soap(), p.token, 64);
  _trt__GetAudioEncoderConfigurationOptionsResponse rsp;
  int r = c.run(__func__, [&](struct soap *s, const char *ep) {
    soap_call___trt__GetAudioEncoderConfigurationOptions(s, ep, nullptr, &req, rsp);
  });
  if (r) return r;
  // An answer without options is a success that leaves the record untouched, so a caller has to
  // clear option_count beforehand to recognise this case.
  if (!rsp.Options || rsp.Options->Options.empty()) return 0;
  const auto &list = rsp.Options->Options;
  // The full number is kept while only eight entries are filled: for a device with ten options
  // this is 10, and a reader must stop at options[7].
  opts->option_count = static_cast<int32_t>(list.size());
  for (size_t i = 0; i < std::min<size_t>(list.size(), 8); ++i) {
    if (!list[i]) continue;
    NVC_AudioEncOpt_s &o = opts->options[i];
    // A number, not a character: G711 is 0, so the field read as text looks empty, and AAC is the
    // byte 2.
    o.encoding[0] = static_cast<char>(list[i]->Encoding);
    copy_list(list[i]->BitrateList, o.bitrate_count, o.bitrates);
    copy_list(list[i]->SampleRateList, o.sample_rate_count, o.sample_rates);
  }
  return 0;
}

int NVC_Get_AudioEncoderConfigOptions(void *handle, WZNet_AudioEncOpts_t *opts) {
  NVC_ENTER(handle, opts);
  // Cleared before the checks and the call, so after a failure past this point the caller sees no
  // options rather than an earlier count.
  opts->option_count = 0;
  if (!profiles_ok(dev, __func__)) return -1;
  nvc::ServiceCall c(dev, media2(dev));
  if (!ready(dev, media2(dev), __func__) || !index_ok(dev, opts->stream_index, __func__) || !c) return -1;
  const NVC_Profile_s &p = dev->profile_tn[opts->stream_index];
  _tr2__GetAudioEncoderConfigurationOptions req;
  req.ConfigurationToken = text(c.soap(), p.aec_token, 64);
  req.ProfileToken = text(c.soap(), p.token2, 64);
  _tr2__GetAudioEncoderConfigurationOptionsResponse rsp;
  int r = c.run(__func__, [&](struct soap *s, const char *ep) {
    soap_call___tr2__GetAudioEncoderConfigurationOptions(s, ep, nullptr, &req, rsp);
  });
  if (r) return r;
  // Not clipped, as in the media version, so it can exceed the eight entries that the loop fills.
  opts->option_count = static_cast<int32_t>(rsp.Options.size());
  for (size_t i = 0; i < std::min<size_t>(rsp.Options.size(), 8); ++i) {
    // A null entry is skipped without closing the gap, so options[i] still matches the i-th entry
    // of the reply and that slot keeps its former content.
    if (!rsp.Options[i]) continue;
    NVC_AudioEncOpt_s &o = opts->options[i];
    // Clears what an earlier call left behind, including the one-byte number that the media
    // version stores in the same field.
    memset(o.encoding, 0, sizeof o.encoding);
    nvc::copy(o.encoding, rsp.Options[i]->Encoding);
    copy_list(rsp.Options[i]->BitrateList, o.bitrate_count, o.bitrates);
    copy_list(rsp.Options[i]->SampleRateList, o.sample_rate_count, o.sample_rates);
  }
  return 0;
}

int NVC_Get_Audio_info(void *handle, Audio_Enc_s *enc) {
  NVC_ENTER(handle, enc);
  if (!profiles_ok(dev, __func__)) return -1;
  if (!has_text(dev->profile_tn[0].aec_token)) {
    NVC_INVALID(dev);
    return -1;
  }
  nvc::ServiceCall c(dev, media1(dev));
  if (!ready(dev, media1(dev), __func__) || !index_ok(dev, enc->stream_index, __func__) || !c) return -1;
  _trt__GetAudioEncoderConfiguration req;
  req.ConfigurationToken.assign(dev->profile_tn[enc->stream_index].aec_token,
                                strnlen(dev->profile_tn[enc->stream_index].aec_token, 64));
  _trt__GetAudioEncoderConfigurationResponse rsp;
  int r = c.run(__func__, [&](struct soap *s, const char *ep) {
    soap_call___trt__GetAudioEncoderConfiguration(s, ep, nullptr, &req, rsp);
  });
  if (r) return r;
  // Unlike an empty option list, a reply without a configuration is a failure, and the caller's
  // record stays as it was.
  if (!rsp.Configuration) return -1;
  enc->encoding = static_cast<uint16_t>(rsp.Configuration->Encoding);
  enc->bitrate = static_cast<uint32_t>(rsp.Configuration->Bitrate);
  enc->sample_rate = static_cast<uint32_t>(rsp.Configuration->SampleRate);
  return 0;
}

int NVC_Set_Audio_info(void *handle, Audio_Enc_s *enc) {
  NVC_ENTER(handle, enc);
  if (!profiles_ok(dev, __func__)) return -1;
  if (!has_text(dev->profile_tn[0].aec_token)) {
    NVC_INVALID(dev);
    return -1;
  }
  // Reading and writing use separate calls, each with its own soap context. Both live until the
  // function returns, so the read reply stays valid while the write request is built from it.
  nvc::ServiceCall read(dev, media1(dev)), write(dev, media1(dev));
  if (!index_ok(dev, enc->stream_index, __func__) || !ready(dev, media1(dev), __func__) || !read || !write) return -1;
  const NVC_Profile_s &p = dev->profile_tn[enc->stream_index];
  _trt__GetAudioEncoderConfiguration get;
  get.ConfigurationToken.assign(p.aec_token, strnlen(p.aec_token, 64));
  _trt__GetAudioEncoderConfigurationResponse cur;
  int r = read.run(__func__, [&](struct soap *s, const char *ep) {
    soap_call___trt__GetAudioEncoderConfiguration(s, ep, nullptr, &get, cur);
  });
  // A failed read ends the call here, before anything has been sent that could change the device.
  if (r) return r;
  struct soap *w = write.soap();
  _trt__SetAudioEncoderConfiguration set;
  set.Configuration = nullptr;
  set.ForcePersistence = false;
  if (const tt__AudioEncoderConfiguration *old = cur.Configuration) {
    // The request carries a whole configuration, not just the changes: encoding, bitrate and
    // sample rate come from the caller, name and token from the handle's profile table, and the
    // rest from the configuration just read.
    auto *n = soap_new_tt__AudioEncoderConfiguration(w);
    if (!n) return -1;
    n->Name.assign(p.aec_name, strnlen(p.aec_name, 64));
    n->token.assign(p.aec_token, strnlen(p.aec_token, 64));
    n->UseCount = old->UseCount;
    // Values above AAC fall back to G711 instead of being cast to an enumerator that does not
    // exist: 1 is sent as G726, 2 as AAC, and 7 as G711.
    n->Encoding = enc->encoding <= tt__AudioEncoding__AAC ? static_cast<tt__AudioEncoding>(enc->encoding)
                                                          : tt__AudioEncoding__G711;
    n->Bitrate = static_cast<int>(enc->bitrate);
    n->SampleRate = static_cast<int>(enc->sample_rate);
    // The caller's record has no field for the session timeout or the multicast settings, so the
    // device's current ones are sent back to keep them from changing.
    n->SessionTimeout = old->SessionTimeout;
    n->Multicast = copy_audio_multicast(w, old->Multicast);
    set.Configuration = n;
    // Asks the device to keep the new settings across a restart.
    set.ForcePersistence = true;
  }
  _trt__SetAudioEncoderConfigurationResponse done;
  return write.run(__func__, [&](struct soap *s, const char *ep) {
    soap_call___trt__SetAudioEncoderConfiguration(s, ep, nullptr, &set, done);
  });
}

int NVC_Get_AudioEncoderConfigs(void *handle, WZNet_AudioEncConfig_t *cfg) {
  NVC_ENTER(handle, cfg);
  if (!profiles_ok(dev, __func__)) return -1;
  nvc::ServiceCall c(dev, media2(dev));
  // The index is an input inside the output record, so configs[0].stream_index must be set before
  // the call even though the rest of that entry is about to be overwritten.
  if (!ready(dev, media2(dev), __func__) || !index_ok(dev, cfg->configs[0].stream_index, __func__) || !c) return -1;
  const NVC_Profile_s &p = dev->profile_tn[cfg->configs[0].stream_index];
  _tr2__GetAudioEncoderConfigurations req;
  req.ConfigurationToken = text(c.soap(), p.aec_token, 64);
  req.ProfileToken = text(c.soap(), p.token2, 64);
  _tr2__GetAudioEncoderConfigurationsResponse rsp;
  int r = c.run(__func__, [&](struct soap *s, const char *ep) {
    soap_call___tr2__GetAudioEncoderConfigurations(s, ep, nullptr, &req, rsp);
  });
  if (r) return r;
  // Can exceed 8, while the loop below fills no more than configs[7].
  cfg->config_count = static_cast<int32_t>(rsp.Configurations.size());
  for (size_t i = 0; i < std::min<size_t>(rsp.Configurations.size(), 8); ++i) {
    const tt__AudioEncoder2Configuration *a = rsp.Configurations[i];
    if (!a) continue;
    // stream_index is not written in any entry. The same record can therefore be used for another
    // call, but an entry handed on to NVC_Set_AudioEncoderConfig first needs its own stream_index
    // set.
    WZ_AudioEncConfig_t &o = cfg->configs[i];
    nvc::copy(o.name, a->Name);
    nvc::copy(o.token, a->token);
    nvc::copy(o.encoding, a->Encoding);
    o.bitrate = static_cast<uint32_t>(a->Bitrate);
    o.sample_rate = static_cast<uint32_t>(a->SampleRate);
  }
  return 0;
}

int NVC_Set_AudioEncoderConfig(void *handle, WZ_AudioEncConfig_t *cfg) {
  NVC_ENTER(handle, cfg);
  if (!profiles_ok(dev, __func__)) return -1;
  nvc::ServiceCall read(dev, media2(dev)), write(dev, media2(dev));
  if (!ready(dev, media2(dev), __func__) || !index_ok(dev, cfg->stream_index, __func__) || !read || !write) return -1;
  const NVC_Profile_s &p = dev->profile_tn[cfg->stream_index];
  _tr2__GetAudioEncoderConfigurations get;
  // The strings of the read request belong to the read context and those of the write request to
  // the write context, so each lives as long as the call that sends it.
  get.ConfigurationToken = text(read.soap(), p.aec_token, 64);
  get.ProfileToken = text(read.soap(), p.token2, 64);
  _tr2__GetAudioEncoderConfigurationsResponse cur;
  int r = read.run(__func__, [&](struct soap *s, const char *ep) {
    soap_call___tr2__GetAudioEncoderConfigurations(s, ep, nullptr, &get, cur);
  });
  if (r) return r;
  struct soap *w = write.soap();
  _tr2__SetAudioEncoderConfiguration set;
  set.Configuration = nullptr;
  // The read asked for one configuration token, so the first entry is taken as the configuration
  // to change and any further ones are ignored.
  if (!cur.Configurations.empty() && cur.Configurations[0]) {
    const tt__AudioEncoder2Configuration *old = cur.Configurations[0];
    auto *n = soap_new_tt__AudioEncoder2Configuration(w);
    if (!n) return -1;
    // Name and token come from the device's reply here, not from the caller's record or the
    // profile table, and are cut to 63 characters, what a 64-byte field holds beside its
    // terminator.
    n->Name = old->Name.substr(0, 63);
    n->token = old->token.substr(0, 63);
    // Media2 names its encodings, so the caller's text goes out as given, without the range check
    // and G711 fallback of NVC_Set_Audio_info. At most 16 bytes are read, with or without a
    // terminator.
    n->Encoding.assign(cfg->encoding, strnlen(cfg->encoding, 16));
    n->Bitrate = static_cast<int>(cfg->bitrate);
    n->SampleRate = static_cast<int>(cfg->sample_rate);
    n->UseCount = old->UseCount;
    // Carried over from the reply because WZ_AudioEncConfig_t has no multicast fields; the copy is
    // made in the write context that sends it.
    n->Multicast = copy_audio_multicast(w, old->Multicast);
    set.Configuration = n;
  }
  _tr2__SetAudioEncoderConfigurationResponse done;
  return write.run(__func__, [&](struct soap *s, const char *ep) {
    soap_call___tr2__SetAudioEncoderConfiguration(s, ep, nullptr, &set, done);
  });
}
