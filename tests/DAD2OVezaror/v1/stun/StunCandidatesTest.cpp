// Candidate tables, STUN server reports and the NAT comparison that picks the batch mode.
#include <gtest/gtest.h>

#include "v1/stun/stun_candidates.h"

using namespace wz_p2p_v1;

namespace stun_candidates_test {

namespace {

// Counts each notification instead of setting a flag, so a test can tell a mode that started once
// from one that was started again on a later report.
struct Listener : batch_listener {
  int port = 0, fd = 0, stop = 0;
  void notify_start_batch_port() override { ++port; }
  void notify_start_batch_fd() override { ++fd; }
  void notify_stop_batch() override { ++stop; }
};

// The parse result is dereferenced without a check, so ip must be a valid dotted IPv4 literal.
stun_msg::endpoint4 ep(const char *ip, uint16_t port) { return {*stun_msg::parse_ipv4(ip), port}; }

class Candidates : public ::testing::Test {
 protected:
  void SetUp() override { use_servers(2); }
  void use_servers(int n) {
    cfg = std::make_shared<p2p_stun_config>();
    for (int i = 0; i < n; ++i) {
      server_info s;
      s.ip = "198.51.100." + std::to_string(i + 1);
      s.port = 3478;
      cfg->server_list.push_back(s);
    }
    // The first argument is true for the table under test. ReportsFromStrangersOrLaterAreIgnored
    // builds a second one with false to get the batch socket's rules.
    c = std::make_unique<stun_candidates>(true, listener);
    c->set_config(cfg);
  }
  // Server i reports the device's first and candidate endpoints.
  int report(int i, stun_msg::endpoint4 first, stun_msg::endpoint4 cand) {
    // handle_candidate wants a log flag to write to. Callers of report() look only at the return
    // code, so the flag is dropped here.
    bool log = false;
    return c->handle_candidate(cfg->server_list[i].ip, 3478, {first, cand}, 10, log);
  }
  std::shared_ptr<Listener> listener = std::make_shared<Listener>();
  // Shared with the table, not copied: the tests read the receive flags and batch lists that the
  // table writes here, and edits made after set_config are seen by it.
  std::shared_ptr<p2p_stun_config> cfg;
  std::unique_ptr<stun_candidates> c;
};

}  // namespace

TEST_F(Candidates, PortPreservingNatPunchesTheEndpointAndStartsBatchFdOnce) {
  EXPECT_EQ(report(0, ep("203.0.113.5", 40000), ep("203.0.113.5", 40000)), 0);
  EXPECT_FALSE(c->in_candidates("203.0.113.5", 40000));  // one report proves nothing
  EXPECT_EQ(report(1, ep("203.0.113.5", 40000), ep("203.0.113.5", 40000)), 0);
  EXPECT_TRUE(c->in_candidates("203.0.113.5", 40000));
  // The last argument of find picks the table: true looks among the candidates, false among the
  // recorded batch syns.
  EXPECT_EQ(c->find("203.0.113.5", 40000, true)->type, stun_candidate);
  EXPECT_EQ(listener->fd, 1);
  EXPECT_EQ(listener->port, 0);
  ASSERT_EQ(cfg->batch_fd_list.size(), 1u);
  EXPECT_EQ(cfg->batch_fd_list[0].ip, *stun_msg::parse_ipv4("203.0.113.5"));
  EXPECT_TRUE(cfg->is_all_recv_candidate);
  EXPECT_TRUE(cfg->is_all_recv_ok);  // a candidate implies the server's ok
  EXPECT_EQ(listener->stop, 0);      // batch fd list not empty: no stop
}

// The two reports agree on the address but differ in port, 40000 against 40001. A mapping that
// changes per destination can't be punched at a reported port, so batch port mode starts instead.
TEST_F(Candidates, SymmetricNatStartsBatchPortAndDoesNotPunchTheEndpoint) {
  report(0, ep("203.0.113.5", 40000), ep("203.0.113.5", 40000));
  report(1, ep("203.0.113.5", 40001), ep("203.0.113.5", 40001));
  EXPECT_FALSE(c->in_candidates("203.0.113.5", 40001));
  EXPECT_EQ(listener->port, 1);
  EXPECT_EQ(listener->fd, 0);
  ASSERT_EQ(cfg->batch_port_list.size(), 1u);
  // The listed port comes from the second report, the one that completed the comparison.
  EXPECT_EQ(cfg->batch_port_list[0].port, 40001);
}

// The candidate addresses differ, so neither batch mode applies and the reported endpoint itself
// is punched. The first endpoints are equal and the batch lists stay empty, which gives the single
// stop.
TEST_F(Candidates, DifferentAddressesArePunchedAndEqualFirstEndpointsStopBatch) {
  report(0, ep("192.0.2.1", 1000), ep("203.0.113.5", 40000));
  report(1, ep("192.0.2.1", 1000), ep("203.0.113.99", 50000));
  EXPECT_TRUE(c->in_candidates("203.0.113.99", 50000));
  EXPECT_EQ(listener->stop, 1);
  EXPECT_EQ(listener->port + listener->fd, 0);
}

// The NAT comparison needs two reports. With one server it can't happen, so nothing is stored and
// no notification goes out, not even a stop.
TEST_F(Candidates, SingleServerReportIsNeverPunched) {
  use_servers(1);
  report(0, ep("203.0.113.5", 40000), ep("203.0.113.5", 40000));
  EXPECT_TRUE(c->candidates().empty());
  EXPECT_EQ(listener->stop + listener->port + listener->fd, 0);
}

TEST_F(Candidates, ReportsFromStrangersOrLaterAreIgnored) {
  // Starts as true so that the check below proves the call clears the flag rather than leaving it
  // alone.
  bool log = true;
  EXPECT_EQ(c->handle_candidate("192.0.2.200", 3478, {ep("1.1.1.1", 1), ep("1.1.1.1", 1)}, 1, log), 0);
  EXPECT_FALSE(log);
  EXPECT_FALSE(cfg->server_list[0].is_recv_candidate);
  // Uses the same cfg as c, so the flags of server_list[0] checked below would show a write made
  // through either table.
  stun_candidates fdx(false, listener);
  fdx.set_config(cfg);
  // On a batch socket a stranger's report is dropped as well; a server's is a pairing fault.
  EXPECT_EQ(fdx.handle_candidate("192.0.2.200", 3478, {ep("1.1.1.1", 1), ep("1.1.1.1", 1)}, 1, log), 0);
  EXPECT_EQ(fdx.handle_ok("192.0.2.200", 3478, 1, log), 0);
  EXPECT_FALSE(log);
  EXPECT_TRUE(fdx.candidates().empty());
  EXPECT_FALSE(cfg->server_list[0].is_recv_ok);
  EXPECT_FALSE(fdx.is_server("192.0.2.200", 3478));
  EXPECT_TRUE(fdx.is_server(cfg->server_list[0].ip, 3478));
  // The same sender that c accepts is an error on this table: -43 for a candidate and -42 for an
  // ok, while a stranger gets 0 from both.
  EXPECT_EQ(fdx.handle_candidate(cfg->server_list[0].ip, 3478, {}, 1, log), -43);
  EXPECT_EQ(fdx.handle_ok(cfg->server_list[0].ip, 3478, 1, log), -42);
  // set_config is not called on this one, and the missing config is reported as -44 before the
  // sender matters.
  stun_candidates unconfigured(true, listener);
  EXPECT_EQ(unconfigured.handle_ok("1.1.1.1", 1, 1, log), -44);
}

TEST_F(Candidates, OkStopsVerifyPerServerAndLogsOnce) {
  EXPECT_EQ(c->verify_pass(0).size(), 2u);
  bool log = false;
  EXPECT_EQ(c->handle_ok(cfg->server_list[0].ip, 3478, 40, log), 0);
  EXPECT_TRUE(log);
  // A repeated ok is accepted but changes nothing: the log flag goes back to false and recv_ok
  // stays at 40 instead of moving to 90.
  EXPECT_EQ(c->handle_ok(cfg->server_list[0].ip, 3478, 90, log), 0);
  EXPECT_FALSE(log);
  const auto left = c->verify_pass(100);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], ep("198.51.100.2", 3478));
  EXPECT_FALSE(cfg->is_all_recv_ok);
  // Pairing log entries are keyed by "ip:port" text. at() throws when the entry is missing, which
  // fails the test rather than creating an empty entry.
  const auto &e = c->pairing_log().at("198.51.100.1:3478");
  EXPECT_EQ(e.json["recv_ok"].asUInt(), 40u);
  EXPECT_EQ(e.json["send_verify_code"].asUInt(), 0u);
  EXPECT_EQ(e.win_type, stun_server);
  c->handle_ok(cfg->server_list[1].ip, 3478, 120, log);
  EXPECT_TRUE(cfg->is_all_recv_ok);
  EXPECT_TRUE(c->verify_pass(130).empty());
}

