/*
 * Builds the servers of a port mapping in network namespaces, starts the library against them and
 * takes it all down again. The constructor makes the bed, then a directory with the router's
 * certificate, then the servers on one thread of the WAN; ok_ turns true only after the last step.
 * open() moves the calling thread into the client LAN, then starts the library and creates the
 * session that connect() and start_mapping() use. STUN holds and relay counters go through
 * Wan::call, on the loop that runs those servers.
 */
#include "mapping_bed.h"

#include <spdlog/sinks/base_sink.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include <cstring>
#include <fstream>
#include <future>
#include <mutex>

#include "RelaySim.h"
#include "RouterSim.h"
#include "StunSim.h"
#include "http_peers.h"
#include "../../v0/concurrent_stops.h"
#include "agent_runtime.h"
#include "v1/common/domain_search.h"

namespace mappingbed {

using Side = NatBed::Side;
using boost::asio::ip::make_address;

namespace {

constexpr uint16_t kRouterPort = 8443;
constexpr uint16_t kStunPort = 3478;
constexpr uint16_t kRelayPort = 3480;
const char* const kDomain = "simtest";

// A router certificate for the four region names, signed by the test CA.
bool router_cert(const std::string& dir) {
  const auto& c = httptest::certs();
  // Swaps the last four characters for .key, so the CA certificate's path must end in a dot and
  // three letters, as in ca.pem to ca.key, with the key beside it.
  const std::string ca_key = c.ca_cert.substr(0, c.ca_cert.size() - 4) + ".key";
  std::ofstream(dir + "/router.ext") << "subjectAltName=DNS:p2pz.simtest,DNS:p2pm.simtest,DNS:p2pa.simtest,"
                                        "DNS:p2px.simtest\n";
  // Signing needs the request that the first command writes, so && skips it when that one fails.
  // The serial file goes into dir too, not beside the CA.
  return httptest::sh("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + dir +
                      "/router.key -out " + dir + "/router.csr -subj /CN=p2pz.simtest 2>/dev/null") &&
         httptest::sh("openssl x509 -req -in " + dir + "/router.csr -CA " + c.ca_cert + " -CAkey " + ca_key +
                      " -CAserial " + dir + "/ca.srl -CAcreateserial -days 2 -extfile " + dir +
                      "/router.ext -out " + dir + "/router.pem 2>/dev/null");
}

}  // namespace

// The library's v1 log, readable while it is written.
class MappingBed::LogSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Takes the mutex that base_sink holds around sink_it_ and returns a copy, so a caller can
  // search it while the library's threads go on logging.
  std::string text() {
    std::lock_guard<std::mutex> l(mutex_);
    return out_;
  }

 protected:
  // Runs with mutex_ already held by base_sink; locking it here again would deadlock.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t b;
    formatter_->format(msg, b);
    out_.append(b.data(), b.size());
  }
  void flush_() override {}

 private:
  std::string out_;
};

// The servers in the WAN, on one I/O thread that lives in the WAN namespace.
struct MappingBed::Wan {
  boost::asio::io_context io;
  // Without this guard io.run() would return as soon as nothing is pending, and a later call()
  // would find no loop.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread t;
  std::unique_ptr<p2psim::RouterSim> router;
  std::unique_ptr<p2psim::StunSim> stun1, stun2;
  std::unique_ptr<p2psim::RelaySim> relay;

  // A network namespace belongs to a thread, so the servers are made on the new thread after it
  // has entered the WAN. The constructor waits for the outcome; no answer within 30 seconds counts
  // as a failure.
  Wan(const NatBed& bed, p2psim::RouterOptions ro, bool* ok) {
    std::promise<bool> made;
    t = std::thread([&] {
      auto g = bed.enter(Side::Wan);
      try {
        router = std::make_unique<p2psim::RouterSim>(io, ro);
        const bool up = router->start();
        stun1 = std::make_unique<p2psim::StunSim>(io, make_address(NatBed::stunAddr(1)), kStunPort);
        stun2 = std::make_unique<p2psim::StunSim>(io, make_address(NatBed::stunAddr(2)), kStunPort);
        relay = std::make_unique<p2psim::RelaySim>(io, make_address(NatBed::relayAddr()), kRelayPort);
        made.set_value(up);
      } catch (const std::exception&) {
        // After a failed start the loop still runs, because the destructor needs it to answer its
        // call().
        made.set_value(false);
      }
      io.run();
    });
    auto up = made.get_future();
    *ok = v0test::within(up, std::chrono::seconds(30)).value_or(false);
  }
  template <class F>
  auto call(F f) -> decltype(f()) {
    return v0test::run_on(io, std::move(f));
  }
  // The order matters: the servers are destroyed on their own loop while it still runs, then the
  // loop is stopped, then the thread is joined, as destroying a joinable std::thread ends the
  // process.
  ~Wan() {
    call([this] {
      router.reset();
      stun1.reset();
      stun2.reset();
      relay.reset();
      return 0;
    });
    work.reset();
    io.stop();
    t.join();
  }
};

