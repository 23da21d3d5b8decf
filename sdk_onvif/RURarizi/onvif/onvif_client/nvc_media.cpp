// Capabilities, services, media1/media2 profiles, channel assignment and stream URIs.
#include <cstdlib>
#include <cstring>

#include "nvc_internal.h"

namespace {

// Sends ONVIF device, media1 and media2 requests through gSOAP and caches the replies behind the
// device handle. NVC_Get_Capabilities goes first: it stores the service addresses and allocates
// the per-channel arrays, while NVC_Get_Service supplies the media2 address. The profile readers
// then fill the profile table and append one record per matched token to a channel. The two "New"
// stream functions walk those records and write a URI into each, whereas the other URI and
// synchronization calls pick a table entry by index. Running the capabilities call again can
// replace the channel arrays, so profiles must then be read again.
constexpr int kMaxList = 1023;

// A null source means the device did not report the flag, so the cached value is kept instead of
// being turned into 0.
void set_flag(uint8_t &dst, const bool *src) {
  if (src) dst = *src ? 1 : 0;
}

// Configuration copies: each clears its fields, then copies what is present.
void fill_vsc(NVC_Profile_s &p, const tt__VideoSourceConfiguration *c) {
  // A profile without this configuration leaves the entry's fields as they were. That matters in
  // fill_media2, which can run over an entry that fill_media1 has already filled.
  if (!c) return;
  nvc::copy(p.vsc_token, c->token);
  nvc::copy(p.vsc_name, c->Name);
  nvc::copy(p.vsc_source_token, c->SourceToken);
}
void fill_asc(NVC_Profile_s &p, const tt__AudioSourceConfiguration *c) {
  if (!c) return;
  nvc::copy(p.asc_token, c->token);
  nvc::copy(p.asc_name, c->Name);
  nvc::copy(p.asc_source_token, c->SourceToken);
}
void fill_ptz(NVC_Profile_s &p, const tt__PTZConfiguration *c) {
  if (!c) return;
  nvc::copy(p.ptz_token, c->token);
  nvc::copy(p.ptz_node_token, c->NodeToken);
}
void fill_meta(NVC_Profile_s &p, const tt__MetadataConfiguration *c) {
  if (!c) return;
  nvc::copy(p.meta_token, c->token);
  nvc::copy(p.meta_name, c->Name);
}
void fill_vac(NVC_Profile_s &p, const tt__VideoAnalyticsConfiguration *c) {
  if (!c) return;
  nvc::copy(p.vac_token, c->token);
  nvc::copy(p.vac_name, c->Name);
}
void fill_aoc(NVC_Profile_s &p, const tt__AudioOutputConfiguration *c, bool level) {
  if (!c) return;
  nvc::copy(p.aoc_token, c->token);
  nvc::copy(p.aoc_name, c->Name);
  nvc::copy(p.aoc_output_token, c->OutputToken);
  // Only fill_media2 asks for the level. The media1 paths pass false, so in a freshly zeroed entry
  // it stays 0 until media2 data arrives.
  if (level) p.aoc_output_level = c->OutputLevel;
}
void fill_adc(NVC_Profile_s &p, const tt__AudioDecoderConfiguration *c) {
  if (!c) return;
  nvc::copy(p.adc_token, c->token);
  nvc::copy(p.adc_name, c->Name);
}
void fill_vec1(NVC_Profile_s &p, const tt__VideoEncoderConfiguration *c, bool encoding) {
  if (!c) return;
  nvc::copy(p.vec_token, c->token);
  nvc::copy(p.vec_name, c->Name);
  // A missing resolution or rate control writes 0 here, unlike a missing configuration, which
  // leaves the old values. Sizes are narrowed to 16 bits.
  p.width = c->Resolution ? static_cast<uint16_t>(c->Resolution->Width) : 0;
  p.height = c->Resolution ? static_cast<uint16_t>(c->Resolution->Height) : 0;
  p.frame_rate = c->RateControl ? static_cast<float>(c->RateControl->FrameRateLimit) : 0.0f;
  // The channel records filled by NVC_Get_profiles pass false and keep their zeroed video_enc; the
  // table entries pass true.
  if (encoding) {
    const int e = nvc::media1_encoding(c->Encoding);
    // The field is unsigned, so a negative result from media1_encoding is stored as 255 rather
    // than wrapped from whatever negative number came back.
    p.video_enc = e >= 0 ? static_cast<uint8_t>(e) : 255;
  }
}

// Media1 profile into a cache entry (all fields of the table).
void fill_media1(NVC_Profile_s &p, const tt__Profile &src) {
  fill_vsc(p, src.VideoSourceConfiguration);
  fill_asc(p, src.AudioSourceConfiguration);
  fill_vec1(p, src.VideoEncoderConfiguration, true);
  if (src.AudioEncoderConfiguration) {
    nvc::copy(p.aec_token, src.AudioEncoderConfiguration->token);
    nvc::copy(p.aec_name, src.AudioEncoderConfiguration->Name);
    // The number of the generated enum is stored directly, without a mapping like the one used for
    // video, so the stored values follow the enum's order.
    p.audio_enc = static_cast<uint8_t>(src.AudioEncoderConfiguration->Encoding);
  }
  fill_vac(p, src.VideoAnalyticsConfiguration);
  fill_ptz(p, src.PTZConfiguration);
  fill_meta(p, src.MetadataConfiguration);
  // In media1 the audio output and decoder configurations sit in the optional extension. Without
  // it their fields stay untouched.
  if (src.Extension) {
    fill_aoc(p, src.Extension->AudioOutputConfiguration, false);
    fill_adc(p, src.Extension->AudioDecoderConfiguration);
  }
}

// Overlays media2 data on a table entry. Tokens, names and sizes shared with media1 are
// overwritten, but encodings go into the text fields vec_encoding and aec_encoding, so the numeric
// video_enc and audio_enc from an earlier media1 read survive.
void fill_media2(NVC_Profile_s &p, const tr2__MediaProfile &src) {
  const tr2__ConfigurationSet *c = src.Configurations;
  // A profile listed without configurations changes nothing in the entry.
  if (!c) return;
  fill_vsc(p, c->VideoSource);
  fill_asc(p, c->AudioSource);
  if (c->VideoEncoder) {
    nvc::copy(p.vec_token, c->VideoEncoder->token);
    nvc::copy(p.vec_name, c->VideoEncoder->Name);
    nvc::copy(p.vec_encoding, c->VideoEncoder->Encoding);
    p.width = c->VideoEncoder->Resolution ? static_cast<uint16_t>(c->VideoEncoder->Resolution->Width) : 0;
    p.height = c->VideoEncoder->Resolution ? static_cast<uint16_t>(c->VideoEncoder->Resolution->Height) : 0;
    p.frame_rate = c->VideoEncoder->RateControl ? c->VideoEncoder->RateControl->FrameRateLimit : 0.0f;
    // Bit rate is taken from media2 only; fill_vec1 does not set it.
    p.bit_rate = c->VideoEncoder->RateControl ? c->VideoEncoder->RateControl->BitrateLimit : 0;
  }
  if (c->AudioEncoder) {
    nvc::copy(p.aec_token, c->AudioEncoder->token);
    nvc::copy(p.aec_name, c->AudioEncoder->Name);
    nvc::copy(p.aec_encoding, c->AudioEncoder->Encoding);
  }
  fill_vac(p, c->Analytics);
  fill_ptz(p, c->PTZ);
  fill_meta(p, c->Metadata);
  fill_aoc(p, c->AudioOutput, true);
  fill_adc(p, c->AudioDecoder);
}

// Appends one record to a channel entry (grown by one; left as it was when memory runs out).
NVC_ChnProfile_s *append_record(NVC_ChnProfiles_s &e, const char *token) {
  // The larger array is allocated before the entry is touched, so a failure leaves the old records
  // usable. With count 2 it makes room for 3, copies 2, and the zeroed third becomes the new
  // record.
  auto *grown = static_cast<NVC_ChnProfile_s *>(calloc(static_cast<size_t>(e.count) + 1, sizeof(NVC_ChnProfile_s)));
  if (!grown) return nullptr;
  if (e.records && e.count > 0) memcpy(grown, e.records, sizeof(NVC_ChnProfile_s) * static_cast<size_t>(e.count));
  // The old array goes away here, so a record pointer returned earlier for this channel is dead
  // after the next append. Callers must finish with a record before adding another.
  free(e.records);
  e.records = grown;
  NVC_ChnProfile_s *r = &e.records[e.count];
  e.count += 1;
  // stream_uris skips entries whose used flag is 0, so a channel without this mark would get no
  // URIs.
  e.used = 1;
  nvc::copy(r->token, token);
  return r;
}

// Channel step of one profile: target list A (first fill) or B (refresh).
NVC_ChnProfile_s *assign_channel(NVC_Dev_s *dev, const char *token, uint8_t fill_flag) {
  // Null comes back when there is no device cache, no matching channel, no target array or no
  // memory. The profile readers then skip the channel record but still fill the table entry.
  NVC_DeviceCapa_s *d = dev->capa ? dev->capa->device : nullptr;
  if (!d) return nullptr;
  // Matching looks at chn_profiles even during a refresh that writes to chn_profiles_new, so the
  // numbering groups come from the first fill. During that first fill, each record just added can
  // influence where the next token goes.
  int ch = nvc_match_channel(token, d->chn_num, d->chn_profiles);
  if (ch < 0) return nullptr;
  NVC_ChnProfiles_s *target = fill_flag == 0 ? d->chn_profiles : d->chn_profiles_new;
  if (!target) return nullptr;
  return append_record(target[ch], token);
}

}  // namespace

