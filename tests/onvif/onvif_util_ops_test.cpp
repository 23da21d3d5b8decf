// The video and imaging members cross-checked against Debian's onvif-util (libonvif): both clients
// talk to the same devsim in the namespace test bed and must read the same values, and what one
// writes the other reads back.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "NetBed.h"
#include "nvc_api.h"

using namespace std::chrono_literals;

namespace onvif_util_ops_test {

namespace {

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used directly in
// the test body; inside a helper it would leave just the helper. The do/while keeps it a single
// statement.
#define REQUIRE_BED()                                          \
  do {                                                         \
    std::string why;                                           \
    if (!netbed::NetBed::available(&why)) GTEST_SKIP() << why; \
  } while (0)

// Both clients dial this one address, which is what makes their values comparable.
constexpr char kDevice[] = "10.77.1.1";

// Runs onvif-util on the tool side with the given commands; returns what it printed.
std::string onvif_util(const netbed::NetBed &bed, const std::string &commands) {
  // mkdtemp overwrites the XXXXXX in place, so this must be a writable array and not a pointer to
  // a literal.
  char dir[] = "/tmp/onvif_util_ops_XXXXXX";
  if (!mkdtemp(dir)) return {};
  const std::string out = std::string(dir) + "/out.txt";
  // The commands land in printf's single-quoted format string, so callers pass a backslash and an
  // n for each line end, and a quote or a percent sign in them would be taken by the shell or by
  // printf. The closing quit ends the session. The 20 s timeout fires before the 30 s wait below
  // and then gives a non-zero exit status.
  auto p = bed.startInTool({"sh", "-c",
                            "printf '" + commands + "quit\\n' | timeout 20 onvif-util -u admin -p admin123 " + kDevice},
                           out);
  EXPECT_EQ(p.wait(30s), 0);
  std::ifstream f(out);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string rm = std::string("rm -rf ") + dir;
  EXPECT_EQ(system(rm.c_str()), 0);
  return ss.str();
}

// The number after "label" in onvif-util's output; NaN when it is missing.
double value_of(const std::string &out, const std::string &label) {
  // The first match wins, and it may lie inside a longer label: "Frame Rate:" also matches in "Min
  // Frame Rate:". strtod skips blanks and stops at the first character that is no number, so
  // "Resolution: 1920 x 1080" gives 1920. NaN equals nothing, so a missing label fails the
  // caller's EXPECT_EQ.
  size_t at = out.find(label);
  if (at == std::string::npos) return std::nan("");
  return std::strtod(out.c_str() + at + label.size(), nullptr);
}

struct OurHandle {
  NVC_Dev_s *dev = nullptr;
  ~OurHandle() { nvc_dev_close(dev); }
};

// The pointer returned is non-null even when opening failed, so callers must check h->dev.
std::unique_ptr<OurHandle> open_ours() {
  WZNet_Onvif_t in{};
  snprintf(in.ip, sizeof in.ip, "%s", kDevice);
  in.http_port = 80;
  snprintf(in.user, sizeof in.user, "admin");
  snprintf(in.password, sizeof in.password, "admin123");
  in.timeout = 5;
  WZNet_RetVal_t ret{};
  auto h = std::make_unique<OurHandle>();
  h->dev = nvc_dev_open(&in, &ret);
  if (h->dev) { EXPECT_EQ(NVC_Get_profiles(h->dev), 0); }
  return h;
}

TEST(OnvifUtilCrossCheck, BothClientsReadAndWriteTheSameVideoAndImagingValues) {
  REQUIRE_BED();
  netbed::NetBed bed;
  ASSERT_TRUE(bed.ok()) << bed.error();
  auto devsim = bed.startDevsim({"--devices", "1", "--protocols", "onvif"});
  ASSERT_GT(devsim.pid(), 0);

  // Current values are asked for before the options, because value_of takes the first match and
  // "Brightness:" also occurs in "Min Brightness:".
  const std::string theirs =
      onvif_util(bed, "get video\\nget video options\\nget imaging\\nget imaging options\\n");
  ASSERT_NE(theirs.find("successfully connected"), std::string::npos) << theirs;
  {
    // Declared before the handle and so destroyed after it: the device is closed while this guard
    // still exists.
    auto in = bed.enterTool();
    auto h = open_ours();
    ASSERT_NE(h->dev, nullptr);
    Video_Enc_s e{};
    ASSERT_EQ(NVC_Get_Video_info(h->dev, &e), 0);
    EXPECT_EQ(e.width, value_of(theirs, "Resolution:")) << theirs;
    // The number after "1920 x" is the height, 1080 for "1920 x 1080"; at another width the label
    // is missing and the check fails.
    EXPECT_EQ(e.height, value_of(theirs, "1920 x"));
    EXPECT_EQ(e.frame_rate, value_of(theirs, "Frame Rate:"));
    EXPECT_EQ(e.gov_length, value_of(theirs, "Gov Length:"));
    EXPECT_EQ(e.bit_rate, value_of(theirs, "Bit Rate:"));
    auto o = std::make_unique<WZNet_VideoEncOpts_t>();
    *o = {};
    ASSERT_EQ(NVC_Get_VideoEncoderConfigOptions(h->dev, o.get()), 0);
    EXPECT_EQ(o->h264.gov_min, value_of(theirs, "Min Gov Length:"));
    EXPECT_EQ(o->h264.gov_max, value_of(theirs, "Max Gov Length:"));
    EXPECT_EQ(o->h264.fps_min, value_of(theirs, "Min Frame Rate:"));
    EXPECT_EQ(o->h264.fps_max, value_of(theirs, "Max Frame Rate:"));
    EXPECT_EQ(o->h264.bitrate_min, value_of(theirs, "Min Bit Rate:"));
    EXPECT_EQ(o->h264.bitrate_max, value_of(theirs, "Max Bit Rate:"));
    WZNet_ImagingColor_s c{};
    ASSERT_EQ(NVC_Get_ImagingColorInfo(h->dev, &c), 0);
    EXPECT_EQ(c.brightness, value_of(theirs, "Brightness:"));
    EXPECT_EQ(c.contrast, value_of(theirs, "Contrast:"));
    EXPECT_EQ(c.color_saturation, value_of(theirs, "Saturation:"));
    EXPECT_EQ(c.sharpness, value_of(theirs, "Sharpness:"));
    WZNet_ImagingParamRange_s r{};
    ASSERT_EQ(NVC_Get_ImagingParamRange(h->dev, &r), 0);
    EXPECT_EQ(r.brightness[0], value_of(theirs, "Min Brightness:"));
    EXPECT_EQ(r.brightness[1], value_of(theirs, "Max Brightness:"));
    EXPECT_EQ(r.color_saturation[1], value_of(theirs, "Max ColorSaturation:"));
    EXPECT_EQ(r.contrast[0], value_of(theirs, "Min Contrast:"));
    EXPECT_EQ(r.sharpness[1], value_of(theirs, "Max Sharpness:"));

    // Our writes, their reads.
    WZNet_VideoStream_s s{};
    // Read first, so that the write sends back the other stream fields as they were and changes
    // just the frame rate.
    ASSERT_EQ(NVC_Get_VideoStreamInfo(h->dev, &s), 0);
    s.frame_rate = 20;
    ASSERT_EQ(NVC_Set_VideoStreamInfo(h->dev, &s), 0);
    c.brightness = 70;
    ASSERT_EQ(NVC_Set_ImagingColorInfo(h->dev, &c), 0);
  }
  // The reads come before the sets, so this output shows our writes; the sets are checked in the
  // next block.
  const std::string after = onvif_util(bed, "get video\\nget imaging\\nset bitrate 2048\\nset contrast 33\\n");
  EXPECT_EQ(value_of(after, "Frame Rate:"), 20) << after;
  EXPECT_EQ(value_of(after, "Brightness:"), 70) << after;
  {
    // Their writes, our reads.
    auto in = bed.enterTool();
    auto h = open_ours();
    ASSERT_NE(h->dev, nullptr);
    Video_Enc_s e{};
    ASSERT_EQ(NVC_Get_Video_info(h->dev, &e), 0);
    EXPECT_EQ(e.bit_rate, 2048);
    // Still 20, and brightness below still 70: the tool's bitrate and contrast writes left our
    // earlier values alone.
    EXPECT_EQ(e.frame_rate, 20);
    WZNet_ImagingColor_s c{};
    ASSERT_EQ(NVC_Get_ImagingColorInfo(h->dev, &c), 0);
    EXPECT_EQ(c.contrast, 33);
    EXPECT_EQ(c.brightness, 70);
  }
}

}  // namespace
}  // namespace onvif_util_ops_test