TEST_F(Candidates, VerifyPassSkipsServersThatAreNotIpv4) {
  // Changed after set_config on purpose: verify_pass reads the list at the time of the call, so
  // the new text takes effect. A host name gives no endpoint to send to and is passed over without
  // stopping the walk.
  cfg->server_list[0].ip = "stun.example";
  const auto out = c->verify_pass(0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], ep("198.51.100.2", 3478));
}

TEST_F(Candidates, LocalCandidatesSkipBadElements) {
  Json::Value v;
  v["candidate"].append(Json::Value(Json::objectValue));
  v["candidate"][0]["ip"] = "";
  v["candidate"][0]["port"] = 80;
  v["candidate"][1]["ip"] = "not-an-ip";
  v["candidate"][1]["port"] = 80;
  // This element has a good address but no port, which is enough to skip it. The return value
  // counts added candidates, so three bad elements give 0.
  v["candidate"][2]["ip"] = "192.168.1.2";
  EXPECT_EQ(c->set_local_candidate(v), 0);
  EXPECT_TRUE(c->candidates().empty());

  Json::Value w;
  w["candidate"][0]["ip"] = "192.168.1.2";
  // The port is cut to 16 bits: 65537 - 65536 = 1, so the candidate is stored and logged under
  // port 1.
  w["candidate"][0]["port"] = 65537;
  EXPECT_EQ(c->set_local_candidate(w), 1);
  EXPECT_TRUE(c->in_candidates("192.168.1.2", 1));
  // Marks the log entry so that the second set_local_candidate with the same list can be shown to
  // leave it in place. That call returns 0 because the address is already known.
  c->pairing_log()["192.168.1.2:1"].json["state"] = "marked";
  EXPECT_EQ(c->set_local_candidate(w), 0);
  EXPECT_EQ(c->pairing_log()["192.168.1.2:1"].json["state"].asString(), "marked");
  EXPECT_EQ(c->pairing_log()["192.168.1.2:1"].json["type"].asString(), "local_candidate");
}