// Finds the zero-based channel a profile token belongs to. For each channel in turn it tests the
// known token patterns and returns the first channel that fits, so lower channels win. It returns
// -1 for a null token, a count of 0 or less, or no fit.
int nvc_match_channel(const char *token, int chn_num, const NVC_ChnProfiles_s *current) {
  if (!token || chn_num <= 0) return -1;
  // With a single channel the token text does not matter, so even an unknown form is accepted.
  if (chn_num == 1) return 0;
  for (int i = 0; i < chn_num; ++i) {
    // Some token forms count channels from 1, so they are compared with the index plus one.
    const uint32_t want = static_cast<uint32_t>(i) + 1;
    bool recognised = false;
    int a = 0, b = 0, c = 0, d = 0, e = 0;
    char rest[64];
    // The fifth number is the one-based channel: "token:0/0/0/0/2/abc" gives e = 2 and so channel
    // 1. The result must be 6, so some text has to follow the last slash, and the width of 63
    // leaves room in rest for the terminator.
    if (sscanf(token, "token:%d/%d/%d/%d/%d/%63s", &a, &b, &c, &d, &e, rest) == 6) {
      recognised = true;
      if (static_cast<uint32_t>(e) == want) return i;
    }
    int n = 0;
    // This form counts from 0: "protoken_1_x" is channel 1.
    if (sscanf(token, "protoken_%d_%63s", &n, rest) == 2) {
      recognised = true;
      if (static_cast<uint32_t>(n) == static_cast<uint32_t>(i)) return i;
    }
    if (sscanf(token, "Profile_%d", &n) == 1) {
      recognised = true;
      uint32_t u = static_cast<uint32_t>(n);
      // Numbers up to 100 are the one-based channel itself, larger ones carry it in the hundreds.
      // "Profile_2" and "Profile_201" both give 2, hence channel 1.
      uint32_t v = u < 101 ? u : u / 100;
      if (v == want) return i;
    }
    if (sscanf(token, "ProfileToken%d", &n) == 1) {
      recognised = true;
      uint32_t u = static_cast<uint32_t>(n);
      // Numbers run round the channels. With 4 channels, 2 and 6 both leave remainder 2 and land
      // on channel 1.
      if (u % static_cast<uint32_t>(chn_num) - 1u == static_cast<uint32_t>(i)) return i;
    }
    if (sscanf(token, "MediaProfile%d", &n) == 1) {
      recognised = true;
      // These tokens are grouped by hundreds against the channel's first record, and depend on
      // arrival order. With two channels and tokens 000, 001, 100: the first finds channel 0
      // empty, the second finds one record there, and both are placed at once. The third meets two
      // records, 100 / 100 = 1 differs from 0 / 100 = 0, so it moves on to the empty channel 1.
      const NVC_ChnProfiles_s *entry = current ? &current[i] : nullptr;
      if (!entry || entry->count <= 0 || !entry->records || entry->count == 1) return i;
      int m = 0;
      if (sscanf(entry->records[0].token, "MediaProfile%d", &m) == 1 &&
          static_cast<uint32_t>(n) / 100 == static_cast<uint32_t>(m) / 100)
        return i;
    }
    // Last resort for tokens of no known form: the zero-based index is searched anywhere in the
    // text, so "cam1_main" becomes channel 1. Recognised tokens are kept out, because their other
    // digits could hit the wrong channel.
    if (!recognised) {
      char digits[16];
      snprintf(digits, sizeof digits, "%d", i);
      if (strstr(token, digits)) return i;
    }
  }
  return -1;
}

