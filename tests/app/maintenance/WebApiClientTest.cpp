// The web-API client against devsim's web API over HTTP and HTTPS: status and body, the pin of the
// device's key, faults, refused request texts, the secured request and the account rules.
#include "AccountRules.h"
#include "Base64.h"
#include "DeviceInfo.h"
#include "DevicePassword.h"
#include "DeviceRoads.h"
#include "Singleton.h"
#include "WZAppSetting.h"
#include "WebApiBed.h"
#include "WebApiSession.h"
#include "httpCurl.h"
#include "protocols/PasswordRule.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <thread>

using namespace std::chrono_literals;
using devsim::WebApiConfig;
using devsim::WebFault;

namespace {

// Serves the table of refused key replies, which needs the base64 text of a salt of a chosen byte
// length.
std::string multicast_b64(const std::string& bytes) { return multicast::base64Encode(bytes); }

// Web requests never run on the GUI thread: the tests make theirs on a thread of their own.
template <typename Fn>
auto offGui(Fn fn) -> decltype(fn())
{
    // The async policy forces a new thread; the default one could defer fn to get(), which would
    // run it on the calling thread. get() blocks until fn ends, so lambdas may capture the test's
    // locals by reference, and an exception from fn is rethrown here.
    return std::async(std::launch::async, fn).get();
}

// The port comes from the running device, so several devices can share 127.0.0.1. The target's
// stop token keeps its default state; the Stop test copies it from here before it builds the
// session.
WebApiTarget targetOf(const devsim::WebApiDevice& d, bool https)
{
    WebApiTarget t;
    t.ip = "127.0.0.1";
    t.port = d.port();
    t.https = https;
    t.cookie = webbed::kCookie;
    t.token = webbed::kToken;
    return t;
}

WebApiConfig overScheme(bool https)
{
    WebApiConfig cfg;
    cfg.https = https;
    return cfg;
}

// Hands back the same client, so a caller can chain another setter or the request itself. No port
// is set here: requests use the one in their URL unless the test also calls set_port.
httpCurl& prepared(httpCurl& c, bool https)
{
    c.set_cookie(webbed::kCookie);
    c.set_token(webbed::kToken);
    c.set_isHttps(https);
    c.set_dstIp("127.0.0.1");
    return c;
}

// The parameter is the scheme, false for HTTP and true for HTTPS; one body thus proves that both
// roads send the same request.
class WebClientRoads : public ::testing::TestWithParam<bool> {};

TEST_P(WebClientRoads, JsonPostReturnsStatusAndBodyWithTheWebApisHeaders)
{
    const bool https = GetParam();
    webbed::DeviceHost host;
    auto dev = host.start(overScheme(https));
    ASSERT_TRUE(dev);
    httpCurl client;
    prepared(client, https);
    ASSERT_TRUE(client.build_curl_header(webbed::base(https, dev->port()) + "/API/AccountRules/Get"))
        << webFailureText(client.last_failure());
    EXPECT_EQ(client.get_code(), 200);
    EXPECT_NE(client.get_onceResponse().find("\"min_length\""), std::string::npos);
    // The JSON body follows the path with no separator. The client splits the two, and the device
    // reads {"data":{}} as the body.
    ASSERT_TRUE(client.build_curl_header(webbed::base(https, dev->port()) + R"(/API/Login/Heartbeat{"data":{}})"));
    const auto seen = dev->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].body, "");
    // A POST without a body still states its length, as 0.
    EXPECT_EQ(seen[0].headers.at("Content-Length"), "0");
    EXPECT_EQ(seen[1].body, R"({"data":{}})");
    EXPECT_EQ(seen[1].method, "POST");
    // Host is the bare address given to set_dstIp, without the port that the URL carries.
    EXPECT_EQ(seen[1].headers.at("Host"), "127.0.0.1");
    EXPECT_EQ(seen[1].headers.at("X-csrftoken"), webbed::kToken);
    EXPECT_EQ(seen[1].headers.at("Cookie"), webbed::kCookie);
    EXPECT_EQ(seen[1].headers.at("Content-Type"), "application/json");
    EXPECT_EQ(seen[1].headers.at("X-Requested-With"), "XMLHttpRequest");
    EXPECT_EQ(seen[1].connection, seen[0].connection) << "the kept handle reuses the connection";
    // Each call takes the oldest sent body off a queue, so the order of these three checks
    // matters. The first empty text is the queued body of the rules request; the third comes from
    // a queue with nothing left in it.
    EXPECT_EQ(client.get_header(), "");
    EXPECT_EQ(client.get_header(), R"({"data":{}})");
    EXPECT_EQ(client.get_header(), "") << "an empty queue gives an empty text";
}

