// Snapshot fetch and firmware upload against the simulated device: the address over SOAP, the
// transfer over HTTP Digest (devsim's HTTP side) or HTTPS with the key pin (openssl s_server).
// The JPEG comes from ffmpeg and is read back with ImageMagick's identify.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "http_peers.h"
#include "onvif_http_files.h"
#include "onvif_raw_post.h"
#include "onvif_test_util.h"

using devsim::OnvifDevice;
using devsim::OnvifDeviceConfig;
using devsim::OnvifHttpFiles;
using devsim::OnvifTransferState;
using onvif_test::open_on;

namespace onvif_transfer_test {

namespace {

std::string run(const std::string &cmd) {
  std::string out;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// True once something listens on the loopback port.
bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/onvif_transfer_XXXXXX";
    path = mkdtemp(t) ? t : "";
  }
  ~TempDir() {
    if (!path.empty()) run("rm -rf '" + path + "'");
  }
};

struct Bed {
  std::unique_ptr<OnvifDevice> d;
  std::unique_ptr<OnvifHttpFiles> files;
  std::unique_ptr<onvif_test::Handle> h;
  explicit Bed(OnvifDeviceConfig cfg = {}) {
    d = std::make_unique<OnvifDevice>(cfg);
    EXPECT_TRUE(d->start());
    files = std::make_unique<OnvifHttpFiles>(cfg.user, cfg.password);
    EXPECT_TRUE(files->start());
    OnvifTransferState t;
    t.snapshot_uri = files->url("/snapshot.jpg");
    t.upload_uri = files->url("/firmware");
    d->set_transfer(t);
    h = open_on(*d);
    EXPECT_NE(h->dev, nullptr);
  }
  NVC_Dev_s *dev() const { return h->dev; }
};

class OnvifTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path.empty());
    jpeg_path = dir.path + "/shot.jpg";
    run("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc=size=320x240 -frames:v 1 '" + jpeg_path + "'");
    jpeg = slurp(jpeg_path);
    if (jpeg.size() < 100) GTEST_SKIP() << "ffmpeg could not make the JPEG";
  }
  TempDir dir;
  std::string jpeg_path, jpeg;
};

TEST_F(OnvifTransfer, SnapshotIsFetchedWithDigestAndReadsAsTheJpeg) {
  for (bool media2 : {false, true}) {
    SCOPED_TRACE(media2 ? "media2" : "media1");
    OnvifDeviceConfig cfg;
    cfg.media2 = media2;
    Bed b(cfg);
    ASSERT_NE(b.dev(), nullptr);
    b.files->set_snapshot(jpeg);
    if (media2) b.dev()->profile_tn[0].token[0] = '\0';  // only a media2 token: the media2 service
    Snap_Shot_s shot{};
    shot.stream_index = 0;
    shot.timeout = 10;
    ASSERT_EQ(NVC_GetSnapShot(b.dev(), &shot), 0);
    ASSERT_TRUE(shot.data);
    EXPECT_EQ(std::string(shot.data->begin(), shot.data->end()), jpeg);
    const std::string out = dir.path + "/got.jpg";
    std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char *>(shot.data->data()),
                                                static_cast<std::streamsize>(shot.data->size()));
    EXPECT_EQ(run("identify -format '%m %wx%h' '" + out + "'"), "JPEG 320x240");
    if (media2) EXPECT_EQ(b.d->noted("tr2:GetSnapshotUri/ProfileToken"), b.dev()->profile_tn[0].token2);
    else EXPECT_EQ(b.d->noted("trt:GetSnapshotUri/ProfileToken"), b.dev()->profile_tn[0].token);
    const auto ex = b.files->exchanges();
    ASSERT_EQ(ex.size(), 2u);
    EXPECT_FALSE(ex[0].authorized) << "the challenge";
    EXPECT_TRUE(ex[1].authorized);
    EXPECT_EQ(ex[1].path, "/snapshot.jpg");
  }
}