// Fills dev->capa from one GetCapabilities reply. A section is copied only when both the reply and
// the cache have it, so absent sections keep older values. It returns the call's error code, -1
// for a local failure, and 0 even when the reply holds no capabilities.
int NVC_Get_Capabilities(NVC_Dev_s *handle) {
  // The macro must stay first: it puts `dev`, which the rest of the function uses, in scope.
  NVC_ENTER(handle);
  nvc::Context ctx(dev, 0);
  if (!ctx) return -1;
  char ep[256];
  if (!nvc_direct_url(dev, ep)) return -1;
  _tds__GetCapabilities req;
  _tds__GetCapabilitiesResponse rsp;
  // A category above 6 is not sent; the request then goes out with an empty category list.
  if (dev->capa && dev->capa->category <= 6) req.Category.push_back(static_cast<tt__CapabilityCategory>(dev->capa->category));
  int r = nvc::run_call(dev, ctx, __func__, [&](struct soap *s) { soap_call___tds__GetCapabilities(s, ep, nullptr, &req, rsp); });
  if (r) return r;
  tt__Capabilities *caps = rsp.Capabilities;
  NVC_Capa_s *c = dev->capa;
  if (!caps || !c) return 0;
  if (caps->Analytics && c->analytics) {
    nvc::copy(c->analytics->XAddr, caps->Analytics->XAddr);
    c->analytics->RuleSupport = caps->Analytics->RuleSupport;
    c->analytics->AnalyticsModuleSupport = caps->Analytics->AnalyticsModuleSupport;
  }
  NVC_DeviceCapa_s *d = c->device;
  if (caps->Device && d) {
    nvc::copy(d->XAddr, caps->Device->XAddr);
    if (auto *n = caps->Device->Network) {
      set_flag(d->IPFilter, n->IPFilter);
      set_flag(d->ZeroConfiguration, n->ZeroConfiguration);
      set_flag(d->IPVersion6, n->IPVersion6);
      set_flag(d->DynDNS, n->DynDNS);
    }
    if (auto *s = caps->Device->System) {
      d->DiscoveryResolve = s->DiscoveryResolve;
      d->DiscoveryBye = s->DiscoveryBye;
      d->RemoteDiscovery = s->RemoteDiscovery;
      d->SystemBackup = s->SystemBackup;
      d->SystemLogging = s->SystemLogging;
      d->FirmwareUpgrade = s->FirmwareUpgrade;
      // Reset here and raised only if the extension reports it. NVC_Get_Service can also raise
      // this flag, so running this function after it may clear that result.
      d->HttpFirmwareUpgrade = 0;
      if (s->Extension && s->Extension->HttpFirmwareUpgrade && *s->Extension->HttpFirmwareUpgrade)
        d->HttpFirmwareUpgrade = 1;
    }
    if (auto *sec = caps->Device->Security) {
      d->TLS1_1 = sec->TLS1_x002e1;
      d->TLS1_2 = sec->TLS1_x002e2;
      if (sec->Extension) d->TLS1_0 = sec->Extension->TLS1_x002e0;
    }
  }
  if (caps->Events && c->events) {
    nvc::copy(c->events->XAddr, caps->Events->XAddr);
    c->events->WSSubscriptionPolicySupport = caps->Events->WSSubscriptionPolicySupport;
    c->events->WSPullPointSupport = caps->Events->WSPullPointSupport;
    c->events->WSPausableSubscriptionManagerInterfaceSupport =
        caps->Events->WSPausableSubscriptionManagerInterfaceSupport;
  }
  // The imaging address is held in a plain buffer reached by pointer, so its size of 256 has to be
  // passed explicitly.
  if (caps->Imaging && !caps->Imaging->XAddr.empty() && c->imaging) nvc::copy_n(c->imaging, 256, caps->Imaging->XAddr.c_str());
  if (caps->Media && c->media) {
    nvc::copy(c->media->XAddr, caps->Media->XAddr);
    if (auto *sc = caps->Media->StreamingCapabilities) {
      set_flag(c->media->RTPMulticast, sc->RTPMulticast);
      set_flag(c->media->RTP_TCP, sc->RTP_USCORETCP);
      set_flag(c->media->RTP_RTSP_TCP, sc->RTP_USCORERTSP_USCORETCP);
    }
  }
  // An empty address counts as no PTZ service. The present flag is only raised here, never
  // lowered.
  if (caps->PTZ && !caps->PTZ->XAddr.empty() && c->ptz) {
    c->ptz->present = 1;
    nvc::copy(c->ptz->XAddr, caps->PTZ->XAddr);
  }
  if (caps->Device && d) {
    tt__IOCapabilities *io = caps->Device->IO;
    tt__DeviceIOCapabilities *dio = caps->Extension ? caps->Extension->DeviceIO : nullptr;
    bool set = false;
    // The existing arrays were sized with the old count, and freeing them below needs it after
    // chn_num has been overwritten.
    const int old = d->chn_num;
    // The DeviceIO extension is preferred when it reports at least one video source; otherwise the
    // device's own IO section is tried.
    if (dio && dio->VideoSources >= 1) {
      d->chn_num = dio->VideoSources;
      d->relay_num = dio->RelayOutputs;
      set = true;
    } else if (io && (caps->Extension || (io->InputConnectors && io->RelayOutputs))) {
      // This branch needs either an extension in the reply or both connector counts. A count
      // missing on its own is stored as 0.
      d->chn_num = io->InputConnectors ? *io->InputConnectors : 0;
      d->relay_num = io->RelayOutputs ? *io->RelayOutputs : 0;
      set = true;
    }
    // The arrays are rebuilt only for a positive count that came with this reply.
    if (set && d->chn_num > 0) {
      // A channel count from the wire sizes two arrays: keep it sane.
      if (d->chn_num > 256) d->chn_num = 256;
      nvc_free_chn_profiles(d->chn_profiles, old);
      nvc_free_chn_profiles(d->chn_profiles_new, old);
      d->chn_profiles = static_cast<NVC_ChnProfiles_s *>(calloc(static_cast<size_t>(d->chn_num), sizeof(NVC_ChnProfiles_s)));
      d->chn_profiles_new = static_cast<NVC_ChnProfiles_s *>(calloc(static_cast<size_t>(d->chn_num), sizeof(NVC_ChnProfiles_s)));
      // Clearing the flag sends the next profile read into chn_profiles again. The old channel
      // records and their URIs are gone by now, so that read has to precede the stream calls.
      d->chn_ready = 0;
      // If either array is missing, both are dropped and the count becomes 0, so loops over the
      // channels do nothing. The free calls pass 0 because the fresh entries hold no records yet.
      if (!d->chn_profiles || !d->chn_profiles_new) {
        nvc_free_chn_profiles(d->chn_profiles, 0);
        nvc_free_chn_profiles(d->chn_profiles_new, 0);
        d->chn_profiles = d->chn_profiles_new = nullptr;
        d->chn_num = 0;
        return -1;
      }
    }
  }
  if (caps->Extension && caps->Extension->Search && !caps->Extension->Search->XAddr.empty() && c->search)
    nvc::copy(c->search->XAddr, caps->Extension->Search->XAddr);
  return 0;
}

