// v0 LAN discovery in a namespace bed: the multicast manager searches the device LAN, a sealed
// reply (from devsim, or from an independent python3-cryptography script) becomes a LAN record,
// and a port mapping built from that record carries curl to devsim's web API.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "NetBed.h"
#include "bed_curl.h"
#include "idle_session.h"
#include "v0/local/local_tcp_server.h"
#include "v0/multicast/client_manager_multicast.h"
#include "v0/session/call_by.h"

using namespace std::chrono_literals;
using namespace wz_p2p;

namespace {

class waiting_session : public v0test::idle_session {
 public:
  std::mutex m;
  std::optional<map_info> found;
  unsigned by = 99;
  std::atomic<int> server_report{1};
  void connect_notify(jt_p2p_error_code code, unsigned b, map_info&& info) override {
    std::lock_guard<std::mutex> l(m);
    if (code == jt_p2p_success && !found) {
      found = std::move(info);
      by = b;
    }
  }
  void local_server_notify(jt_p2p_error_code code, unsigned, uint32_t) override { server_report = code; }
  std::optional<map_info> wait(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard<std::mutex> l(m);
        if (found) return found;
      }
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
};

using v0test::read_file;

// Whether the file comes to hold `text` within `limit`.
bool log_says(const std::string& file, const std::string& text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (read_file(file).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class MulticastBed : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!netbed::NetBed::available(&why)) GTEST_SKIP() << why;
    bed_.emplace();
    ASSERT_TRUE(bed_->ok()) << bed_->error();
    // The v0 I/O thread, and every socket it makes, lives on the tool side of this bed.
    guard_.emplace(bed_->enterTool());
    ASSERT_TRUE(guard_->ok());
    ASSERT_TRUE(service_.start());
    manager_ = std::make_shared<client_manager_multicast>(service_);
    manager_->set_time_unit(50ms);
    manager_->start({{boost::asio::ip::make_address_v4(netbed::NetBed::toolAddr()), 16}});
  }
  void TearDown() override {
    if (manager_) manager_->stop(CALL_BY_STOP);
    std::this_thread::sleep_for(100ms);
    service_.stop();
  }
  // Maps 127.0.0.1:port to the record's first service and fetches the web API's login range.
  std::string curl_through(const map_info& rec, uint16_t port, const std::shared_ptr<waiting_session>& s) {
    auto srv = std::make_shared<local_tcp_server>("dev", s, CALL_BY_LAN,
                                                  std::vector<_ip_addr_info_>{{rec.ip, rec.ports.at(0)}}, service_);
    srv->set_ip_and_port("127.0.0.1", port);
    srv->start();
    // Listening before curl connects (room for a loaded machine).
    for (int i = 0; i < 1000 && s->server_report == 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(s->server_report, 0);
    const std::string out = v0test::temp_path("mcbed_curl.txt");
    const int rc = bed_->runInTool({"curl", "-s", "--max-time", "10", "-X", "POST", "-d", "{}",
                                    "http://127.0.0.1:" + std::to_string(port) + "/API/Login/Range",
                                    "-o", out},
                                   20s);
    srv->stop(CALL_BY_STOP);
    return rc == 0 ? read_file(out) : std::string();
  }
  std::optional<netbed::NetBed> bed_;
  std::optional<netbed::NsGuard> guard_;
  io_service service_;
  std::shared_ptr<client_manager_multicast> manager_;
};

}  // namespace

TEST_F(MulticastBed, DevsimReplyLeadsToALanMapping) {
  auto devsim = bed_->startDevsim({"--devices", "2", "--protocols", "p2pv0lan,webapi"});
  ASSERT_GT(devsim.pid(), 0);
  std::this_thread::sleep_for(200ms);  // the sessions' opening datagrams
  auto s = std::make_shared<waiting_session>();
  manager_->search_one_id(s, "JT0001000001", 5000);
  auto rec = s->wait(5s);
  ASSERT_TRUE(rec);
  EXPECT_EQ(s->by, CALL_BY_LAN);
  EXPECT_EQ(rec->ip, "10.77.1.2");
  EXPECT_EQ(rec->protocols, std::vector<std::string>{"http"});
  EXPECT_EQ(rec->ports, std::vector<uint32_t>{80});
  EXPECT_NE(curl_through(*rec, 18082, s).find("\"default_username\""), std::string::npos);

  // An id no device has: nothing comes back.
  auto none = std::make_shared<waiting_session>();
  manager_->search_one_id(none, "JT0009999999", 5000);
  EXPECT_FALSE(none->wait(700ms));
}

// The reply sealed by python3-cryptography, naming devsim's device: the mapping reaches it; a
// reply with an altered tag, or naming an address outside the LAN, reports nothing.
TEST_F(MulticastBed, IndependentlySealedReplyLeadsToALanMappingAndATamperedOneToNothing) {
  auto devsim = bed_->startDevsim({"--devices", "1", "--protocols", "webapi"});
  ASSERT_GT(devsim.pid(), 0);
  struct Case {
    std::string id, form, entry;
    bool found;
  } cases[] = {{"AAz0000001", "b64", "10.77.1.1=http:80", true},
               {"AAz0000002", "raw-tamper", "10.77.1.1=http:80", false},
               {"AAz0000003", "raw", "203.0.113.9=http:80", false}};
  for (const auto& c : cases) {
    const std::string log = v0test::temp_path("seal_" + c.id + ".txt");
    auto py = bed_->startInDevice({"/usr/bin/python3", SEAL_SCRIPT, "serve", c.id,
                                   multicast::settings().key_label(), c.form, c.entry},
                                  log);
    ASSERT_GT(py.pid(), 0);
    // python3 with its cryptography module can take many seconds to start on a busy machine.
    ASSERT_TRUE(log_says(log, "ready", 60s)) << c.id << " " << read_file(log);
    auto s = std::make_shared<waiting_session>();
    manager_->search_one_id(s, c.id, 20000);
    // The script did answer; it notes so after sending, so its line can trail the reply. A reply
    // that is to lead nowhere is judged only after it was sent, and then given time to be taken.
    std::optional<map_info> rec;
    if (c.found)
      rec = s->wait(30s);
    EXPECT_TRUE(log_says(log, "answered", 30s)) << c.id;
    if (!c.found)
      rec = s->wait(1500ms);
    EXPECT_EQ(rec.has_value(), c.found) << c.id << " " << read_file(log);
    if (rec) {
      EXPECT_EQ(rec->ip, "10.77.1.1");
      EXPECT_NE(curl_through(*rec, 18083, s).find("\"default_username\""), std::string::npos);
    }
  }
}