INSTANTIATE_TEST_SUITE_P(HttpAndHttps, WebClientRoads, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

TEST(WebClient, HttpsPinsTheKeyOnFirstUseAndRefusesAChangedOne)
{
    webbed::DeviceHost host;
    WebApiConfig cfg;
    cfg.https = true;
    auto first = host.start(cfg);
    // The second argument gives this device a key other than the first one's. Both devices run at
    // the same time, each on its own port.
    auto changed = host.start(cfg, true);
    ASSERT_TRUE(first && changed);
    auto& pins = wznet::tls_pin_store::instance();
    const std::string firstKey = wznet::tls_pin_key("127.0.0.1", first->port());
    EXPECT_FALSE(pins.pinned(firstKey));
    httpCurl client;
    prepared(client, true);
    ASSERT_TRUE(client.build_curl_header(webbed::base(true, first->port()) + "/API/Login/Range"));
    const auto pin = pins.pinned(firstKey);
    ASSERT_TRUE(pin) << "first use pins the device's key";
    ASSERT_TRUE(client.build_curl_header(webbed::base(true, first->port()) + "/API/Login/Range"));
    // A second client has no kept connection to reuse, so it must open one and have the device's
    // key checked against the stored pin.
    httpCurl again;
    prepared(again, true);
    EXPECT_TRUE(again.build_curl_header(webbed::base(true, first->port()) + "/API/Login/Range"))
        << "the same key passes on a new connection";

    // The second device answers on its own port with another key: give its address the first
    // device's pin, as if the device had changed its key.
    ASSERT_TRUE(pins.pin(wznet::tls_pin_key("127.0.0.1", changed->port()), *pin));
    httpCurl refused;
    prepared(refused, true);
    EXPECT_FALSE(refused.build_curl_header(webbed::base(true, changed->port()) + "/API/Login/Range"));
    EXPECT_EQ(refused.last_failure(), WebFailure::TlsKeyChanged);
    // Code 0 means that no HTTP status was received: the request ended before an answer could
    // exist.
    EXPECT_EQ(refused.get_code(), 0);
    EXPECT_TRUE(changed->requests().empty()) << "nothing is sent to a device whose key changed";
    // A mismatch must leave the stored pin alone. Were it overwritten with the new key, the next
    // request to the changed device would pass.
    EXPECT_EQ(*pins.pinned(wznet::tls_pin_key("127.0.0.1", changed->port())), *pin) << "the pin is kept";
}

// A device seen for the first time whose key the pin file cannot keep (its folder is gone): nothing
// is sent, and the failure says the pin was not kept, never that the device's key changed.
TEST(WebClient, HttpsRefusesAFirstKeyThePinFileCannotKeepAndSaysSo)
{
    webbed::DeviceHost host;
    WebApiConfig cfg;
    cfg.https = true;
    auto device = host.start(cfg);
    ASSERT_TRUE(device);
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    auto& pins = wznet::tls_pin_store::instance();
    // The folder "gone" is not created, so the store has a path it cannot write to. It must be set
    // before the first request, since that request is what tries to store the pin.
    pins.set_path(QFile::encodeName(dir.filePath(QStringLiteral("gone/pins"))).toStdString());
    httpCurl client;
    prepared(client, true);
    EXPECT_FALSE(client.build_curl_header(webbed::base(true, device->port()) + "/API/Login/Range"));
    EXPECT_EQ(client.last_failure(), WebFailure::TlsPinNotStored) << webFailureText(client.last_failure());
    EXPECT_TRUE(device->requests().empty()) << "nothing is sent to a device whose key is not kept";
    // The failed write leaves no pin in memory either; otherwise a later request would take the
    // key for one already pinned.
    EXPECT_FALSE(pins.pinned(wznet::tls_pin_key("127.0.0.1", device->port())));
}

// One row: the fault and its argument as devsim takes them, then the reply expected from the
// session. ok speaks of the HTTP exchange, not of the device's verdict, so a refusal sent with
// status 200 has ok true.
struct FaultCase {
    const char* name;
    WebFault fault;
    const char* arg;
    bool ok;
    int status;
    WebFailure failure;
};

TEST(WebClient, DeviceFaultsEndAsTheirFailures)
{
    webbed::DeviceHost host;
    auto dev = host.start();
    ASSERT_TRUE(dev);
    const std::string path = "/API/Maintenance/DeviceReboot/Set";
    const FaultCase cases[] = {
        {"500", WebFault::status500, "", false, 500, WebFailure::HttpStatus},
        {"refusal", WebFault::refuse, "no_permission", true, 200, WebFailure::None},
        {"not json", WebFault::not_json, "", true, 200, WebFailure::None},
        {"redirect", WebFault::redirect, "/API/Elsewhere", false, 302, WebFailure::Redirect},
        {"stall", WebFault::stall, "", false, 0, WebFailure::Timeout},
    };
    for (const auto& c : cases) {
        dev->set_fault(path, c.fault, c.arg);
        // A new session for each row keeps the connection and state of one fault, such as the
        // stalled request, out of the next row.
        WebApiSession session(targetOf(*dev, false));
        // The stall row can end only by time-out, so short limits keep the test brief.
        session.client().set_timeouts(2, 2);
        const WebReply r = offGui([&] { return session.post(path); });
        EXPECT_EQ(r.ok, c.ok) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.failure, c.failure) << c.name;
        // This holds for the two rows with ok true as well: one answer carries the result
        // "no_permission", the other no readable result at all. A caller that needs the device's
        // consent must therefore ask resultSuccess(), not ok.
        EXPECT_FALSE(r.resultSuccess()) << c.name;
        if (c.fault == WebFault::stall) {
            // With no answer from the device, the body carries the text of the failure instead.
            EXPECT_EQ(r.body, "Connection timed out");
        }
        if (c.fault == WebFault::refuse) {
            EXPECT_EQ(r.json().value("result").toString(), "no_permission");
        }
        if (c.fault == WebFault::not_json) {
            // A body that does not parse gives an empty object, so looking up a member yields an
            // empty value.
            EXPECT_TRUE(r.json().isEmpty());
        }
        dev->set_fault(path, WebFault::none);
    }
    // The redirect points back at the same device, so a followed one would be counted here.
    EXPECT_EQ(dev->count("/API/Elsewhere"), 0) << "no redirect is followed";
}