// Reads the service list and keeps two facts from it: the media2 address and HTTP firmware upgrade
// support. The media2 functions refuse to run while that address is shorter than two characters.
int NVC_Get_Service(NVC_Dev_s *handle) {
  NVC_ENTER(handle);
  nvc::Context ctx(dev, 0);
  if (!ctx) return -1;
  char ep[256];
  if (!nvc_direct_url(dev, ep)) return -1;
  _tds__GetServices req;
  // Without this the reply would leave out the capability XML that is searched below.
  req.IncludeCapability = true;
  _tds__GetServicesResponse rsp;
  int r = nvc::run_call(dev, ctx, __func__, [&](struct soap *s) { soap_call___tds__GetServices(s, ep, nullptr, &req, rsp); });
  if (r) return r;
  const size_t n = rsp.Service.size();
  // An empty list, more than 1023 services or a missing cache is ignored and still counts as
  // success.
  if (n < 1 || n > kMaxList || !dev->capa) return 0;
  for (tds__Service *svc : rsp.Service) {
    if (!svc || svc->Namespace.empty() || svc->XAddr.empty()) continue;
    // Media2 needs the exact namespace, while the device service is found by substring. The
    // has_media2 flag is set even when there is no buffer for the address.
    if (svc->Namespace == "http://www.onvif.org/ver20/media/wsdl") {
      if (dev->capa->media2) nvc::copy_n(dev->capa->media2, 260, svc->XAddr.c_str());
      dev->has_media2 = 1;
    } else if (svc->Namespace.find("www.onvif.org/ver10/device/wsdl") != std::string::npos) {
      // The capabilities are searched as raw XML text, so only this spelling counts, with double
      // quotes and a lowercase true. A miss does not clear the flag.
      if (svc->Capabilities && svc->Capabilities->__any &&
          strstr(svc->Capabilities->__any, "HttpFirmwareUpgrade=\"true\"") && dev->capa->device)
        dev->capa->device->HttpFirmwareUpgrade = 1;
    }
  }
  return 0;
}