bool MappingBed::available(std::string* why) { return NatBed::available(why); }

MappingBed::MappingBed(NatBed::Variant v, Settings s) : s_(std::move(s)) {
  bed_ = std::make_unique<NatBed>(v);
  if (!bed_->ok()) {
    error_ = "bed: " + bed_->error();
    return;
  }
  char tmpl[] = "/tmp/p2pmapXXXXXX";
  if (mkdtemp(tmpl) == nullptr || !httptest::certs().ok || !router_cert(tmpl)) {
    error_ = "certificates";
    return;
  }
  dir_ = tmpl;
  // Written in decimal: the default 0x5151 becomes 20817. The STUN and the relay settings carry
  // it, and start_devsim() gives the device the same number, so both ends can be paired.
  const std::string random = std::to_string(s_.random);
  p2psim::RouterOptions ro;
  ro.port = kRouterPort;
  ro.listen = NatBed::routerAddr();
  ro.cert = dir_ + "/router.pem";
  ro.key = dir_ + "/router.key";
  ro.record = dir_ + "/router.txt";
  // The router reports the device online from this entry, even when no devsim runs, so a connect
  // can succeed without one.
  ro.online[s_.did] = 1;
  ro.accept_delay_ms = s_.router_delay_ms;
  // Every setting named: the client reads a missing key as 0, not as its default.
  ro.punch_body = std::string("{\"server_list\":[{\"ip\":\"") + NatBed::stunAddr(1) + "\",\"port\":3478},{\"ip\":\"" +
                  NatBed::stunAddr(2) + "\",\"port\":3478}],\"uuid\":\"u-punch\",\"random\":" + random +
                  ",\"mtu_size\":1400,\"create_time\":8000,\"pair_timeout\":5000,\"heartbeat_time\":1000,"
                  "\"dev_heartbeat_timeout\":60000,\"client_heartbeat_timeout\":20000,\"work_heartbeat_timeout\":20000,"
                  "\"retransmit\":[100,200],\"socket_number\":4,\"send_packet_us\":200,\"times_per_ip\":200,"
                  "\"max_punch_same\":2,\"max_stream_per_stun\":64,\"easy_punch_count_same_time\":32,"
                  "\"batch_punch_interval_time\":60,\"recv_buf_per_stream\":524288" +
                  s_.punch_extra + "}";
  ro.punch_second = R"({"candidate":[]})";  // no LAN address of the device helps across NATs
  // Without the relay the router names a port where nothing listens: that path fails at once.
  ro.relay_body = std::string("{\"server_list\":[{\"ip\":\"") + NatBed::relayAddr() + "\",\"port\":" +
                  std::to_string(s_.relay ? kRelayPort : 9) + ",\"time\":0}],\"uuid\":\"u-relay\",\"random\":" +
                  random +
                  ",\"create_time\":5000,\"free_heartbeat_time\":1000,\"free_heartbeat_timeout\":20000,"
                  "\"work_heartbeat_time\":1000,\"work_heartbeat_timeout\":20000}";
  bool up = false;
  wan_ = std::make_unique<Wan>(*bed_, ro, &up);
  if (!up) {
    error_ = "servers in the WAN";
    return;
  }
  ok_ = true;
}

// The session goes before the library, the library before the namespace guard, and the servers
// last, so the closing calls still have their peers. The library calls are skipped for what open()
// did not reach.
MappingBed::~MappingBed() {
  if (session_) {
    (void)jt_p2p_agent_stop_port_mapping(session_, nullptr);
    (void)jt_p2p_agent_stop_connect(session_, nullptr);
    (void)jt_p2p_agent_destroy_session(session_);
  }
  if (inited_) {
    (void)jt_p2p_agent_uninit(nullptr);
    // Taken out only after uninit, so that the log lines of the shutdown still reach the sink.
    wz_p2p_v1::agent_runtime::instance().set_test_sinks({}, {}, {});
  }
  in_client_.reset();
  devsim_.stop();
  wan_.reset();
  // P2P_BED_KEEP=1 keeps the logs (devsim.txt, p2p*.txt, router.txt) for a look afterwards.
  if (!dir_.empty() && !std::getenv("P2P_BED_KEEP")) httptest::sh("rm -rf '" + dir_ + "'");
}

