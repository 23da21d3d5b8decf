// The flat API end to end: the tool side of a test bed searches, activates and updates the
// devices devsim plays on the device side.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "Collector.h"
#include "MultiSearch.h"
#include "MulticastProtocol.pb.h"
#include "NetBed.h"
#include "Requests.h"
#include "Sealing.h"
#include "ThreadHold.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The local UDP sockets of the calling thread's network namespace, as inodes by local port.
std::map<std::string, std::set<std::string>> udpSocketsByPort() {
  std::map<std::string, std::set<std::string>> byPort;
  for (const char* table : {"/proc/thread-self/net/udp", "/proc/thread-self/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      byPort[local.substr(local.rfind(':') + 1)].insert(inode);
    }
  }
  return byPort;
}

class MultiSearchBed : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!netbed::NetBed::available(&why)) GTEST_SKIP() << why;
    bed_ = std::make_unique<netbed::NetBed>();
    ASSERT_TRUE(bed_->ok()) << bed_->error();
  }
  void startDevices(std::vector<std::string> args) {
    args.insert(args.begin(), {"--protocols", "multicast"});
    sim_ = bed_->startDevsim(args);
    ASSERT_GT(sim_.pid(), 0) << "devsim did not start";
  }
  // Runs a search on the tool side and returns the results.
  std::vector<Json::Value> search(const std::string& request, Collector& c) {
    auto in = bed_->enterTool();
    EXPECT_TRUE(in.ok());
    MultiHandle h = jt_start_multi_search(request.c_str(), Collector::cb, &c);
    EXPECT_NE(h, nullptr);
    EXPECT_TRUE(c.waitEnd(15s));
    EXPECT_EQ(jt_stop_multi_search(h), 0);
    EXPECT_EQ(c.nullCalls, 1);
    return c.json();
  }
  std::unique_ptr<netbed::NetBed> bed_;
  netbed::Process sim_;
};

TEST_F(MultiSearchBed, SearchFindsEveryDeviceOnceSortedByAddress) {
  startDevices({"--devices", "40"});
  Collector c;
  const auto t0 = Clock::now();
  auto found = search(R"({"delay":100,"timeout":800})", c);
  const auto took = Clock::now() - t0;
  ASSERT_EQ(found.size(), 40u);
  std::set<std::string> macs;
  for (size_t i = 0; i < found.size(); ++i) {
    EXPECT_EQ(found[i]["wired ip"].asString(), "10.77.1." + std::to_string(i + 1));
    macs.insert(found[i]["mac"].asString());
    EXPECT_EQ(found[i]["dhcp"].asString(), "static");
    EXPECT_FALSE(found[i]["activated"].asBool());
    EXPECT_EQ(found[i]["dev enc"].asString().size(), 44u);
    EXPECT_FALSE(found[i].isMember("is first login"));
  }
  EXPECT_EQ(macs.size(), 40u);
  EXPECT_EQ(found[0]["serial number"].asString(), "JT0001000000");
  EXPECT_GE(took, 800ms);
  EXPECT_LT(took, 2900ms);  // its own timeout, not the 3000 ms default
}


// A search that must be understood and names manufacturers finds the devices of those makers: a
// device's own manufacturer, or one of the ids it is also sold under; no list finds every device.
TEST_F(MultiSearchBed, AManufacturerListFindsOnlyTheDevicesOfItsMakers) {
  startDevices({"--devices", "3", "--manufacturer", "0", "--set", "multicast.oem_ids=313,440"});
  const struct {
    const char* manufactures;
    size_t found;
  } cases[] = {
      {nullptr, 3}, {R"(["0"])", 3}, {R"(["313"])", 3}, {R"(["309","440"])", 3},
      {R"(["309"])", 0}, {R"(["148","378"])", 0}, {R"(["ktc53"])", 3},  // an edition code mapped to 313
  };
  for (const auto& c : cases) {
    const std::string request =
        c.manufactures ? std::string(R"({"delay":50,"timeout":800,"must understand":true,"manufactures":)") +
                             c.manufactures + "}"
                       : std::string(R"({"delay":50,"timeout":800})");
    Collector collected;
    EXPECT_EQ(search(request, collected).size(), c.found) << request;
  }
}