int NVC_Get_ServiceCapbility(void *handle, Service_capa_s *out) {
  NVC_ENTER(handle, out);
  if (!dev->capa || !dev->capa->media || strlen(dev->capa->media->XAddr) < 2) {
    NVC_INVALID(dev);
    return -1;
  }
  nvc::Context ctx(dev, 0);
  if (!ctx) return -1;
  char ep[256];
  if (!nvc::service_endpoint(dev, dev->capa->media->XAddr, ep)) return -1;
  _trt__GetServiceCapabilities req;
  _trt__GetServiceCapabilitiesResponse rsp;
  int r = nvc::run_call(dev, ctx, __func__, [&](struct soap *s) { soap_call___trt__GetServiceCapabilities(s, ep, nullptr, &req, rsp); });
  if (r) return r;
  // OSD support is optional in the reply. When it is absent the caller's value stays, so the
  // structure should be initialised before the call.
  if (rsp.Capabilities && rsp.Capabilities->OSD) out->osd = *rsp.Capabilities->OSD ? 1 : 0;
  return 0;
}

int NVC_Get_Media2ServiceCapbility(void *handle, Media2Service_capa_s *out) {
  NVC_ENTER(handle, out);
  if (!dev->capa || !dev->capa->media2 || strlen(dev->capa->media2) < 2) {
    NVC_INVALID(dev);
    return -1;
  }
  nvc::Context ctx(dev, 0);
  if (!ctx) return -1;
  char ep[256];
  if (!nvc::service_endpoint(dev, dev->capa->media2, ep)) return -1;
  _tr2__GetServiceCapabilities req;
  _tr2__GetServiceCapabilitiesResponse rsp;
  int r = nvc::run_call(dev, ctx, __func__, [&](struct soap *s) { soap_call___tr2__GetServiceCapabilities(s, ep, nullptr, &req, rsp); });
  if (r) return r;
  if (rsp.Capabilities) {
    // Each flag is written only when the device reports it; otherwise the caller's value remains.
    if (rsp.Capabilities->Mask) out->mask = *rsp.Capabilities->Mask ? 1 : 0;
    if (rsp.Capabilities->OSD) out->osd = *rsp.Capabilities->OSD ? 1 : 0;
  }
  return 0;
}

// Replaces the profile table with the media1 profiles and appends matching channel records. The
// channel arrays must exist already, or the records are skipped and only the table is filled.
int NVC_Get_profiles(NVC_Dev_s *handle) {
  NVC_ENTER(handle);
  if (!dev->capa || !dev->capa->media || strlen(dev->capa->media->XAddr) < 2) {
    printf("[%s][%d]--->>>Error: Invaild parameter! dev\n", __func__, __LINE__);
    return -1;
  }
  nvc::Context ctx(dev, 0);
  if (!ctx) return -1;
  char ep[256];
  if (!nvc::service_endpoint(dev, dev->capa->media->XAddr, ep)) return -1;
  _trt__GetProfiles req;
  _trt__GetProfilesResponse rsp;
  int r = nvc::run_call(dev, ctx, __func__, [&](struct soap *s) { soap_call___trt__GetProfiles(s, ep, nullptr, &req, rsp); });
  // Cleared before the result is checked, so after a failed call the count is 0 and not a
  // leftover.
  dev->vsc_use_count = 0;
  if (r) return r;
  const size_t count = rsp.Profiles.size();
  // An empty reply or more than 1023 profiles keeps the present table and returns 0.
  if (count < 1 || count > kMaxList) return 0;
  // Read once before the loop, because the loop itself sets chn_ready. Reading it again per
  // profile would split one reply between the two channel lists.
  const uint8_t fill_flag = dev->capa->device ? dev->capa->device->chn_ready : 0;
  auto *arr = static_cast<NVC_Profile_s *>(calloc(count, sizeof(NVC_Profile_s)));
  nvc::free_profiles(dev);
  if (!arr) {
    dev->profile_num = 0;
    dev->profile_num2 = 0;
    return 0;
  }
  dev->profile_tn = arr;
  dev->profile_num = static_cast<uint32_t>(count);
  dev->profile_num2 = static_cast<int32_t>(count);
  for (size_t i = 0; i < count; ++i) {
    const tt__Profile *src = rsp.Profiles[i];
    NVC_Profile_s &p = arr[i];
    // The zeroed entry is kept in its place, so table indexes still match positions in the reply.
    if (!src) continue;
    // A token cut to fit would name another profile: one that does not fit is left out.
    if (!src->token.empty() && nvc::copy_exact(p.token, src->token.c_str())) {
      if (NVC_ChnProfile_s *rec = assign_channel(dev, p.token, fill_flag)) {
        NVC_Profile_s &q = rec->profile;
        // The channel record takes a subset: audio source and audio encoder settings are stored
        // only in the table entry filled below.
        fill_vsc(q, src->VideoSourceConfiguration);
        fill_ptz(q, src->PTZConfiguration);
        fill_vec1(q, src->VideoEncoderConfiguration, false);
        fill_vac(q, src->VideoAnalyticsConfiguration);
        fill_meta(q, src->MetadataConfiguration);
        if (src->Extension) {
          fill_aoc(q, src->Extension->AudioOutputConfiguration, false);
          fill_adc(q, src->Extension->AudioDecoderConfiguration);
        }
      }
      // One accepted token is enough to end the first fill, even if it matched no channel. Later
      // reads append to chn_profiles_new.
      if (fill_flag == 0 && dev->capa->device) dev->capa->device->chn_ready = 1;
    }
    fill_media1(p, *src);
    // The last profile with a video source decides: use counts 2 and then 3 leave 3.
    if (src->VideoSourceConfiguration) dev->vsc_use_count = static_cast<uint16_t>(src->VideoSourceConfiguration->UseCount);
  }
  return 0;
}

