// Flat API of the ONVIF client library, part five: the audio encoder of a media profile.
// Included by nvc_api.h.
#pragma once

#include <cstdint>

struct Audio_Enc_s {
  int8_t stream_index;    // profile index
  uint16_t encoding;      // 0 G711, 1 G726, 2 AAC
  uint32_t bitrate;
  uint32_t sample_rate;
};

struct NVC_AudioEncOpt_s {
  char encoding[16];  // media1: the enumeration value in the first byte; media2: the name
  int32_t bitrate_count;
  int32_t bitrates[8];
  int32_t sample_rate_count;
  int32_t sample_rates[8];
};

struct WZNet_AudioEncOpts_t {
  uint32_t stream_index;
  int32_t option_count;  // as the device reported, not clipped
  NVC_AudioEncOpt_s options[8];
};

struct WZ_AudioEncConfig_t {
  char name[64];
  char token[64];
  char encoding[16];
  uint32_t bitrate;
  uint32_t sample_rate;
  uint32_t stream_index;
};

struct WZNet_AudioEncConfig_t {
  int32_t config_count;  // as the device reported, not clipped
  WZ_AudioEncConfig_t configs[8];  // the profile index is read from configs[0].stream_index
};

int NVC_Get_Audio_infoOptions(void *dev, WZNet_AudioEncOpts_t *opts);
int NVC_Get_AudioEncoderConfigOptions(void *dev, WZNet_AudioEncOpts_t *opts);
int NVC_Get_Audio_info(void *dev, Audio_Enc_s *enc);
int NVC_Set_Audio_info(void *dev, Audio_Enc_s *enc);
int NVC_Get_AudioEncoderConfigs(void *dev, WZNet_AudioEncConfig_t *cfg);
int NVC_Set_AudioEncoderConfig(void *dev, WZ_AudioEncConfig_t *cfg);
