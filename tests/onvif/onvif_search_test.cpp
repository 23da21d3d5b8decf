// The facade's discovery search: ordering and collapsing of matches, and the whole road in the
// namespace test bed against devsim (with onvif-util as an independent client of devsim).
#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CostlyProbeAnswers.h"
#include "JTOnvif.h"
#include "NetBed.h"
#include "ThreadHold.h"
#include "hl/module_versions_manager.h"
#include "search.h"

using namespace std::chrono_literals;

namespace onvif_search_test {

namespace {

nvc_probe_item_s match(const char *ip, const char *mac, int port = 80) {
  nvc_probe_item_s m{};
  snprintf(m.ip, sizeof m.ip, "%s", ip);
  snprintf(m.mac, sizeof m.mac, "%s", mac);
  m.port = port;
  return m;
}

TEST(OnvifSearchResults, SortedByMacWithRepeatsCollapsedAndMaclessKept) {
  auto out = wz_onvifs::search_done::arrange({
      match("10.0.0.1", "00-12-ab-34-cd-56"),
      match("10.0.0.2", ""),
      match("10.0.0.3", "00-12-ab-34-cd-57"),
      match("10.0.0.4", "00-12-ab-34-cd-56"),
      match("10.0.0.5", ""),
      match("10.0.0.6", "0012ab"),
  });
  ASSERT_EQ(out.size(), 5u);
  EXPECT_STREQ(out[0].mac, "00-12-ab-34-cd-57");
  EXPECT_STREQ(out[1].mac, "00-12-ab-34-cd-56");
  EXPECT_STREQ(out[2].mac, "0012ab");
  EXPECT_STREQ(out[3].mac, "");
  EXPECT_STREQ(out[4].mac, "");
}

int no_match(nvc_probe_item_s *, void **) { return 0; }

const char kProbeId[] = "urn:uuid:0a1b2c3d-0000-4000-8000-00124b34cd56";

// A device's ProbeMatches whose RelatesTo is written as `relates_to`.
std::string probe_answer(const std::string &relates_to) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:a=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
         "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\">"
         "<env:Header><a:MessageID>urn:uuid:77777777-0000-4000-8000-000000000001</a:MessageID>"
         "<a:RelatesTo>" + relates_to + "</a:RelatesTo>"
         "<a:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</a:Action>"
         "</env:Header><env:Body><d:ProbeMatches><d:ProbeMatch>"
         "<a:EndpointReference><a:Address>urn:uuid:4d454930-0000-1000-8000-00124b34cd56</a:Address>"
         "</a:EndpointReference><d:Types>dn:NetworkVideoTransmitter</d:Types>"
         "<d:XAddrs>http://192.168.1.64/onvif/device_service</d:XAddrs>"
         "<d:MetadataVersion>1</d:MetadataVersion></d:ProbeMatch></d:ProbeMatches></env:Body></env:Envelope>";
}

// The answer declared ISO-8859-1 instead of UTF-8.
std::string latin1(std::string answer) {
  const std::string utf8 = "encoding=\"UTF-8\"";
  answer.replace(answer.find(utf8), utf8.size(), "encoding=\"ISO-8859-1\"");
  return answer;
}

// A ProbeMatches names the probe's MessageID as it is. Spelt any other way (references, an
// entity, CDATA, a comment, a processing instruction, an overlong UTF-8 form that a decoder may
// read as the same character) it is no answer: the check before the parse and the parse agree.
TEST(OnvifProbeAnswers, TheCheckAndTheParseAgreeOnEverySpelling) {
  const std::string id = kProbeId;
  const std::string tail = id.substr(9);  // after "urn:uuid:"
  // "urn:uuid:" with its 'r' as the given overlong UTF-8 bytes.
  const auto overlong_r = [&](const char *r) { return "u" + std::string(r) + "n:uuid:" + tail; };
  struct Case {
    const char *name;
    std::string datagram;
    bool answer;
  };
  const std::vector<Case> cases = {
      {"as it is", probe_answer(id), true},
      {"with white space around it", " \n" + probe_answer(" " + id + " "), true},
      {"after a byte order mark", "\xEF\xBB\xBF" + probe_answer(id), true},
      {"with other text in plain UTF-8", probe_answer(id) + "<!-- caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\xB7 -->", true},
      {"character references", probe_answer("urn&#x3a;uuid&#58;" + tail), false},
      {"an entity", probe_answer("urn:uuid:" + tail.substr(0, 4) + "&amp;" + tail.substr(4)), false},
      {"a CDATA section", probe_answer("urn:uuid:<![CDATA[" + tail.substr(0, 4) + "]]>" + tail.substr(4)), false},
      {"a comment", probe_answer("urn:uu<!-- split -->id:" + tail), false},
      {"a processing instruction", probe_answer("urn:uu<?split?>id:" + tail), false},
      {"an overlong 2-byte form", probe_answer(overlong_r("\xC1\xB2")), false},
      {"an overlong 3-byte form", probe_answer(overlong_r("\xE0\x81\xB2")), false},
      {"an overlong 4-byte form", probe_answer(overlong_r("\xF0\x80\x81\xB2")), false},
      {"as it is, beside an overlong form", probe_answer(id) + "<!--\xC1\xB2-->", false},
      {"as it is, beside a surrogate", probe_answer(id) + "<!--\xED\xA0\x80-->", false},
      {"as it is, beside a cut sequence", probe_answer(id) + "<!--\xE2\x82-->", false},
      // Declared ISO-8859-1, the same bytes are two letters each: no other spelling of the name.
      {"an overlong 2-byte form, declared ISO-8859-1", latin1(probe_answer(overlong_r("\xC1\xB2"))), false},
      {"as it is, beside bytes overlong in UTF-8, declared ISO-8859-1", latin1(probe_answer(id) + "<!--\xC1\xB2-->"), true},
      {"answering another probe", probe_answer("urn:uuid:0a1b2c3d-0000-4000-8000-00124b34cd57"), false},
      {"cut", probe_answer(id).substr(0, 300), false},
  };
  for (const auto &c : cases) {
    nvc_probe_item_s item;
    EXPECT_EQ(nvc_may_answer_probe(c.datagram.data(), c.datagram.size(), kProbeId), c.answer) << c.name;
    const bool taken = nvc_read_probe_answer(c.datagram.data(), c.datagram.size(), kProbeId, &item);
    EXPECT_EQ(taken, c.answer) << c.name;
    if (taken) {
      EXPECT_STREQ(item.ip, "192.168.1.64") << c.name;
    }
  }
}

// `answer` grown to `size` bytes with white space inside the envelope's start tag: as valid an
// answer as before.
std::string padded(std::string answer, size_t size) {
  const size_t at = answer.find("<env:Envelope") + strlen("<env:Envelope");
  if (answer.size() < size) answer.insert(at, size - answer.size(), ' ');
  return answer;
}

// Attributes on the envelope until the answer has about `size` bytes; each names an entity.
std::string with_attributes(std::string answer, size_t size) {
  const size_t at = answer.find("<env:Envelope") + strlen("<env:Envelope");
  std::string attrs;
  for (int i = 0; answer.size() + attrs.size() + 16 < size; ++i) attrs += " x" + std::to_string(i) + "=\"&amp;\"";
  answer.insert(at, attrs);
  return answer;
}

std::string utf16(const std::string &ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

// What cannot be an answer to this probe is refused before the parse, answers a parse would take
// among it: compressed, past the size, not XML text in its declared encoding. The size is tried
// at its edge, also with the NULs that end an answer sent from a larger buffer.
TEST(OnvifProbeAnswers, WhatCannotBeAnAnswerIsRefusedBeforeTheParse) {
  const std::string answer = probe_answer(kProbeId);
  std::string bomb = answer;
  bomb.insert(bomb.find("<env:Header>"), std::string(size_t{20} << 20, ' '));  // inflates to 20 MiB
  const std::string compressed = costly_probe::gzipped(answer), compressed_bomb = costly_probe::gzipped(bomb);
  ASSERT_FALSE(compressed.empty() || compressed_bomb.empty()) << "gzip failed";
  struct Case {
    const char *name;
    std::string datagram;
    bool answer;
  };
  const std::vector<Case> cases = {
      {"as large as an answer may be", padded(answer, kMaxProbeAnswer), true},
      {"one byte larger", padded(answer, kMaxProbeAnswer + 1), false},
      {"as large, then NULs to the largest datagram", padded(answer, kMaxProbeAnswer) + std::string(65507 - kMaxProbeAnswer, '\0'), true},
      {"one byte larger, then NULs", padded(answer, kMaxProbeAnswer + 1) + std::string(100, '\0'), false},
      {"compressed", compressed, false},
      {"a compressed bomb", compressed_bomb, false},
      {"64 KB of attributes", with_attributes(answer, 65000), false},
      {"in UTF-16", utf16(answer), false},
      {"with a NUL inside", answer + std::string(1, '\0') + " ", false},
      {"in UTF-16, with the NULs after it", utf16(answer) + std::string(2, '\0'), false},
      {"MIME around it", "Content-Type: application/soap+xml\r\n\r\n" + answer, false},
  };
  for (const auto &c : cases) {
    nvc_probe_item_s item;
    EXPECT_EQ(nvc_may_answer_probe(c.datagram.data(), c.datagram.size(), kProbeId), c.answer) << c.name;
    EXPECT_EQ(nvc_read_probe_answer(c.datagram.data(), c.datagram.size(), kProbeId, &item), c.answer) << c.name;
  }
  EXPECT_LT(compressed_bomb.size(), size_t{65507}) << "the bomb fits one datagram";
}

// A probe that cannot send (here: its interface address is on no interface, so its socket cannot
// bind and nothing leaves) fails and frees all it made, the Probe's SOAP header included. The
// heap in use is compared over many calls (under the sanitizers the leak checker sees it too).
TEST(OnvifSearchFailure, AProbeThatCannotSendFreesWhatItMade) {
  NVC_Discovery_s param{};
  snprintf(param.local_ip, sizeof param.local_ip, "%s", "192.0.2.1");
  param.timeout = 1;
  param.callback = &no_match;
  int user = 0;
  void *users[] = {&user};
  const auto probe = [&] {
    MVC_Probe_s scratch{};
    return NVC_discovery(&scratch, &param, users, "t");
  };
  for (int i = 0; i < 20; ++i) ASSERT_NE(probe(), 0);
  constexpr int kCalls = 2000;
  const size_t before = mallinfo2().uordblks;
  for (int i = 0; i < kCalls; ++i) ASSERT_NE(probe(), 0);
  const size_t after = mallinfo2().uordblks;
  // A leak of the 72-byte header alone would be at least 144,000 bytes.
  EXPECT_LT(after > before ? after - before : 0, size_t{16 * 1024}) << "heap grew by " << after - before;
}

TEST(OnvifSearchResults, RecordCarriesTheMatchBoundedAndDefaultsThePort) {
  nvc_probe_item_s m = match("192.168.100.200", "00-12-ab-34-cd-56", 0);
  memset(m.name, 'n', sizeof m.name - 1);
  snprintf(m.hardware, sizeof m.hardware, "X100");
  snprintf(m.manufacture, sizeof m.manufacture, "Acme");
  SearchDevRsp rsp;
  memset(&rsp, 0x77, sizeof rsp);
  wz_onvifs::search_done::to_record(m, rsp);
  EXPECT_STREQ(rsp.ip, "192.168.100.200");
  EXPECT_EQ(rsp.webPort, 80);
  EXPECT_EQ(rsp.channelCount, 1);
  EXPECT_STREQ(rsp.mac, "00-12-ab-34-cd-56");
  EXPECT_STREQ(rsp.deviceName, "X100");
  EXPECT_STREQ(rsp.manufacture, "Acme");
  EXPECT_EQ(strlen(rsp.deviceType), sizeof rsp.deviceType - 1) << "name cut to the 28-byte field";
  EXPECT_EQ(rsp.httpsPort, 0);
  EXPECT_EQ(rsp.netMode, 0);
  m.port = 8080;
  wz_onvifs::search_done::to_record(m, rsp);
  EXPECT_EQ(rsp.webPort, 8080);
}

// Names in UTF-8 are cut to the record's fields between characters: the table never shows part of
// a letter.
TEST(OnvifSearchResults, RecordCutsNamesBetweenCharacters) {
  nvc_probe_item_s m = match("192.168.100.200", "00-12-ab-34-cd-56");
  std::string ideographs;
  for (int i = 0; i < 11; ++i) ideographs += "\xE6\x91\x84";
  snprintf(m.name, sizeof m.name, "a%s", ideographs.c_str());            // 34 bytes
  snprintf(m.manufacture, sizeof m.manufacture, "ab%s", ideographs.c_str());  // 35 bytes
  SearchDevRsp rsp;
  wz_onvifs::search_done::to_record(m, rsp);
  EXPECT_EQ(std::string(rsp.deviceType), "a" + ideographs.substr(0, 24)) << "eight, the ninth past 27 bytes";
  EXPECT_EQ(std::string(rsp.manufacture), "ab" + ideographs.substr(0, 27)) << "nine, the tenth past 31 bytes";
}

TEST(OnvifFacade, LocalTimeZoneText) {
  const char *saved = getenv("TZ");
  std::string keep = saved ? saved : "";
  const struct {
    const char *tz;
    const char *text;
  } cases[] = {{"UTC0", "+00:00"}, {"CST-8", "+08:00"}, {"NST+3:30", "-03:30"}, {"IST-5:30", "+05:30"}};
  for (const auto &c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    char buf[8] = {0};
    EXPECT_EQ(JTOnvifGetLocalTimeZone(buf), 0);
    EXPECT_STREQ(buf, c.text) << c.tz;
  }
  if (saved) setenv("TZ", keep.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(OnvifFacade, ModuleVersionsKeepTheFirstRegistration) {
  EXPECT_EQ(hl::module_versions_manager::version_of("rapidjson"), "1.1.0") << "registered before main()";
  EXPECT_EQ(hl::module_versions_manager::version_of("rapidxml"), "001");
  testing::internal::CaptureStdout();
  hl::module_versions_manager::register_module("rapidjson", "9.9");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "module name rapidjson, version 9.9, is conflict\n");
  EXPECT_EQ(hl::module_versions_manager::version_of("rapidjson"), "1.1.0");
}

size_t process_threads() {
  size_t n = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

// The layer's one I/O thread exists from the first init on, a second init adds none, and the
// release ends it (the thread count of the process is back where it was).
TEST(OnvifFacade, StartAndReleaseTheIoThread) {
  const size_t before = process_threads();
  EXPECT_EQ(JTOnvifInit(), 1);
  EXPECT_EQ(process_threads(), before + 1);
  EXPECT_EQ(JTOnvifInit(), 1);
  EXPECT_EQ(process_threads(), before + 1);
  JTOnvifRelease();
  // A joined thread leaves the task list a moment after the join returns.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (process_threads() != before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(process_threads(), before);
  void *none = nullptr;
  RURarizIearchDevStop(&none);
  RURarizIearchDevStop(nullptr);
}

// ---------------------------------------------------------------------------------------------
// In the namespace test bed

#define REQUIRE_BED()                                            \
  do {                                                           \
    std::string why;                                             \
    if (!netbed::NetBed::available(&why)) GTEST_SKIP() << why;   \
  } while (0)

struct Collected {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<SearchDevRsp> records;
  int end_marks = 0;
  bool after_end = false;
  bool wait_end(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, [&] { return end_marks > 0; });
  }
};

void on_result(const SearchDevRsp *rsp, void *user) {
  auto *c = static_cast<Collected *>(user);
  std::lock_guard<std::mutex> lock(c->mu);
  c->cv.notify_all();
  if (!rsp) {
    ++c->end_marks;
    return;
  }
  if (c->end_marks) c->after_end = true;
  c->records.push_back(*rsp);
}

std::string read_file(const std::string &path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One ONVIF search from the tool's side of the bed, left to end by itself (a stop ends the probes
// at once) and stopped after.
void search_to_its_end(netbed::NetBed &bed, Collected &got) {
  auto in = bed.enterTool();
  ASSERT_TRUE(in.ok());
  // The listen window counts whole clock seconds: 1 can end within a moment of the probe, before
  // a loaded machine's devices have answered.
  RURarizIetSearchTimeout(2, 1, 2);
  JTNetSearchDevParam param{};
  param.callback = on_result;
  param.user = &got;
  void *s = RURarizIearchDevStart(&param);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(got.wait_end(30s));
  RURarizIearchDevStop(&s);
  EXPECT_EQ(s, nullptr);
  RURarizIetSearchTimeout(5, 5, 5);
}

TEST(OnvifSearchBed, FindsEveryDeviceOnceSortedWithTheEndMarkLast) {
  REQUIRE_BED();
  netbed::NetBed bed;
  ASSERT_TRUE(bed.ok()) << bed.error();
  // 0 camera; 1 repeats device 0's MAC; 2 recorder; 3 and 4 name no MAC.
  auto devsim = bed.startDevsim({"--devices", "5", "--protocols", "onvif", "--set", "onvif.recorders=2", "--set",
                                 "onvif.samemac=1", "--set", "onvif.nomac=3-4"});
  ASSERT_GT(devsim.pid(), 0);

  Collected got;
  search_to_its_end(bed, got);
  std::lock_guard<std::mutex> lock(got.mu);
  EXPECT_EQ(got.end_marks, 1);
  EXPECT_FALSE(got.after_end);
  ASSERT_EQ(got.records.size(), 4u);
  std::vector<std::string> addrs;
  for (const auto &r : got.records) addrs.push_back(r.ip);
  // Devices 0 and 1 share a MAC: one of them remains; the two MAC-less devices both remain, last.
  EXPECT_TRUE(addrs[0] == "10.77.1.3" || addrs[1] == "10.77.1.3");
  EXPECT_EQ(std::string(got.records[2].mac), "");
  EXPECT_EQ(std::string(got.records[3].mac), "");
  EXPECT_STRNE(got.records[0].mac, got.records[1].mac);
  for (size_t i = 0; i + 1 < got.records.size(); ++i) {
    nvc_probe_item_s a{}, b{};
    memcpy(a.mac, got.records[i].mac, sizeof a.mac);
    memcpy(b.mac, got.records[i + 1].mac, sizeof b.mac);
    EXPECT_FALSE(wz_onvifs::search_done::GreaterSort(b, a)) << "records " << i << " and " << i + 1;
  }
  for (const auto &r : got.records) {
    EXPECT_EQ(r.webPort, 80);
    EXPECT_EQ(r.channelCount, 1);
    EXPECT_STRNE(r.deviceType, "");
  }
}

// Names outside ASCII reach the search records as the devices wrote them, in UTF-8: written in
// UTF-8, or percent-encoded as a URI carries a space or such a letter.
TEST(OnvifSearchBed, NamesReachTheRecordsAsWritten) {
  REQUIRE_BED();
  netbed::NetBed bed;
  ASSERT_TRUE(bed.ok()) << bed.error();
  const std::string spaced = "B\xC3\xBCro \xE6\x91\x84\xE5\x83\x8F", joined = "B\xC3\xBCro\xE6\x91\x84\xE5\x83\x8F";
  auto escaped = bed.startDevsim({"--devices", "2", "--protocols", "wsdd", "--name-prefix", spaced, "--set", "wsdd.escape-names=1"});
  ASSERT_GT(escaped.pid(), 0);
  auto utf8 = bed.startDevsim(
      {"--devices", "2", "--protocols", "wsdd", "--base-ip", "10.77.1.11", "--base-mac", "02:4a:54:00:01:01", "--name-prefix", joined});
  ASSERT_GT(utf8.pid(), 0);
  Collected got;
  search_to_its_end(bed, got);
  std::map<std::string, std::string> names;
  {
    std::lock_guard<std::mutex> lock(got.mu);
    for (const auto &r : got.records) names[r.ip] = std::string(r.deviceType, strnlen(r.deviceType, sizeof r.deviceType));
  }
  EXPECT_EQ(names, (std::map<std::string, std::string>{{"10.77.1.1", spaced + "-0001"},
                                                       {"10.77.1.2", spaced + "-0002"},
                                                       {"10.77.1.11", joined + "-0001"},
                                                       {"10.77.1.12", joined + "-0002"}}));
}

TEST(OnvifSearchBed, OnvifUtilDiscoversAndReadsDevsim) {
  REQUIRE_BED();
  netbed::NetBed bed;
  ASSERT_TRUE(bed.ok()) << bed.error();
  auto devsim = bed.startDevsim({"--devices", "2", "--protocols", "onvif", "--set", "onvif.recorders=1"});
  ASSERT_GT(devsim.pid(), 0);
  char dir[] = "/tmp/onvif_util_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string found = std::string(dir) + "/found.txt", login = std::string(dir) + "/login.txt";
  auto a = bed.startInTool({"timeout", "20", "onvif-util", "-a"}, found);
  EXPECT_EQ(a.wait(30s), 0);
  auto b = bed.startInTool({"sh", "-c", "printf 'get profiles\\nquit\\n' | timeout 20 onvif-util -u admin -p admin123 10.77.1.2"},
                           login);
  EXPECT_EQ(b.wait(30s), 0);
  const std::string f = read_file(found), l = read_file(login);
  EXPECT_NE(f.find("Found 2 cameras"), std::string::npos) << f;
  EXPECT_NE(f.find("10.77.1.1"), std::string::npos) << f;
  EXPECT_NE(f.find("10.77.1.2"), std::string::npos) << f;
  EXPECT_NE(l.find("successfully connected"), std::string::npos) << l;
  EXPECT_NE(l.find("serial:"), std::string::npos) << l;
  EXPECT_NE(l.find("Profile_402"), std::string::npos) << l;
  std::string cmd = std::string("rm -rf ") + dir;
  EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace

namespace {

int collect_probe(nvc_probe_item_s *item, void **user) {
  auto *list = reinterpret_cast<std::vector<nvc_probe_item_s> *>(user);
  list->push_back(*item);
  return 0;
}

TEST(OnvifSearchBed, Ipv6ProbeGoesToTheIpv6Group) {
  REQUIRE_BED();
  netbed::NetBed bed;
  ASSERT_TRUE(bed.ok()) << bed.error();
  auto devsim = bed.startDevsim({"--devices", "1", "--protocols", "onvif"});
  ASSERT_GT(devsim.pid(), 0);
  std::vector<nvc_probe_item_s> found;
  {
    auto in = bed.enterTool();
    NVC_Discovery_s p{};
    snprintf(p.local_ip, sizeof p.local_ip, "fe80::1");
    p.timeout = 1;
    p.listen_time = 1;
    p.callback = collect_probe;
    EXPECT_EQ(nvc_probe(&p, reinterpret_cast<void **>(&found), "test"), 0);
  }
  ASSERT_EQ(found.size(), 1u);
  EXPECT_STREQ(found[0].ip, "10.77.1.1");
  EXPECT_STREQ(found[0].tag, "test");
  EXPECT_STREQ(found[0].path, "onvif/device_service");
  EXPECT_STREQ(found[0].mac, "02-4a-54-00-00-01");
}

// Devices answer 300 ms after the Probe; the probe's thread is held from its first wait until
// its listening window and then a receive time-out have passed. The answers came in time and
// wait in the socket's queue: the probe counts them.
TEST(OnvifSearchBed, AnswersThatCameInTimeCountWhenTheProbeRunsLate) {
  REQUIRE_BED();
  netbed::NetBed bed;
  ASSERT_TRUE(bed.ok()) << bed.error();
  auto devsim = bed.startDevsim({"--devices", "3", "--protocols", "wsdd", "--delay", "all", "--delay-ms", "300"});
  ASSERT_GT(devsim.pid(), 0);
  std::vector<nvc_probe_item_s> found;
  int result = -2;
  const auto before = netbed::threadsOfProcess();
  const auto start = std::chrono::steady_clock::now();
  std::thread probe([&] {
    auto in = bed.enterTool();
    NVC_Discovery_s p{};
    snprintf(p.local_ip, sizeof p.local_ip, "%s", netbed::NetBed::toolAddr());
    p.timeout = 2;
    p.listen_time = 2;
    p.callback = collect_probe;
    result = nvc_probe(&p, reinterpret_cast<void **>(&found), "test");
  });
  {
    netbed::ThreadHold hold;
    EXPECT_TRUE(hold.holdNewWaiter(before));
    std::this_thread::sleep_until(start + 5000ms);
  }
  probe.join();
  EXPECT_EQ(result, 0);
  std::set<std::string> ips;
  for (const auto &f : found) ips.insert(f.ip);
  EXPECT_EQ(ips, (std::set<std::string>{"10.77.1.1", "10.77.1.2", "10.77.1.3"}));
}

// A thousand devices answer in the last quarter of the probe's window while a loaded machine runs
// the probe's thread 1 ms in 30: past its window the probe's late budget is its own CPU time, not
// the clock's, so it takes every answer that came in time, and ends within one socket time-out
// after its window (a long one here, so that the clock is not what ends it).
TEST(OnvifSearchBed, AProbeRunSeldomTakesEveryAnswerThatCameInTime) {
  REQUIRE_BED();
  netbed::NetBed bed;
  ASSERT_TRUE(bed.ok()) << bed.error();
  constexpr int kDevices = 1000;
  auto devsim = bed.startDevsim({"--devices", std::to_string(kDevices), "--protocols", "wsdd", "--delay", "all",
                                 "--delay-ms", "1500", "--set", "wsdd.spread-ms=200"});
  ASSERT_GT(devsim.pid(), 0);
  std::vector<nvc_probe_item_s> found;
  std::mutex m;
  std::condition_variable cv;
  pid_t tid = 0;
  bool done = false;
  int result = -2;
  std::thread probe([&] {
    {
      std::lock_guard<std::mutex> lock(m);
      tid = static_cast<pid_t>(syscall(SYS_gettid));
    }
    cv.notify_all();
    auto in = bed.enterTool();
    NVC_Discovery_s p{};
    snprintf(p.local_ip, sizeof p.local_ip, "%s", netbed::NetBed::toolAddr());
    p.timeout = 6;
    p.listen_time = 2;
    p.callback = collect_probe;
    const int r = nvc_probe(&p, reinterpret_cast<void **>(&found), "test");
    std::lock_guard<std::mutex> lock(m);
    result = r;
    done = true;
    cv.notify_all();
  });
  bool started = false, ended = false;
  {
    std::unique_lock<std::mutex> lock(m);
    started = cv.wait_for(lock, 10s, [&] { return tid != 0; });
  }
  if (started) {
    netbed::ThreadThrottle throttle(tid, 1ms, 29ms);
    std::unique_lock<std::mutex> lock(m);
    ended = cv.wait_for(lock, 60s, [&] { return done; });
  }
  probe.join();  // unthrottled, the probe ends within its window and time-out
  ASSERT_TRUE(started && ended);
  EXPECT_EQ(result, 0);
  std::set<std::string> ips;
  for (const auto &f : found) ips.insert(f.ip);
  EXPECT_EQ(ips.size(), size_t{kDevices});
}

// The search's callback ends the search (its first record, or its end call), alone or while
// another thread stops it at the same moment: each stop returns at once, and no result or end
// call begins once one has returned.
TEST(OnvifSearchBed, StopFromItsCallbackOrBesideItReturnsAndNothingFollows) {
  REQUIRE_BED();
  netbed::NetBed bed;
  ASSERT_TRUE(bed.ok()) << bed.error();
  auto devsim = bed.startDevsim({"--devices", "3", "--protocols", "onvif"});
  ASSERT_GT(devsim.pid(), 0);
  struct Row {
    const char *name;
    bool at_end;       // stopped in the end call (else in the first record)
    bool other_too;    // another thread stops it at the same moment
  };
  for (const Row &row : {Row{"at the first record", false, false}, Row{"at the first record, and beside", false, true},
                         Row{"at the end call", true, false}, Row{"at the end call, and beside", true, true}}) {
    SCOPED_TRACE(row.name);
    struct Watch {
      std::mutex mu;
      std::condition_variable cv;
      void *handle = nullptr;
      Row row{};
      bool acted = false, cued = false, stopped = false;
      int stops = 0, late = 0;
      std::chrono::steady_clock::duration took{}, other_took{};
      void stop_here(std::chrono::steady_clock::duration &slot) {
        void *h = handle;
        const auto t0 = std::chrono::steady_clock::now();
        RURarizIearchDevStop(&h);
        std::lock_guard<std::mutex> lock(mu);
        slot = std::chrono::steady_clock::now() - t0;
        stopped = true;
        ++stops;
        cv.notify_all();
      }
      static void on_result(const SearchDevRsp *rsp, void *user) {
        auto *w = static_cast<Watch *>(user);
        bool act = false;
        {
          std::lock_guard<std::mutex> lock(w->mu);
          w->late += w->stopped;
          act = !w->acted && (rsp == nullptr) == w->row.at_end;
          w->acted = w->acted || act;
          w->cued = w->cued || act;
          w->cv.notify_all();
        }
        if (act) w->stop_here(w->took);
      }
    } w;
    w.row = row;
    std::thread other;
    {
      auto in = bed.enterTool();
      ASSERT_TRUE(in.ok());
      RURarizIetSearchTimeout(2, 1, 2);
      JTNetSearchDevParam param{};
      param.callback = &Watch::on_result;
      param.user = &w;
      {
        std::lock_guard<std::mutex> lock(w.mu);
        w.handle = RURarizIearchDevStart(&param);
        ASSERT_NE(w.handle, nullptr);
      }
      RURarizIetSearchTimeout(5, 5, 5);
    }
    if (row.other_too) other = std::thread([&] {
      {
        std::unique_lock<std::mutex> lock(w.mu);
        if (!w.cv.wait_for(lock, 30s, [&] { return w.cued; })) return;
      }
      w.stop_here(w.other_took);
    });
    {
      std::unique_lock<std::mutex> lock(w.mu);
      EXPECT_TRUE(w.cv.wait_for(lock, 30s, [&] { return w.stops == (row.other_too ? 2 : 1); })) << "a stop never returned";
    }
    if (other.joinable()) other.join();
    // The probes' threads end, whatever stopped them; a result left to come would have come.
    std::this_thread::sleep_for(300ms);
    std::lock_guard<std::mutex> lock(w.mu);
    auto ms = [](std::chrono::steady_clock::duration d) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    EXPECT_TRUE(w.acted);
    EXPECT_LT(ms(w.took), 1000);
    EXPECT_LT(ms(w.other_took), 1000);
    EXPECT_EQ(w.late, 0) << "callbacks after a stop returned";
  }
}

}  // namespace
}  // namespace onvif_search_test
