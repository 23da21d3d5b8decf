// Video encoder and source, imaging and relay members against the simulated device: what the
// device receives, element by element, and what the caller's records get back.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "onvif_test_util.h"
#include "onvif_wire.h"

using devsim::OnvifDevice;
using devsim::OnvifDeviceConfig;
using devsim::OnvifMediaState;
using onvif_test::open_on;

namespace {

// Checks the encoder, video source, imaging and relay calls by comparing the caller's records with
// what a simulated device holds and notes. A test builds a bed, which starts a device, may replace
// its media state, and then opens a client handle on it; the device is declared before the handle,
// so the handle is destroyed first. Reads are compared with the device's media state, and writes
// with the notes the device files under operation and element names. Records are often filled
// beforehand with odd values, to show which fields a call leaves alone. Tables of calls at the end
// cover the failure codes.
struct Bed {
  std::unique_ptr<OnvifDevice> d;
  std::unique_ptr<onvif_test::Handle> h;
  // Uses EXPECT because the ASSERT macros return from the function, which a constructor does not
  // allow; that is why the tests check dev() again before using it. The media state is replaced
  // before the handle is opened, so opening already meets the new state. A null state pointer
  // keeps the device's defaults.
  explicit Bed(OnvifDeviceConfig cfg = {}, const OnvifMediaState *m = nullptr) {
    d = std::make_unique<OnvifDevice>(cfg);
    EXPECT_TRUE(d->start());
    if (m) d->set_media(*m);
    h = open_on(*d);
    EXPECT_NE(h->dev, nullptr);
  }
  NVC_Dev_s *dev() const { return h->dev; }
  // Gives the value the device noted for an element of a request, under a key such as
  // "SetImagingSettings/Brightness".
  std::string n(const std::string &key) const { return d->noted(key); }
};

// The media2 tests need a device that offers this second media service; the default configuration
// is used for the rest.
OnvifDeviceConfig with_media2() {
  OnvifDeviceConfig cfg;
  cfg.media2 = true;
  return cfg;
}

TEST(OnvifVideo, Media1EncoderIsReadAndWrittenBack) {
  Bed b;
  ASSERT_NE(b.dev(), nullptr);
  // A copy taken before any write, so the later checks can tell the values the device started with
  // from those the test sends.
  const OnvifMediaState m = b.d->media();
  Video_Enc_s e{};
  // The index chooses the profile, and the request carries that profile's encoder token; index 1
  // keeps this apart from a call that simply takes the first.
  e.index = 1;
  ASSERT_EQ(NVC_Get_Video_info(b.dev(), &e), 0);
  EXPECT_EQ(b.n("GetVideoEncoderConfiguration/ConfigurationToken"), b.dev()->profile_tn[1].vec_token);
  EXPECT_EQ(e.encoding, m.encoding);
  EXPECT_EQ(e.width, m.width);
  EXPECT_EQ(e.height, m.height);
  EXPECT_EQ(e.frame_rate, m.fps);
  EXPECT_EQ(e.bit_rate, m.bitrate);
  EXPECT_FLOAT_EQ(e.quality, m.quality);
  EXPECT_EQ(e.gov_length, m.gov);
  EXPECT_EQ(e.h264_profile, 2) << "High";

  Video_Enc_s w{};
  w.index = 0;
  w.encoding = 65535;
  w.width = 1280;
  w.height = 720;
  w.frame_rate = 15;
  w.bit_rate = 2048;
  w.quality = 3.5f;
  w.gov_length = 30;
  // The profile number 5 arrives as Baseline in the checks below, while High is read as 2 above.
  w.h264_profile = 5;
  ASSERT_EQ(NVC_Set_Video_info(b.dev(), &w), 0);
  const std::string op = "SetVideoEncoderConfiguration/";
  EXPECT_EQ(b.n(op + "token"), b.dev()->profile_tn[0].vec_token);
  EXPECT_EQ(b.n(op + "Name"), std::string("Encoder ") + b.dev()->profile_tn[0].vec_token);
  // The record sets no use count, multicast address or session timeout, so these values have to
  // come from the device's present configuration. A write that filled only the record's fields
  // would reset them.
  EXPECT_EQ(b.n(op + "UseCount"), "3");
  EXPECT_EQ(b.n(op + "Encoding"), "H264") << "an encoding outside JPEG and MPEG4 is sent as H264";
  EXPECT_EQ(b.n(op + "Resolution"), "1280x720");
  EXPECT_EQ(b.n(op + "FrameRateLimit"), "15");
  EXPECT_EQ(b.n(op + "EncodingInterval"), std::to_string(m.interval));
  EXPECT_EQ(b.n(op + "BitrateLimit"), "2048");
  EXPECT_EQ(b.n(op + "Quality"), "3.5");
  EXPECT_EQ(b.n(op + "H264.GovLength"), "30");
  EXPECT_EQ(b.n(op + "H264.H264Profile"), "Baseline");
  EXPECT_EQ(b.n(op + "Multicast.Address"), "239.1.1.7");
  EXPECT_EQ(b.n(op + "Multicast.Port"), "5004");
  EXPECT_EQ(b.n(op + "Multicast.TTL"), "3");
  EXPECT_EQ(b.n(op + "SessionTimeout"), "60000");
  EXPECT_EQ(b.n(op + "ForcePersistence"), "true");

  // The handle has profiles 0 and 1 here, so -1, 2 and 100 lie just below, just above and far
  // outside the range. Each is refused before a request is sent, which the emptied request list
  // shows.
  for (int8_t bad : {int8_t(-1), int8_t(2), int8_t(100)}) {
    Video_Enc_s x{};
    x.index = bad;
    b.d->clear_requests();
    // Prints the index as a number; an int8_t would be streamed as a character.
    EXPECT_EQ(NVC_Get_Video_info(b.dev(), &x), -1) << int(bad);
    EXPECT_TRUE(b.d->requests().empty());
  }
}

// Devices name H.265 in the media1 encoder too, outside the schema's three names: the rest of the
// configuration still reads, the encoding as 65535, and a write keeps the device's codec.
TEST(OnvifVideo, Media1EncoderNamedOutsideTheSchemaReadsAsUnknown) {
  OnvifMediaState m;
  m.encoding = 3;
  Bed b({}, &m);
  ASSERT_NE(b.dev(), nullptr);
  Video_Enc_s e{};
  ASSERT_EQ(NVC_Get_Video_info(b.dev(), &e), 0);
  // Reads the device's raw reply to make sure it really named H265. Otherwise the 65535 below
  // could come from another unknown name and the test would prove less than it says.
  const onvif_test::Wire w =
      onvif_test::read_wire(onvif_test::last_request(*b.d, "GetVideoEncoderConfiguration").reply);
  const onvif_test::WireElement *sent = w.find(onvif_test::kNsTt, "Encoding");
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ(sent->text, "H265");
  EXPECT_EQ(e.encoding, 65535);
  EXPECT_EQ(e.width, m.width);
  EXPECT_EQ(e.bit_rate, m.bitrate);
  EXPECT_FLOAT_EQ(e.quality, m.quality);

  WZNet_VideoStream_s s{};
  ASSERT_EQ(NVC_Get_VideoStreamInfo(b.dev(), &s), 0);
  EXPECT_EQ(s.encoding, 65535);
  EXPECT_EQ(s.width, static_cast<uint32_t>(m.width));
  // Only the width is changed; the rest, including the unknown encoding 65535, goes back as it was
  // read. The device must still receive H265, so the number in the record is not turned into a
  // codec name on this path.
  s.width = 640;
  ASSERT_EQ(NVC_Set_VideoStreamInfo(b.dev(), &s), 0);
  EXPECT_EQ(b.n("SetVideoEncoderConfiguration/Encoding"), "H265");
  EXPECT_EQ(b.d->media().width, 640);
}

// An answer whose configuration elements sit in another namespace than the schema's lacks the
// elements the schema requires: the read fails and the record keeps what it held. The same answer
// with the schema's namespace reads.
TEST(OnvifMediaReplies, ConfigurationInAnotherNamespaceIsAFailure) {
  // Shared by both cases. The prefix p: is bound to a namespace only when the envelope is built,
  // so the same text serves as a valid and as a foreign configuration.
  const std::string multicast =
      "<p:Multicast><p:Address><p:Type>IPv4</p:Type><p:IPv4Address>0.0.0.0</p:IPv4Address></p:Address>"
      "<p:Port>0</p:Port><p:TTL>1</p:TTL><p:AutoStart>false</p:AutoStart></p:Multicast>";
  struct Case {
    const char *op;
    const char *device_op;  // the name the simulated device files the operation under
    std::string config;  // the Configuration's content; "p:" stands for the children's prefix
    // The flag tells the reader which outcome to check: the values from the answer, or the marks
    // it put into the record beforehand.
    std::function<int(NVC_Dev_s *, bool)> read;  // runs the read; checks the record when it is expected to read
  } cases[] = {
      {"GetAudioEncoderConfiguration", "trt:GetAudioEncoderConfiguration",
       "<p:Name>A</p:Name><p:UseCount>1</p:UseCount><p:Encoding>G726</p:Encoding><p:Bitrate>32</p:Bitrate>"
       "<p:SampleRate>8</p:SampleRate>" + multicast + "<p:SessionTimeout>PT60S</p:SessionTimeout>",
       [](NVC_Dev_s *dev, bool reads) {
         Audio_Enc_s a{};
         // The 9s are marks that differ from the values in the answer. After a failed read each
         // one must still be there, which shows that nothing was copied halfway.
         a.encoding = 9, a.bitrate = 9, a.sample_rate = 9;
         const int r = NVC_Get_Audio_info(dev, &a);
         // G726 reads as 1; a failed read leaves the 9.
         EXPECT_EQ(a.encoding, reads ? 1 : 9);
         EXPECT_EQ(a.bitrate, reads ? 32u : 9u);
         EXPECT_EQ(a.sample_rate, reads ? 8u : 9u);
         return r;
       }},
      {"GetVideoEncoderConfiguration", "GetVideoEncoderConfiguration",
       "<p:Name>V</p:Name><p:UseCount>1</p:UseCount><p:Encoding>JPEG</p:Encoding>"
       "<p:Resolution><p:Width>640</p:Width><p:Height>480</p:Height></p:Resolution><p:Quality>3</p:Quality>" +
           multicast + "<p:SessionTimeout>PT60S</p:SessionTimeout>",
       [](NVC_Dev_s *dev, bool reads) {
         Video_Enc_s v{};
         // The same marks for the video record: JPEG would read as 0 and the width as 640, so a 9
         // can only be the value set here.
         v.encoding = 9, v.width = 9;
         v.quality = 9;
         const int r = NVC_Get_Video_info(dev, &v);
         EXPECT_EQ(v.encoding, reads ? 0 : 9);
         EXPECT_EQ(v.width, reads ? 640 : 9);
         EXPECT_FLOAT_EQ(v.quality, reads ? 3 : 9);
         return r;
       }},
  };
  Bed b;
  ASSERT_NE(b.dev(), nullptr);
  for (const auto &c : cases) {
    // The first round binds the children to the schema's namespace and the second to the media
    // service's own, which is a known namespace but the wrong one for these elements.
    for (const std::string ns : {onvif_test::kNsTt, onvif_test::kNsTrt}) {
      SCOPED_TRACE(std::string(c.op) + " " + ns);
      // The response and its Configuration element use the prefix m:, which stays bound to the
      // media service in both rounds. Only the children change, so a failure can be due to nothing
      // else.
      const std::string body = std::string("<m:") + c.op + "Response><m:Configuration token=\"T\">" + c.config +
                               "</m:Configuration></m:" + c.op + "Response>";
      // Sets the answer again for the same operation in each round, so the second round no longer
      // sees the valid reply of the first.
      b.d->set_answer(c.device_op, onvif_test::envelope(body, std::string("xmlns:m=\"") + onvif_test::kNsTrt +
                                                           "\" xmlns:p=\"" + ns + "\""));
      const bool reads = ns == onvif_test::kNsTt;
      const int r = c.read(b.dev(), reads);
      if (reads)
        EXPECT_EQ(r, 0);
      else
        EXPECT_NE(r, 0);
    }
  }
}

TEST(OnvifVideo, StreamRecordsUseTheLowByteAndKeepTheDeviceCodec) {
  Bed b;
  ASSERT_NE(b.dev(), nullptr);
  const OnvifMediaState m = b.d->media();
  WZNet_VideoStream_s s{};
  // 256 is 0x100 and its low byte is 0, so the call reads stream 0; the token check below confirms
  // it.
  s.stream = 256;
  ASSERT_EQ(NVC_Get_VideoStreamInfo(b.dev(), &s), 0);
  EXPECT_EQ(b.n("GetVideoEncoderConfiguration/ConfigurationToken"), b.dev()->profile_tn[0].vec_token);
  EXPECT_EQ(s.width, static_cast<uint32_t>(m.width));
  EXPECT_EQ(s.height, static_cast<uint32_t>(m.height));
  EXPECT_EQ(s.frame_rate, m.fps);
  EXPECT_EQ(s.bit_rate, m.bitrate);
  EXPECT_EQ(s.gov_length, m.gov);
  EXPECT_EQ(s.encoding, 2);
  // 128 is 0x80, which is -128 as a signed byte, so it fails the index check instead of reaching
  // for a profile.
  s.stream = 128;
  EXPECT_EQ(NVC_Get_VideoStreamInfo(b.dev(), &s), -1) << "the low byte 128 is a negative index";

  WZNet_VideoStream_s w{};
  w.stream = 1;
  // 0 would be JPEG, yet the device must still receive H264: this call ignores the record's
  // encoding, while NVC_Set_Video_info sends the one it is given. The GOP length is left at 0 for
  // the same kind of check.
  w.encoding = 0;
  w.width = 800;
  w.height = 600;
  w.frame_rate = 12;
  w.bit_rate = 1000;
  w.quality = 2.5f;
  ASSERT_EQ(NVC_Set_VideoStreamInfo(b.dev(), &w), 0);
  const std::string op = "SetVideoEncoderConfiguration/";
  EXPECT_EQ(b.n(op + "token"), b.dev()->profile_tn[1].vec_token);
  EXPECT_EQ(b.n(op + "Encoding"), "H264") << "the device's codec stays";
  EXPECT_EQ(b.n(op + "Resolution"), "800x600");
  EXPECT_EQ(b.n(op + "FrameRateLimit"), "12");
  EXPECT_EQ(b.n(op + "BitrateLimit"), "1000");
  EXPECT_EQ(b.n(op + "Quality"), "2.5");
  EXPECT_EQ(b.n(op + "H264.GovLength"), std::to_string(m.gov)) << "copied from the device";
  EXPECT_EQ(b.n(op + "ForcePersistence"), "true");
}

TEST(OnvifVideo, Media2EncodersAreReadClampedAndWritten) {
  OnvifMediaState m;
  // More configurations than the eight entries checked below, to show what happens to the surplus.
  m.enc2_count = 10;
  Bed b(with_media2(), &m);
  ASSERT_NE(b.dev(), nullptr);
  auto cfg = std::make_unique<WZNet_VideoEncConfig_t>();
  *cfg = {};
  // The first entry's index is an input: it selects the profile whose tokens go into the request.
  // The call leaves it in place, as the check after the read shows.
  cfg->configs[0].index = 1;
  ASSERT_EQ(NVC_Get_VideoEncoderConfigs(b.dev(), cfg.get()), 0);
  EXPECT_EQ(b.n("GetVideoEncoderConfigurations/ConfigurationToken"), b.dev()->profile_tn[1].vec_token);
  // Media2 requests carry token2 of the profile, while the media1 calls carry token. The encoder
  // token is the same field for both.
  EXPECT_EQ(b.n("GetVideoEncoderConfigurations/ProfileToken"), b.dev()->profile_tn[1].token2);
  // The count is the number the device sent, 10, and not the number of entries to read from the
  // record. Use a bound of its own for a loop over the entries, as below.
  EXPECT_EQ(cfg->count, 10u);
  EXPECT_EQ(cfg->configs[0].index, 1u);
  for (int i = 0; i < 8; ++i) {
    const NVC_EncConfig_s &c = cfg->configs[i];
    EXPECT_EQ(std::string(c.token), "VEC2_" + std::to_string(i + 1));
    EXPECT_EQ(std::string(c.name), "Encoder2 " + std::to_string(i + 1));
    EXPECT_STREQ(c.encoding, "H265");
    // The width grows by one with each entry, so an entry copied to the wrong place is noticed
    // even though the other numbers are equal.
    EXPECT_EQ(c.width, m.enc2_width + i);
    EXPECT_EQ(c.height, m.enc2_height);
    EXPECT_FLOAT_EQ(c.frame_rate, m.enc2_fps);
    EXPECT_EQ(c.bit_rate, m.enc2_bitrate);
    EXPECT_EQ(c.cbr, 1);
    EXPECT_EQ(c.gov_length, m.enc2_gov);
    EXPECT_STREQ(c.profile, "Main");
  }

  WZNet_VideoStream_s s{};
  s.stream = 0;
  ASSERT_EQ(NVC_Get_H265VideoStreamInfo(b.dev(), &s), 0);
  // On this path 3 stands for H265, a codec the media1 record can only report as 65535.
  EXPECT_EQ(s.encoding, 3);
  EXPECT_EQ(s.frame_rate, 12) << "12.5 frames per second are cut to 12";
  EXPECT_EQ(s.cbr, 1);
  EXPECT_STREQ(s.profile, "Main");
  EXPECT_EQ(s.gov_length, m.enc2_gov);
  EXPECT_EQ(s.width, static_cast<uint32_t>(m.enc2_width));

  WZNet_VideoStream_s w{};
  w.stream = 0;
  // Unlike the media1 stream call, this one sends the record's codec: 2 arrives as H264 although
  // the device reported H265.
  w.encoding = 2;
  w.width = 1280;
  w.height = 720;
  w.frame_rate = 20;
  w.bit_rate = 3000;
  w.cbr = 1;
  w.quality = 3;
  ASSERT_EQ(NVC_Set_H265VideoStreamInfo(b.dev(), &w), 0);
  const std::string op = "tr2:SetVideoEncoderConfiguration/";
  EXPECT_EQ(b.n(op + "token"), "VEC2_1");
  EXPECT_EQ(b.n(op + "Name"), "Encoder2 1");
  EXPECT_EQ(b.n(op + "Encoding"), "H264");
  EXPECT_EQ(b.n(op + "GovLength"), std::to_string(m.enc2_gov)) << "0 keeps the device's GOP";
  // The empty profile text of the record leaves the profile out of the request, while a GOP length
  // of 0 is replaced by the device's value. The second write below fills in both and they are sent
  // as given.
  EXPECT_EQ(b.n(op + "Profile"), "(none)");
  EXPECT_EQ(b.n(op + "ConstantBitRate"), "true");
  EXPECT_EQ(b.n(op + "FrameRateLimit"), "20");
  EXPECT_EQ(b.n(op + "BitrateLimit"), "3000");
  EXPECT_EQ(b.n(op + "Resolution"), "1280x720");
  EXPECT_EQ(b.n(op + "Multicast.Address"), "239.1.1.7");
  w.gov_length = 45;
  snprintf(w.profile, sizeof w.profile, "High");
  w.cbr = 0;
  ASSERT_EQ(NVC_Set_H265VideoStreamInfo(b.dev(), &w), 0);
  EXPECT_EQ(b.n(op + "GovLength"), "45");
  EXPECT_EQ(b.n(op + "Profile"), "High");
  EXPECT_EQ(b.n(op + "ConstantBitRate"), "false");
  // 7 stands for no codec. The call is refused before it sends anything, so not even the device's
  // present configuration is fetched.
  w.encoding = 7;
  b.d->clear_requests();
  EXPECT_EQ(NVC_Set_H265VideoStreamInfo(b.dev(), &w), -1);
  EXPECT_TRUE(b.d->requests().empty());
}

TEST(OnvifVideo, Media2EncodingNamesMapToNumbers) {
  // An unknown name such as VP8 does not fail the read but gives -1. The media1 calls mark an
  // unknown encoding with 65535 instead, so a caller has to know which call filled the record.
  const std::vector<std::pair<std::string, int>> names = {{"MPEG4", 1}, {"JPEG", 0}, {"H264", 2}, {"VP8", -1}};
  for (const auto &[name, code] : names) {
    OnvifMediaState m;
    m.enc2_encoding = name;
    // A new bed for each name, because the media state is handed over when the bed is built.
    Bed b(with_media2(), &m);
    ASSERT_NE(b.dev(), nullptr);
    WZNet_VideoStream_s s{};
    ASSERT_EQ(NVC_Get_H265VideoStreamInfo(b.dev(), &s), 0);
    EXPECT_EQ(s.encoding, code) << name;
  }
}

TEST(OnvifVideo, EncoderOptionsKeepTheDeviceCountsAndTheFirstEntries) {
  Bed b(with_media2());
  ASSERT_NE(b.dev(), nullptr);
  auto o = std::make_unique<WZNet_VideoEncOpts_t>();
  *o = {};
  // Selects profile 1; the tokens noted by the device prove that the index was used.
  o->index = 1;
  ASSERT_EQ(NVC_Get_VideoEncoderConfigOptions(b.dev(), o.get()), 0);
  EXPECT_EQ(b.n("GetVideoEncoderConfigurationOptions/ConfigurationToken"), b.dev()->profile_tn[1].vec_token);
  EXPECT_EQ(b.n("GetVideoEncoderConfigurationOptions/ProfileToken"), b.dev()->profile_tn[1].token);
  EXPECT_EQ(o->quality_min, 1);
  EXPECT_EQ(o->quality_max, 6);
  EXPECT_EQ(o->jpeg.res_count, 1);
  EXPECT_EQ(o->jpeg.res[0][0], 1280);
  EXPECT_EQ(o->jpeg.fps_max, 15);
  EXPECT_EQ(o->jpeg.gov_max, 0) << "JPEG has no GOP";
  // The count stays at the device's 40, while the last entry checked is index 31, the 32nd. As
  // with the media2 configurations, the count alone does not tell how many entries can be read.
  EXPECT_EQ(o->mpeg4.res_count, 40);
  // In each pair the first number is the width and the second the height.
  EXPECT_EQ(o->mpeg4.res[31][0], 131);
  EXPECT_EQ(o->mpeg4.res[31][1], 81);
  EXPECT_EQ(o->mpeg4.gov_min, 2);
  EXPECT_EQ(o->mpeg4.gov_max, 100);
  EXPECT_EQ(o->mpeg4.interval_max, 3);
  EXPECT_EQ(o->h264.res_count, 2);
  EXPECT_EQ(o->h264.res[1][1], 360);
  EXPECT_EQ(o->h264.gov_max, 150);
  EXPECT_EQ(o->h264.bitrate_min, 32);
  EXPECT_EQ(o->h264.bitrate_max, 16384);

  auto o2 = std::make_unique<WZNet_VideoEnc2Opts_t>();
  o2->index = 0;
  // A mark in a field that the second set of options should not touch; its GOP range holds one
  // number only.
  o2->options[1].gov_max = -7;
  ASSERT_EQ(NVC_Get_VideoEncoder2ConfigOptions(b.dev(), o2.get()), 0);
  EXPECT_EQ(b.n("tr2:GetVideoEncoderConfigurationOptions/ProfileToken"), b.dev()->profile_tn[0].token2);
  ASSERT_EQ(o2->count, 2);
  const NVC_Enc2Opts_s &a = o2->options[0];
  EXPECT_STREQ(a.encoding, "H264");
  EXPECT_FLOAT_EQ(a.quality_min, 0.5f);
  EXPECT_FLOAT_EQ(a.quality_max, 5.5f);
  EXPECT_EQ(a.res_count, 3);
  EXPECT_EQ(a.res[2][0], 1920);
  EXPECT_EQ(a.bitrate_max, 8192);
  EXPECT_EQ(a.cbr_supported, 1);
  EXPECT_EQ(a.profile_count, 4);
  // First and last of the four profiles, so a list cut short or shifted by one is noticed.
  EXPECT_STREQ(a.profiles[0], "Baseline");
  EXPECT_STREQ(a.profiles[3], "Extended");
  EXPECT_EQ(a.gov_min, 1);
  EXPECT_EQ(a.gov_max, 150);
  // Compares the whole list at once, which checks its length and order together with the values.
  EXPECT_EQ(a.frame_rates, (std::vector<int32_t>{1, 5, 10, 25}));
  const NVC_Enc2Opts_s &c = o2->options[1];
  EXPECT_STREQ(c.encoding, "H265");
  EXPECT_EQ(c.gov_min, 30);
  EXPECT_EQ(c.gov_max, -7) << "a single number leaves the maximum alone";
  EXPECT_EQ(c.profile_count, 1);
  EXPECT_EQ(c.cbr_supported, 0);
}

TEST(OnvifVideo, VideoSourceIsReadAndWritten) {
  Bed b;
  ASSERT_NE(b.dev(), nullptr);
  const OnvifMediaState m = b.d->media();
  auto o = std::make_unique<WZNet_VideoSourceOpts_t>();
  *o = {};
  ASSERT_EQ(NVC_Get_VideoSourceConfigOptions(b.dev(), o.get()), 0);
  // The record carries no index; the call uses the first profile's source configuration and token.
  EXPECT_EQ(b.n("GetVideoSourceConfigurationOptions/ConfigurationToken"), b.dev()->profile_tn[0].vsc_token);
  EXPECT_EQ(b.n("GetVideoSourceConfigurationOptions/ProfileToken"), b.dev()->profile_tn[0].token);
  EXPECT_EQ(o->x_max, 10);
  EXPECT_EQ(o->y_min, 1);
  EXPECT_EQ(o->width_max, 1920);
  EXPECT_EQ(o->height_min, 240);
  EXPECT_EQ(o->token_count, 7);
  // Entry 4 is the fifth token, so the entries keep the device's order.
  EXPECT_STREQ(o->tokens[4], "VS_5");
  EXPECT_EQ(o->mode_count, 4);
  EXPECT_EQ(o->modes[2], 2);
  EXPECT_EQ(o->degree_count, 8);
  EXPECT_EQ(o->degrees[5], 135);

  // Two different tokens come back here: token names the configuration and source_token names the
  // video source behind it.
  WZ_VideoSourceInfo info{};
  ASSERT_EQ(NVC_Get_VideoSourceInfo(b.dev(), &info), 0);
  EXPECT_EQ(b.n("GetVideoSourceConfiguration/ConfigurationToken"), b.dev()->profile_tn[0].vsc_token);
  EXPECT_EQ(std::string(info.token), b.dev()->profile_tn[0].vsc_token);
  EXPECT_EQ(std::string(info.name), std::string("Source ") + info.token);
  EXPECT_STREQ(info.source_token, "VS_1");
  EXPECT_EQ(info.use_count, 4);
  EXPECT_EQ(info.width, m.bounds_w);
  EXPECT_EQ(info.rotate_mode, m.rotate_mode);
  EXPECT_EQ(info.rotate_degree, m.rotate_degree);
  EXPECT_EQ(info.orientation, 1) << "LensFilp";

  WZ_VideoSourceInfo w{};
  snprintf(w.name, sizeof w.name, "Front");
  // A configuration token that is not the profile's own. It has to arrive unchanged, so the call
  // writes to the configuration the record names and does not look one up.
  snprintf(w.token, sizeof w.token, "VSC_9");
  snprintf(w.source_token, sizeof w.source_token, "VS_2");
  // Four different numbers, so an exchange of position and size would show in the noted
  // "4,6,1280,720".
  w.x = 4, w.y = 6, w.width = 1280, w.height = 720, w.use_count = 2;
  // The two modes count differently: AUTO is 2 for the rotation but 1 for the scene orientation,
  // and an orientation of 0 is sent as Close.
  w.rotate_mode = 2, w.rotate_degree = 90, w.orientation_mode = 1, w.orientation = 0;
  ASSERT_EQ(NVC_Set_VideoSourceInfo(b.dev(), &w), 0);
  const std::string op = "SetVideoSourceConfiguration/";
  EXPECT_EQ(b.n(op + "Name"), "Front");
  EXPECT_EQ(b.n(op + "token"), "VSC_9");
  EXPECT_EQ(b.n(op + "SourceToken"), "VS_2");
  EXPECT_EQ(b.n(op + "UseCount"), "2");
  EXPECT_EQ(b.n(op + "Bounds"), "4,6,1280,720");
  EXPECT_EQ(b.n(op + "Rotate.Mode"), "AUTO");
  EXPECT_EQ(b.n(op + "Rotate.Degree"), "90");
  EXPECT_EQ(b.n(op + "SceneOrientation.Mode"), "AUTO");
  EXPECT_EQ(b.n(op + "SceneOrientation.Orientation"), "Close");
  // The source is written without asking the device to persist it, while the encoder writes send
  // true.
  EXPECT_EQ(b.n(op + "ForcePersistence"), "false");
}

TEST(OnvifImaging, RangesAndSettingsAreReadAsTheDeviceGivesThem) {
  Bed b;
  ASSERT_NE(b.dev(), nullptr);
  const OnvifMediaState m = b.d->media();
  // In each pair index 0 is the minimum and index 1 the maximum. The expected numbers differ from
  // setting to setting, so two exchanged ranges cannot go unnoticed.
  WZNet_ImagingParamRange_s r{};
  ASSERT_EQ(NVC_Get_ImagingParamRange(b.dev(), &r), 0);
  // Imaging works on the video source, so the request needs the source's token and not the token
  // of its configuration.
  EXPECT_EQ(b.n("timg:GetOptions/VideoSourceToken"), b.dev()->profile_tn[0].vsc_source_token);
  EXPECT_FLOAT_EQ(r.backlight_level[1], 15);
  EXPECT_FLOAT_EQ(r.brightness[0], 1);
  EXPECT_FLOAT_EQ(r.color_saturation[1], 102);
  EXPECT_FLOAT_EQ(r.contrast[0], 3);
  EXPECT_FLOAT_EQ(r.gain[1], 104);
  EXPECT_FLOAT_EQ(r.iris[0], 5);
  EXPECT_FLOAT_EQ(r.sharpness[1], 106);
  EXPECT_FLOAT_EQ(r.wdr_level[0], 7);
  EXPECT_FLOAT_EQ(r.yr_gain[1], 108);
  EXPECT_FLOAT_EQ(r.yb_gain[0], 9);
  EXPECT_EQ(r.focus_mode_count, 2);
  // The modes stay in the order the device lists them, 1 before 0, and are not sorted.
  EXPECT_EQ(r.focus_modes[0], 1);
  EXPECT_EQ(r.focus_modes[1], 0);

  WZNet_ImagingColor_s c{};
  // A value the read has to replace; the test after this one shows the case where such a value
  // stays.
  c.noise_reduction = -5;
  ASSERT_EQ(NVC_Get_ImagingColorInfo(b.dev(), &c), 0);
  EXPECT_FLOAT_EQ(c.brightness, m.brightness);
  EXPECT_FLOAT_EQ(c.color_saturation, m.saturation);
  EXPECT_FLOAT_EQ(c.contrast, m.contrast);
  EXPECT_FLOAT_EQ(c.sharpness, m.sharpness);
  EXPECT_FLOAT_EQ(c.backlight_level, m.backlight_level);
  EXPECT_FLOAT_EQ(c.wdr_level, m.wdr_level);
  EXPECT_FLOAT_EQ(c.noise_reduction, m.noise);
  EXPECT_FLOAT_EQ(c.focus_speed, m.focus_speed);
  EXPECT_FLOAT_EQ(c.focus_near, m.focus_near);
  EXPECT_FLOAT_EQ(c.focus_far, m.focus_far);
  EXPECT_FLOAT_EQ(c.exposure_time, m.exposure_time);
  EXPECT_FLOAT_EQ(c.min_exposure_time, m.min_exposure);
  EXPECT_FLOAT_EQ(c.max_exposure_time, m.max_exposure);
  EXPECT_FLOAT_EQ(c.min_gain, m.min_gain);
  EXPECT_FLOAT_EQ(c.max_gain, m.max_gain);
  EXPECT_FLOAT_EQ(c.cb_gain, m.cb_gain);
  EXPECT_FLOAT_EQ(c.cr_gain, m.cr_gain);
  EXPECT_FLOAT_EQ(c.min_iris, m.min_iris);
  EXPECT_FLOAT_EQ(c.max_iris, m.max_iris);
  EXPECT_FLOAT_EQ(c.iris, m.iris);
  EXPECT_EQ(c.focus_mode, m.focus_mode);
  EXPECT_EQ(c.ir_cut_mode, m.ir_cut);
  EXPECT_EQ(c.backlight_mode, m.backlight_mode);
  EXPECT_EQ(c.wdr_mode, m.wdr_mode);
  EXPECT_EQ(c.wb_mode, m.wb_mode);
  EXPECT_EQ(c.exposure_mode, m.exposure_mode);

  WZNet_MoveOptions_s mo{};
  // This call takes the record by reference, not by pointer as its neighbours do. The minimum is
  // negative, so the range must keep its sign.
  ASSERT_EQ(NVC_GetMoveOptions(b.dev(), mo), 0);
  EXPECT_FLOAT_EQ(mo.speed_min, -1.5f);
  EXPECT_FLOAT_EQ(mo.speed_max, 2.5f);
}

TEST(OnvifImaging, WriteSendsOnlyWhatTheDeviceReportedAndKeepsItsFocusLimits) {
  OnvifMediaState m;
  // Takes one setting out of the device's answer, to see that the write then leaves it out as
  // well.
  m.report_white_balance = false;
  // A negative level in the device's answer; reading must not copy it, as the check near the end
  // shows.
  m.noise = -1;
  Bed b({}, &m);
  ASSERT_NE(b.dev(), nullptr);
  WZNet_ImagingColor_s c{};
  c.brightness = 11, c.color_saturation = 12, c.contrast = 13, c.sharpness = 14;
  c.backlight_level = 3, c.wdr_level = 4, c.noise_reduction = 2;
  // Deliberately far from the device's own focus values, so that if one of these were sent the
  // checks on speed and limits would fail.
  c.focus_speed = 99, c.focus_near = 98, c.focus_far = 97;
  c.exposure_time = 500, c.min_exposure_time = 20, c.max_exposure_time = 3000, c.min_gain = 1, c.max_gain = 60;
  c.min_iris = 2, c.max_iris = 7, c.iris = 3;
  // The numbers run differently from mode to mode: 0 is sent as ON for the infrared filter, OFF
  // for backlight and wide dynamic range, and AUTO for exposure, while focus mode 1 is MANUAL.
  c.focus_mode = 1, c.ir_cut_mode = 0, c.backlight_mode = 0, c.wdr_mode = 0, c.wb_mode = 0, c.exposure_mode = 0;
  ASSERT_EQ(NVC_Set_ImagingColorInfo(b.dev(), &c), 0);
  const std::string op = "SetImagingSettings/";
  EXPECT_EQ(b.n(op + "VideoSourceToken"), b.dev()->profile_tn[0].vsc_source_token);
  // No persistence flag is sent at all, unlike the explicit true or false of the encoder and
  // source writes.
  EXPECT_EQ(b.n(op + "ForcePersistence"), "(none)");
  EXPECT_EQ(b.n(op + "Brightness"), "11");
  EXPECT_EQ(b.n(op + "ColorSaturation"), "12");
  EXPECT_EQ(b.n(op + "Contrast"), "13");
  EXPECT_EQ(b.n(op + "Sharpness"), "14");
  EXPECT_EQ(b.n(op + "IrCutFilter"), "ON");
  EXPECT_EQ(b.n(op + "BacklightCompensation.Mode"), "OFF");
  EXPECT_EQ(b.n(op + "BacklightCompensation.Level"), "3");
  EXPECT_EQ(b.n(op + "WideDynamicRange.Mode"), "OFF");
  EXPECT_EQ(b.n(op + "WideDynamicRange.Level"), "4");
  EXPECT_EQ(b.n(op + "WhiteBalance"), "absent") << "not reported, not sent";
  EXPECT_EQ(b.n(op + "Exposure.Mode"), "AUTO");
  EXPECT_EQ(b.n(op + "Exposure.ExposureTime"), "500");
  EXPECT_EQ(b.n(op + "Exposure.MaxGain"), "60");
  EXPECT_EQ(b.n(op + "Exposure.Iris"), "3");
  EXPECT_EQ(b.n(op + "Focus.AutoFocusMode"), "MANUAL");
  EXPECT_EQ(b.n(op + "Focus.DefaultSpeed"), "1.5") << "the device's focus values go back unchanged";
  EXPECT_EQ(b.n(op + "Focus.NearLimit"), "0.5");
  EXPECT_EQ(b.n(op + "Focus.FarLimit"), "10");
  EXPECT_EQ(b.n(op + "NoiseReduction.Level"), "2");
  // The noted request is not the only proof: the device took over the new value too.
  EXPECT_FLOAT_EQ(b.d->media().brightness, 11);

  WZNet_ImagingColor_s back{};
  // The 42 survives only if the read skips the field; a copied level or a cleared record would
  // replace it.
  back.noise_reduction = 42;
  ASSERT_EQ(NVC_Get_ImagingColorInfo(b.dev(), &back), 0);
  EXPECT_FLOAT_EQ(back.noise_reduction, 42) << "a negative level is not copied";
  c.ir_cut_mode = 3;
  b.d->clear_requests();
  EXPECT_EQ(NVC_Set_ImagingColorInfo(b.dev(), &c), -1) << "a reported setting with a mode outside its enumeration";
  // Looks for the write alone and not for an empty request list, because the call may first ask
  // the device which settings it reports. A request that was not found has an empty operation
  // name.
  EXPECT_EQ(onvif_test::last_request(*b.d, "SetImagingSettings").op, "") << "nothing is written";
}

// A mode of a setting the device does not report is not sent, so it is not checked either.
TEST(OnvifImaging, ModeOfAnUnreportedSettingIsIgnored) {
  OnvifMediaState m;
  m.report_white_balance = false;
  Bed b({}, &m);
  ASSERT_NE(b.dev(), nullptr);
  WZNet_ImagingColor_s c{};
  // Starts from the device's own values, so that the other modes are valid and the white balance
  // is the only odd one.
  ASSERT_EQ(NVC_Get_ImagingColorInfo(b.dev(), &c), 0);
  c.wb_mode = 5;
  ASSERT_EQ(NVC_Set_ImagingColorInfo(b.dev(), &c), 0);
  // Parses the body as it was sent, which can show that an element is absent from the request
  // itself and not only from the device's notes.
  const onvif_test::Wire w = onvif_test::read_wire(onvif_test::last_request(*b.d, "SetImagingSettings").body);
  ASSERT_EQ(w.error, "");
  // Makes sure that the settings were found in the body; without this the missing white balance
  // would also pass on an empty request.
  ASSERT_NE(w.find(onvif_test::kNsTimg, "ImagingSettings"), nullptr);
  EXPECT_NE(w.find(onvif_test::kNsTt, "Brightness"), nullptr);
  EXPECT_FALSE(w.has_name("WhiteBalance"));
}

TEST(OnvifImaging, OneCharacterImagingAddressIsRefused) {
  Bed b;
  ASSERT_NE(b.dev(), nullptr);
  // Overwrites the imaging address that the handle already holds; the later call reads it from
  // there. One character is treated as no usable address, and the call ends before a request.
  snprintf(b.dev()->capa->imaging, 256, "x");
  WZNet_ImagingColor_s c{};
  b.d->clear_requests();
  EXPECT_EQ(NVC_Get_ImagingColorInfo(b.dev(), &c), -1);
  EXPECT_TRUE(b.d->requests().empty());
}

TEST(OnvifRelay, FirstRelayIsReadAndItsTokenUsedByTheWriters) {
  Bed b;
  ASSERT_NE(b.dev(), nullptr);
  // Writing the state before any relay was read still succeeds, but the token sent is empty. The
  // token gets into the handle only through NVC_Get_RelayOutputs, so that call has to come first
  // for a named relay.
  ASSERT_EQ(NVC_Set_RelayOutputState(b.dev(), 1), 0);
  EXPECT_EQ(b.n("SetRelayOutputState/RelayOutputToken"), "") << "no relay read yet";
  const OnvifMediaState m = b.d->media();
  WZNet_RelayOutputs_s r{};
  ASSERT_EQ(NVC_Get_RelayOutputs(b.dev(), &r), 0);
  // The side effect the two writers depend on: the first relay's token is now stored in the
  // handle.
  EXPECT_STREQ(b.dev()->relay_token, "Relay_1");
  EXPECT_EQ(r.mode, m.relay_mode);
  EXPECT_EQ(r.delay_time_ms, m.relay_delay_ms);
  EXPECT_EQ(r.idle_state, m.relay_idle);

  // The 2500 is the delay in milliseconds; the two zeros are sent as Monostable and closed.
  WZNet_RelayOutputs_s w{0, 0, 2500};
  ASSERT_EQ(NVC_Set_RelayOutputSettings(b.dev(), &w), 0);
  EXPECT_EQ(b.n("SetRelayOutputSettings/token"), "Relay_1");
  EXPECT_EQ(b.n("SetRelayOutputSettings/Mode"), "Monostable");
  EXPECT_EQ(b.n("SetRelayOutputSettings/DelayTime"), "2500");
  EXPECT_EQ(b.n("SetRelayOutputSettings/IdleState"), "closed");
  // The numbers run against intuition: 0 is sent as active and 1 as inactive.
  ASSERT_EQ(NVC_Set_RelayOutputState(b.dev(), 0), 0);
  EXPECT_EQ(b.n("SetRelayOutputState/RelayOutputToken"), "Relay_1");
  EXPECT_EQ(b.n("SetRelayOutputState/LogicalState"), "active");
  ASSERT_EQ(NVC_Set_RelayOutputState(b.dev(), 1), 0);
  EXPECT_EQ(b.n("SetRelayOutputState/LogicalState"), "inactive");
}

TEST(OnvifMediaOps, EveryMemberReportsEachFailureRoad) {
  using onvif_test::OpCase;
  // Preparation for the relay writers. The record is thrown away, as only the token left in the
  // handle matters; the lambda returns nothing so that ASSERT_EQ can be used in it.
  auto relay_read = [](NVC_Dev_s *dev) {
    WZNet_RelayOutputs_s r{};
    ASSERT_EQ(NVC_Get_RelayOutputs(dev, &r), 0);
  };
  // The records are zeroed, which gives index 0 and modes the calls accept, so a call is not
  // refused for its arguments and the failure comes from the device.
  const std::vector<OpCase> media1 = {
      {"Get_Video_info", "GetVideoEncoderConfiguration",
       [](NVC_Dev_s *dev) {
         Video_Enc_s e{};
         return NVC_Get_Video_info(dev, &e);
       }},
      {"Set_Video_info", "SetVideoEncoderConfiguration",
       [](NVC_Dev_s *dev) {
         Video_Enc_s e{};
         return NVC_Set_Video_info(dev, &e);
       }},
      {"Get_VideoStreamInfo", "GetVideoEncoderConfiguration",
       [](NVC_Dev_s *dev) {
         WZNet_VideoStream_s s{};
         return NVC_Get_VideoStreamInfo(dev, &s);
       }},
      {"Set_VideoStreamInfo", "SetVideoEncoderConfiguration",
       [](NVC_Dev_s *dev) {
         WZNet_VideoStream_s s{};
         return NVC_Set_VideoStreamInfo(dev, &s);
       }},
      {"Get_VideoEncoderConfigOptions", "GetVideoEncoderConfigurationOptions",
       [](NVC_Dev_s *dev) {
         auto o = std::make_unique<WZNet_VideoEncOpts_t>();
         return NVC_Get_VideoEncoderConfigOptions(dev, o.get());
       }},
      {"Get_VideoSourceConfigOptions", "GetVideoSourceConfigurationOptions",
       [](NVC_Dev_s *dev) {
         auto o = std::make_unique<WZNet_VideoSourceOpts_t>();
         return NVC_Get_VideoSourceConfigOptions(dev, o.get());
       }},
      {"Get_VideoSourceInfo", "GetVideoSourceConfiguration",
       [](NVC_Dev_s *dev) {
         WZ_VideoSourceInfo i{};
         return NVC_Get_VideoSourceInfo(dev, &i);
       }},
      {"Set_VideoSourceInfo", "SetVideoSourceConfiguration",
       [](NVC_Dev_s *dev) {
         WZ_VideoSourceInfo i{};
         return NVC_Set_VideoSourceInfo(dev, &i);
       }},
      {"Get_ImagingParamRange", "timg:GetOptions",
       [](NVC_Dev_s *dev) {
         WZNet_ImagingParamRange_s r{};
         return NVC_Get_ImagingParamRange(dev, &r);
       }},
      {"Get_ImagingColorInfo", "GetImagingSettings",
       [](NVC_Dev_s *dev) {
         WZNet_ImagingColor_s c{};
         return NVC_Get_ImagingColorInfo(dev, &c);
       }},
      {"Set_ImagingColorInfo", "SetImagingSettings",
       [](NVC_Dev_s *dev) {
         // All modes are 0 here, and the write test above shows that each of these is a valid one.
         WZNet_ImagingColor_s c{};
         return NVC_Set_ImagingColorInfo(dev, &c);
       }},
      {"GetMoveOptions", "GetMoveOptions",
       [](NVC_Dev_s *dev) {
         WZNet_MoveOptions_s m{};
         return NVC_GetMoveOptions(dev, m);
       }},
      {"Get_RelayOutputs", "GetRelayOutputs",
       [](NVC_Dev_s *dev) {
         WZNet_RelayOutputs_s r{};
         return NVC_Get_RelayOutputs(dev, &r);
       }},
      {"Set_RelayOutputSettings", "SetRelayOutputSettings",
       [](NVC_Dev_s *dev) {
         WZNet_RelayOutputs_s r{};
         return NVC_Set_RelayOutputSettings(dev, &r);
       },
       relay_read},
      {"Set_RelayOutputState", "SetRelayOutputState",
       [](NVC_Dev_s *dev) { return NVC_Set_RelayOutputState(dev, 1); }, relay_read},
  };
  onvif_test::expect_failure_codes(OnvifDeviceConfig{}, media1);
  // Kept in a table of their own because these calls need a device with media2. The tr2: prefix
  // marks operations whose name also exists in the first media service.
  const std::vector<OpCase> media2 = {
      {"Get_VideoEncoderConfigs", "GetVideoEncoderConfigurations",
       [](NVC_Dev_s *dev) {
         auto c = std::make_unique<WZNet_VideoEncConfig_t>();
         *c = {};
         return NVC_Get_VideoEncoderConfigs(dev, c.get());
       }},
      {"Get_H265VideoStreamInfo", "GetVideoEncoderConfigurations",
       [](NVC_Dev_s *dev) {
         WZNet_VideoStream_s s{};
         return NVC_Get_H265VideoStreamInfo(dev, &s);
       }},
      {"Set_H265VideoStreamInfo", "tr2:SetVideoEncoderConfiguration",
       [](NVC_Dev_s *dev) {
         // Encoding 0 is JPEG, a codec number this call knows, so the request gets as far as the
         // device.
         WZNet_VideoStream_s s{};
         return NVC_Set_H265VideoStreamInfo(dev, &s);
       }},
      {"Get_VideoEncoder2ConfigOptions", "tr2:GetVideoEncoderConfigurationOptions",
       [](NVC_Dev_s *dev) {
         auto o = std::make_unique<WZNet_VideoEnc2Opts_t>();
         return NVC_Get_VideoEncoder2ConfigOptions(dev, o.get());
       }},
  };
  onvif_test::expect_failure_codes(with_media2(), media2);
}

}  // namespace

