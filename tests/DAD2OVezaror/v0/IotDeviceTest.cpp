// devsim's v0 IoT device end against the simulated IoT server: it logs in, stays online through
// its heart beats, learns of a client's punch and relay requests, and goes offline when it stops;
// the client side sees each state through its IoT manager.
#include <future>

#include "IotTestBed.h"
#include "concurrent_stops.h"
#include "protocols/P2pV0IotDevice.h"
#include "v0/session/call_by.h"

using namespace iottest;
using namespace wz_p2p;

namespace {

class IotDevice : public IotBed {
 protected:
  void start_device(const std::string& id) {
    devsim::V0IotDeviceEnd::Config c;
    c.host = "localhost";
    c.port = iot_->port();
    c.ca_file = httptest::certs().ca_cert;
    c.id = id;
    c.heart_beat = 100ms;
    auto* e = c.candidate.add_endpoint();
    e->set_ip("192.0.2.7");
    e->set_port(6000);
    c.on_punch = [this](iot_punch::PunchRep&& rep) {
      std::lock_guard<std::mutex> l(m_);
      device_punches_.push_back(std::move(rep));
    };
    c.on_turn = [this](iot_turn::TurnInfo&& info) {
      std::lock_guard<std::mutex> l(m_);
      device_turns_.push_back(std::move(info));
    };
    device_ = std::make_shared<devsim::V0IotDeviceEnd>(sim_io_, std::move(c));
    boost::asio::post(sim_io_, [d = device_] { d->start(); });
  }
  devsim::V0IotDeviceEnd::Record device_record() {
    return v0test::run_on(sim_io_, [this] { return device_->record(); });
  }
  void TearDown() override {
    if (device_) boost::asio::post(sim_io_, [d = device_] { d->stop(); });
    IotBed::TearDown();
  }
  std::shared_ptr<devsim::V0IotDeviceEnd> device_;
  std::mutex m_;
  std::vector<iot_punch::PunchRep> device_punches_;
  std::vector<iot_turn::TurnInfo> device_turns_;
};

}  // namespace

TEST_F(IotDevice, DeviceLogsInStaysOnlineAndGoesOfflineWhenItStops) {
  p2psim::IotV0Options o;
  o.turn.set_uuid("relay-token-1");
  start_sims(o, {"{\"id\":2,\"kq\":\"localhost\"}"});
  start_manager();
  start_device("kqg0042");
  ASSERT_TRUE(eventually([&] { return device_record().connects == 1 && device_record().heart_beats >= 3; }));

  auto s = std::make_shared<recording_session>();
  ASSERT_EQ(manager_->get_id_online(s, "kqg0042", 5000), 0);
  ASSERT_TRUE(eventually([&] { return s->seen().size() == 1; }));
  EXPECT_EQ(s->seen()[0], std::make_pair(0, static_cast<unsigned>(CALL_BY_IOT)));

  // A client's punch request reaches the device with the client's candidate and the uuid the
  // client got; the client gets the device's candidate. A relay request gives both the same token.
  auto stun = std::make_shared<recording_stun>(900);
  auto turn = std::make_shared<recording_turn>(901);
  ASSERT_EQ(manager_->get_stun_server_addr(stun, "kqg0042", 40100), 0);
  ASSERT_EQ(manager_->get_turn_server_addr(turn, "kqg0042"), 0);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> l(m_);
    return stun->seen().size() == 1 && turn->count() == 1 && device_punches_.size() == 1 && device_turns_.size() == 1;
  }));
  {
    std::lock_guard<std::mutex> l(m_);
    std::lock_guard<std::mutex> l2(stun->m);
    EXPECT_EQ(device_punches_[0].uuid(), stun->reps[0].uuid());
    ASSERT_GE(device_punches_[0].cand().endpoint_size(), 1);
    EXPECT_EQ(device_punches_[0].cand().endpoint(0).port(), 40100u);
    ASSERT_EQ(stun->reps[0].cand().endpoint_size(), 1);
    EXPECT_EQ(stun->reps[0].cand().endpoint(0).ip(), "192.0.2.7");
    EXPECT_EQ(device_turns_[0].uuid(), "relay-token-1");
  }

  // The device stops: the server pushes the change and the client answers offline from it.
  boost::asio::post(sim_io_, [d = device_] { d->stop(); });
  std::this_thread::sleep_for(300ms);
  auto later = std::make_shared<recording_session>();
  ASSERT_TRUE(eventually([&] {
    later = std::make_shared<recording_session>();
    (void)manager_->get_id_online(later, "kqg0042", 5000);
    return eventually([&] { return later->seen().size() == 1; }, 2s) && later->seen()[0].first == jt_p2p_id_offline;
  }));
  // Answered from the pushed state: no further question went to the server.
  EXPECT_EQ(frames_of("iot", 1).size(), 1u);
}