// The run's Stop cuts a request the device holds, over HTTP and HTTPS, from another thread: the
// request ends at once as cancelled (its time-out is far off), the device sees the connection
// closed, the run knows it was interrupted, and nothing more of the session reaches the device.
class WebClientStop : public ::testing::TestWithParam<bool> {};

TEST_P(WebClientStop, TheStopCutsTheRequestTheDeviceHolds)
{
    const bool https = GetParam();
    webbed::DeviceHost host;
    auto dev = host.start(overScheme(https));
    ASSERT_TRUE(dev);
    const std::string held = "/API/Maintenance/DeviceReboot/Set";
    dev->set_fault(held, WebFault::stall);
    const WebApiTarget target = targetOf(*dev, https);
    // Copies of the token share one state. This copy, taken before the session is built, therefore
    // reaches the request that the session runs on the other thread.
    const OperationStop run = target.stop;
    WebApiSession session(target);
    // These limits lie beyond the 15 s wait below, so a request that ignored the Stop would fail
    // that wait rather than end by its own time-out.
    session.client().set_timeouts(20, 20);
    // A first request answered on the kept connection, then the one the device holds.
    auto reply = std::async(std::launch::async, [&] {
        const WebReply keys = session.post(webapi::kTransKeyPath, webapi::kSaltOnlyBody);
        EXPECT_TRUE(keys.ok) << webFailureText(keys.failure);
        return session.post(held);
    });
    // Wait until the device has read the held request. A Stop given earlier could cancel it before
    // it was sent, and the cut of a request in flight would go untested. The deadline ends the
    // loop if the request does not arrive.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (dev->count(held) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(dev->count(held), 1);
    EXPECT_FALSE(run.interrupted());

    const auto stopAt = std::chrono::steady_clock::now();
    run.stop();
    ASSERT_EQ(reply.wait_for(15s), std::future_status::ready) << "the request waited for its time-out";
    const auto took = std::chrono::steady_clock::now() - stopAt;
    const WebReply r = reply.get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.failure, WebFailure::Cancelled) << webFailureText(r.failure);
    EXPECT_LT(took, 2000ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_TRUE(run.interrupted());
    // The held request's connection is closed by the tool.
    const auto closedBy = std::chrono::steady_clock::now() + 10s;
    // The device notices the closed connection on its own side, a little after the client's
    // request has ended, so its count is polled rather than read once.
    while (dev->connections() != 0 && std::chrono::steady_clock::now() < closedBy)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(dev->connections(), 0);

    // The Stop is lasting: a new post in the same session ends as cancelled before it is sent,
    // which the unchanged request count shows.
    const size_t before = dev->requests().size();
    const WebReply after = offGui([&] { return session.post(webapi::kTransKeyPath, webapi::kSaltOnlyBody); });
    EXPECT_EQ(after.failure, WebFailure::Cancelled);
    EXPECT_EQ(dev->requests().size(), before) << "a request of the stopped session reached the device";
    std::printf("%s: Stop to the request's end %lld ms\n", https ? "https" : "http",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

INSTANTIATE_TEST_SUITE_P(HttpAndHttps, WebClientStop, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Https" : "Http"; });

// A cut registered with a run: run at the Stop, at once when the run is already stopped, never
// once unregistered; copies of the token share the Stop.
TEST(OperationStopCuts, TheStopRunsEveryRegisteredCutOnce)
{
    // The tokens are const because stop() and onStop() act on the state shared by the copies, not
    // on the token itself.
    const OperationStop run;
    const OperationStop copy = run;
    int first = 0, second = 0, gone = 0;
    // The returned Cut keeps the callback registered for as long as it lives, so it must be held
    // in a variable until the Stop.
    OperationStop::Cut a = run.onStop([&] { ++first; });
    OperationStop::Cut b = copy.onStop([&] { ++second; });
    { OperationStop::Cut c = run.onStop([&] { ++gone; }); }
    // Stopping through the copy runs the cuts registered through either token. The second stop()
    // finds them already run, so both counts stay at 1.
    copy.stop();
    run.stop();
    EXPECT_TRUE(run.stopped());
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(gone, 0);
    int late = 0;
    // The run is already stopped, so onStop() calls the function before it returns. A request that
    // registers its cut just after the Stop is thus still cut.
    OperationStop::Cut d = run.onStop([&] { ++late; });
    EXPECT_EQ(late, 1);
    // A token made by default starts a run of its own. sameRun() compares that origin, so the
    // stopped copy still belongs with run while this one does not.
    const OperationStop other;
    EXPECT_FALSE(other.stopped());
    EXPECT_FALSE(other.sameRun(run));
    EXPECT_TRUE(copy.sameRun(run));
}

TEST(WebClient, RequestTextsThatCannotBeSentSafelyAreRefused)
{
    webbed::DeviceHost host;
    auto dev = host.start();
    ASSERT_TRUE(dev);
    const std::string port = std::to_string(dev->port());
    struct Case {
        const char* name;
        std::string text;
        std::string cookie;
    };
    // Each row spoils one thing in a request that would otherwise be well formed. The line break
    // in the cookie would start a header line of its own, and the blank would end the request
    // target early, so that the rest read as the HTTP version. All rows but the one with port
    // 70000 name the running device's port, so a request that slipped through would show in the
    // last check.
    const Case cases[] = {
        {"no scheme", "127.0.0.1:" + port + "/API/Login/Range", webbed::kCookie},
        {"upper-case scheme", "HTTP://127.0.0.1:" + port + "/API/Login/Range", webbed::kCookie},
        {"host name", "http://localhost:" + port + "/API/Login/Range", webbed::kCookie},
        {"port out of range", "http://127.0.0.1:70000/API/Login/Range", webbed::kCookie},
        {"CR LF in the cookie", "http://127.0.0.1:" + port + "/API/Login/Range", "a=b\r\nX-Evil: 1"},
        {"blank in the path", "http://127.0.0.1:" + port + "/API/Login/Range HTTP/1.0", webbed::kCookie},
    };
    for (const auto& c : cases) {
        httpCurl client;
        // The row's cookie replaces the one set by prepared(), so this call must come after it.
        prepared(client, false).set_cookie(c.cookie);
        EXPECT_FALSE(client.build_curl_header(c.text)) << c.name;
        EXPECT_EQ(client.last_failure(), WebFailure::BadRequest) << c.name;
    }
    EXPECT_TRUE(dev->requests().empty());
}

TEST(WebClient, PortAndSchemeComeFromTheClientSettings)
{
    webbed::DeviceHost host;
    WebApiConfig cfg;
    cfg.https = true;
    auto dev = host.start(cfg);
    ASSERT_TRUE(dev);
    httpCurl client;
    prepared(client, true).set_port(dev->port());
    // The text names plain HTTP and another port; the client's flag and port win.
    ASSERT_TRUE(client.build_curl_header("http://127.0.0.1:1/API/Login/Range"));
    // last_url() gives the URL as rebuilt from the settings: https and the device's port replace
    // http and port 1, and only address and path remain from the text.
    EXPECT_EQ(client.last_url(), "https://127.0.0.1:" + std::to_string(dev->port()) + "/API/Login/Range");
    std::string h, p, path, body;
    httpCurl plain;
    // Without a port in the text, the scheme supplies it, here 80. The line feed after the JSON is
    // dropped from the body.
    EXPECT_TRUE(plain.parse_post_url("http://10.0.0.1/x{\"a\":1}\n", h, p, path, body));
    EXPECT_EQ(p, "80");
    EXPECT_EQ(body, "{\"a\":1}");
    // This client has a port set, yet the parser reports 443: it reads the text alone, and the
    // settings take effect when the request is built. A URL without a path gets "/".
    EXPECT_TRUE(client.parse_post_url("https://10.0.0.1", h, p, path, body));
    EXPECT_EQ(p, "443");
    EXPECT_EQ(path, "/");
}

TEST(WebClient, UrlCodingTable)
{
    // The table is read in both directions. The hyphen is coded as %2D, while the dot and the
    // slash stay as they are, so a path keeps its shape. The byte 0xFF checks that a negative char
    // still gives two hex digits.
    const std::pair<const char*, const char*> cases[] = {
        {"a b", "a%20b"}, {"x-y", "x%2Dy"}, {"Az09./", "Az09./"}, {"\xff", "%FF"}, {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(httpCurl::EncodeURL(c.first), c.second);
        EXPECT_EQ(httpCurl::DecodeURL(c.second), c.first);
    }
    // Lower-case hex digits are decoded as well. A percent sign without two hex digits after it,
    // as in %zz or the cut-off %4, is copied unchanged.
    EXPECT_EQ(httpCurl::DecodeURL("%2d%zz%4"), "-%zz%4");
    // The two helpers mark bad input differently: a value above 15 gives the character with code
    // 0, not the digit '0', while a non-hex character gives -1, because 0 is a valid digit value.
    EXPECT_EQ(httpCurl::Dec2HexChar(16), 0);
    EXPECT_EQ(httpCurl::HexChar2Dec('g'), -1);
    EXPECT_EQ(httpCurl::HexChar2Dec('b'), 11);
}

TEST(WebClient, DefaultRoadPostsOffTheGuiThreadOnly)
{
    webbed::DeviceHost host;
    auto dev = host.start();
    ASSERT_TRUE(dev);
    const std::string url = webbed::base(false, dev->port()) + "/API/Login/Range";
    WebPostRequest request;
    request.urlAndBody = url.c_str();
    request.cookie = webbed::kCookie;
    request.csrfToken = webbed::kToken;
    request.host = "127.0.0.1";
    WebPostReply reply;
    // The refusal depends on knowing the GUI thread, which Qt ties to the application object;
    // without that object the next check would prove nothing.
    ASSERT_NE(QCoreApplication::instance(), nullptr);
    EXPECT_FALSE(DeviceRoads::defaults().webPost(&request, &reply)) << "the GUI thread sends nothing";
    EXPECT_TRUE(dev->requests().empty());
    // The same request passes on another thread, so the refusal above was due to the thread and
    // not to its contents.
    EXPECT_TRUE(offGui([&] { return DeviceRoads::defaults().webPost(&request, &reply); }));
    EXPECT_EQ(reply.status, 200);
    EXPECT_NE(reply.body.find("http_api_version"), std::string::npos);
}

// Handed to securedPost() as the callback that decides where the encrypted secret goes, here
// data.account.base_enc_password. It inserts a new account object, so an account already present
// in data would be replaced.
void placeField(QJsonObject& data, const QJsonObject& field)
{
    QJsonObject account;
    account.insert("base_enc_password", field);
    data.insert("account", account);
}

TEST(WebSecuredRequest, DeviceChecksTheProofAndOpensTheField)
{
    webbed::DeviceHost host;
    WebApiConfig cfg;
    cfg.https = true;
    auto dev = host.start(cfg);
    ASSERT_TRUE(dev);
    WebApiSession session(targetOf(*dev, true));
    const WebReply r = offGui([&] {
        // One call makes two requests: the first fetches the salt, the second carries the proof
        // derived from it and the password.
        return session.securedPost("/API/Maintenance/DeviceReboot/Set", QJsonObject(), webbed::kPassword);
    });
    EXPECT_TRUE(r.ok) << webFailureText(r.failure) << " " << webapi::keyRefusalText(r.refusal);
    EXPECT_EQ(dev->secured_accepted(), 1);
    const auto seen = dev->requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, "/API/Maintenance/TransKey/Get");
    EXPECT_EQ(seen[0].body, R"({"data":{"type":["base_salt"]}})");
    // rfind with position 0 is a starts-with test. The cipher text between the two checked pieces
    // is not compared; the order of the members around it is.
    EXPECT_EQ(seen[1].body.rfind(R"({"data":{"base_secondary_authentication":{"cipher":")", 0), 0u) << seen[1].body;
    EXPECT_NE(seen[1].body.find(R"("version":"1.0"})"), std::string::npos);

    // With a secret and a callback, the request also carries an encrypted field. The device opens
    // it, and last_secret() shows that it got the clear text back.
    const WebReply withField = offGui([&] {
        return session.securedPost("/API/Security/UserPassword/Set", QJsonObject(), webbed::kPassword,
                                   "N3wPassw0rd!", &placeField);
    });
    EXPECT_TRUE(withField.ok);
    EXPECT_EQ(dev->secured_accepted(), 2);
    EXPECT_EQ(dev->last_secret(), "N3wPassw0rd!");

    // A wrong password does not stop the client, which cannot know it is wrong. The device refuses
    // the proof and says so in its result, hence the check on the answer's text.
    const WebReply wrong = offGui([&] {
        return session.securedPost("/API/Maintenance/DeviceReboot/Set", QJsonObject(), "wrong password");
    });
    EXPECT_FALSE(wrong.resultSuccess());
    EXPECT_EQ(wrong.json().value("result").toString(), "secondary_authentication_failed");
    EXPECT_EQ(dev->secured_refused(), 1);
}

TEST(WebSecuredRequest, RefusedKeyRepliesEndTheOperationBeforeTheRequest)
{
    webbed::DeviceHost host;
    struct Case {
        const char* name;
        std::string keyReply;  // empty: the device's own
        int iterations;
        webapi::KeyRefusal why;
    };
    // The first three rows replace the device's answer; the last two leave it and let the
    // configured count reach the client. The salt row encodes 40 bytes as 56 base64 characters.
    // The two counts lie just outside the range at either end: kMaxIterations + 1 and 0.
    const Case cases[] = {
        {"no members", R"({"result":"success","data":{}})", 1000, webapi::KeyRefusal::MissingMembers},
        {"not json", "<html>", 1000, webapi::KeyRefusal::NotJson},
        {"salt of 40 bytes",
         R"({"data":{"Key_lists":[{"key":")" + multicast_b64(std::string(40, 's')) + R"(","iter":1000,"seq":1}]}})",
         1000, webapi::KeyRefusal::SaltTooLong},
        {"count over the cap", "", static_cast<int>(webapi::kMaxIterations + 1),
         webapi::KeyRefusal::IterationsOutOfRange},
        {"count 0", "", 0, webapi::KeyRefusal::IterationsOutOfRange},
    };
    for (const auto& c : cases) {
        WebApiConfig cfg;
        cfg.iterations = c.iterations;
        // The count belongs to the configuration given at start, so each row gets a device of its
        // own and the request count below begins at 0.
        auto dev = host.start(cfg);
        ASSERT_TRUE(dev);
        if (!c.keyReply.empty())
            dev->set_answer("/API/Maintenance/TransKey/Get", 200, c.keyReply);
        WebApiSession session(targetOf(*dev, false));
        const WebReply r = offGui([&] {
            return session.securedPost("/API/Maintenance/DeviceReboot/Set", QJsonObject(), webbed::kPassword);
        });
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.refusal, c.why) << c.name;
        EXPECT_EQ(dev->count("/API/Maintenance/DeviceReboot/Set"), 0) << c.name << ": nothing sent after a refusal";
    }
}

TEST(WebSecuredRequest, SessionsRefuseTheGuiThread)
{
    webbed::DeviceHost host;
    auto dev = host.start();
    ASSERT_TRUE(dev);
    WebApiSession session(targetOf(*dev, false));
    // Called directly, on the test's own thread, which is the GUI thread here. The empty request
    // list shows that not even the salt was asked for.
    const WebReply r = session.securedPost("/API/Maintenance/DeviceReboot/Set", QJsonObject(), webbed::kPassword);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.failure, WebFailure::BadRequest);
    EXPECT_TRUE(dev->requests().empty());
    webapi::KeyRefusal why = webapi::KeyRefusal::None;
    // The key derivation has its own thread check, apart from the session's. The salt is valid
    // base64 for 16 bytes, and the refusal reported is the thread's.
    EXPECT_FALSE(webapi::pbkdf2Proof(webbed::kPassword, "c2JsnDOngXMyZKg1d5YikY==", 1000, &why));
    EXPECT_EQ(why, webapi::KeyRefusal::GuiThread);
}

TEST(AccountRulesOfTheDevice, RecordChecksTheNewPasswordAgainstTheDevicesRules)
{
    webbed::DeviceHost host;
    WebApiConfig cfg;
    // The device asks for 8 to 16 characters with at least two kinds, of which it lists letters
    // and digits.
    cfg.account_rules = R"({"data":{"password":{"min_length":8,"max_length":16,"character_combinations_num":2,)"
                        R"("character_combinations":["alpha","digit"]}}})";
    auto dev = host.start(cfg);
    ASSERT_TRUE(dev);
    WZAppSetting* settings = Singleton<WZAppSetting>::instance();
    // The settings object is shared by the whole process, so the edition is saved here and put
    // back at the end. Nothing in between may leave the test early, which is why the checks use
    // EXPECT and not ASSERT.
    const int edition = settings->edition;
    DeviceInfo record;
    std::strcpy(record.searchRsp.ip, "127.0.0.1");
    record.searchRsp.webPort = dev->port();
    record.webCookie = webbed::kCookie;
    record.webToken = webbed::kToken;
    record.userName = "admin";
    struct Case {
        int edition;
        const char* password;
        int result;
    };
    // "abcdefgh" has one of the two kinds asked for, "abcdefgh1" has both, and "abcdEfgh1" adds an
    // upper-case letter; each gets its own code. With edition 1 even "x", far below the minimum of
    // 8, gets the same 79 as the conforming password.
    const Case cases[] = {
        {43, "abcdefgh", 258}, {44, "abcdefgh1", 79}, {43, "abcdEfgh1", 254}, {1, "x", 79},
    };
    for (const auto& c : cases) {
        settings->edition = c.edition;
        record.activatePassword = c.password;
        EXPECT_EQ(offGui([&] { return record.checkAccountRules(); }), c.result) << c.password;
    }
    // Three rows use edition 43 or 44, and each check asks the device afresh.
    EXPECT_EQ(dev->count("/API/AccountRules/Get"), 3) << "edition 1 asks nothing";
    dev->set_fault("/API/AccountRules/Get", WebFault::not_json);
    settings->edition = 43;
    // Rules that cannot be read give a code of their own instead of a verdict on the password.
    EXPECT_EQ(offGui([&] { return record.checkAccountRules(); }), 202);
    settings->edition = edition;
}

// The tool checks a first password against the family's default rule where no device can be
// asked, and the devices hold and publish that rule: on arbitrary passwords (ASCII, Latin-1
// letters, the user name itself) the tool, a devsim device given the bytes the tool sends, and the
// rules that device publishes give one verdict.
TEST(AccountRulesOfTheDevice, TheToolsFamilyRuleIsTheOneDevsimsDevicesHoldAndPublish)
{
    const AccountRules family = AccountRules::family();
    const devsim::PasswordRule device;
    AccountRules published;
    ASSERT_TRUE(published.parse(device.accountRulesJson()));
    // The device's rule gets UTF-8 bytes, the other two get QString. Only the tool's verdict
    // includes carries(), so the published rules must refuse by themselves whatever carries()
    // refuses.
    const auto verdicts = [&](const QString& password, const QString& user) {
        const bool tool = DevicePassword::carries(password) && family.check(password, user) == AccountRules::Accepted;
        const bool held = device.allows(password.toUtf8().toStdString(), user.toUtf8().toStdString());
        const bool asked = published.check(password, user) == AccountRules::Accepted;
        return std::make_tuple(tool, held, asked);
    };
    struct Named {
        const char* password;
        bool accepted;
    };
    // '#' and '!' pass, while '-', '_', '.', '~' and the blank do not. The long password has 17
    // characters, "12345678" has digits alone, and the last one holds a letter outside ASCII.
    // "admin123" shows that merely containing the user name is allowed.
    const Named named[] = {{"Gate-2024x", false}, {"Gate_2024x", false}, {"Gate.2024x", false},
                           {"Gate 2024x", false}, {"Gate~2024x", false}, {"Gate#2024x", true},
                           {"Gate2024", true},    {"gate!!!!", true},    {"Gate2024Gate20245", false},
                           {"admin123", true},    {"12345678", false},   {"Passw\xc3\xb6rt1", false}};
    for (const Named& n : named) {
        const auto v = verdicts(QString::fromUtf8(n.password), QStringLiteral("admin"));
        EXPECT_EQ(v, std::make_tuple(n.accepted, n.accepted, n.accepted)) << n.password;
    }
    // Letters and digits in this mix pass for "Gate2024" above, so the refusal here comes from the
    // match with the user name.
    EXPECT_EQ(verdicts(QStringLiteral("Admin2024"), QStringLiteral("Admin2024")), std::make_tuple(false, false, false))
        << "the user name itself";

    // The fixed seed repeats the same passwords on each run with the same standard library, so a
    // reported mismatch can be reproduced.
    std::mt19937 random(20240611);
    const QString alphabet = QString::fromUtf8("aZ9!@#$%^&*-_.~ ()[]{}|\\/\"':;<>,?+=`" "\xc3\xb6\xc3\xa9\xc3\x9f\xc3\x97");
    std::uniform_int_distribution<int> length(0, 20), pick(0, alphabet.size() - 1), kind(0, 5);
    for (int i = 0; i < 20000; ++i) {
        QString password;
        const int n = length(random);
        for (int c = 0; c < n; ++c) {
            // Letters and digits most of the time, so that passwords of every verdict come up.
            const int k = kind(random);
            // Of the six kinds, three draw a letter or a digit and three draw from the alphabet,
            // which itself holds a, Z and 9.
            password += k == 0 ? QChar('a' + int(random() % 26))
                        : k == 1 ? QChar('A' + int(random() % 26))
                        : k == 2 ? QChar('0' + int(random() % 10))
                                 : alphabet.at(pick(random));
        }
        // About one password in fifty is also the user name, so the rule against that is tried on
        // random texts too.
        const QString user = random() % 50 == 0 ? password : QStringLiteral("admin");
        const auto v = verdicts(password, user);
        // ASSERT ends the run at the first disagreement and prints that password, rather than
        // reporting up to 20000 of them.
        ASSERT_EQ(std::get<0>(v), std::get<1>(v)) << password.toStdString();
        ASSERT_EQ(std::get<2>(v), std::get<1>(v)) << password.toStdString();
    }
}

}  // namespace