// Merges media2 profiles into the table by position, keeping their tokens in token2 beside the
// media1 tokens. Run after NVC_Get_profiles it extends that table; run alone it creates one.
int NVC_Get_Profiles2(NVC_Dev_s *handle) {
  NVC_ENTER(handle);
  if (!dev->capa || !dev->capa->media2 || strlen(dev->capa->media2) < 2) {
    printf("[%s][%d]--->>>Error: Invaild parameter! dev->capa: %p, soap_endpoint: %s\n", __func__, __LINE__,
           (void *)dev->capa, dev->capa && dev->capa->media2 ? dev->capa->media2 : "");
    return -1;
  }
  nvc::Context ctx(dev, 0);
  if (!ctx) return -1;
  char ep[256];
  if (!nvc::service_endpoint(dev, dev->capa->media2, ep)) return -1;
  _tr2__GetProfiles req;
  // Asks for the full configurations; by the ONVIF media2 service, a request without a type
  // returns just tokens and names.
  req.Type.push_back("All");
  _tr2__GetProfilesResponse rsp;
  int r = nvc::run_call(dev, ctx, __func__, [&](struct soap *s) { soap_call___tr2__GetProfiles(s, ep, nullptr, &req, rsp); });
  if (r) return r;
  size_t count = rsp.Profiles.size();
  if (count > kMaxList) return 0;
  if (!dev->profile_tn) {
    if (count == 0) {
      dev->profile_num = 0;
      dev->profile_num2 = 0;
      return 0;
    }
    dev->profile_tn = static_cast<NVC_Profile_s *>(calloc(count, sizeof(NVC_Profile_s)));
    if (!dev->profile_tn) return -1;
    dev->profile_num = static_cast<uint32_t>(count);
    dev->profile_num2 = static_cast<int32_t>(count);
  }
  // An existing table is not enlarged: with 4 entries and 6 media2 profiles, the last 2 are
  // dropped.
  if (count > dev->profile_num) count = dev->profile_num;
  const uint8_t fill_flag = dev->capa->device ? dev->capa->device->chn_ready : 0;
  for (size_t i = 0; i < count; ++i) {
    const tr2__MediaProfile *src = rsp.Profiles[i];
    NVC_Profile_s &p = dev->profile_tn[i];
    // Cleared before the null check, so a missing profile cannot leave an older token2 in this
    // entry.
    memset(p.token2, 0, sizeof p.token2);
    memset(p.reserved0, 0, sizeof p.reserved0);
    if (!src) continue;
    if (!src->token.empty() && nvc::copy_exact(p.token2, src->token.c_str())) {
      // If the media1 read has already set chn_ready, these records go to chn_profiles_new; they
      // reach chn_profiles only when this is the first fill.
      if (NVC_ChnProfile_s *rec = assign_channel(dev, p.token2, fill_flag)) {
        if (const tr2__ConfigurationSet *c = src->Configurations) {
          fill_vsc(rec->profile, c->VideoSource);
          fill_ptz(rec->profile, c->PTZ);
          fill_meta(rec->profile, c->Metadata);
        }
      }
      if (fill_flag == 0 && dev->capa->device) dev->capa->device->chn_ready = 1;
    }
    if (!src->Name.empty()) nvc::copy(p.name, src->Name);
    fill_media2(p, *src);
    if (src->Configurations && src->Configurations->VideoSource)
      dev->vsc_use_count = static_cast<uint16_t>(src->Configurations->VideoSource->UseCount);
  }
  return 0;
}

