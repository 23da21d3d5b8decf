// The URL parser: the parts HTTP, HTTPS and RTSP requests are built from, and the texts it
// must refuse because they would reach a request line or a header.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hl/url.h"

namespace {

struct Good {
  const char* text;
  const char* scheme;
  const char* user;
  const char* password;
  const char* host;
  bool v6;
  uint16_t port;
  const char* target;
  const char* fragment;
};

TEST(Url, SplitsAbsoluteUrlsIntoTheirParts) {
  const std::vector<Good> cases = {
      {"http://10.0.0.5/API/Login", "http", "", "", "10.0.0.5", false, 0, "/API/Login", ""},
      {"https://cam.local:8443/a?b=1", "https", "", "", "cam.local", false, 8443, "/a?b=1", ""},
      {"http://h/a?", "http", "", "", "h", false, 0, "/a", ""},
      {"http://h/a#frag", "http", "", "", "h", false, 0, "/a", "frag"},
      {"http://h", "http", "", "", "h", false, 0, "/", ""},
      {"http://h?x=1", "http", "", "", "h", false, 0, "/?x=1", ""},
      {"HTTP://[::1]:8080/p", "HTTP", "", "", "::1", true, 8080, "/p", ""},
      {"http://[fe80::1]/", "http", "", "", "fe80::1", true, 0, "/", ""},
      {"rtsp://admin:p%40ss@192.168.1.9:554/live/ch0?token=a%2Fb", "rtsp", "admin", "p@ss",
       "192.168.1.9", false, 554, "/live/ch0?token=a%2Fb", ""},
      {"rtsp://user@cam/s", "rtsp", "user", "", "cam", false, 0, "/s", ""},
      {"rtsp://u:pa:ss@cam/s", "rtsp", "u", "pa:ss", "cam", false, 0, "/s", ""},
      {"ftp://h:65535/", "ftp", "", "", "h", false, 65535, "/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto u = hl::parse_url(c.text);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->password, c.password);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->host_is_ipv6, c.v6);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target(), c.target);
    EXPECT_EQ(u->fragment, c.fragment);
  }
}

TEST(Url, TellsAddressLiteralsFromNames) {
  auto v4 = hl::parse_url("http://127.0.0.1:80/");
  ASSERT_TRUE(v4);
  EXPECT_TRUE(v4->host_is_ipv4);
  EXPECT_EQ(v4->host_for_header(), "127.0.0.1");
  auto v6 = hl::parse_url("http://[2001:db8::2]/");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->host_is_ip());
  EXPECT_EQ(v6->host_for_header(), "[2001:db8::2]");
  auto name = hl::parse_url("http://10.0.0.256/");  // not an address: a (strange) name
  ASSERT_TRUE(name);
  EXPECT_FALSE(name->host_is_ip());
}

TEST(Url, RefusesWhatCouldReachAHeaderOrIsNotAnAbsoluteUrl) {
  const std::vector<std::string> bad = {
      "",
      "/relative/path",
      "http:/one-slash",
      "://nohost",
      "1http://h/",
      "http://",
      "http://:80/",
      "http://h:/",
      "http://h:0/",
      "http://h:65536/",
      "http://h:8o/",
      "http://h:123456/",
      "http://[::1/",
      "http://[not-v6]/",
      "http://[::1]x/",
      "http://h/a b",
      "http://h/a\r\nX-Evil: 1",
      "http://h\n/",
      "http://h/\x01",
      "http://h/%zz",
      "http://h/%4",
      "http://us%0Aer@h/",
      "http://h\xc3\xa9/",
      "http://h\"/",
      std::string("http://h/\0x", 11),
  };
  for (const auto& t : bad) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(hl::parse_url(t));
  }
}

}  // namespace