bool MappingBed::start_devsim(const std::vector<std::string>& extra) {
  std::vector<std::string> args{"--devices",
                                "1",
                                "--protocols",
                                "webapi,p2pv1",
                                "--set",
                                std::string("p2pv1.stun=") + NatBed::stunAddr(1) + ":3478," + NatBed::stunAddr(2) +
                                    ":3478",
                                "--set",
                                std::string("p2pv1.relay=") + NatBed::relayAddr() + ":3480",
                                "--set",
                                "p2pv1.random=" + std::to_string(s_.random)};
  args.insert(args.end(), extra.begin(), extra.end());
  devsim_ = bed_->startDevsim(args, std::chrono::seconds(30), dir_ + "/devsim.txt");
  return devsim_.pid() > 0;
}

int MappingBed::map(uint16_t local_port, const std::string& protocol) {
  const int r = connect();
  return r != 0 ? r : start_mapping(local_port, protocol);
}

int MappingBed::connect() {
  const int r = open();
  return r != 0 ? r : jt_p2p_agent_start_connect(session_, "{\"timeout\":15000}");
}

int MappingBed::open() {
  // The library's threads start here, so they and their sockets live in the client LAN.
  in_client_ = std::make_unique<netbed::NsGuard>(bed_->enter(Side::Client));
  sink_ = std::make_shared<LogSink>();
  wz_p2p_v1::agent_runtime::instance().set_test_sinks({sink_}, {}, {});
  const std::string init = std::string("{\"log_name\":\"") + dir_ + "/p2p.txt\",\"jt iot router\":\"" + kDomain +
                           "\",\"ca_file\":\"" + httptest::certs().ca_cert + "\"}";
  int r = jt_p2p_agent_init(init.c_str());
  if (r != 0) return r;
  // Set only after init succeeded; the destructor calls uninit by this flag, also when the session
  // below cannot be created.
  inited_ = true;
  // For z the key is p2pz.simtest/out. The host part must be one of the names in router_cert()'s
  // subjectAltName, and the address is given here since public DNS does not know simtest.
  for (const char* region : {"z", "m", "a", "x"}) {
    const std::string loc = std::string("p2p") + region + "." + kDomain + "/out";
    wz_p2p_v1::domain_search::instance().add(loc);
    (void)wz_p2p_v1::domain_search::instance().update_from_json(
        loc, std::string("{\"ip_list\":[\"") + NatBed::routerAddr() + "\"],\"port\":" + std::to_string(kRouterPort) + "}",
        false);
  }
  const std::string id = "{\"id\":\"" + s_.did + "\"}";
  session_ = jt_p2p_agent_create_session(id.c_str());
  return session_ ? 0 : -1;
}

int MappingBed::router_connections() {
  return wan_->router->open_connections();
}

int MappingBed::start_mapping(uint16_t local_port, const std::string& protocol) {
  port_ = local_port;
  const std::string m = "{\"protocol\":\"" + protocol + "\",\"local_port\":" + std::to_string(local_port) + "}";
  return jt_p2p_agent_start_port_mapping(session_, m.c_str());
}

CurlResult MappingBed::curl(const std::string& path, int timeout_s) {
  CurlResult out;
  const std::string file = dir_ + "/curl.out";
  // Removes the previous result, so a transfer that fails leaves an empty body and not an old one.
  std::remove(file.c_str());
  // curl's own limit comes first: with timeout_s 20 the process gets 30 seconds, so a slow
  // transfer ends with curl's exit code.
  out.exit_code = bed_->run(Side::Client,
                            {"curl", "-s", "-S", "--max-time", std::to_string(timeout_s), "-o", file,
                             "http://127.0.0.1:" + std::to_string(port_) + path},
                            std::chrono::seconds(timeout_s + 10), dir_ + "/curl.err");
  std::ifstream in(file);
  out.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return out;
}

std::string MappingBed::log() { return sink_ ? sink_->text() : std::string(); }

// Searches the whole log since open(), so text from an earlier step matches at once.
bool MappingBed::wait_log(const std::string& text, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One more look for text that came during the last sleep; with a limit of 0 it is the only one.
  return log().find(text) != std::string::npos;
}

void MappingBed::hold_punching(bool held) {
  // Both switches happen in one call on the servers' single thread, so no datagram is handled
  // between them.
  wan_->call([this, held] {
    wan_->stun1->hold_pairing(held);
    wan_->stun2->hold_pairing(held);
  });
}

int MappingBed::relay_end_requests() {
  return wan_->call([this] { return wan_->relay->end_requests(); });
}

int MappingBed::relay_pairs() {
  return wan_->call([this] { return wan_->relay->pairs(); });
}

}  // namespace mappingbed
