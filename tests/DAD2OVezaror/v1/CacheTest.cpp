/*
 * Checks the caches kept as files (region lists, domain address lists and the complex_stun time)
 * and the text helpers their names and keys rest on. The Cache fixture points the process-wide
 * configuration at a fresh temporary directory and empties the region and domain singletons, which
 * outlive a single test. A test then either hands a document to a singleton and reads the file it
 * wrote, or writes a file by hand, calls read_from_cache_file and looks up what was accepted.
 * Region and domain files carry their key only in the name, base64url encoded, with the prefix 0+0
 * for regions.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "hl/base64.h"
#include "hl/host_name.h"
#include "v1/common/cache_files.h"
#include "v1/common/complex_stun.h"
#include "v1/common/domain_search.h"
#include "v1/common/global_config.h"
#include "v1/common/json_read.h"
#include "v1/common/zero_id_area_list.h"

using namespace wz_p2p_v1;

namespace {

// Gives each test its own directory and empty region and domain lists. The complex_stun time is
// not reset here, so a test that depends on it has to set it first.
class Cache : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/p2pcacheXXXXXX";
    // mkdtemp replaces the X characters in place, so the template must be a writable array and not
    // a pointer to a literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    global_config::instance().set_cache_directory(dir_);
    zero_id_area_list::instance().clear();
    domain_search::instance().clear();
  }
  void TearDown() override {
    // The directory setting is process-wide; it is unset so that later tests do not go on using
    // the removed path.
    global_config::instance().set_cache_directory({});
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  // The temporary stream is closed at the end of the statement, so the file is complete when this
  // returns.
  void write(const std::string &name, const std::string &text) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
  }
  // A file that does not exist reads as an empty string, which the tests use to show that nothing
  // was written.
  std::string read(const std::string &name) {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Whole seconds since the epoch, the unit of the times stored in the cache files.
  static int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  std::string dir_;
};

}  // namespace

TEST(Base64Url, Rfc4648VectorsAndTheUrlAlphabet) {
  // The last two-byte case reaches both characters that differ from plain base64: the bits of FB
  // FF split into 62, 63 and 60, giving "-", "_" and "8", then one padding sign.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},           {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8="},
      {"iot.example.com:443", "aW90LmV4YW1wbGUuY29tOjQ0Mw=="},
  };
  for (const auto &[plain, enc] : cases) {
    EXPECT_EQ(hl::base64url_encode(plain), enc);
    EXPECT_EQ(hl::base64url_decode(enc), plain);
  }
  // The plus sign belongs to plain base64 only. What was decoded before the stop is returned, not
  // an empty result.
  EXPECT_EQ(hl::base64url_decode("Zm9v+YmFy"), "foo");  // stops outside the alphabet
  EXPECT_EQ(hl::base64url_decode("Zm8=Zm9v"), "fo");    // stops at padding
}

TEST(HostNames, NamesAndLiteralsOnly) {
  // "::1" has to pass as a bare literal although its colons could be taken for a port separator.
  for (const char *ok : {"iot.example.com", "a", "10.0.0.1", "::1", "x-y.z", "iot.example.com:443", "1.2.3.4:80"})
    EXPECT_TRUE(hl::is_host_or_host_port(ok)) << ok;
  // Labels may not be empty or begin or end with a hyphen, and a port must be present after the
  // colon and in range, so 0 and 99999 both fail.
  for (const char *bad : {"", "-a.com", "a-.com", "a..b", "a b", "../etc", "a/b", "x.com\r\nHost: y", "a.com:0",
                          "a.com:99999", "a.com:"})
    EXPECT_FALSE(hl::is_host_or_host_port(bad)) << bad;
}

TEST_F(Cache, RegionFileRoundTripsUnderItsRouterKey) {
  const std::string key = "iot.example.com";
  const std::string fetched = R"({"regions":["z","m"],"refresh_time":24})";
  // The last argument tells a cached document from a fetched one; with false the list is also
  // written to its file.
  zero_id_area_list::instance().set_regions(key, fetched.data(), fetched.size(), false);
  const std::string name = "0+0" + hl::base64url_encode(key) + ".txt";
  auto file = json::parse(read(name));
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["regions"].size(), 2u);
  // The fetched document has no such key: the time is added when the file is written. The 5
  // seconds allow for a slow run.
  EXPECT_NEAR(double((*file)["zero_id_regions_time"].asInt64()), double(now()), 5.0);

  // Emptied first, so that whatever is found afterwards can only have come from the file.
  zero_id_area_list::instance().clear();
  zero_id_area_list::instance().read_from_cache_file();
  zero_id_area_list::record r;
  ASSERT_TRUE(zero_id_area_list::instance().find(key, r));
  EXPECT_EQ(r.regions, (std::vector<std::string>{"z", "m"}));
  EXPECT_EQ(r.refresh_time, 24u);
  // Starts as true so that the check below proves get_regions wrote false.
  bool refresh = true;
  EXPECT_EQ(zero_id_area_list::instance().get_regions(key, refresh), (std::vector<std::string>{"z", "m"}));
  EXPECT_FALSE(refresh);
  struct stat st {};
  ASSERT_EQ(stat((dir_ + "/" + name).c_str(), &st), 0);
  // The region file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(Cache, RegionFilesThatAreNotUsableAreSkipped) {
  struct Case {
    std::string key, text;
  };
  // Each row spoils one thing. A single bad region drops the whole list, not just that entry, and
  // "bad key/.." has a valid document but a key that is no host name.
  const Case cases[] = {
      {"zero.refresh", R"({"regions":["a"],"refresh_time":0})"},
      {"empty.list", R"({"regions":[],"refresh_time":24})"},
      {"bad.region", R"({"regions":["a","zz"],"refresh_time":24})"},
      {"upper.region", R"({"regions":["A"],"refresh_time":24})"},
      {"not.json", R"({"regions":)"},
      {"wrong.type", R"({"regions":["a"],"refresh_time":"24"})"},
      {"bad key/..", R"({"regions":["a"],"refresh_time":24})"},
      {"too.big", R"({"regions":["a"],"refresh_time":24,"pad":")" + std::string(4096, 'x') + "\"}"},
  };
  for (const auto &c : cases) write("0+0" + hl::base64url_encode(c.key) + ".txt", c.text);
  // Exactly 4096 bytes: skipped; 4095: taken.
  std::string edge = R"({"regions":["q"],"refresh_time":24,"pad":")";
  // The 2 stands for the closing quote and brace, so the sizes come to exactly 4096 and 4095
  // bytes, either side of the limit.
  write("0+0" + hl::base64url_encode("edge.4096") + ".txt", edge + std::string(4096 - edge.size() - 2, 'x') + "\"}");
  write("0+0" + hl::base64url_encode("edge.4095") + ".txt", edge + std::string(4095 - edge.size() - 2, 'x') + "\"}");
  zero_id_area_list::instance().read_from_cache_file();
  zero_id_area_list::record r;
  for (const auto &c : cases) EXPECT_FALSE(zero_id_area_list::instance().find(c.key, r)) << c.key;
  EXPECT_FALSE(zero_id_area_list::instance().find("edge.4096", r));
  EXPECT_TRUE(zero_id_area_list::instance().find("edge.4095", r));
}

TEST_F(Cache, CachedListNeverReplacesAFetchedOne) {
  const std::string fetched = R"({"regions":["a"],"refresh_time":1})";
  const std::string cached = R"({"regions":["b"],"refresh_time":1})";
  zero_id_area_list::instance().set_regions("k.com", fetched.data(), fetched.size(), false);
  // The cached document arrives second and is still ignored, so reading the files late cannot undo
  // a fetch.
  zero_id_area_list::instance().set_regions("k.com", cached.data(), cached.size(), true);
  bool refresh;
  EXPECT_EQ(zero_id_area_list::instance().get_regions("k.com", refresh), std::vector<std::string>{"a"});
}

TEST_F(Cache, RegionStalenessAndDefaults) {
  bool refresh = false;
  // An unknown key yields the built-in list and asks for a refresh.
  EXPECT_EQ(zero_id_area_list::instance().get_regions("none", refresh),
            (std::vector<std::string>{"z", "m", "a", "x"}));
  EXPECT_TRUE(refresh);
  const int64_t t = now();
  struct Case {
    int64_t time;
    bool stale;
  };
  // A refresh_time of 24 is in hours, 86400 seconds. The cases lie 60 seconds either side of that
  // age, enough to absorb the time the test takes, and a time in the future counts as fresh.
  for (const Case c : {Case{t - 86400 + 60, false}, Case{t - 86400 - 60, true}, Case{t + 10000, false}}) {
    // Cleared every round so that the record of the previous case cannot answer for this one.
    zero_id_area_list::instance().clear();
    const std::string text = R"({"regions":["m"],"refresh_time":24,"zero_id_regions_time":)" + std::to_string(c.time) + "}";
    zero_id_area_list::instance().set_regions("r.com", text.data(), text.size(), true);
    zero_id_area_list::instance().get_regions("r.com", refresh);
    EXPECT_EQ(refresh, c.stale) << c.time - t;
  }
}

TEST_F(Cache, ZeroIdKeysAndRegionReport) {
  zero_id_regions z;
  // With a letter in third place the first three characters are the answer and set_sub_three
  // cannot change it. With a 9 there is no answer until one is set, and a later one replaces it.
  EXPECT_EQ(z.get_sub_three("AAz1234"), "AAz");
  EXPECT_EQ(z.get_sub_three("AA91234"), "");
  z.set_sub_three("AA91234", "AAm");
  EXPECT_EQ(z.get_sub_three("AA91234"), "AAm");
  z.set_sub_three("AA91234", "AAa");
  EXPECT_EQ(z.get_sub_three("AA91234"), "AAa");
  z.set_sub_three("AAz1234", "AAm");  // not a zero id
  EXPECT_EQ(z.get_sub_three("AAz1234"), "AAz");

  // The "keep" values show whether the call wrote its outputs or left them alone.
  std::string list = "keep", region = "keep";
  z.get_regions_list_and_current_region("no.such.domain", "AAz1234", list, region);
  EXPECT_EQ(list, "[z, m, a, x]");
  EXPECT_EQ(region, "z");
  list = region = "keep";
  // No region has been set for this id, so neither output is touched, not even the list.
  z.get_regions_list_and_current_region("no.such.domain", "AB91234", list, region);
  EXPECT_EQ(list, "keep");
  EXPECT_EQ(region, "keep");
}

TEST_F(Cache, DomainListsLoadStaleFromTheirFiles) {
  // The entries "bad host" and "" are dropped singly, leaving two addresses that share the one
  // port of the file.
  write(hl::base64url_encode("router.example.com/out") + ".txt",
        R"({"ip_list":["10.0.0.1","10.0.0.2","bad host",""],"port":8443})");
  write(hl::base64url_encode("zero.port") + ".txt", R"({"ip_list":["10.0.0.1"],"port":0})");
  // The encoded name is harmless as a file name; it is the decoded key that gets refused.
  write(hl::base64url_encode("../x") + ".txt", R"({"ip_list":["10.0.0.1"],"port":1})");
  write("noext", R"({"ip_list":["10.0.0.1"],"port":1})");
  write(hl::base64url_encode("huge.example.com") + ".txt",
        R"({"ip_list":["10.0.0.1"],"port":1,"pad":")" + std::string(4096, 'x') + "\"}");
  domain_search::instance().read_from_cache_file();
  auto e = domain_search::instance().find("router.example.com/out");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->short_name(), "router");
  // Addresses from a file can be used at once but already count as due for a refresh.
  EXPECT_TRUE(e->stale());
  auto list = e->addresses();
  ASSERT_EQ(list.size(), 2u);
  for (const auto &ep : list) EXPECT_EQ(ep.port(), 8443);
  auto z = domain_search::instance().find("zero.port");
  ASSERT_TRUE(z);  // registered but reset: no addresses
  EXPECT_TRUE(z->addresses().empty());
  EXPECT_FALSE(domain_search::instance().find("../x"));
  EXPECT_FALSE(domain_search::instance().find("huge.example.com"));
  EXPECT_EQ(domain_search_impl("fresh").short_name(), "empty");
}

TEST_F(Cache, DomainListRoundRobinAndRefreshOnTheLast) {
  // The domain has to be registered first: update_from_json returns false for a name that was
  // never added, as checked further down.
  auto e = domain_search::instance().add("iot.example.com/out");
  const std::string doc = R"({"ip_list":["192.0.2.1","192.0.2.2","192.0.2.3"],"port":443})";
  ASSERT_TRUE(domain_search::instance().update_from_json("iot.example.com/out", doc, false));
  EXPECT_EQ(read(hl::base64url_encode("iot.example.com/out") + ".txt"), doc);  // written byte for byte
  // The order is read back from the entry, so the test does not assume that it matches the
  // document.
  const auto order = e->addresses();
  std::vector<boost::asio::ip::tcp::endpoint> seen;
  // With three addresses the first two calls start no fetch; the third hands out the last address
  // and does, and the fourth wraps round to order[0].
  for (int i = 0; i < 2; ++i) seen.push_back(domain_search::instance().get_one("iot.example.com/out"));
  EXPECT_FALSE(e->fetch_in_flight());
  seen.push_back(domain_search::instance().get_one("iot.example.com/out"));
  EXPECT_TRUE(e->fetch_in_flight());  // the last one starts a refresh
  EXPECT_EQ(seen, order);
  EXPECT_EQ(domain_search::instance().get_one("iot.example.com/out"), order[0]);

  // The same addresses in another order change nothing.
  std::remove((dir_ + "/" + hl::base64url_encode("iot.example.com/out") + ".txt").c_str());
  const std::string same = R"({"ip_list":["192.0.2.3","192.0.2.1","192.0.2.2"],"port":443})";
  EXPECT_TRUE(domain_search::instance().update_from_json("iot.example.com/out", same, false));
  EXPECT_EQ(e->addresses(), order);
  // The rotation goes on from order[0] to order[1], so an unchanged list does not reset the
  // position either.
  EXPECT_EQ(domain_search::instance().get_one("iot.example.com/out"), order[1]);
  // The file was removed before the update; an empty read shows that it was not written again.
  EXPECT_EQ(read(hl::base64url_encode("iot.example.com/out") + ".txt"), "");

  // Each document is refused as a whole and the current addresses stay. A host name is not
  // accepted where an address belongs.
  for (const char *bad : {R"({"ip_list":["192.0.2.9"],"port":0})", R"({"port":443})", R"({"ip_list":[""],"port":1})",
                          "not json", R"({"ip_list":["name.example"],"port":1})"})
    EXPECT_FALSE(domain_search::instance().update_from_json("iot.example.com/out", bad, false)) << bad;
  EXPECT_EQ(e->addresses(), order);
  EXPECT_FALSE(domain_search::instance().update_from_json("unknown.example", doc, false));
  // Port 0 is how a caller recognises that there is no address to give.
  EXPECT_EQ(domain_search::instance().get_one("unknown.example").port(), 0);
  e->forbid_refresh();
}

TEST(Locator, HostAndTarget) {
  std::string host, target;
  // The cut is at the last slash, so earlier path parts stay with the host. Without a slash the
  // target is emptied, overwriting the earlier "/out".
  split_locator("p2p.example.com/platform/out", host, target);
  EXPECT_EQ(host, "p2p.example.com/platform");
  EXPECT_EQ(target, "/out");
  split_locator("p2p.example.com", host, target);
  EXPECT_EQ(host, "p2p.example.com");
  EXPECT_EQ(target, "");
}

TEST_F(Cache, ComplexStunTimeRoundTrips) {
  complex_stun::instance().save();
  const auto saved = complex_stun::instance().last();
  auto file = json::parse(read("complex_stun_cache_config.txt"));
  ASSERT_TRUE(file);
  EXPECT_NEAR(double((*file)["complex_stun_time"].asInt64()), double(now()), 5.0);
  complex_stun::instance().read_from_cache_file();
  // The file holds whole seconds; the cast truncates toward zero, so a lost fraction of a second
  // does not matter.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(complex_stun::instance().last() - saved).count(), 0);

  // A value of the wrong type sets the time back to the epoch instead of keeping the one in
  // memory.
  write("complex_stun_cache_config.txt", R"({"complex_stun_time":"x"})");
  complex_stun::instance().read_from_cache_file();
  EXPECT_EQ(complex_stun::instance().last().time_since_epoch().count(), 0);
  write("complex_stun_cache_config.txt", std::string(1024, ' '));
  complex_stun::instance().read_from_cache_file();
  EXPECT_EQ(complex_stun::instance().last().time_since_epoch().count(), 0);

  global_config::instance().set_cache_directory({});
  complex_stun::instance().save();  // the time moves, no file
  // The time was at the epoch just before, so a positive value proves that save() set it without a
  // directory.
  EXPECT_GT(complex_stun::instance().last().time_since_epoch().count(), 0);
}

TEST_F(Cache, DirectoryIsCreatedOwnerOnly) {
  const std::string sub = dir_ + "/made/";
  ASSERT_TRUE(cache_files::ensure_directory(dir_ + "/made"));
  struct stat st {};
  ASSERT_EQ(stat(sub.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An existing directory counts as success, and a trailing slash is accepted.
  EXPECT_TRUE(cache_files::ensure_directory(sub));
}