namespace {

TEST(OnvifMediaOps, PasswordsNeverReachTheLog) {
  OnvifDeviceConfig cfg;
  // The device's password and the handle's wrong one are both distinctive texts, so that a search
  // of the output can find either without a chance match.
  cfg.password = "Dev1ce-Secret";
  Bed b(cfg);
  ASSERT_NE(b.dev(), nullptr);
  // Changed only after the handle was opened with the right password, so opening succeeds and the
  // calls below are the ones refused.
  snprintf(b.dev()->password, sizeof b.dev()->password, "Wr0ng-Secret");
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  WZNet_ImagingColor_s c{};
  // The device's refusal comes back as the HTTP status 401. The three calls go through imaging,
  // media and events, so the output of each of these services is covered.
  EXPECT_EQ(NVC_Set_ImagingColorInfo(b.dev(), &c), 401);
  Video_Enc_s e{};
  EXPECT_EQ(NVC_Set_Video_info(b.dev(), &e), 401);
  EXPECT_EQ(NVC_Event_PullPointSubscription(b.dev(), 60), 401);
  // Pushes out text that is still buffered, so that it is part of the captured output.
  fflush(stdout);
  // Both streams are joined, so the check does not depend on which of them the messages are
  // written to.
  const std::string out = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
  // Without this check the two searches below would also pass on an empty output.
  EXPECT_NE(out.find("soap error"), std::string::npos) << "the failures are reported";
  EXPECT_EQ(out.find("Dev1ce-Secret"), std::string::npos);
  EXPECT_EQ(out.find("Wr0ng-Secret"), std::string::npos);
}

}  // namespace