TEST_F(Candidates, SynPassStampsFirstSynOnceInKeyOrder) {
  c->set_candidate("10.0.0.2", 5000, fd0_null_addr);
  c->set_candidate("10.0.0.1", 5000, fd0_synack_addr);
  c->set_candidate("10.0.0.1", 5000, stun_candidate);  // present: keeps its type
  // The addresses were added as .2 and then .1, but the pass returns .1 first: the order comes
  // from the table's key, not from insertion.
  auto pass = c->syn_pass(50);
  ASSERT_EQ(pass.size(), 2u);
  EXPECT_EQ(pass[0]->ip, "10.0.0.1");
  EXPECT_EQ(pass[0]->type, fd0_synack_addr);
  // The second pass returns the same candidate but keeps the stamp of 50 and the count of 1 from
  // the first.
  pass = c->syn_pass(100);
  EXPECT_EQ(pass[0]->first_syn_time, 50u);
  EXPECT_EQ(pass[0]->syn_count, 1u);
}

TEST_F(Candidates, BatchSynCountsRepeatsAndKeepsFirstTypeAndNumber) {
  batch_domain_port a{"203.0.113.5", 40002, *stun_msg::parse_ipv4("203.0.113.5")};
  c->record_batch_syn(a, batch_port_addr, 3, 70);
  // The same address again with another type, number and time: only syn_count moves, from 1 to 2.
  // Batch entries live apart from the candidates, so in_candidates stays false for them.
  c->record_batch_syn(a, batch_fd_addr, 9, 90);
  const auto *r = c->find("203.0.113.5", 40002, false);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->syn_count, 2u);
  EXPECT_EQ(r->type, batch_port_addr);
  EXPECT_EQ(r->number, 3u);
  EXPECT_EQ(r->first_syn_time, 70u);
  EXPECT_TRUE(c->in_batch("203.0.113.5", 40002));
  EXPECT_FALSE(c->in_candidates("203.0.113.5", 40002));
}