TEST_F(OnvifTransfer, SnapshotFailuresLeaveNoImage) {
  Bed b;
  ASSERT_NE(b.dev(), nullptr);
  b.files->set_snapshot(jpeg);
  Snap_Shot_s shot{};
  shot.timeout = 10;
  shot.stream_index = 9;
  EXPECT_EQ(NVC_GetSnapShot(b.dev(), &shot), -1) << "no such profile";
  shot.stream_index = -1;
  EXPECT_EQ(NVC_GetSnapShot(b.dev(), &shot), -1);
  shot.stream_index = 0;

  struct Case {
    const char *uri;
    bool reaches_server;
  };
  const std::vector<Case> cases = {
      {"http://camera.local/snapshot.jpg", false},           // a host name, not an address
      {"http://[::1]/snapshot.jpg", false},                  // IPv6 refused as the address rule says
      {"ftp://127.0.0.1/snapshot.jpg", false},
      {"http://127.0.0.1:0/snapshot.jpg", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.uri);
    OnvifTransferState t = b.d->transfer();
    t.snapshot_uri = c.uri;
    b.d->set_transfer(t);
    EXPECT_EQ(NVC_GetSnapShot(b.dev(), &shot), -1);
  }
  EXPECT_TRUE(b.files->exchanges().empty());

  // A refusal's body is no snapshot (it once was); an empty image neither.
  OnvifTransferState t = b.d->transfer();
  t.snapshot_uri = b.files->url("/snapshot.jpg");
  b.d->set_transfer(t);
  snprintf(b.dev()->password, sizeof b.dev()->password, "wrong");
  EXPECT_EQ(NVC_GetSnapShot(b.dev(), &shot), -1) << "401";
  snprintf(b.dev()->password, sizeof b.dev()->password, "%s", b.d->config().password.c_str());
  b.files->set_snapshot("");
  EXPECT_EQ(NVC_GetSnapShot(b.dev(), &shot), -1);
  ASSERT_TRUE(shot.data);
  EXPECT_TRUE(shot.data->empty());
}

// Transfer addresses that lead anywhere but to the device itself (127.0.0.1 here): each is refused
// before a connection is made, so the credentials never leave for that host. The listeners count
// the connections they accept.
TEST_F(OnvifTransfer, AddressesNamingAnotherHostAreRefusedUnconnected) {
  Bed b;
  ASSERT_NE(b.dev(), nullptr);
  b.files->set_snapshot(jpeg);
  OnvifHttpFiles other(b.d->config().user, b.d->config().password);
  ASSERT_TRUE(other.start("127.0.0.2"));
  other.set_snapshot(jpeg);
  const std::string p = std::to_string(other.port()), own = std::to_string(b.files->port());
  const std::vector<std::string> uris = {
      other.url("/snapshot.jpg"),                               // another address
      "http://127.0.0.2:" + p + "/127.0.0.1/snapshot.jpg",      // the device's address in the path
      "http://127.0.0.1@127.0.0.2:" + p + "/snapshot.jpg",      // ... as the user part
      "http://admin:x@127.0.0.1:" + own + "/snapshot.jpg",      // a user part at all
      "http://localhost:" + own + "/127.0.0.1/snapshot.jpg",    // a name, even one for the device
      "http://127.2:" + p + "/snapshot.jpg",                    // short forms libcurl would take
      "http://0x7f000002:" + p + "/snapshot.jpg",
  };
  const std::string image = dir.path + "/fw.bin";
  std::ofstream(image, std::ios::binary) << std::string(4096, 'F');
  for (const auto &uri : uris) {
    SCOPED_TRACE(uri);
    OnvifTransferState t = b.d->transfer();
    t.snapshot_uri = uri;
    t.upload_uri = uri;
    b.d->set_transfer(t);
    Snap_Shot_s shot{};
    shot.timeout = 10;
    EXPECT_EQ(NVC_GetSnapShot(b.dev(), &shot), -1);
    WZ_FirmwareUpgrade_s up;
    up.file = image;
    up.timeout = 10;
    EXPECT_EQ(NVC_StartFirmwareUpgrade_Operation(b.dev(), &up), -1);
  }
  EXPECT_EQ(other.accepted(), 0u);
  EXPECT_EQ(b.files->accepted(), 0u);

  // The device's own address goes through.
  OnvifTransferState t = b.d->transfer();
  t.snapshot_uri = b.files->url("/snapshot.jpg");
  b.d->set_transfer(t);
  Snap_Shot_s shot{};
  shot.timeout = 10;
  ASSERT_EQ(NVC_GetSnapShot(b.dev(), &shot), 0);
  EXPECT_EQ(std::string(shot.data->begin(), shot.data->end()), jpeg);
}

// A device whose file server offers only Basic over plain HTTP asks, and gets no credentials:
// every request arrives without an Authorization header, and both transfers fail.
TEST_F(OnvifTransfer, BasicOnlyServerNeverReceivesThePassword) {
  Bed b;
  ASSERT_NE(b.dev(), nullptr);
  b.files->set_snapshot(jpeg);
  b.files->set_basic_only(true);
  Snap_Shot_s shot{};
  shot.timeout = 10;
  EXPECT_EQ(NVC_GetSnapShot(b.dev(), &shot), -1);
  const std::string image = dir.path + "/fw.bin";
  std::ofstream(image, std::ios::binary) << std::string(4096, 'F');
  WZ_FirmwareUpgrade_s up;
  up.file = image;
  up.timeout = 10;
  EXPECT_EQ(NVC_StartFirmwareUpgrade_Operation(b.dev(), &up), -1);
  EXPECT_TRUE(b.files->firmware_sha256().empty());
  const auto ex = b.files->exchanges();
  ASSERT_EQ(ex.size(), 2u) << "one challenge each";
  for (const auto &e : ex) EXPECT_EQ(e.authorization, "") << e.path;
}