// Searches running at once in one process each get their devices' answers: every engine socket
// has a port of its own. The tool side's ephemeral range is narrowed so that a port handed out
// twice (as the system does to sockets that allow address reuse) is all but certain.
TEST_F(MultiSearchBed, SearchesAtOnceEachGetTheirOwnAnswers) {
  startDevices({"--devices", "4"});
  auto in = bed_->enterTool();
  ASSERT_TRUE(in.ok());
  {
    FILE* range = fopen("/proc/sys/net/ipv4/ip_local_port_range", "w");
    ASSERT_NE(range, nullptr);
    fputs("40000 40119", range);
    ASSERT_EQ(fclose(range), 0);
  }
  constexpr int kSearches = 24;
  std::vector<std::unique_ptr<Collector>> collectors;
  std::vector<MultiHandle> handles;
  // Each search opens its sockets on a thread of its own: the searches last long enough for all
  // of them to be open at once even when those threads start late.
  for (int i = 0; i < kSearches; ++i) {
    collectors.push_back(std::make_unique<Collector>());
    handles.push_back(jt_start_multi_search(R"({"delay":50,"timeout":5000})", Collector::cb,
                                            collectors.back().get()));
    ASSERT_NE(handles.back(), nullptr);
  }
  // While they run, no two of the tool side's UDP sockets share a local port. A table read while
  // sockets come and go may list one socket twice: sockets are told apart by their inode. The
  // tables are read until every search's socket is there; each reading is checked.
  std::map<std::string, std::set<std::string>> socketsByPort;
  const auto deadline = Clock::now() + 4500ms;
  for (bool shared = false; !shared;) {
    socketsByPort = udpSocketsByPort();
    for (const auto& [port, sockets] : socketsByPort) {
      EXPECT_EQ(sockets.size(), 1u) << "port " << port;
      shared = shared || sockets.size() > 1;
    }
    if (socketsByPort.size() >= static_cast<size_t>(kSearches) || Clock::now() > deadline) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(socketsByPort.size(), static_cast<size_t>(kSearches));
  for (int i = 0; i < kSearches; ++i) {
    EXPECT_TRUE(collectors[i]->waitEnd(30s)) << "search " << i;
    EXPECT_EQ(jt_stop_multi_search(handles[i]), 0);
    EXPECT_EQ(collectors[i]->json().size(), 4u) << "search " << i;
  }
}
}  // namespace