// Every candidate gets a syn every 50 ms, so the table has a cap. Addresses learnt from the
// device's datagrams are refused past it; the router's and the servers' take the oldest of them.
TEST_F(Candidates, TableIsCappedAndServerAddressesDisplaceTheOldestLearnt) {
  const size_t cap = stun_candidates::kMaxCandidates;
  auto learnt = [](size_t i) { return "10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1); };
  // Fills the table exactly, alternating two learnt types so that the displacement below is shown
  // to take either of them.
  for (size_t i = 0; i < cap; ++i)
    EXPECT_TRUE(c->set_candidate(learnt(i), 5000, i % 2 ? fd0_null_addr : fdx_synack_addr)) << i;
  EXPECT_FALSE(c->set_candidate("10.9.9.9", 5000, fd0_null_addr));
  EXPECT_FALSE(c->in_candidates("10.9.9.9", 5000));
  EXPECT_EQ(c->pairing_log().count("10.9.9.9:5000"), 0u);

  Json::Value lan;
  lan["candidate"][0]["ip"] = "192.168.1.2";
  lan["candidate"][0]["port"] = 1;
  lan["candidate"][1]["ip"] = "192.168.1.3";
  lan["candidate"][1]["port"] = 1;
  // Two router addresses enter a full table, so the two oldest learnt entries, 0 and 1, leave and
  // the size stays at the cap.
  EXPECT_EQ(c->set_local_candidate(lan), 2);
  EXPECT_EQ(c->candidates().size(), cap);
  EXPECT_FALSE(c->in_candidates(learnt(0), 5000));
  EXPECT_FALSE(c->in_candidates(learnt(1), 5000));
  EXPECT_TRUE(c->in_candidates(learnt(2), 5000));
  EXPECT_EQ(report(0, ep("203.0.113.5", 40000), ep("203.0.113.5", 40000)), 0);
  // Only the second report adds a candidate, so just one more learnt entry, number 2, is
  // displaced.
  EXPECT_EQ(report(1, ep("203.0.113.5", 40000), ep("203.0.113.5", 40000)), 0);
  EXPECT_TRUE(c->in_candidates("203.0.113.5", 40000));
  EXPECT_FALSE(c->in_candidates(learnt(2), 5000));
  EXPECT_EQ(c->candidates().size(), cap);

  // A router list longer than the table fills it with its own addresses and no more.
  Json::Value many;
  for (Json::ArrayIndex i = 0; i < 2 * cap; ++i) {
    many["candidate"][i]["ip"] = "172.16.0." + std::to_string(i + 1);
    many["candidate"][i]["port"] = 80;
  }
  EXPECT_EQ(c->set_local_candidate(many), static_cast<int>(cap - 3));
  EXPECT_EQ(c->candidates().size(), cap);
  for (const auto &[key, r] : c->candidates()) EXPECT_TRUE(r.type == local_candidate || r.type == stun_candidate);
  EXPECT_TRUE(c->in_candidates("192.168.1.2", 1));
  EXPECT_TRUE(c->in_candidates("203.0.113.5", 40000));
  // With no learnt entry left to displace, even a stun_candidate is refused.
  EXPECT_FALSE(c->set_candidate("198.51.100.77", 9, stun_candidate));
}

TEST(RetransmitSchedule, VerifyCodesGoOutAt0_100_300_500) {
  retransmit_schedule s({100, 200});
  uint32_t t = 0;
  std::vector<uint32_t> sends{t};
  // next() walks the list and then repeats its last value: 100, 200, 200, 200. Added up from 0,
  // that gives sends at 100, 300, 500 and 700.
  for (int i = 0; i < 4; ++i) sends.push_back(t += s.next());
  EXPECT_EQ(sends, (std::vector<uint32_t>{0, 100, 300, 500, 700}));
  retransmit_schedule empty({});
  // An empty list falls back to a fixed 500, so a caller never gets a zero delay that would make
  // it resend without pause.
  EXPECT_EQ(empty.next(), 500u);
}

TEST(CandidateTypes, NamesFollowTheTable) {
  // Types 1 and 11 are the ends of the named range. 0 and 12 lie just outside it and must give a
  // text, not a read past the table.
  EXPECT_STREQ(candidate_type_name(1), "turn_server");
  EXPECT_STREQ(candidate_type_name(11), "batch_fd_addr");
  EXPECT_STREQ(candidate_type_name(0), "unknown");
  EXPECT_STREQ(candidate_type_name(12), "unknown");
}
}  // namespace stun_candidates_test