// One GetStreamUri per channel record; the last failure is the result.
template <typename Fetch>
static int stream_uris(NVC_Dev_s *dev, const char *xaddr, Fetch fetch) {
  // Callers must have checked that the device cache and chn_profiles exist; neither is tested
  // here.
  NVC_DeviceCapa_s *d = dev->capa->device;
  int result = 0;
  for (int c = 0; c < d->chn_num; ++c) {
    NVC_ChnProfiles_s &e = d->chn_profiles[c];
    if (!e.used || e.count <= 0) continue;
    for (int k = 0; k < e.count; ++k) {
      // Each record gets its own context, which ends with the iteration together with what the
      // reply allocated in it.
      nvc::Context ctx(dev, 0);
      if (!ctx) return -1;
      // Tested inside the loop, so an empty address is an error only if there is a record to ask
      // for. This and the other setup failures stop the whole walk, while a failed fetch goes on
      // to the next record.
      if (!xaddr || !*xaddr) {
        NVC_INVALID(dev);
        return -1;
      }
      char ep[256];
      if (!GetEndPointStr(xaddr, ep, dev, 0)) return -1;
      int r = fetch(ctx.get(), ep, e.records[k]);
      // Results 0, 5, -1, 0 return -1; a later success does not erase a failure.
      if (r != 0) result = r;
    }
  }
  return result;
}

int NVC_GetStreamUriNew(NVC_Dev_s *handle) {
  NVC_ENTER(handle);
  if (!dev->capa || !dev->capa->device || !dev->capa->device->chn_profiles) {
    NVC_INVALID(dev);
    return -1;
  }
  NVC_DeviceCapa_s *d = dev->capa->device;
  // Channel 0 must hold at least one record, otherwise the other channels are not asked either.
  // Having no channels at all is treated as success.
  if (!dev->profile_tn || d->chn_num <= 0 || d->chn_profiles[0].count < 1 || !dev->capa->media) {
    if (d->chn_num <= 0) return 0;
    printf("[%s][%d]--->>>Error: Invaild parameter! dev\n", __func__, __LINE__);
    return -1;
  }
  return stream_uris(dev, dev->capa->media->XAddr, [&](struct soap *soap, const char *ep, NVC_ChnProfile_s &rec) {
    // The request only points at transport and setup, so both must live until run_call returns.
    // That is why they are locals of the same scope.
    tt__Transport transport;
    transport.Protocol = tt__TransportProtocol__RTSP;
    tt__StreamSetup setup;
    setup.Stream = tt__StreamType__RTP_Unicast;
    setup.Transport = &transport;
    _trt__GetStreamUri req;
    req.StreamSetup = &setup;
    req.ProfileToken = rec.token;
    _trt__GetStreamUriResponse rsp;
    int r = nvc::run_call(dev, soap, "NVC_GetStreamUriNew", [&](struct soap *s) { soap_call___trt__GetStreamUri(s, ep, nullptr, &req, rsp); });
    if (r) return r;
    if (!rsp.MediaUri || rsp.MediaUri->Uri.empty()) return -1;
    // A URI cut to fit would name another stream: it is refused, like a reply without one.
    if (!nvc::copy_exact(rec.uri, rsp.MediaUri->Uri.c_str())) return -1;
    return 0;
  });
}

int NVC_Get_tr2_StreamUriNew(NVC_Dev_s *handle) {
  NVC_ENTER(handle);
  if (!dev->capa || !dev->capa->device || !dev->capa->device->chn_profiles) {
    NVC_INVALID(dev);
    return -1;
  }
  NVC_DeviceCapa_s *d = dev->capa->device;
  // The first table entry needs a token2, so NVC_Get_Profiles2 must have stored one there. The
  // tokens sent below, however, come from chn_profiles, whichever profile reader filled it.
  if (!dev->profile_tn || !dev->profile_tn[0].token2[0] || !dev->capa->media2) {
    NVC_INVALID(dev);
    return -1;
  }
  if (d->chn_num <= 0) return 0;
  return stream_uris(dev, dev->capa->media2, [&](struct soap *soap, const char *ep, NVC_ChnProfile_s &rec) {
    _tr2__GetStreamUri req;
    req.Protocol = "RTSP";
    req.ProfileToken = rec.token;
    _tr2__GetStreamUriResponse rsp;
    int r = nvc::run_call(dev, soap, "NVC_Get_tr2_StreamUriNew", [&](struct soap *s) { soap_call___tr2__GetStreamUri(s, ep, nullptr, &req, rsp); });
    if (r) return r;
    if (rsp.Uri.empty()) return -1;
    if (!nvc::copy_exact(rec.uri, rsp.Uri.c_str())) return -1;
    return 0;
  });
}

// Fetches the media1 URI of one table entry chosen by index. Stream type and protocol are the
// numbers of the generated enums, supplied by the caller.
int NVC_GetStreamUri(NVC_Dev_s *handle, NVC_Stream_Uri_s *req_in) {
  NVC_ENTER(handle, req_in);
  if (!dev->profile_tn || !dev->profile_tn[0].token[0] || !dev->capa || !dev->capa->media ||
      strlen(dev->capa->media->XAddr) < 2) {
    printf("[%s][%d]--->>>Error: Invaild parameter! dev\n", __func__, __LINE__);
    return -1;
  }
  if (req_in->index >= dev->profile_num) {
    printf("<%s>:(%d), stream type error\n", __func__, __LINE__);
    return -1;
  }
  // An entry whose token was missing or too long is still in the table with an empty token, so a
  // valid index alone is not enough.
  if (!dev->profile_tn[req_in->index].token[0]) return -1;
  nvc::Context ctx(dev, 0);
  if (!ctx) return -1;
  char ep[256];
  if (!nvc::service_endpoint(dev, dev->capa->media->XAddr, ep)) return -1;
  tt__Transport transport;
  transport.Protocol = static_cast<tt__TransportProtocol>(req_in->protocol);
  tt__StreamSetup setup;
  setup.Stream = static_cast<tt__StreamType>(req_in->stream);
  setup.Transport = &transport;
  _trt__GetStreamUri req;
  req.StreamSetup = &setup;
  req.ProfileToken = dev->profile_tn[req_in->index].token;
  _trt__GetStreamUriResponse rsp;
  int r = nvc::run_call(dev, ctx, __func__, [&](struct soap *s) { soap_call___trt__GetStreamUri(s, ep, nullptr, &req, rsp); });
  if (r) return r;
  if (!rsp.MediaUri || rsp.MediaUri->Uri.empty()) return -1;
  // The caller's buffer is cleared only once a URI has arrived; the earlier error returns leave it
  // alone.
  memset(req_in->uri, 0, sizeof req_in->uri);
  if (!nvc::copy_exact(req_in->uri, rsp.MediaUri->Uri.c_str())) return -1;
  return 0;
}

