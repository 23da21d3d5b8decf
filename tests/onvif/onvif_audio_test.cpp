// Audio encoder members over media and media2 against the simulated device.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "onvif_test_util.h"

using devsim::OnvifDevice;
using devsim::OnvifDeviceConfig;
using onvif_test::open_on;

namespace onvif_audio_test {

namespace {

// The handle must go before the device it talks to, which the order of the two members ensures.
struct Bed {
  std::unique_ptr<OnvifDevice> d;
  std::unique_ptr<onvif_test::Handle> h;
  // Without the flag the device is configured for media alone; the media2 test passes true.
  explicit Bed(bool media2 = false) {
    OnvifDeviceConfig cfg;
    cfg.media2 = media2;
    d = std::make_unique<OnvifDevice>(cfg);
    EXPECT_TRUE(d->start());
    h = open_on(*d);
    EXPECT_NE(h->dev, nullptr);
  }
  NVC_Dev_s *dev() const { return h->dev; }
  std::string n(const std::string &key) const { return d->noted(key); }
};

TEST(OnvifAudio, Media1EncoderIsReadAndWrittenBack) {
  Bed b;
  ASSERT_NE(b.dev(), nullptr);
  // The token was stored in the profile when the handle was opened. The requests checked below
  // carry it, so a wrong one ends the test here.
  ASSERT_STREQ(b.dev()->profile_tn[0].aec_token, "AEC_1");
  Audio_Enc_s e{};
  ASSERT_EQ(NVC_Get_Audio_info(b.dev(), &e), 0);
  EXPECT_EQ(e.encoding, 2);
  EXPECT_EQ(e.bitrate, 64u);
  EXPECT_EQ(e.sample_rate, 16u);
  EXPECT_EQ(b.n("trt:GetAudioEncoderConfiguration/ConfigurationToken"), "AEC_1");

  // 1 lies inside the enumeration and is sent as G726; 5 lies outside and falls back to G711
  // instead of failing.
  for (uint16_t enc : {1, 5}) {
    Audio_Enc_s w{};
    w.encoding = enc;
    w.bitrate = 32;
    w.sample_rate = 8;
    ASSERT_EQ(NVC_Set_Audio_info(b.dev(), &w), 0);
    const std::string op = "trt:SetAudioEncoderConfiguration/";
    EXPECT_EQ(b.n(op + "Encoding"), enc == 1 ? "G726" : "G711") << "an encoding outside the enumeration goes as G711";
    EXPECT_EQ(b.n(op + "token"), "AEC_1");
    // The record written sets only encoding, bitrate and sample rate. Name, use count, session
    // timeout and multicast must come from the device's current configuration, so the write has to
    // preserve them.
    EXPECT_EQ(b.n(op + "Name"), "Audio");
    EXPECT_EQ(b.n(op + "Bitrate"), "32");
    EXPECT_EQ(b.n(op + "SampleRate"), "8");
    EXPECT_EQ(b.n(op + "UseCount"), "2");
    EXPECT_EQ(b.n(op + "SessionTimeout"), "30000") << "the device's own";
    EXPECT_EQ(b.n(op + "Multicast"), "239.2.2.9:5006 ttl 4 manual");
    EXPECT_EQ(b.n(op + "ForcePersistence"), "true");
  }

  WZNet_AudioEncOpts_t o{};
  ASSERT_EQ(NVC_Get_Audio_infoOptions(b.dev(), &o), 0);
  EXPECT_EQ(o.option_count, 10) << "as reported";
  // The simulated device cycles through three encodings over its ten options, so option 7 has
  // encoding 7 % 3 = 1.
  EXPECT_EQ(o.options[7].encoding[0], 1) << "7 % 3";
  EXPECT_EQ(o.options[0].bitrate_count, 8);
  // The last of the eight bitrates, which shows that the list was copied to its end.
  EXPECT_EQ(o.options[0].bitrates[7], 64);
  EXPECT_EQ(o.options[0].sample_rate_count, 3);
  EXPECT_EQ(o.options[0].sample_rates[2], 24);
  EXPECT_EQ(b.n("trt:GetAudioEncoderConfigurationOptions/ProfileToken"), b.dev()->profile_tn[0].token);

  Audio_Enc_s bad{};
  // An index equal to the profile count is one past the last profile. It and -1 are the nearest
  // values outside the valid range, and both must be refused.
  bad.stream_index = static_cast<int8_t>(b.dev()->profile_num);
  EXPECT_EQ(NVC_Get_Audio_info(b.dev(), &bad), -1);
  bad.stream_index = -1;
  EXPECT_EQ(NVC_Set_Audio_info(b.dev(), &bad), -1);
}

TEST(OnvifAudio, Media2EncoderIsReadAndWrittenBack) {
  Bed b(true);
  ASSERT_NE(b.dev(), nullptr);
  WZNet_AudioEncConfig_t list{};
  ASSERT_EQ(NVC_Get_AudioEncoderConfigs(b.dev(), &list), 0);
  EXPECT_EQ(list.config_count, 1);
  EXPECT_STREQ(list.configs[0].encoding, "MP4A-LATM");
  EXPECT_STREQ(list.configs[0].token, "AEC_1");
  EXPECT_EQ(list.configs[0].bitrate, 64u);
  // Media2 requests name the profile by token2, while the media requests above use token.
  EXPECT_EQ(b.n("tr2:GetAudioEncoderConfigurations/ProfileToken"), b.dev()->profile_tn[0].token2);

  WZ_AudioEncConfig_t w{};
  snprintf(w.encoding, sizeof w.encoding, "PCMU");
  // A name the device must not receive: the one it already has, "Audio", is expected in the
  // request.
  snprintf(w.name, sizeof w.name, "not sent");
  w.bitrate = 48;
  w.sample_rate = 8;
  ASSERT_EQ(NVC_Set_AudioEncoderConfig(b.dev(), &w), 0);
  const std::string op = "tr2:SetAudioEncoderConfiguration/";
  EXPECT_EQ(b.n(op + "Encoding"), "PCMU");
  EXPECT_EQ(b.n(op + "Name"), "Audio");
  // The record's token was left empty, so the one sent was not taken from it.
  EXPECT_EQ(b.n(op + "token"), "AEC_1");
  EXPECT_EQ(b.n(op + "Bitrate"), "48");
  EXPECT_EQ(b.n(op + "Multicast"), "239.2.2.9:5006 ttl 4 manual");

  WZNet_AudioEncOpts_t o{};
  ASSERT_EQ(NVC_Get_AudioEncoderConfigOptions(b.dev(), &o), 0);
  EXPECT_EQ(o.option_count, 10);
  EXPECT_STREQ(o.options[2].encoding, "MP4A-LATM");
  EXPECT_EQ(o.options[2].bitrate_count, 8);

  // Without a media2 address nothing is asked.
  b.dev()->capa->media2[0] = '\0';
  // Forgets the requests made so far, so the empty list at the end speaks only for the two refused
  // calls.
  b.d->clear_requests();
  EXPECT_EQ(NVC_Get_AudioEncoderConfigs(b.dev(), &list), -1);
  EXPECT_EQ(NVC_Get_AudioEncoderConfigOptions(b.dev(), &o), -1);
  // The record still held 10 options from the call above, so 0 shows that a refused call clears it
  // rather than leaving old results.
  EXPECT_EQ(o.option_count, 0);
  EXPECT_TRUE(b.d->requests().empty());
}

// The records are zeroed, so their stream index is 0 and the calls use the first profile; they are
// not turned away for a bad index before the request is made.
TEST(OnvifAudio, FailuresGiveTheirCodes) {
  std::vector<onvif_test::OpCase> cases = {
      {"get", "trt:GetAudioEncoderConfiguration", [](NVC_Dev_s *d) {
         Audio_Enc_s e{};
         return NVC_Get_Audio_info(d, &e);
       }},
      {"set", "trt:SetAudioEncoderConfiguration", [](NVC_Dev_s *d) {
         Audio_Enc_s e{};
         return NVC_Set_Audio_info(d, &e);
       }},
      {"options", "trt:GetAudioEncoderConfigurationOptions", [](NVC_Dev_s *d) {
         WZNet_AudioEncOpts_t o{};
         return NVC_Get_Audio_infoOptions(d, &o);
       }},
  };
  onvif_test::expect_failure_codes(OnvifDeviceConfig{}, cases);
}

}  // namespace
}  // namespace onvif_audio_test