namespace {

std::string activationData(const std::vector<Json::Value>& found, const std::vector<std::string>& passwords) {
  Json::Value data;
  for (size_t i = 0; i < found.size(); ++i) {
    Json::Value d;
    d["id"] = found[i]["dev id"];
    d["key"] = found[i]["dev enc"];
    d["password"] = passwords[i % passwords.size()];
    data["device"].append(d);
  }
  return Json::writeString(Json::StreamWriterBuilder(), data);
}

std::string wrap(const std::string& data, unsigned timeout) {
  Json::Value req;
  req["delay"] = 50;
  req["timeout"] = timeout;
  req["data"] = data;
  return Json::writeString(Json::StreamWriterBuilder(), req);
}

std::map<std::string, std::string> byId(Collector& c) {
  std::map<std::string, std::string> out;
  for (const auto& v : c.json()) out[v["dev id"].asString()] = v["result"].asString();
  return out;
}

TEST_F(MultiSearchBed, ActivationAndUpdateReportEveryDevice) {
  // Device 5 never answers anything.
  startDevices({"--devices", "12", "--drop", "5"});
  Collector s1;
  auto found = search(R"({"delay":50,"timeout":600})", s1);
  ASSERT_EQ(found.size(), 11u);
  auto in = bed_->enterTool();

  // Activate: device index 1 of the found list gets a short password ("rule not met"); a
  // made-up device never answers; device 5 is asked via the keys of device 4 it never sent.
  std::vector<std::string> pw(found.size(), "goodpass1");
  pw[1] = "short";
  Json::Value data;
  Json::CharReaderBuilder rb;
  std::string text = activationData(found, pw);
  {
    std::unique_ptr<Json::CharReader> r(rb.newCharReader());
    std::string err;
    ASSERT_TRUE(r->parse(text.data(), text.data() + text.size(), &data, &err));
  }
  Json::Value ghost;
  ghost["id"] = "Z2hvc3Q=";
  ghost["key"] = found[0]["dev enc"];
  ghost["password"] = "goodpass1";
  data["device"].append(ghost);
  Collector a;
  MultiHandle h = jt_start_multi_activate(wrap(Json::writeString(Json::StreamWriterBuilder(), data), 600).c_str(),
                                          Collector::cb, &a);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(a.waitEnd(10s));
  EXPECT_EQ(jt_stop_multi_activate(h), 0);
  auto res = byId(a);
  ASSERT_EQ(a.texts.size(), found.size() + 1);
  for (size_t i = 0; i < found.size(); ++i)
    EXPECT_EQ(res[found[i]["dev id"].asString()], i == 1 ? "rule not met" : "success") << i;
  EXPECT_EQ(res["Z2hvc3Q="], "no response");

  // Activating again: "device is activated".
  Collector a2;
  h = jt_start_multi_activate(wrap(activationData({found[0]}, {"goodpass1"}), 600).c_str(), Collector::cb, &a2);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(a2.waitEnd(10s));
  EXPECT_EQ(jt_stop_multi_activate(h), 0);
  EXPECT_EQ(byId(a2)[found[0]["dev id"].asString()], "device is activated");

  // Update: device 0 moves to a new address; device 2 is asked with a wrong password; device 1
  // was never activated ("not support").
  Json::Value up;
  auto entry = [&](size_t i, const std::string& password, const std::string& info) {
    Json::Value d;
    d["id"] = found[i]["dev id"];
    d["key"] = found[i]["dev enc"];
    d["username"] = "admin";
    d["password"] = password;
    d["info"] = info;
    up["device"].append(d);
  };
  entry(0, "goodpass1", R"({"wired ip":"10.77.9.9","dev name":"moved"})");
  entry(2, "wrongpass", R"({"dev name":"nope"})");
  entry(1, "short", R"({"dev name":"nope"})");
  Collector u;
  h = jt_start_multi_update(wrap(Json::writeString(Json::StreamWriterBuilder(), up), 500).c_str(), Collector::cb, &u);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(u.waitEnd(10s));
  EXPECT_EQ(jt_stop_multi_update(h), 0);
  auto ur = byId(u);
  EXPECT_EQ(ur[found[0]["dev id"].asString()], "success");
  EXPECT_EQ(ur[found[2]["dev id"].asString()], "check error");
  EXPECT_EQ(ur[found[1]["dev id"].asString()], "not support");

  // Once every listed device has answered with success, both exchanges end long before the
  // timeout; a later search still sees the change.
  up = Json::Value();
  entry(0, "goodpass1", R"({"dev name":"quick"})");
  Collector quick;
  const auto started = Clock::now();
  h = jt_start_multi_update(wrap(Json::writeString(Json::StreamWriterBuilder(), up), 10000).c_str(),
                            Collector::cb, &quick);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(quick.waitEnd(25s));
  EXPECT_LT(Clock::now() - started, 8s);
  EXPECT_EQ(jt_stop_multi_update(h), 0);
  EXPECT_EQ(byId(quick)[found[0]["dev id"].asString()], "success");

  Collector s2;
  auto after = search(R"({"delay":50,"timeout":600})", s2);
  ASSERT_EQ(after.size(), 11u);
  EXPECT_EQ(after.back()["wired ip"].asString(), "10.77.9.9");
  EXPECT_EQ(after.back()["dev name"].asString(), "quick");
  EXPECT_TRUE(after.back()["activated"].asBool());
}

// A request reaches a device once per socket of the tool, and on a busy machine a copy of the
// update's first exchange may arrive after the second exchange's request. Every copy gets the
// answer its first copy got: the late copy neither hands out a new salt nor turns the second
// exchange's own later copies into "need auth".
TEST_F(MultiSearchBed, LateCopiesOfAnUpdateGetTheAnswerOfTheirFirstCopy) {
  startDevices({"--devices", "1", "--activated", "--password", "goodpass1"});
  Collector s;
  auto found = search(R"({"delay":50,"timeout":600})", s);
  ASSERT_EQ(found.size(), 1u);
  auto in = bed_->enterTool();
  const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  timeval tv{10, 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in device{};
  device.sin_family = AF_INET;
  device.sin_port = htons(9555);
  ASSERT_EQ(inet_pton(AF_INET, found[0]["wired ip"].asCString(), &device.sin_addr), 1);

  multicast::UpdateInfo entry;
  entry.id = found[0]["dev id"].asString();
  entry.key = found[0]["dev enc"].asString();
  entry.username = "admin";
  entry.password = "wrongpass";
  entry.info.devName = "nope";
  // One exchange's datagram under a key pair of its own, as the engine sends it.
  struct Exchange {
    multicast::KeyPair keys;
    std::string datagram;
  };
  auto build = [&](bool second, Exchange* x) {
    ASSERT_TRUE(x->keys.generate());
    x->datagram = multicast::frame(multicast::buildBatch(
        x->keys, 0, {{entry.id, entry.key, multicast::buildUpdateRequest(entry, second)}}));
  };
  // Sends the datagram and opens the device's answer.
  auto ask = [&](const Exchange& x) {
    multicast::DecReply::UpdateInfo answer;
    answer.set_error_code(multicast::DecReply_UpdateInfo_ErrorCode_UPDATE_FAILED);
    EXPECT_EQ(sendto(sock, x.datagram.data(), x.datagram.size(), 0,
                     reinterpret_cast<const sockaddr*>(&device), sizeof device),
              static_cast<ssize_t>(x.datagram.size()));
    char buf[2048];
    const ssize_t n = recv(sock, buf, sizeof buf, 0);
    multicast::Multicast m;
    if (n <= 2 || !m.ParseFromArray(buf + 2, static_cast<int>(n - 2)) || !m.has_reply()) {
      ADD_FAILURE() << "no answer";
      return answer;
    }
    const auto peer = multicast::keyFromField(m.reply().has_pub_key() ? m.reply().pub_key() : m.pub_key());
    multicast::Opener opener(x.keys.priv());
    const auto plain = peer ? opener.open(*peer, m.reply().enc_data()) : std::nullopt;
    multicast::DecReply reply;
    if (!plain || !reply.ParseFromString(*plain) || !reply.has_update()) {
      ADD_FAILURE() << "the answer does not open as an update reply";
      return answer;
    }
    return reply.update();
  };

  Exchange first;
  build(false, &first);
  const auto salted = ask(first);
  EXPECT_EQ(salted.error_code(), multicast::DecReply_UpdateInfo_ErrorCode_AUTH_FAILED);
  EXPECT_FALSE(salted.salt().empty());
  entry.salt = salted.salt();
  Exchange second;
  build(true, &second);
  EXPECT_EQ(ask(second).error_code(), multicast::DecReply_UpdateInfo_ErrorCode_CHECK_ERROR);

  const auto lateFirst = ask(first);
  EXPECT_EQ(lateFirst.error_code(), multicast::DecReply_UpdateInfo_ErrorCode_AUTH_FAILED);
  EXPECT_EQ(lateFirst.salt(), salted.salt()) << "the late copy handed out a new salt";
  EXPECT_EQ(ask(second).error_code(), multicast::DecReply_UpdateInfo_ErrorCode_CHECK_ERROR);
  close(sock);
}

// Faulty devices: the well-behaved, the duplicating, the late and the wrong-source ones are each
// found once; wrong markers, cut, corrupted, foreign-keyed and oversized answers are not.
TEST_F(MultiSearchBed, MisbehavingDevicesAreFilteredOut) {
  startDevices({"--devices", "20", "--wrong-marker", "1", "--short-blob", "2", "--corrupt-blob", "3",
                "--wrong-key", "4", "--oversized", "5", "--duplicate", "6", "--delay", "7",
                "--delay-ms", "200", "--wrong-source", "8", "--set", "multicast.reply-key=1"});
  Collector c;
  auto found = search(R"({"delay":50,"timeout":700})", c);
  std::set<std::string> ips;
  for (const auto& v : found) ips.insert(v["wired ip"].asString());
  EXPECT_EQ(found.size(), 15u);
  EXPECT_EQ(ips.size(), found.size());
  for (int bad : {1, 2, 3, 4, 5}) EXPECT_EQ(ips.count("10.77.1." + std::to_string(bad + 1)), 0u) << bad;
  for (int ok : {0, 6, 7, 8, 19}) EXPECT_EQ(ips.count("10.77.1." + std::to_string(ok + 1)), 1u) << ok;
}

// Devices 0-2 answer at once, device 3 after the time-out, and the engine's thread is held from
// its first wait until long after both: the answers are judged by when they came, however late the
// loop reads them. The three count; the late one does not.
TEST_F(MultiSearchBed, AnswersAreJudgedByWhenTheyCameWhenTheLoopRunsLate) {
  startDevices({"--devices", "4", "--set", "multicast.spread=0", "--delay", "3", "--delay-ms", "1500"});
  auto in = bed_->enterTool();
  const auto before = netbed::threadsOfProcess();
  Collector c;
  const auto t0 = Clock::now();
  MultiHandle h = jt_start_multi_search(R"({"delay":0,"timeout":1000})", Collector::cb, &c);
  ASSERT_NE(h, nullptr);
  {
    netbed::ThreadHold hold;
    ASSERT_TRUE(hold.holdNewWaiter(before));
    std::this_thread::sleep_until(t0 + 2500ms);
  }
  EXPECT_TRUE(c.waitEnd(10s));
  EXPECT_EQ(jt_stop_multi_search(h), 0);
  std::set<std::string> ips;
  for (const auto& v : c.json()) ips.insert(v["wired ip"].asString());
  EXPECT_EQ(ips, (std::set<std::string>{"10.77.1.1", "10.77.1.2", "10.77.1.3"}));
}

// The request rules on the wire, as a device-side listener sees them.
TEST_F(MultiSearchBed, RequestRulesHoldOnTheWire) {
  int rx = -1;
  {
    auto dev = bed_->enterDevice();
    rx = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(9555);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ip_mreq m{};
    inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
    ASSERT_EQ(setsockopt(rx, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0);
    timeval tv{3, 0};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  auto receive = [&] {
    char buf[2048];
    ssize_t n = recv(rx, buf, sizeof buf, 0);
    multicast::Multicast m;
    EXPECT_GT(n, 2);
    if (n > 2) {
      EXPECT_TRUE(m.ParseFromArray(buf + 2, static_cast<int>(n - 2)));
    }
    return m;
  };
  auto in = bed_->enterTool();
  {
    // Seven codes: the first five are sent, edition codes mapped to manufacturer ids.
    Collector c;
    MultiHandle h = jt_start_multi_search(
        R"({"delay":7,"timeout":10001,"must understand":true,"manufactures":["zno","x1","ktc53","gen00","5","6","7"]})",
        Collector::cb, &c);
    ASSERT_NE(h, nullptr);
    auto m = receive();
    ASSERT_TRUE(m.has_search());
    EXPECT_TRUE(m.search().must_understand());
    EXPECT_EQ(m.search().delay(), 7u);
    ASSERT_EQ(m.search().manufactures_size(), 5);
    EXPECT_EQ(m.search().manufactures(0), "309");
    EXPECT_EQ(m.search().manufactures(1), "x1");
    EXPECT_EQ(m.search().manufactures(2), "313");
    EXPECT_EQ(m.search().manufactures(3), "");
    EXPECT_EQ(m.search().manufactures(4), "5");
    EXPECT_EQ(m.pub_key().size(), 33u);
    // Timeout 10001 became 3000: the stop during collection ends the run at once.
    const auto t0 = Clock::now();
    EXPECT_EQ(jt_stop_multi_search(h), 0);
    EXPECT_LT(Clock::now() - t0, 2s);
    EXPECT_EQ(c.nullCalls, 1);
  }
  {
    // An empty request: delay 0 and no flag put nothing on the wire; it runs its 3000 ms.
    Collector c;
    const auto t0 = Clock::now();
    MultiHandle h = jt_start_multi_search("{}", Collector::cb, &c);
    ASSERT_NE(h, nullptr);
    auto m = receive();
    EXPECT_EQ(m.search().SerializeAsString(), std::string("\x22\x02\x01\x00", 4));
    ASSERT_TRUE(c.waitEnd(10s));
    const auto took = Clock::now() - t0;
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 5000ms);
    EXPECT_EQ(jt_stop_multi_search(h), 0);
  }
  close(rx);
}

struct SelfStop {
  std::atomic<MultiHandle> handle{nullptr};
  std::mutex m;
  std::condition_variable cv;
  bool ended = false;
};

void stopInCallback(const char* json, void* user) {
  auto* s = static_cast<SelfStop*>(user);
  if (!json) {
    EXPECT_EQ(jt_stop_multi_search(s->handle.load()), -1);  // would wait for itself
    std::lock_guard<std::mutex> lk(s->m);
    s->ended = true;
    s->cv.notify_all();
  }
}

TEST_F(MultiSearchBed, StopsAreSafeFromAnyThread) {
  auto in = bed_->enterTool();
  EXPECT_EQ(jt_stop_multi_search(nullptr), -1);
  MultiHandle none = nullptr;
  EXPECT_EQ(StopMultiSearchDevice(&none), -1);
  Collector ignored;
  EXPECT_EQ(jt_start_multi_search("not json", Collector::cb, &ignored), nullptr);
  EXPECT_EQ(jt_start_multi_search(nullptr, Collector::cb, &ignored), nullptr);
  EXPECT_EQ(jt_start_multi_search(R"({"timeout":-5})", Collector::cb, &ignored), nullptr);
  EXPECT_EQ(jt_start_multi_search(R"({"manufactures":"309"})", Collector::cb, &ignored), nullptr);
  EXPECT_EQ(jt_start_multi_activate(R"({"data":"{"})", nullptr, nullptr), nullptr);
  EXPECT_TRUE(ignored.texts.empty());

  // A refused device list reaches the callback once.
  Collector refused;
  EXPECT_EQ(jt_start_multi_update(R"({"data":"not json"})", Collector::cb, &refused), nullptr);
  EXPECT_EQ(refused.texts, std::vector<std::string>{R"({"msg":"parse json error"})"});
  EXPECT_EQ(refused.nullCalls, 0);

  // Stopped at once, from another thread, long before the 10 s timeout.
  for (int i = 0; i < 5; ++i) {
    Collector c;
    MultiHandle h = jt_start_multi_search(R"({"timeout":10000})", Collector::cb, &c);
    ASSERT_NE(h, nullptr);
    const auto t0 = Clock::now();
    int rc = -2;
    std::thread([&] { rc = StopMultiSearchDevice(&h); }).join();
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(h, nullptr);
    EXPECT_LT(Clock::now() - t0, 5s);
    EXPECT_EQ(c.nullCalls, 1);
  }
  // A copy of a stopped handle is stale: -1, nothing freed twice.
  Collector c;
  MultiHandle h = jt_start_multi_search(R"({"timeout":50})", Collector::cb, &c);
  MultiHandle copy = h;
  EXPECT_EQ(jt_stop_multi_search(h), 0);
  EXPECT_EQ(jt_stop_multi_search(copy), -1);

  // An update stopped during its first exchange reports every device "no response" at once.
  Collector u;
  h = jt_start_multi_update(
      R"({"timeout":10000,"data":"{\"device\":[{\"id\":\"QQ==\",\"key\":\"QQ==\",\"info\":\"{}\"}]}"})",
      Collector::cb, &u);
  ASSERT_NE(h, nullptr);
  const auto t0 = Clock::now();
  EXPECT_EQ(jt_stop_multi_update(h), 0);
  EXPECT_LT(Clock::now() - t0, 5s);
  ASSERT_EQ(u.texts.size(), 1u);
  EXPECT_NE(u.texts[0].find("no response"), std::string::npos);
  EXPECT_EQ(u.nullCalls, 1);

  // Stopping from inside the callback is refused rather than deadlocking.
  SelfStop self;
  self.handle = jt_start_multi_search(R"({"timeout":50})", stopInCallback, &self);
  ASSERT_NE(self.handle.load(), nullptr);
  {
    std::unique_lock<std::mutex> lk(self.m);
    ASSERT_TRUE(self.cv.wait_for(lk, 10s, [&] { return self.ended; }));
  }
  EXPECT_EQ(jt_stop_multi_search(self.handle.load()), 0);
}

// A run's callback ends runs, as an application that acts on a result does: its own (refused with
// -1: the stop waits for the run's thread, which runs the callback; the run goes on), its own while
// another thread stops it (that stop returns and nothing follows it), another run whose callback
// stops this one at the same moment (both return, neither run calls back afterwards), and a new
// run started from the end callback (it runs to its end).
enum class RunEnd { Own, OwnBeside, Each, StartAgain };

struct RunProbe {
  std::atomic<MultiHandle> handle{nullptr};
  std::atomic<RunProbe*> other{nullptr};
  RunEnd end = RunEnd::Own;
  std::atomic<bool> fired{false}, returned{false}, inside{false};
  std::atomic<int> rc{-99}, ends{0}, late{0}, calls{0}, nulls{0};
  std::atomic<int>* others_ends = nullptr;  // the ends that count against this run's callbacks
  std::atomic<MultiHandle> again{nullptr};
  Collector restarted;
  std::promise<void> go;
};

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
  const auto end = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

void endInCallback(const char* json, void* user) {
  auto* p = static_cast<RunProbe*>(user);
  ++p->calls;
  if (!json) ++p->nulls;
  if (p->others_ends->load() > 0) ++p->late;
  // Two runs stopping each other act on whatever comes first: a loaded machine may leave a short
  // run with no result before its end.
  const bool acts = p->end == RunEnd::StartAgain ? !json : p->end == RunEnd::Each || json != nullptr;
  if (!acts || p->fired.exchange(true)) return;
  if (!waitFor([&] { return p->handle.load() != nullptr; })) return;
  switch (p->end) {
    case RunEnd::Own:
      p->rc = jt_stop_multi_search(p->handle.load());
      break;
    case RunEnd::OwnBeside:
      p->go.set_value();
      p->rc = jt_stop_multi_search(p->handle.load());
      break;
    case RunEnd::Each: {
      RunProbe* o = p->other.load();
      p->inside = true;
      waitFor([&] { return o->inside.load(); });  // both callbacks run now
      p->rc = jt_stop_multi_search(o->handle.load());
      ++*o->others_ends;
      break;
    }
    case RunEnd::StartAgain:
      p->rc = jt_stop_multi_search(p->handle.load());
      p->again = jt_start_multi_search(R"({"timeout":300})", Collector::cb, &p->restarted);
      break;
  }
  p->returned = true;
}

class MultiCallbackEnd : public MultiSearchBed, public ::testing::WithParamInterface<RunEnd> {};

TEST_P(MultiCallbackEnd, EveryStopReturnsAndNoCallbackFollowsIt) {
  const RunEnd end = GetParam();
  startDevices({"--devices", "20"});
  auto in = bed_->enterTool();
  ASSERT_TRUE(in.ok());
  const char* request = R"({"timeout":400})";
  RunProbe a, b;
  std::atomic<int> a_ends{0}, b_ends{0};
  a.end = b.end = end;
  a.others_ends = &a_ends;
  b.others_ends = &b_ends;
  a.other = &b;
  b.other = &a;
  std::thread beside;
  if (end == RunEnd::OwnBeside)
    beside = std::thread([&, f = a.go.get_future()]() mutable {
      if (f.wait_for(60s) != std::future_status::ready) return;
      EXPECT_EQ(jt_stop_multi_search(a.handle.load()), 0);
      ++a_ends;
    });
  a.handle = jt_start_multi_search(request, endInCallback, &a);
  ASSERT_NE(a.handle.load(), nullptr);
  if (end == RunEnd::Each) {
    b.handle = jt_start_multi_search(request, endInCallback, &b);
    ASSERT_NE(b.handle.load(), nullptr);
  }
  ASSERT_TRUE(waitFor([&] { return a.returned.load(); }, 30s)) << "the stop from the callback did not return";
  if (end == RunEnd::Each) {
    ASSERT_TRUE(waitFor([&] { return b.returned.load(); }, 30s)) << "the other callback's stop did not return";
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(b.rc, 0);
  } else {
    EXPECT_EQ(a.rc, -1) << "the stop would wait for its own thread: refused";
  }
  if (beside.joinable()) {
    auto joined = std::async(std::launch::async, [&] { beside.join(); });
    ASSERT_EQ(joined.wait_for(10s), std::future_status::ready) << "the stop beside the callback did not return";
  }
  if (end == RunEnd::Own || end == RunEnd::StartAgain) {
    // Refused, it changed nothing: the run ends as it would have.
    EXPECT_TRUE(waitFor([&] { return a.nulls.load() == 1; }, 30s));
    EXPECT_EQ(jt_stop_multi_search(a.handle.load()), 0);
    ++a_ends;
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(a.late.load(), 0) << "callbacks began after a stop had returned";
  EXPECT_EQ(b.late.load(), 0) << "callbacks began after a stop had returned";
  if (end == RunEnd::StartAgain) {
    ASSERT_NE(a.again.load(), nullptr);
    EXPECT_TRUE(a.restarted.waitEnd(15s)) << "the run started from the callback never ended";
    EXPECT_EQ(a.restarted.json().size(), 20u);
    EXPECT_EQ(jt_stop_multi_search(a.again.load()), 0);
  }
}

std::string runEndName(const ::testing::TestParamInfo<RunEnd>& i) {
  const char* names[] = {"OwnStop", "OwnStopWithAnotherThreadStopping", "TwoRunsStoppingEachOther",
                         "NewRunStartedFromTheEnd"};
  return names[static_cast<int>(i.param)];
}

INSTANTIATE_TEST_SUITE_P(Table, MultiCallbackEnd,
                         ::testing::Values(RunEnd::Own, RunEnd::OwnBeside, RunEnd::Each, RunEnd::StartAgain),
                         runEndName);

}  // namespace
