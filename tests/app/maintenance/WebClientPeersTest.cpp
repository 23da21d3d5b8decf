// Independent HTTP servers read the web-API client's requests: lighttpd runs a Python CGI script
// that echoes the headers and body as JSON, lighttpd's url.redirect answers a request that must
// not be followed, and apache2 logs the custom headers.
#include "http_peers.h"
#include "httpCurl.h"

#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#ifndef JT_ECHO_SCRIPT
#error "JT_ECHO_SCRIPT must name tests/app/scripts/echo_request.py"
#endif

namespace {

// Both values are matched again in what the servers echo or log, so a change here reaches those
// checks by itself.
const char kCookie[] = "sid=peer-cookie";
const char kToken[] = "peer-token";

// Puts the echo script into dir and starts the server on a port found free. The configuration,
// logs and script all live in dir, so it must outlive the peer; the tests declare it first for
// that reason. On a failed setup the empty peer makes the caller's ok() check fail.
httptest::Peer startLighttpd(const httptest::TempDir& dir)
{
    // mkdir fails if www already exists, so one directory serves one server.
    if (mkdir(dir.file("www").c_str(), 0755) != 0 ||
        !dir.write("www/echo.py", httptest::read_file(JT_ECHO_SCRIPT), 0755))
        return {};
    return httptest::start_on_free_port(
        [&](uint16_t port) {
            // The port is known only inside this callback, so the configuration is written here.
            // The redirect leads to /echo.py on the same server, so a followed redirect would
            // leave a line in the same access log.
            const std::string conf =
                "server.document-root = \"" + dir.file("www") + "\"\n" + "server.port = " + std::to_string(port) +
                "\n" + "server.bind = \"127.0.0.1\"\n" +
                "server.modules = (\"mod_redirect\", \"mod_accesslog\", \"mod_cgi\")\n" +
                "server.errorlog = \"" + dir.file("error.log") + "\"\n" + "accesslog.filename = \"" +
                dir.file("access.log") + "\"\n" + "cgi.assign = (\".py\" => \"/usr/bin/python3\")\n" +
                "url.redirect = (\"^/moved/.*\" => \"/echo.py\")\n";
            // An empty argument list tells the starter that there is nothing to run.
            if (!dir.write("lighttpd.conf", conf))
                return std::vector<std::string>{};
            // -D keeps lighttpd in the foreground, so the process started is the server itself and
            // not a parent that exits.
            return std::vector<std::string>{"lighttpd", "-D", "-f", dir.file("lighttpd.conf")};
        },
        dir.file("lighttpd.out"));
}

httpCurl& prepared(httpCurl& c)
{
    c.set_cookie(kCookie);
    c.set_token(kToken);
    c.set_isHttps(0);
    c.set_dstIp("127.0.0.1");
    return c;
}

// An answer that is no JSON object becomes an empty one. Checks that a header is absent would pass
// on it, so they count only beside checks that find a value.
QJsonObject echoed(const httpCurl& c)
{
    return QJsonDocument::fromJson(QByteArray::fromStdString(c.get_onceResponse())).object();
}

TEST(WebClientPeers, LighttpdCgiReadsTheJsonPostAsTheClientWritesIt)
{
    httptest::TempDir dir;
    auto peer = startLighttpd(dir);
    ASSERT_TRUE(peer.ok()) << peer.error;
    httpCurl client;
    const std::string body = R"({"data":{"type":["base_salt"]}})";
    ASSERT_TRUE(prepared(client).build_curl_header("http://127.0.0.1:" + std::to_string(peer.port) + "/echo.py" + body))
        << client.get_code();
    const QJsonObject e = echoed(client);
    EXPECT_EQ(e["REQUEST_METHOD"].toString(), "POST");
    EXPECT_EQ(e["body"].toString().toStdString(), body);
    // CGI passes variables as text, so the number is read through toString(); toInt() on a JSON
    // string would give 0.
    EXPECT_EQ(e["CONTENT_LENGTH"].toString().toInt(), static_cast<int>(body.size()));
    EXPECT_EQ(e["CONTENT_TYPE"].toString(), "application/json");
    EXPECT_EQ(e["HTTP_ACCEPT"].toString(), "*/*");
    EXPECT_EQ(e["HTTP_HOST"].toString(), "127.0.0.1");
    EXPECT_EQ(e["HTTP_COOKIE"].toString(), kCookie);
    // CGI names a request header by upper-casing it, turning hyphens into underscores and adding
    // HTTP_, so X-csrftoken appears under this name.
    EXPECT_EQ(e["HTTP_X_CSRFTOKEN"].toString(), kToken);
    EXPECT_EQ(e["HTTP_X_REQUESTED_WITH"].toString(), "XMLHttpRequest");
    EXPECT_EQ(e["HTTP_CACHE_CONTROL"].toString(), "no-cache");
    EXPECT_TRUE(e["HTTP_USER_AGENT"].toString().startsWith("Mozilla/5.0 (Windows NT 10.0; WOW64; Trident/7.0"));
    // An Expect header would have the client wait for an interim answer before it sends the body.
    EXPECT_FALSE(e.contains("HTTP_EXPECT"));

    // The upload's form, with a body of 1 MiB.
    std::string firmware(1u << 20, '\0');
    // The step of 7 runs through all 256 byte values, and index 219 is the first zero byte (219 *
    // 7 + 3 = 1536). An upload that took its length from a terminator would stop there, far short
    // of the 1 MiB checked below.
    for (size_t i = 0; i < firmware.size(); ++i)
        firmware[i] = static_cast<char>(i * 7 + 3);
    httpCurl upload;
    ASSERT_TRUE(prepared(upload).build_curl_upgrade("http://127.0.0.1:" + std::to_string(peer.port) + "/echo.py",
                                                    "upgrade-token-1", "", firmware.data(), firmware.size(), 64));
    const QJsonObject u = echoed(upload);
    EXPECT_EQ(u["body_len"].toInt(), static_cast<int>(firmware.size()));
    EXPECT_EQ(u["CONTENT_TYPE"].toString(), "application/x-www-form-urlencoded");
    EXPECT_EQ(u["HTTP_X_UPGRADE_TOKEN"].toString(), "upgrade-token-1");
    // The referer is built from the bare address, without the port in the URL.
    EXPECT_EQ(u["HTTP_REFERER"].toString(), "http://127.0.0.1/");
    EXPECT_EQ(u["HTTP_ACCEPT"].toString(), "application/json,text/plain,*/*");
    // The upload has a header set of its own and must not take over the JSON request's marker.
    EXPECT_FALSE(u.contains("HTTP_X_REQUESTED_WITH"));
}

TEST(WebClientPeers, LighttpdRedirectEndsTheRequestWithoutASecondOne)
{
    httptest::TempDir dir;
    auto peer = startLighttpd(dir);
    ASSERT_TRUE(peer.ok()) << peer.error;
    httpCurl client;
    EXPECT_FALSE(prepared(client).build_curl_header("http://127.0.0.1:" + std::to_string(peer.port) + "/moved/x{}"));
    EXPECT_EQ(client.last_failure(), WebFailure::Redirect);
    // Integer division accepts any 3xx status, so the test does not depend on which one the server
    // picks.
    EXPECT_EQ(client.get_code() / 100, 3);
    // The server may write its log after it has answered. Waiting for the first request's line
    // comes first, because a count of 0 for /echo.py would mean nothing in a log still empty.
    EXPECT_EQ(httptest::wait_lines(dir.file("access.log"), "/moved/x", 1, httptest::kAccessLogWait), 1);
    EXPECT_EQ(httptest::count_lines(dir.file("access.log"), "/echo.py"), 0) << "the redirect was followed";
}

TEST(WebClientPeers, ApacheLogsTheCustomHeaders)
{
    httptest::TempDir dir;
    ASSERT_EQ(mkdir(dir.file("www").c_str(), 0755), 0);
    ASSERT_TRUE(dir.write("www/api", "{}"));
    // Started as root, Apache hands requests to the user named in its configuration; started by
    // another user it cannot switch, so those lines are left out.
    const bool root = geteuid() == 0;
    auto peer = httptest::start_on_free_port(
        [&](uint16_t port) {
            std::string conf = "ServerRoot \"" + dir.path() + "\"\nServerName localhost\nListen 127.0.0.1:" +
                               std::to_string(port) + "\n" +
                               "LoadModule mpm_prefork_module /usr/lib/apache2/modules/mod_mpm_prefork.so\n"
                               "LoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so\n";
            if (root)
                conf += "User www-data\nGroup www-data\n";
            // The pid file, runtime folder and logs stay in the temporary directory, apart from an
            // Apache the system may run. In the log format %{Name}i prints a request header, or
            // "-" when the request has none.
            conf += "PidFile " + dir.file("apache.pid") + "\nDefaultRuntimeDir " + dir.path() + "\nErrorLog " +
                    dir.file("error.log") + "\n" +
                    "LogFormat \"%m %U tok=%{X-csrftoken}i cookie=%{Cookie}i xrw=%{X-Requested-With}i "
                    "up=%{X-Upgrade-Token}i type=%{Content-Type}i\" custom\nCustomLog " +
                    dir.file("access.log") + " custom\nDocumentRoot " + dir.file("www") + "\n";
            if (!dir.write("apache.conf", conf))
                return std::vector<std::string>{};
            // -X runs Apache as a single process in the foreground, so that stopping it leaves no
            // workers behind.
            return std::vector<std::string>{"apache2", "-X", "-f", dir.file("apache.conf")};
        },
        dir.file("apache.out"));
    ASSERT_TRUE(peer.ok()) << peer.error;
    const std::string base = "http://127.0.0.1:" + std::to_string(peer.port) + "/api";
    httpCurl client;
    // The results of both requests are ignored: the log line is what counts, whatever status
    // Apache gives a POST to a plain file.
    prepared(client).build_curl_header(base + R"({"a":1})");
    std::string data(4096, 'f');
    httpCurl upload;
    prepared(upload).build_curl_upgrade(base, "apache-up-token", "", data.data(), data.size(), 16);
    const std::string log = dir.file("access.log");
    // Both lines must be in the log before the counts below are taken. Their order does not
    // matter, since each is found by its own header values.
    EXPECT_EQ(httptest::wait_lines(log, "POST /api", 2), 2) << httptest::read_file(log);
    // The whole run of fields is matched, so this one line proves both what the JSON request
    // carries and that it has no upgrade token (up=-).
    EXPECT_EQ(httptest::count_lines(log, std::string("tok=") + kToken + " cookie=" + kCookie +
                                             " xrw=XMLHttpRequest up=- type=application/json"),
              1)
        << httptest::read_file(log);
    // The upload is the mirror image: it has the upgrade token and the form type but no
    // X-Requested-With (xrw=-).
    EXPECT_EQ(httptest::count_lines(log, std::string("tok=") + kToken + " cookie=" + kCookie +
                                             " xrw=- up=apache-up-token type=application/x-www-form-urlencoded"),
              1)
        << httptest::read_file(log);
}

}  // namespace