// lighttpd as the device's file server: its Digest folder gives the file, its Basic folder
// never sees the credentials (only 401 answers in its access log).
TEST_F(OnvifTransfer, SnapshotFromLighttpdDigestAndNotBasic) {
  httptest::TempDir site;
  httptest::Peer server = httptest::start_lighttpd(site);
  if (!server.ok()) GTEST_SKIP() << server.error;
  OnvifDeviceConfig cfg;
  cfg.user = "alice";
  cfg.password = "s3cret";
  Bed b(cfg);
  ASSERT_NE(b.dev(), nullptr);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port);
  OnvifTransferState t = b.d->transfer();
  t.snapshot_uri = base + "/md5/index.txt";
  b.d->set_transfer(t);
  Snap_Shot_s shot{};
  shot.timeout = 10;
  ASSERT_EQ(NVC_GetSnapShot(b.dev(), &shot), 0);
  EXPECT_EQ(std::string(shot.data->begin(), shot.data->end()), "hello\n");

  t.snapshot_uri = base + "/basic/index.txt";
  b.d->set_transfer(t);
  EXPECT_EQ(NVC_GetSnapShot(b.dev(), &shot), -1);
  const std::string log = site.file("access.log");
  EXPECT_GE(httptest::wait_lines(log, "GET /basic/index.txt", 1), 1);
  EXPECT_EQ(httptest::count_lines(log, "GET /basic/index.txt"),
            httptest::count_lines(log, "GET /basic/index.txt HTTP/1.1\" 401"));
  // Only the Digest request went as alice.
  EXPECT_EQ(httptest::count_lines(log, " alice ["), 1);
}

// The snapshot address is read as a URL: the host is the authority's, never digits found later.
TEST(OnvifSnapshotUri, HostIsTheUrlsOwn) {
  struct Case {
    const char *uri;
    const char *ip;  // null: refused
    int port;
    const char *path;
  };
  const Case cases[] = {
      {"http://192.168.1.10/snap.jpg", "192.168.1.10", 80, "/snap.jpg"},
      {"HTTPS://10.0.0.9:8443/a/b?x=1", "10.0.0.9", 8443, "/a/b?x=1"},
      {"http://10.0.0.9:81", "10.0.0.9", 81, "/"},
      {"http://localhost/10.0.0.9/snap.jpg", nullptr, 0, nullptr},
      {"http://user@10.0.0.9@localhost/", nullptr, 0, nullptr},
      {"http://10.0.0.9.example/snap.jpg", nullptr, 0, nullptr},
      {"http://[::1]/snap.jpg", nullptr, 0, nullptr},
      {"rtsp://10.0.0.9/snap.jpg", nullptr, 0, nullptr},
      {"see http://10.0.0.9/snap.jpg", nullptr, 0, nullptr},
      {"http://10.0.0.9:0/snap.jpg", nullptr, 0, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.uri);
    snapshotInfo req{};
    snprintf(req.uri, sizeof req.uri, "%s", c.uri);
    if (!c.ip) {
      EXPECT_EQ(nvc_parse_snapshot_uri(&req), -1);
      continue;
    }
    ASSERT_EQ(nvc_parse_snapshot_uri(&req), 0);
    EXPECT_STREQ(req.ip, c.ip);
    EXPECT_EQ(req.port, c.port);
    EXPECT_STREQ(req.path, c.path);
  }
}