int NVC_Get_tr2_StreamUri(NVC_Dev_s *handle, NVC_Stream_Uri_s *req_in) {
  NVC_ENTER(handle, req_in);
  if (!dev->profile_tn || !dev->profile_tn[0].token2[0] || !dev->capa || !dev->capa->media2 ||
      strlen(dev->capa->media2) < 2) {
    NVC_INVALID(dev);
    return -1;
  }
  if (req_in->index >= dev->profile_num) {
    printf("<%s>:(%d), stream type error\n", __func__, __LINE__);
    return -1;
  }
  if (!dev->profile_tn[req_in->index].token2[0]) return -1;
  nvc::Context ctx(dev, 0);
  if (!ctx) return -1;
  char ep[256];
  if (!nvc::service_endpoint(dev, dev->capa->media2, ep)) return -1;
  // Maps the caller's protocol number to the text media2 expects; 1 and 2 share a string. Numbers
  // from 4 up send an empty protocol instead of reading past the table. The stream field of the
  // request is not used here.
  static const char *const kProtocols[] = {"RtspUnicast", "RTSP", "RTSP", "RtspOverHttp"};
  _tr2__GetStreamUri req;
  req.Protocol = req_in->protocol < 4 ? kProtocols[req_in->protocol] : "";
  req.ProfileToken = dev->profile_tn[req_in->index].token2;
  _tr2__GetStreamUriResponse rsp;
  int r = nvc::run_call(dev, ctx, __func__, [&](struct soap *s) { soap_call___tr2__GetStreamUri(s, ep, nullptr, &req, rsp); });
  if (r) return r;
  if (rsp.Uri.empty()) return -1;
  memset(req_in->uri, 0, sizeof req_in->uri);
  if (!nvc::copy_exact(req_in->uri, rsp.Uri.c_str())) return -1;
  return 0;
}

template <typename Call>
static int sync_point(NVC_Dev_s *dev, int index, bool media2, const char *func, Call call) {
  // Yields null when the cache or the media section is missing, so the single check below covers
  // those cases and a too short address.
  const char *xaddr = !dev->capa ? nullptr : media2 ? dev->capa->media2 : (dev->capa->media ? dev->capa->media->XAddr : nullptr);
  if (!xaddr || strlen(xaddr) < 2) {
    printf("[%s][%d]--->>>Error: Invaild parameter! dev_handle\n", func, __LINE__);
    return -1;
  }
  // The cast lets one comparison reject negative indexes too: -1 becomes 4294967295, which is
  // beyond the table.
  if (!dev->profile_tn || static_cast<uint32_t>(index) >= dev->profile_num) {
    printf("<%s>:(%d), stream type error\n", func, __LINE__);
    return -1;
  }
  nvc::Context ctx(dev, 0);
  if (!ctx) return -1;
  char ep[256];
  if (!nvc::service_endpoint(dev, xaddr, ep)) return -1;
  const NVC_Profile_s &p = dev->profile_tn[index];
  // The token must come from the same service as the address, since media1 and media2 tokens are
  // stored separately for one entry.
  return nvc::run_call(dev, ctx, func, [&](struct soap *s) { call(s, ep, media2 ? p.token2 : p.token); });
}

// Asks the device for a synchronization point, such as a key frame, in the stream of this profile.
// __func__ is taken here so that messages name this function and not the helper.
int NVC_Media_SetSynchronizationPoint(void *handle, int index) {
  NVC_ENTER(handle);
  return sync_point(dev, index, false, __func__, [](struct soap *s, const char *ep, const char *token) {
    _trt__SetSynchronizationPoint req;
    req.ProfileToken = token;
    _trt__SetSynchronizationPointResponse rsp;
    soap_call___trt__SetSynchronizationPoint(s, ep, nullptr, &req, rsp);
  });
}

// Uses token2, so NVC_Get_Profiles2 must have run before it.
int NVC_Media2_SetSynchronizationPoint(void *handle, int index) {
  NVC_ENTER(handle);
  return sync_point(dev, index, true, __func__, [](struct soap *s, const char *ep, const char *token) {
    _tr2__SetSynchronizationPoint req;
    req.ProfileToken = token;
    _tr2__SetSynchronizationPointResponse rsp;
    soap_call___tr2__SetSynchronizationPoint(s, ep, nullptr, &req, rsp);
  });
}
