/*
 * Exercises the agent's C interface from init to uninit, along with the singletons behind it. A
 * handle from session creation is recorded in global_config with its generation, and later calls
 * on that handle reach either a v1 session or, through p2p_session_wrapper, the scripted fake_v0.
 * Tests replace the router with an online-query callback that answers, refuses or stays silent,
 * which decides how a v1 connect ends. Log lines are captured in a string stream, so exact texts
 * and their number can be checked. The library's state lives in process-wide singletons, so
 * whatever one test sets must be reset before the next one runs.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "../v0/concurrent_stops.h"
#include "hl/base64.h"
#include "jt_p2p_agent.h"
#include "v0/common/p2p_session_wrapper.h"
#include "agent_runtime.h"
#include "v1/common/complex_stun.h"
#include "v1/common/global_config.h"
#include "v1/common/init_config.h"
#include "v1/common/io_context.h"
#include "shared/log.h"
#include "v1/common/session_p2p.h"
#include "v1/common/zero_id_area_list.h"

using wz_p2p_v1::global_config;
using namespace std::chrono_literals;

namespace {

// A scripted v0 session: records its calls and answers with fixed codes.
struct fake_v0 : wz_p2p::p2p_session {
  // Static because the library creates the sessions through the factory and tests never hold the
  // object. All instances therefore share one log and one init result, and SetUp resets both.
  static inline std::vector<std::string> log;
  static inline int init_result = 0;
  static void note(const std::string &s) { log.push_back(s); }
  int init(const char *) override { return init_result; }
  int uninit(const char *) override { note("uninit"); return 0; }
  // The unusual -22 lets a test recognise that an answer came from here and not from a v1 session.
  // A null text is recorded as "null", since building a std::string from a null pointer is
  // undefined.
  int start_connect(const char *j) override { note(std::string("start_connect:") + (j ? j : "null")); return -22; }
  int stop_connect(const char *) override { note("stop_connect"); return 0; }
  // The text must not be null here: it is appended directly, without the check that start_connect
  // makes.
  int start_port_mapping(const char *j) override { note(std::string("start_port_mapping:") + j); return 0; }
  int stop_port_mapping(const char *) override { note("stop_port_mapping"); return 0; }
  void end(int code) override { note("end:" + std::to_string(code)); }
  // proxy 2 marks a status filled by v0, where a v1 session that has no connection reports 255.
  int status(JT_P2P_STATUS *s) override {
    if (!s) return -1;
    s->proxy = 2;
    return 0;
  }
};

// Gives each test its own folder, captured log and fake v0 factory. It does not start the library:
// a test that needs it running calls init itself, while TearDown ends it in every case.
class Agent : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/p2pagentXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The second argument makes the sink flush after each message, so a line is in out_ as soon as
    // the sink has handled it.
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_, true);
    wz_p2p_v1::agent_runtime::instance().set_test_sinks({sink_}, {}, {});
    wz_p2p::p2p_session_wrapper::instance().set_factory([] { return std::make_shared<fake_v0>(); });
    fake_v0::log.clear();
    fake_v0::init_result = 0;
    wz_p2p_v1::session_p2p::set_online_query(nullptr);
  }
  void TearDown() override {
    // The result is ignored because many tests have already ended the library, or never started
    // it, and then get jt_p2p_uninitialized. Ending comes first, while the sinks and the folder
    // that a running library uses still exist.
    jt_p2p_agent_uninit(nullptr);
    // The sink refers to out_, which dies with the fixture, so the runtime must let go of it here.
    wz_p2p_v1::agent_runtime::instance().set_test_sinks({}, {}, {});
    wz_p2p::p2p_session_wrapper::instance().set_factory(nullptr);
    wz_p2p_v1::session_p2p::set_online_query(nullptr);
    // The folder is about to be deleted, and a later test must not find it still configured in the
    // singleton.
    global_config::instance().set_cache_directory({});
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // Passes the init code through, so a caller can expect success or a refusal. With only log_name
  // given, the log folder dir_ serves as the cache folder too.
  int init_here() {
    // No router: a v1 connect is answered -48 at once and nothing leaves the machine.
    const std::string json = R"({"log_name":")" + dir_ + R"(/p2p.txt"})";
    return jt_p2p_agent_init(json.c_str());
  }
  // The v1 log so far: the logger is asynchronous, and its release drains the queue (the rest of
  // the test then logs nothing).
  std::string v1_log() {
    wz_p2p_v1::log::instance().release();
    return out_.str();
  }
  // Counts overlapping matches, because the search resumes one character after the last hit: "aa"
  // is found twice in "aaa".
  static int count(const std::string &text, const std::string &what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }
  // Holds no trailing separator, so each use adds its own "/".
  std::string dir_;
  std::ostringstream out_;
  // Declared after out_ so that it is destroyed first; the sink keeps a reference to that stream.
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

}  // namespace

TEST(InitConfig, KeysDefaultsAndWrongTypes) {
  // The members after rc are compared only when rc is 0; in the failing rows they are mere
  // fillers.
  struct Case {
    const char *json;
    int rc;
    std::string v1_file, log_dir, cache_dir;
    int32_t size, count;
    uint32_t max_fd;
    std::string level;
  };
  // The folder is what precedes the last "/" or "\", separator included, and "_v1" goes before the
  // extension: "/var/log/app/p2p.txt" gives "/var/log/app/p2p_v1.txt". A name without an extension
  // gives no file and no folder. An empty log_name falls back to "log directory", and an explicit
  // cache_directory is kept as written, without an added separator. Zero for size, count or
  // descriptors selects the defaults 20, 3 and 0xFFFFFFFF. Broken JSON is -3, while valid JSON
  // that is not an object is -6.
  const Case cases[] = {
      {R"({"log_name":"/var/log/app/p2p.txt"})", 0, "/var/log/app/p2p_v1.txt", "/var/log/app/", "/var/log/app/", 20, 3,
       0xFFFFFFFF, "info"},
      {R"({"log_name":"C:\\logs\\p2p.log"})", 0, "C:\\logs\\p2p_v1.log", "C:\\logs\\", "C:\\logs\\", 20, 3, 0xFFFFFFFF,
       "info"},
      {R"({"log_name":"/var/log/p2plog"})", 0, "", "", "", 20, 3, 0xFFFFFFFF, "info"},
      {R"({"log_name":"","log directory":"/tmp/x.txt","cache_directory":"/c"})", 0, "/tmp/x_v1.txt", "/tmp/", "/c", 20,
       3, 0xFFFFFFFF, "info"},
      {R"({"log_file_size":0,"log_file_number":0,"max_fd_number":0,"log_level":"debug"})", 0, "", "", "", 20, 3,
       0xFFFFFFFF, "debug"},
      {R"({"log_file_size":4096,"log_file_number":5,"max_fd_number":100})", 0, "", "", "", 4096, 5, 100, "info"},
      // A value of the wrong type reads as missing.
      {R"({"log_file_size":"big","max_fd_number":-5,"log_name":{"a":1},"log_level":[1]})", 0, "", "", "", 20, 3,
       0xFFFFFFFF, "info"},
      {R"({"log_name":)", -3, "", "", "", 20, 3, 0xFFFFFFFF, "info"},
      {R"([1,2])", -6, "", "", "", 20, 3, 0xFFFFFFFF, "info"},
  };
  for (const auto &c : cases) {
    // A fresh object for each row, so a value parsed from one row cannot pass for a default in the
    // next.
    wz_p2p_v1::init_config cfg;
    EXPECT_EQ(wz_p2p_v1::init_config::parse(c.json, cfg), c.rc) << c.json;
    if (c.rc != 0) continue;
    EXPECT_EQ(cfg.v1_file, c.v1_file) << c.json;
    EXPECT_EQ(cfg.log_directory, c.log_dir) << c.json;
    EXPECT_EQ(cfg.cache_directory, c.cache_dir) << c.json;
    EXPECT_EQ(cfg.file_size_mib, c.size) << c.json;
    EXPECT_EQ(cfg.file_count, c.count) << c.json;
    EXPECT_EQ(cfg.max_fd_number, c.max_fd) << c.json;
    EXPECT_EQ(cfg.level_name, c.level) << c.json;
  }
  wz_p2p_v1::init_config cfg;
  ASSERT_EQ(wz_p2p_v1::init_config::parse(R"({"log_name":"/var/log/app/p2p.txt"})", cfg), 0);
  // The timeout and v0 files are derived from the same log_name as the v1 file, differing only in
  // the suffix put before the extension.
  EXPECT_EQ(cfg.timeout_file, "/var/log/app/p2p_timeout.txt");
  EXPECT_EQ(cfg.v0_file, "/var/log/app/p2p_v0.txt");
}

// Before init, calls that need the library answer jt_p2p_uninitialized, but a call on a handle
// fails earlier, at the handle lookup, with jt_p2p_session_not_found.
TEST_F(Agent, CallsBeforeInitReturnAtOnce) {
  JT_P2P_CREATE_PARAM p{};
  p.json = R"({"id":"AAz1234"})";
  EXPECT_EQ(jt_p2p_agent_create_session_v1(&p), nullptr);
  EXPECT_EQ(jt_p2p_agent_check_device_online(R"({"id":"AAz1234"})"), jt_p2p_uninitialized);
  // 0x1234 points to nothing, so the library has to look a handle up as a plain value before it
  // may dereference it.
  EXPECT_EQ(jt_p2p_agent_start_connect(reinterpret_cast<void *>(0x1234), "{}"), jt_p2p_session_not_found);
  EXPECT_EQ(jt_p2p_agent_uninit(nullptr), jt_p2p_uninitialized);
  EXPECT_STREQ(jt_p2p_agent_error_code_message(-8), "jt_p2p_session_not_found");
}

// A failed init must leave neither the network pool nor the runtime running, and must not count as
// the first init: the valid one that follows still returns 0.
TEST_F(Agent, BadInitJsonStartsNothingAndSecondInitIsRefused) {
  EXPECT_EQ(jt_p2p_agent_init("not json"), jt_p2p_parse_json_err);
  EXPECT_FALSE(wz_p2p_v1::net_pool::instance().started());
  EXPECT_EQ(jt_p2p_agent_init("[]"), jt_p2p_param_err);
  EXPECT_FALSE(wz_p2p_v1::agent_runtime::instance().running());

  ASSERT_EQ(init_here(), 0);
  EXPECT_TRUE(wz_p2p_v1::net_pool::instance().started());
  // The running library is kept and the caller gets a code of its own, not 0, so it can tell that
  // its settings were not what started it.
  EXPECT_EQ(init_here(), jt_p2p_already_success);
  EXPECT_EQ(jt_p2p_agent_uninit("{oops"), jt_p2p_parse_json_err);  // and everything keeps running
  EXPECT_TRUE(wz_p2p_v1::net_pool::instance().started());
  EXPECT_EQ(jt_p2p_agent_uninit("{}"), 0);
  EXPECT_FALSE(wz_p2p_v1::net_pool::instance().started());
  EXPECT_EQ(init_here(), 0);  // a later init runs again
  EXPECT_EQ(jt_p2p_agent_uninit(nullptr), 0);
  // Read from out_ directly and not through v1_log(), so uninit itself must have delivered the
  // queued lines by now.
  EXPECT_NE(out_.str().find("<jt_p2p_agent_init_v1> jt_p2p_success, version:2.0.4"), std::string::npos);
  EXPECT_NE(out_.str().find("<jt_p2p_agent_uninit> success"), std::string::npos);
}

TEST_F(Agent, InitWritesLogFilesAndReadsCachesFromTheLogFolder) {
  const std::string key = "iot.example.com";
  // The cache file is named "0+0" plus the base64url form of the key, an alphabet without "/", so
  // any key fits in one file name. The temporary stream closes at the end of the statement, so the
  // content is on disk before init reads it.
  std::ofstream(dir_ + "/0+0" + hl::base64url_encode(key) + ".txt")
      << R"({"regions":["a","m"],"refresh_time":24,"zero_id_regions_time":1700000000})";
  // Emptied after the file is written and before init, so a record found later can only have come
  // from that file.
  wz_p2p_v1::zero_id_area_list::instance().clear();
  ASSERT_EQ(init_here(), 0);
  EXPECT_EQ(global_config::instance().cache_directory(), dir_ + "/");
  wz_p2p_v1::zero_id_area_list::record r;
  ASSERT_TRUE(wz_p2p_v1::zero_id_area_list::instance().find(key, r));
  EXPECT_EQ(r.regions, (std::vector<std::string>{"a", "m"}));
  // Ends the library before the files are examined, so the size check does not race with the
  // asynchronous logger.
  ASSERT_EQ(jt_p2p_agent_uninit(nullptr), 0);
  struct stat st {};
  EXPECT_EQ(stat((dir_ + "/p2p_v1.txt").c_str(), &st), 0);
  EXPECT_GT(st.st_size, 0);
  EXPECT_EQ(stat((dir_ + "/p2p_v0.txt").c_str(), &st), 0);
  EXPECT_EQ(stat((dir_ + "/p2p_timeout.txt").c_str(), &st), 0);
}

TEST_F(Agent, CacheFolderIsCreatedOwnerOnly) {
  const std::string cache = dir_ + "/cache";
  const std::string json = R"({"cache_directory":")" + cache + R"("})";
  ASSERT_EQ(jt_p2p_agent_init(json.c_str()), 0);
  struct stat st {};
  ASSERT_EQ(stat(cache.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must be exactly read,
  // write and search for the owner.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Agent, LegacyIdsAlternateBetweenGenerations) {
  ASSERT_EQ(init_here(), 0);
  // The process id varies the id from run to run, and the suffix keeps it apart from the ids of
  // other tests here, so the alternation starts with no entry for it.
  const std::string id = "kq" + std::to_string(getpid()) + "alt";
  const std::string json = R"({"id":")" + id + R"("})";
  std::vector<uint8_t> versions, table;
  std::vector<void *> handles;
  for (int i = 0; i < 3; ++i) {
    void *h = jt_p2p_agent_create_session(json.c_str());
    ASSERT_NE(h, nullptr);
    handles.push_back(h);
    versions.push_back(global_config::instance().get_p2p_session_version(h));
    table.push_back(global_config::instance().alternation_version(id));
  }
  // An id without an entry starts with v1, and each creation then flips the generation: 1, 0, 1.
  // The table holds the generation used last, so it reads the same after each step.
  EXPECT_EQ(versions, (std::vector<uint8_t>{1, 0, 1}));
  EXPECT_EQ(table, (std::vector<uint8_t>{1, 0, 1}));
  for (void *h : handles) EXPECT_EQ(jt_p2p_agent_destroy_session(h), 0);

  // Upper case is not the legacy prefix: always v1, no table entry.
  for (int i = 0; i < 2; ++i) {
    void *h = jt_p2p_agent_create_session(R"({"id":"KQ123456"})");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(global_config::instance().get_p2p_session_version(h), 1);
    EXPECT_EQ(jt_p2p_agent_destroy_session(h), 0);
  }
  // 2 is the answer for an id that has no entry, distinct from the generations 0 and 1.
  EXPECT_EQ(global_config::instance().alternation_version("KQ123456"), 2);
}

TEST_F(Agent, LearnedVersionWinsUntilTheIdGoesOffline) {
  ASSERT_EQ(init_here(), 0);
  const std::string id = "kq" + std::to_string(getpid()) + "learn";
  const std::string json = R"({"id":")" + id + R"("})";
  global_config::instance().set_learned_version_0(id);
  // Two rounds are needed: alternation would give 1 and then 0, so two zeros in a row show that
  // the learned version decides.
  for (int i = 0; i < 2; ++i) {
    void *h = jt_p2p_agent_create_session(json.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(global_config::instance().get_p2p_session_version(h), 0);
    EXPECT_EQ(jt_p2p_agent_destroy_session(h), 0);
  }
  // Sessions made by the learned version leave no trace in the alternation table, which still has
  // no entry.
  EXPECT_EQ(global_config::instance().alternation_version(id), 2);
  // From here the learned version no longer decides. The next session takes part in the
  // alternation again, so it is v1 and the table records 1.
  global_config::instance().move_learned_to_alternation(id);
  void *h = jt_p2p_agent_create_session(json.c_str());
  EXPECT_EQ(global_config::instance().get_p2p_session_version(h), 1);
  EXPECT_EQ(global_config::instance().alternation_version(id), 1);
  EXPECT_EQ(jt_p2p_agent_destroy_session(h), 0);
}

TEST_F(Agent, StaleAndForeignHandlesGiveMinus8WithTwoErrorLines) {
  ASSERT_EQ(init_here(), 0);
  void *h = jt_p2p_agent_create_session(R"({"id":"AAz1234"})");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(jt_p2p_agent_destroy_session(h), 0);
  EXPECT_EQ(jt_p2p_agent_destroy_session(h), jt_p2p_session_not_found);
  EXPECT_EQ(jt_p2p_agent_start_connect(h, "{}"), jt_p2p_session_not_found);
  JT_P2P_STATUS st{};
  st.size = sizeof st;
  // An invented address must be refused in the same way as a released handle, without being read.
  EXPECT_EQ(jt_p2p_agent_status(reinterpret_cast<void *>(0xdead0), &st), jt_p2p_session_not_found);
  EXPECT_EQ(jt_p2p_agent_stop_connect(nullptr, nullptr), jt_p2p_session_not_found);
  // Taken before the last session is created, because fetching the log releases the logger and
  // later lines are lost.
  const std::string log = v1_log();
  // Four lookups failed: the second destroy, start_connect on the released handle, status on the
  // invented one and stop_connect on null. The first destroy succeeded and adds no line.
  EXPECT_EQ(count(log, "===<get_p2p_session_version>, not_found_for_"), 4);
  EXPECT_EQ(count(log, "===<jt_p2p_agent_destroy_session>, sess_not_found, sess:"), 1);
  EXPECT_EQ(count(log, "===<jt_p2p_agent_start_connect>, sess_not_found, sess:"), 1);
  EXPECT_EQ(count(log, "===<jt_p2p_agent_status>, sess_not_found, sess:0xdead0"), 1);
  // A new session never gets a handle that was released.
  void *h2 = jt_p2p_agent_create_session(R"({"id":"AAz1234"})");
  // If handles were reused, a caller still holding the old one would silently operate the new
  // session.
  EXPECT_NE(h2, h);
  EXPECT_EQ(jt_p2p_agent_destroy_session(h2), 0);
}

TEST_F(Agent, BadSessionJsonGivesNullAndOneLine) {
  ASSERT_EQ(init_here(), 0);
  const std::string id = "kq" + std::to_string(getpid()) + "bad";
  EXPECT_EQ(jt_p2p_agent_create_session(R"({"ID":"x"})"), nullptr);
  EXPECT_EQ(jt_p2p_agent_create_session("nope"), nullptr);
  EXPECT_EQ(jt_p2p_agent_create_session(R"({"id":"AAz"})"), nullptr);  // v1 refuses 3 characters
  // Only the first two calls count: "ID" is not the key "id", and "nope" is not JSON. The
  // three-character id parses, so its refusal comes later and without this line.
  EXPECT_EQ(count(v1_log(), "===<jt_p2p_agent_create_session>, parse_json_failed"), 2);
  fake_v0::init_result = -1;  // a failed v0 creation leaves the alternation table alone
  // An entry of 1 makes v0 the next choice, and its init is set to fail. The entry must still be 1
  // afterwards, so that another attempt would choose v0 again and not skip to v1.
  global_config::instance().set_alternation_version(id, 1);
  EXPECT_EQ(jt_p2p_agent_create_session((R"({"id":")" + id + R"("})").c_str()), nullptr);
  EXPECT_EQ(global_config::instance().alternation_version(id), 1);
}

TEST_F(Agent, V0SessionsAreRoutedToTheirObject) {
  ASSERT_EQ(init_here(), 0);
  void *h = jt_p2p_agent_create_session_v1(nullptr);  // no record: v0
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(global_config::instance().get_p2p_session_version(h), 0);
  EXPECT_EQ(jt_p2p_agent_start_connect(h, R"({"id":"kq1","timeout":1})"), -22);
  EXPECT_EQ(jt_p2p_agent_start_port_mapping(h, R"({"protocol":"http","local_port":1})"), 0);
  JT_P2P_STATUS st{};
  EXPECT_EQ(jt_p2p_agent_status(h, &st), 0);
  EXPECT_EQ(st.proxy, 2);
  // The null pointer reaches the v0 object, whose own -1 comes back; a v1 session answers the same
  // call with jt_p2p_app_stopped.
  EXPECT_EQ(jt_p2p_agent_status(h, nullptr), -1);
  EXPECT_EQ(jt_p2p_agent_stop_port_mapping(h, nullptr), 0);
  EXPECT_EQ(jt_p2p_agent_stop_connect(h, nullptr), 0);
  EXPECT_EQ(jt_p2p_agent_destroy_session(h), 0);
  // The texts arrive unchanged and in call order. status records nothing in the fake, and
  // destroying the handle shows up as "uninit".
  EXPECT_EQ(fake_v0::log, (std::vector<std::string>{R"(start_connect:{"id":"kq1","timeout":1})",
                                                    R"(start_port_mapping:{"protocol":"http","local_port":1})",
                                                    "stop_port_mapping", "stop_connect", "uninit"}));
  EXPECT_EQ(jt_p2p_agent_start_connect(h, "{}"), jt_p2p_session_not_found);
  // Without a v0 session class no v0 session is made.
  wz_p2p::p2p_session_wrapper::instance().set_factory(nullptr);
  EXPECT_EQ(jt_p2p_agent_create_session_v1(nullptr), nullptr);
}

TEST_F(Agent, V0SerialNumbersCountUpAndAreNotReused) {
  auto &w = wz_p2p::p2p_session_wrapper::instance();
  const uint32_t a = w.add(std::make_shared<fake_v0>());
  const uint32_t b = w.add(std::make_shared<fake_v0>());
  // The exact number depends on earlier tests, since the wrapper is shared by the whole process;
  // only the lower bound of 2 is fixed.
  EXPECT_GE(a, 2u);
  EXPECT_EQ(b, a + 1);
  EXPECT_TRUE(w.take(a));
  EXPECT_FALSE(w.take(a));
  // The number a is free by now but must not come back. With a = 2 and b = 3, this one is 4.
  EXPECT_EQ(w.add(std::make_shared<fake_v0>()), b + 1);
  // Takes out the remaining sessions, so none stays in the shared wrapper after the test.
  EXPECT_TRUE(w.take(b));
  EXPECT_TRUE(w.take(b + 1));
}

TEST_F(Agent, V1SessionConnectStatusAndStops) {
  ASSERT_EQ(init_here(), 0);
  JT_P2P_CREATE_PARAM p{};
  p.json = R"({"id":"AAz1234"})";
  void *h = jt_p2p_agent_create_session_v1(&p);
  ASSERT_NE(h, nullptr);

  // No router manager: the connect fails at once.
  EXPECT_EQ(jt_p2p_agent_start_connect(h, nullptr), jt_p2p_iot_router_empty);

  // A router that answers: its code comes back.
  wz_p2p_v1::session_p2p::set_online_query([](const std::string &, std::weak_ptr<wz_p2p_v1::session_p2p> s) {
    if (auto sp = s.lock()) sp->handle_id_online_status(jt_p2p_id_offline);
    return 0;
  });
  EXPECT_EQ(jt_p2p_agent_start_connect(h, nullptr), jt_p2p_id_offline);

  JT_P2P_STATUS st;
  // A recognisable fill shows which bytes the call writes: those that still hold 0x5A afterwards
  // were left alone.
  std::memset(&st, 0x5A, sizeof st);
  st.size = sizeof st;
  EXPECT_EQ(jt_p2p_agent_status(h, &st), 0);
  EXPECT_EQ(st.size, 564);
  EXPECT_EQ(st.proxy, 255);
  EXPECT_EQ(st.support, 0u);
  EXPECT_EQ(st.reserved[255], 0);
  std::memset(&st, 0x5A, sizeof st);
  // On input, size limits how much may be written. Five bytes reach proxy, which becomes 255, and
  // end before reserved0, which keeps its fill. This protects a caller built with a shorter
  // structure.
  st.size = 5;  // only the caller's 5 bytes
  EXPECT_EQ(jt_p2p_agent_status(h, &st), 0);
  EXPECT_EQ(st.size, 5);
  EXPECT_EQ(st.proxy, 255);
  EXPECT_EQ(st.reserved0[0], 0x5A);
  EXPECT_EQ(jt_p2p_agent_status(h, nullptr), jt_p2p_app_stopped);

  EXPECT_EQ(jt_p2p_agent_start_port_mapping(h, nullptr), jt_p2p_param_err);
  EXPECT_EQ(jt_p2p_agent_start_port_mapping(h, "{"), jt_p2p_parse_json_err);

  // A router that never answers: stop_connect ends the wait with -23.
  wz_p2p_v1::session_p2p::set_online_query([](const std::string &, std::weak_ptr<wz_p2p_v1::session_p2p>) { return 0; });
  // Runs on another thread, because the connect blocks until the stop below. Checking that it is
  // still pending first shows that the stop ends a real wait and not a call that had already
  // failed.
  v0test::bounded_call waiting([h] { return jt_p2p_agent_start_connect(h, nullptr); });
  EXPECT_TRUE(waiting.pending(200ms));
  EXPECT_EQ(jt_p2p_agent_stop_connect(h, nullptr), 0);
  EXPECT_EQ(waiting.result(), std::optional<int>(jt_p2p_app_stopped));
  EXPECT_EQ(jt_p2p_agent_start_connect(h, nullptr), jt_p2p_app_stopped);  // stopping for good
  EXPECT_EQ(jt_p2p_agent_destroy_session(h), 0);
}

TEST_F(Agent, V1SessionObjectLifeCycle) {
  ASSERT_EQ(init_here(), 0);
  // The sessions are built directly here and need a context from the pool, so the library must
  // have been started first.
  auto &ctx = wz_p2p_v1::net_pool::instance().get();
  auto three = std::make_shared<wz_p2p_v1::session_p2p>(ctx, "AAz", nullptr);
  // Three characters are too few for an id; the four of "AAz1" below are accepted.
  EXPECT_EQ(three->start_outside(), jt_p2p_wrong_id);
  auto s = std::make_shared<wz_p2p_v1::session_p2p>(ctx, "AAz1", nullptr);
  EXPECT_EQ(s->start_outside(), 0);
  // Starting twice is harmless, but a stop is final: the start after it is refused with
  // jt_p2p_app_stopped.
  EXPECT_EQ(s->start_outside(), 0);
  EXPECT_EQ(s->stop_outside(), 0);
  EXPECT_EQ(s->start_outside(), jt_p2p_app_stopped);
  auto never = std::make_shared<wz_p2p_v1::session_p2p>(ctx, "AAz2", nullptr);
  // Stopping needs no earlier start, and still marks the session as stopped.
  EXPECT_EQ(never->stop_outside(), 0);
  EXPECT_TRUE(never->is_stopped());
  EXPECT_EQ(never->stop_connect(nullptr), 0);  // not started: 0 at once
}

TEST_F(Agent, CheckOnlineRoutesAndParses) {
  ASSERT_EQ(init_here(), 0);
  EXPECT_EQ(jt_p2p_agent_check_device_online("{"), jt_p2p_parse_json_err);
  // A missing id gives the same code as broken JSON, while an id that is present but empty has its
  // own code.
  EXPECT_EQ(jt_p2p_agent_check_device_online(R"({"x":1})"), jt_p2p_parse_json_err);
  EXPECT_EQ(jt_p2p_agent_check_device_online(R"({"id":""})"), jt_p2p_id_err);
  wz_p2p_v1::session_p2p::set_online_query([](const std::string &did, std::weak_ptr<wz_p2p_v1::session_p2p> s) {
    // The answer depends on the id received, so the two checks below also show that the id arrives
    // unchanged.
    if (auto sp = s.lock()) sp->handle_id_online_status(did == "AAzon" ? 0 : jt_p2p_id_offline);
    return 0;
  });
  EXPECT_EQ(jt_p2p_agent_check_device_online(R"({"id":"AAzon"})"), 0);
  EXPECT_EQ(jt_p2p_agent_check_device_online(R"({"id":"AAzoff"})"), jt_p2p_id_offline);
  EXPECT_EQ(jt_p2p_agent_check_device_online(nullptr), -22);  // v0 check with a null text
  // This is the first entry because SetUp emptied the log and the v1 checks above never touch the
  // fake.
  EXPECT_EQ(fake_v0::log.front(), "start_connect:null");
}

TEST_F(Agent, LogLevelAndPlmn) {
  EXPECT_EQ(jt_p2p_agent_set_log_level(nullptr), 0);
  EXPECT_EQ(jt_p2p_agent_set_log_level("x"), jt_p2p_parse_json_err);
  EXPECT_EQ(jt_p2p_agent_set_log_level(R"({"level":"warning"})"), 0);
  // Both spellings of the level are accepted.
  EXPECT_EQ(jt_p2p_agent_set_log_level(R"({"level":"warn"})"), 0);
  EXPECT_EQ(jt_p2p_set_operator_plmn("46001"), 0);
  EXPECT_EQ(global_config::instance().operator_plmn(), "46001");
  // Null clears the stored operator and is not an error.
  EXPECT_EQ(jt_p2p_set_operator_plmn(nullptr), 0);
  EXPECT_EQ(global_config::instance().operator_plmn(), "");
}

namespace {
// Runs call on a thread of its own; its result, or nothing when it has not returned by the
// deadline (the thread is then left behind, blocked).
std::optional<int> within(std::chrono::milliseconds deadline, std::function<int()> call) {
  // Shared between this function and the thread, because a call that overruns the deadline may set
  // its result long after this function has returned.
  auto done = std::make_shared<std::promise<int>>();
  auto fut = done->get_future();
  // Detached, since joining, or the destructor of a std::async future, would wait for a blocked
  // call and defeat the deadline.
  std::thread([done, call = std::move(call)] { done->set_value(call()); }).detach();
  if (fut.wait_for(deadline) != std::future_status::ready)
    return std::nullopt;
  return fut.get();
}
}  // namespace

TEST_F(Agent, SessionCallsAfterUninitReturnAtOnceWithMinus37) {
  ASSERT_EQ(init_here(), 0);
  struct Case {
    const char *name;
    std::function<int(void *)> call;
  };
  // Static, so the lambda without captures can name it, and so it still exists for a status call
  // left behind on its thread.
  static JT_P2P_STATUS st{};
  st.size = sizeof st;
  const std::vector<Case> cases = {
      {"destroy", [](void *h) { return jt_p2p_agent_destroy_session(h); }},
      {"start_connect", [](void *h) { return jt_p2p_agent_start_connect(h, nullptr); }},
      {"stop_connect", [](void *h) { return jt_p2p_agent_stop_connect(h, nullptr); }},
      {"start_port_mapping",
       [](void *h) { return jt_p2p_agent_start_port_mapping(h, R"({"protocol":"http","local_port":0})"); }},
      {"stop_port_mapping", [](void *h) { return jt_p2p_agent_stop_port_mapping(h, nullptr); }},
      {"status", [](void *h) { return jt_p2p_agent_status(h, &st); }},
  };
  JT_P2P_CREATE_PARAM p{};
  p.json = R"({"id":"AAz1234"})";
  std::vector<void *> v1, v0;
  // Each case gets its own pair of handles, one per generation, because the destroy case consumes
  // the ones it is given.
  for (size_t i = 0; i < cases.size(); ++i) {
    v1.push_back(jt_p2p_agent_create_session_v1(&p));
    v0.push_back(jt_p2p_agent_create_session_v1(nullptr));
    ASSERT_NE(v1.back(), nullptr);
    ASSERT_NE(v0.back(), nullptr);
  }
  // One connect waits for a router that never answers while the library ends.
  wz_p2p_v1::session_p2p::set_online_query([](const std::string &, std::weak_ptr<wz_p2p_v1::session_p2p>) { return 0; });
  void *waiting = jt_p2p_agent_create_session_v1(&p);
  ASSERT_NE(waiting, nullptr);
  auto done = std::make_shared<std::promise<int>>();
  auto in_flight = done->get_future();
  std::thread([done, waiting] { done->set_value(jt_p2p_agent_start_connect(waiting, nullptr)); }).detach();
  // A timeout is the wanted result: it shows the connect is really blocked when uninit begins.
  EXPECT_EQ(in_flight.wait_for(200ms), std::future_status::timeout);

  ASSERT_EQ(jt_p2p_agent_uninit(nullptr), 0);
  ASSERT_EQ(in_flight.wait_for(10s), std::future_status::ready) << "a connect in flight outlived uninit";
  // A connect cut off by uninit reports jt_p2p_uninitialized, unlike one ended by stop_connect,
  // which reports jt_p2p_app_stopped.
  EXPECT_EQ(in_flight.get(), jt_p2p_uninitialized);
  for (size_t i = 0; i < cases.size(); ++i) {
    for (void *h : {v1[i], v0[i]}) {
      // Given a deadline, so a call that hangs on the stopped library fails with the name of its
      // case and does not freeze the whole run.
      const auto rc = within(5s, [&c = cases[i], h] { return c.call(h); });
      ASSERT_TRUE(rc.has_value()) << cases[i].name << " did not return after uninit";
      EXPECT_EQ(*rc, jt_p2p_uninitialized) << cases[i].name;
    }
  }
  // destroy released its handles; the others are released now, and stale ones stay unknown.
  EXPECT_EQ(jt_p2p_agent_destroy_session(v1[0]), jt_p2p_session_not_found);
  for (size_t i = 1; i < cases.size(); ++i) {
    EXPECT_EQ(jt_p2p_agent_destroy_session(v1[i]), jt_p2p_uninitialized);
    EXPECT_EQ(jt_p2p_agent_destroy_session(v0[i]), jt_p2p_uninitialized);
  }
  EXPECT_EQ(jt_p2p_agent_destroy_session(waiting), jt_p2p_uninitialized);
}

extern "C" {
// C linkage makes these names match functions compiled as C, where names are not mangled.
size_t c_side_status_size(void);
size_t c_side_current_region_offset(void);
size_t c_side_create_param_size(void);
int c_side_uninitialized(void);
int c_side_protocol_err(void);
}

// The header is a C header: a C translation unit includes it and agrees on the layout and codes.
TEST(AgentHeader, CompilesAsCWithTheSameLayoutAndCodes) {
  EXPECT_EQ(c_side_status_size(), sizeof(JT_P2P_STATUS));
  // Equal sizes alone would not reveal members that moved within the structure, so the offset of
  // one member is compared too.
  EXPECT_EQ(c_side_current_region_offset(), offsetof(JT_P2P_STATUS, current_region));
  EXPECT_EQ(c_side_create_param_size(), sizeof(JT_P2P_CREATE_PARAM));
  EXPECT_EQ(c_side_uninitialized(), jt_p2p_uninitialized);
  EXPECT_EQ(c_side_protocol_err(), jt_p2p_protocol_err);
}

// The caches steer where the library connects: a cache folder is taken only when it is a real
// folder of this user that nobody else may write to; otherwise the library runs without caches.
// The folder is judged by what it is once resolved, not by how it is written: a link given
// with "." components is the link, and nothing is written through it.
TEST_F(Agent, CacheFolderThatIsALinkOrNotPrivateIsRefused) {
  struct Case {
    const char *name;
    std::function<bool(const std::string &path)> make;  // false: case not possible here
    bool taken;
    const char *separators = "";  // after the path as it is given
  };
  // The folder behind the links would itself be acceptable, so a refused link is refused for being
  // a link and not for its target's permissions.
  const std::string target = dir_ + "/private";
  ASSERT_EQ(mkdir(target.c_str(), 0700), 0);
  // A trailing separator or "/." makes the system follow a link, so a check on the path as written
  // would see the private folder behind it; these rows cover the variants. The same endings on a
  // real folder must still be accepted. "/.." names dir_, not the folder made, and is refused.
  // new_folder prepares nothing, since init has to create it. The permission rows call chmod after
  // mkdir because the umask may remove bits from the mode mkdir is given.
  const std::vector<Case> cases = {
      {"own_private_folder", [](const std::string &p) { return mkdir(p.c_str(), 0700) == 0; }, true},
      {"new_folder", [](const std::string &) { return true; }, true},
      {"link_to_private_folder", [&](const std::string &p) { return symlink(target.c_str(), p.c_str()) == 0; }, false},
      {"link_given_with_separators",
       [&](const std::string &p) { return symlink(target.c_str(), p.c_str()) == 0; }, false, "//"},
      {"folder_given_with_separators", [](const std::string &p) { return mkdir(p.c_str(), 0700) == 0; }, true, "//"},
      {"link_given_with_dot", [&](const std::string &p) { return symlink(target.c_str(), p.c_str()) == 0; }, false,
       "/."},
      {"link_given_with_dot_and_separator",
       [&](const std::string &p) { return symlink(target.c_str(), p.c_str()) == 0; }, false, "/./"},
      {"link_given_with_dots", [&](const std::string &p) { return symlink(target.c_str(), p.c_str()) == 0; }, false,
       "/./."},
      {"folder_given_with_dot", [](const std::string &p) { return mkdir(p.c_str(), 0700) == 0; }, true, "/./"},
      {"path_ending_in_its_parent", [](const std::string &p) { return mkdir(p.c_str(), 0700) == 0; }, false, "/.."},
      {"writable_by_others",
       [](const std::string &p) { return mkdir(p.c_str(), 0700) == 0 && chmod(p.c_str(), 0707) == 0; }, false},
      {"writable_by_group",
       [](const std::string &p) { return mkdir(p.c_str(), 0700) == 0 && chmod(p.c_str(), 0770) == 0; }, false},
      {"owned_by_another_user",
       [](const std::string &p) { return geteuid() == 0 && mkdir(p.c_str(), 0700) == 0 && chown(p.c_str(), 65534, 65534) == 0; },
       false},
      {"regular_file", [](const std::string &p) { return static_cast<bool>(std::ofstream(p) << "x"); }, false},
  };
  for (const auto &c : cases) {
    const std::string path = dir_ + "/" + c.name;
    if (!c.make(path)) {
      // Only the change of owner may be impossible here; failing to prepare another case is an
      // error, not a reason to skip.
      ASSERT_STREQ(c.name, "owned_by_another_user") << "could not prepare the case";
      continue;  // needs root to give a folder away
    }
    const std::string given = path + c.separators;
    const std::string json = R"({"log_name":")" + dir_ + R"(/p2p.txt","cache_directory":")" + given + R"("})";
    ASSERT_EQ(jt_p2p_agent_init(json.c_str()), 0) << c.name;
    // A taken folder is stored exactly as given, extra separators included. A refused one leaves
    // the setting empty and does not fall back to the log folder, although log_name is set.
    EXPECT_EQ(global_config::instance().cache_directory(), c.taken ? given : std::string()) << c.name;
    // A cache write lands in a taken folder only; never in the link's target.
    wz_p2p_v1::complex_stun::instance().save();
    struct stat st {};
    // Looks through the path as given, so for a link this follows it into the target and would
    // find a file written there.
    EXPECT_EQ(stat((given + "/complex_stun_cache_config.txt").c_str(), &st) == 0, c.taken) << c.name;
    EXPECT_NE(stat((target + "/complex_stun_cache_config.txt").c_str(), &st), 0) << c.name;
    // Removes a file that should not be there, so one failing row does not make the later link
    // rows fail too.
    unlink((target + "/complex_stun_cache_config.txt").c_str());  // each case on its own
    // Without this, the next row's init would return jt_p2p_already_success and its cache folder
    // would never be judged.
    ASSERT_EQ(jt_p2p_agent_uninit(nullptr), 0);
  }
}

// Without a cache folder the complex punching time is not read from the file system's root: run
// in a child whose root is a folder holding such a file.
TEST_F(Agent, NoCacheFolderReadsNoFileAtTheRoot) {
  if (geteuid() != 0)
    GTEST_SKIP() << "chroot needs root";
  std::ofstream(dir_ + "/complex_stun_cache_config.txt") << R"({"complex_stun_time": 1700000000})";
  // The same file in a cache folder is read: the check below can see a read.
  global_config::instance().set_cache_directory(dir_);
  wz_p2p_v1::complex_stun::instance().read_from_cache_file();
  ASSERT_EQ(std::chrono::duration_cast<std::chrono::seconds>(
                wz_p2p_v1::complex_stun::instance().last().time_since_epoch()).count(),
            1700000000);
  // With an empty folder, simply joining folder, "/" and file name would give a path at the root,
  // which is the read ruled out below.
  global_config::instance().set_cache_directory({});
  // chroot cannot be undone and affects the whole process, so it happens in a child.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // chroot does not move the working directory, so chdir has to follow. _exit ends the child
    // without running the exit handlers and stream flushes it inherited from the test program.
    if (chroot(dir_.c_str()) != 0 || chdir("/") != 0)
      _exit(2);
    wz_p2p_v1::complex_stun::instance().read_from_cache_file();
    // The child inherits 1700000000 from the read above, so exit code 0 requires that reading
    // without a cache folder sets the time back to the epoch.
    _exit(wz_p2p_v1::complex_stun::instance().last().time_since_epoch().count() == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The exit code is meaningful only for a child that exited normally, so one killed by a signal
  // fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the file at the root was read; 2: no chroot";
}