// openssl s_server serving the JPEG over TLS: the first fetch learns the key, a later one with
// the same pin goes through, one with another pin is refused.
TEST_F(OnvifTransfer, HttpsSnapshotIsCheckedAgainstTheKeyPin) {
  const std::string key = dir.path + "/key.pem", cert = dir.path + "/cert.pem";
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 -keyout '" + key +
      "' -out '" + cert + "' 2>/dev/null");
  ASSERT_FALSE(slurp(cert).empty());
  const int port = onvif_test::closed_port();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.path.c_str()) != 0) _exit(127);
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execlp("openssl", "openssl", "s_server", "-quiet", "-WWW", "-accept", ("127.0.0.1:" + std::to_string(port)).c_str(),
           "-cert", cert.c_str(), "-key", key.c_str(), static_cast<char *>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  struct Reap {
    pid_t pid;
    ~Reap() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } reap{pid};
  // Ready once it accepts a connection.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool up = false;
  while (!up && std::chrono::steady_clock::now() < deadline) {
    up = accepts(port);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Bed b;
  ASSERT_NE(b.dev(), nullptr);
  OnvifTransferState t = b.d->transfer();
  t.snapshot_uri = "https://127.0.0.1:" + std::to_string(port) + "/shot.jpg";
  b.d->set_transfer(t);
  std::string seen;
  std::vector<unsigned> codes;
  b.dev()->verify_arg->on_key_hash = [&](const std::string &h) { seen = h; };
  b.dev()->verify_arg->on_verify = [&](unsigned c) { codes.push_back(c); };
  Snap_Shot_s shot{};
  shot.timeout = 10;
  ASSERT_EQ(NVC_GetSnapShot(b.dev(), &shot), 0);
  EXPECT_EQ(std::string(shot.data->begin(), shot.data->end()), jpeg);
  ASSERT_EQ(seen.size(), 32u) << "first use reports the key";
  b.dev()->verify_arg->key_hash = seen;
  ASSERT_EQ(NVC_GetSnapShot(b.dev(), &shot), 0) << "the pinned key";
  std::string other = seen;
  other[0] = static_cast<char>(other[0] ^ 1);
  b.dev()->verify_arg->key_hash = other;
  codes.clear();
  EXPECT_EQ(NVC_GetSnapShot(b.dev(), &shot), -1) << "another key";
  EXPECT_TRUE(shot.data->empty());
  ASSERT_FALSE(codes.empty());
  EXPECT_EQ(codes.back(), 50u);
}

TEST_F(OnvifTransfer, FirmwareArrivesWholeAndFailuresAreReported) {
  const std::string image = dir.path + "/fw.bin";
  run("head -c 4194304 /dev/urandom > '" + image + "'");
  const std::string want = run("sha256sum '" + image + "' | cut -c1-64");
  ASSERT_EQ(want.size(), 65u);
  Bed b;
  ASSERT_NE(b.dev(), nullptr);
  WZ_FirmwareUpgrade_s up;
  up.file = image;
  up.timeout = 30;
  ASSERT_EQ(NVC_StartFirmwareUpgrade_Operation(b.dev(), &up), 0);
  EXPECT_EQ(b.files->firmware_sha256() + "\n", want);
  EXPECT_EQ(b.files->firmware_size(), 4194304u);
  EXPECT_EQ(up.file, b.files->url("/firmware"));
  EXPECT_EQ(up.timeout, 1500u);
  EXPECT_EQ(up.response, "500");
  // The challenge came before the image: it went out once, with the credentials.
  const auto ex = b.files->exchanges();
  ASSERT_EQ(ex.size(), 2u);
  EXPECT_FALSE(ex[0].authorized);
  EXPECT_TRUE(ex[0].expect_continue);
  EXPECT_EQ(ex[1].body_bytes, 4194304u);

  // The device refuses the image: a failure, with the address, delay and down time kept.
  b.files->set_upload_status(500);
  up.file = image;
  up.timeout = 30;
  EXPECT_EQ(NVC_StartFirmwareUpgrade_Operation(b.dev(), &up), -1);
  EXPECT_EQ(up.file, b.files->url("/firmware"));
  EXPECT_EQ(up.response, "500");
  // No file: nothing sent, and a failure.
  b.files->set_upload_status(200);
  const size_t before = b.files->exchanges().size();
  up.file = dir.path + "/missing.bin";
  EXPECT_EQ(NVC_StartFirmwareUpgrade_Operation(b.dev(), &up), -1);
  EXPECT_EQ(b.files->exchanges().size(), before);
  // No upload address: nothing to do.
  OnvifTransferState t = b.d->transfer();
  t.upload_uri.clear();
  b.d->set_transfer(t);
  up.file = image;
  EXPECT_EQ(NVC_StartFirmwareUpgrade_Operation(b.dev(), &up), 0);
  EXPECT_EQ(up.file, image);
}

// The image sent at once without credentials, as the upload was first specified: the device
// answers 401 before reading it and resets the connection, and the image never arrives. Ours
// (above) gets the challenge first and sends the image once.
TEST_F(OnvifTransfer, UploadWithoutAnsweringTheChallengeFirstIsLost) {
  OnvifHttpFiles files("admin", "admin123");
  ASSERT_TRUE(files.start());
  const std::string image(4u << 20, 'F');
  const std::string answer = onvif_test::post_raw(files.port(), "/firmware", image, "application/octet-stream");
  EXPECT_EQ(answer.find("200 OK"), std::string::npos) << answer;
  EXPECT_TRUE(files.firmware_sha256().empty());
  const auto ex = files.exchanges();
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_FALSE(ex[0].authorized);
  EXPECT_EQ(ex[0].body_bytes, 0u);
}

}  // namespace
}  // namespace onvif_transfer_test
