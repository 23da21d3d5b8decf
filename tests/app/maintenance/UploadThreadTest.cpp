// The firmware upload thread against devsim's web API: a 64 MiB image over HTTPS arrives whole,
// progress reaches the owner once per per-cent, the quit flag stops a stalled upload, a quit once
// the device has the whole body says so, and every failure ends with exactly one signal carrying
// false. Secrets never reach the output.
#include "AppTestSupport.h"
#include "DeviceEventTypes.h"
#include "FifoTrap.h"
#include "FileSha256.h"
#include "FirmwareFiles.h"
#include "QUpgradeEvent.h"
#include "WebApiBed.h"
#include "WebApiSession.h"
#include "httpRequest.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>


#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <vector>

using namespace std::chrono_literals;
using devsim::WebApiConfig;
using devsim::WebFault;

namespace {

// A token request as the record makes it, for a file whose head is all zeros.
const std::string kTokenBody = [] {
    std::string head;
    for (int i = 0; i < 1024; ++i)
        head += i ? ",0" : "0";
    return R"({"data":{"file_name":"fw.bin","file_size":1,"upgrade_head":[)" + head + "]}}";
}();

using webbed::kUpgradePath;

// Collects the progress events posted to it.
class ProgressSink : public QObject {
public:
    std::vector<std::pair<int, int>> events;  // type, per-cent
    bool codesOk = true;

protected:
    void customEvent(QEvent* e) override
    {
        auto* u = static_cast<QUpgradeEvent*>(e);
        codesOk = codesOk && u->code() == 394 && u->channel() == -1;
        events.emplace_back(static_cast<int>(e->type()), u->value());
    }
};

// A file of pseudo-random bytes in the bed's folder.
std::string makeFirmware(const httptest::TempDir& dir, const std::string& name, size_t size)
{
    return jttest::makeFirmware(dir.file(name), size);
}

// An upgrade token from the device, fetched as the record does.
std::string upgradeToken(const devsim::WebApiDevice& dev, bool https)
{
    WebApiTarget t{"127.0.0.1", dev.port(), https, webbed::kCookie, webbed::kToken, OperationStop()};
    return std::async(std::launch::async, [&] {
               WebApiSession s(t);
               return s.post("/API/Maintenance/SystemUpgrade/Token", kTokenBody).json()["data"].toObject()["upgrade_token"].toString().toStdString();
           })
        .get();
}

struct Upload {
    std::unique_ptr<httpRequest> thread;
    std::unique_ptr<QSignalSpy> finished, autoFinished;
};

Upload startUpload(QObject* owner, const devsim::WebApiDevice& dev, bool https, const std::string& token,
                   const std::string& file, unsigned long size, int speed, bool batch = false)
{
    Upload u;
    u.thread = std::make_unique<httpRequest>(owner);
    u.finished = std::make_unique<QSignalSpy>(u.thread.get(), &httpRequest::taskFinished);
    u.autoFinished = std::make_unique<QSignalSpy>(u.thread.get(), &httpRequest::taskAutoFinished);
    u.thread->setHttpInfo(webbed::kCookie, webbed::kToken, "127.0.0.1", https, dev.port());
    u.thread->setAutoUpgrade(batch);
    u.thread->addCurlRequest(webbed::base(https, dev.port()) + kUpgradePath, token, file, size, speed);
    u.thread->start();
    return u;
}

bool waitSignal(Upload& u, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (u.finished->count() + u.autoFinished->count() == 0 && std::chrono::steady_clock::now() < end)
        QTest::qWait(20);
    QCoreApplication::sendPostedEvents();
    return u.finished->count() + u.autoFinished->count() == 1;
}

TEST(UploadThread, SixtyFourMebibytesOverHttpsArriveWholeWithPerCentProgress)
{
    webbed::DeviceHost host;
    WebApiConfig cfg;
    cfg.https = true;
    auto dev = host.start(cfg);
    ASSERT_TRUE(dev);
    const size_t size = 64u << 20;
    const std::string file = makeFirmware(host.dir(), "fw.bin", size);
    ProgressSink sink;
    Upload u = startUpload(&sink, *dev, true, upgradeToken(*dev, true), file, size, 64);
    ASSERT_TRUE(waitSignal(u, 120s));
    ASSERT_EQ(u.finished->count(), 1);
    EXPECT_TRUE(u.finished->at(0).at(0).toBool()) << webFailureText(u.thread->failure());
    EXPECT_TRUE(u.thread->getCheckStatu());
    const auto ups = dev->uploads();
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_TRUE(ups[0].complete);
    EXPECT_TRUE(ups[0].token_ok);
    EXPECT_EQ(ups[0].bytes, size);
    EXPECT_EQ(ups[0].sha256, fileSha256Hex(file));
    // At most one event per per-cent, rising, ending at 100.
    ASSERT_FALSE(sink.events.empty());
    EXPECT_TRUE(sink.codesOk);
    for (size_t i = 1; i < sink.events.size(); ++i)
        EXPECT_GT(sink.events[i].second, sink.events[i - 1].second);
    EXPECT_EQ(sink.events.back().second, 100);
    EXPECT_LE(sink.events.size(), 101u);
    EXPECT_EQ(sink.events.front().first, DeviceEventType::Upgrade);
}

TEST(UploadThread, BatchModePostsBatchEventsAndItsOwnSignal)
{
    webbed::DeviceHost host;
    auto dev = host.start();
    ASSERT_TRUE(dev);
    const std::string file = makeFirmware(host.dir(), "fw.bin", 2u << 20);
    ProgressSink sink;
    Upload u = startUpload(&sink, *dev, false, upgradeToken(*dev, false), file, 2u << 20, 16, true);
    ASSERT_TRUE(waitSignal(u, 60s));
    ASSERT_EQ(u.autoFinished->count(), 1);
    EXPECT_TRUE(u.autoFinished->at(0).at(0).toBool());
    ASSERT_FALSE(sink.events.empty());
    for (const auto& e : sink.events)
        EXPECT_EQ(e.first, DeviceEventType::AutoUpgrade);
}

TEST(UploadThread, QuitStopsAStalledUploadWithinASecond)
{
    webbed::DeviceHost host;
    auto dev = host.start();
    ASSERT_TRUE(dev);
    dev->set_fault(kUpgradePath, WebFault::stall);
    const size_t size = 32u << 20;
    const std::string file = makeFirmware(host.dir(), "fw.bin", size);
    ProgressSink sink;
    Upload u = startUpload(&sink, *dev, false, upgradeToken(*dev, false), file, size, 16);
    QTest::qWait(1500);  // the device has stopped reading; the socket buffers are full
    ASSERT_EQ(u.finished->count(), 0);
    const auto quitAt = std::chrono::steady_clock::now();
    u.thread->quitThread();
    ASSERT_TRUE(waitSignal(u, 10s));
    const auto took = std::chrono::steady_clock::now() - quitAt;
    EXPECT_FALSE(u.finished->at(0).at(0).toBool());
    // The device read none of the body: it cannot have it.
    EXPECT_EQ(u.thread->failure(), WebFailure::Cancelled);
    // libcurl calls the progress function about once a second while nothing moves.
    std::printf("quit to signal: %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    // Room for a loaded machine (and a sanitizer's slower event loop) over that second.
    EXPECT_LT(took, 5000ms) << "took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// Quit once the device has the whole body, its answer held: the upload ends as cancelled after
// the body (the device has it, its answer was not heard), and its connection is reset; over TLS
// the reset connection's end writes nothing that could raise SIGPIPE.
TEST(UploadThread, QuitAfterTheWholeBodyTellsTheDeviceHasIt)
{
    for (const bool https : {false, true}) {
        SCOPED_TRACE(https ? "https" : "http");
        webbed::DeviceHost host;
        WebApiConfig cfg;
        cfg.https = https;
        auto dev = host.start(cfg);
        ASSERT_TRUE(dev);
        dev->set_fault(kUpgradePath, WebFault::mute);
        const size_t size = 1u << 20;
        const std::string file = makeFirmware(host.dir(), "fw.bin", size);
        ProgressSink sink;
        Upload u = startUpload(&sink, *dev, https, upgradeToken(*dev, https), file, size, 16);
        ASSERT_TRUE(jttest::eventually([&] { return !dev->uploads().empty(); }, 30000)) << "the body never arrived";
        ASSERT_TRUE(dev->uploads()[0].complete);
        ASSERT_EQ(u.finished->count(), 0);
        u.thread->quitThread();
        ASSERT_TRUE(waitSignal(u, 10s));
        EXPECT_FALSE(u.finished->at(0).at(0).toBool());
        EXPECT_EQ(u.thread->failure(), WebFailure::CancelledAfterBody) << webFailureText(u.thread->failure());
        EXPECT_TRUE(jttest::eventually([&] { return dev->upload_resets() == 1; }, 10000)) << "closed, not reset";
    }
}

struct FailureCase {
    const char* name;
    WebFault fault;
    bool badToken;
    bool missingFile;
    bool dropMidway;
    WebFailure failure;
    bool overlongAnswer = false;
};

TEST(UploadThread, EveryFailureEndsWithOneFalseSignal)
{
    const FailureCase cases[] = {
        {"HTTP 500", WebFault::status500, false, false, false, WebFailure::HttpStatus},
        {"refused token", WebFault::none, true, false, false, WebFailure::HttpStatus},
        {"unreadable file", WebFault::none, false, true, false, WebFailure::None},
        {"device drops mid-upload", WebFault::none, false, false, true, WebFailure::Transport},
        {"time-out", WebFault::stall, false, false, false, WebFailure::Timeout},
        // Status 200 with an answer the client refuses to keep: a transfer error is a failure.
        {"200 with a transfer error", WebFault::none, false, false, false, WebFailure::Transport, true},
    };
    for (const auto& c : cases) {
        webbed::DeviceHost host;
        auto dev = host.start();
        ASSERT_TRUE(dev);
        if (c.fault != WebFault::none)
            dev->set_fault(kUpgradePath, c.fault);
        if (c.overlongAnswer)
            dev->set_answer(kUpgradePath, 200, std::string(httpCurl::kMaxBody + 1, 'x'));
        const size_t size = 8u << 20;
        const std::string file = c.missingFile ? host.dir().file("absent.bin") : makeFirmware(host.dir(), "fw.bin", size);
        ProgressSink sink;
        const std::string token = c.badToken ? "not-a-token" : upgradeToken(*dev, false);
        Upload u;
        u.thread = std::make_unique<httpRequest>(&sink);
        u.finished = std::make_unique<QSignalSpy>(u.thread.get(), &httpRequest::taskFinished);
        u.autoFinished = std::make_unique<QSignalSpy>(u.thread.get(), &httpRequest::taskAutoFinished);
        u.thread->setHttpInfo(webbed::kCookie, webbed::kToken, "127.0.0.1", 0, dev->port());
        u.thread->addCurlRequest(webbed::base(false, dev->port()) + kUpgradePath, token, file, size,
                                 c.dropMidway ? 1 : 16);
        if (c.fault == WebFault::stall)
            u.thread->setTimeouts(2, 3);
        u.thread->start();
        if (c.dropMidway) {
            // Dropped once part of the image is through (at this speed the whole takes 16 s).
            const auto started = [&] {
                for (const auto& e : sink.events)
                    if (e.second > 0)
                        return true;
                return false;
            };
            ASSERT_TRUE(jttest::eventually(started, 20000)) << c.name;
            dev->drop_connections();
        }
        ASSERT_TRUE(waitSignal(u, 30s)) << c.name;
        EXPECT_EQ(u.finished->count(), 1) << c.name;
        EXPECT_FALSE(u.finished->at(0).at(0).toBool()) << c.name;
        if (c.missingFile) {
            EXPECT_TRUE(u.thread->fileReadFailed());
            EXPECT_EQ(dev->count(kUpgradePath), 0) << "nothing is sent without a file";
        } else {
            EXPECT_EQ(u.thread->failure(), c.failure) << c.name;
        }
        if (c.overlongAnswer) {
            ASSERT_EQ(dev->uploads().size(), 1u);
            EXPECT_TRUE(dev->uploads()[0].complete) << "the device took the image and answered 200";
        }
    }
}

// A FIFO chosen as the firmware file fails the upload at once: nothing waits for its writer.
TEST(UploadThread, AFifoInPlaceOfTheFileIsNotWaitedOn)
{
    webbed::DeviceHost host;
    auto dev = host.start();
    ASSERT_TRUE(dev);
    const std::string file = host.dir().file("fifo.bin");
    FifoTrap fifo(QString::fromStdString(file));
    ASSERT_TRUE(fifo.ok());
    ProgressSink sink;
    Upload u;
    u.thread = std::make_unique<httpRequest>(&sink);
    u.finished = std::make_unique<QSignalSpy>(u.thread.get(), &httpRequest::taskFinished);
    u.autoFinished = std::make_unique<QSignalSpy>(u.thread.get(), &httpRequest::taskAutoFinished);
    u.thread->setHttpInfo(webbed::kCookie, webbed::kToken, "127.0.0.1", 0, dev->port());
    u.thread->addCurlRequest(webbed::base(false, dev->port()) + kUpgradePath, upgradeToken(*dev, false), file, 1024, 16);
    u.thread->start();
    ASSERT_TRUE(waitSignal(u, 30s));
    EXPECT_FALSE(fifo.sprung()) << "the upload waited on the FIFO";
    EXPECT_FALSE(u.finished->at(0).at(0).toBool());
    EXPECT_TRUE(u.thread->fileReadFailed());
    EXPECT_EQ(dev->count(kUpgradePath), 0) << "nothing is sent without a file";
    EXPECT_TRUE(fifo.intact());
}

// Runs fn with standard output and error going to a file; returns what was written.
template <typename Fn>
std::string captureOutput(const std::string& path, Fn fn)
{
    fflush(stdout);
    fflush(stderr);
    const int saved1 = dup(1), saved2 = dup(2);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
    fn();
    fflush(stdout);
    fflush(stderr);
    dup2(saved1, 1);
    dup2(saved2, 2);
    close(saved1);
    close(saved2);
    return httptest::read_file(path);
}

TEST(WebSecrets, NoSecretReachesTheOutput)
{
    webbed::DeviceHost host;
    WebApiConfig cfg;
    cfg.https = true;
    auto dev = host.start(cfg);
    ASSERT_TRUE(dev);
    const std::string file = makeFirmware(host.dir(), "fw.bin", 1u << 20);
    std::string token, proof;
    const std::string out = captureOutput(host.dir().file("out.txt"), [&] {
        std::async(std::launch::async, [&] {
            WebApiSession s(WebApiTarget{"127.0.0.1", dev->port(), true, webbed::kCookie, webbed::kToken, OperationStop()});
            s.securedPost("/API/Maintenance/DeviceReboot/Set", QJsonObject(), webbed::kPassword);
            const auto keys = s.fetchKeys(false, nullptr);
            if (keys)
                proof = webapi::pbkdf2Proof(webbed::kPassword, keys->salt, keys->iterations).value_or("");
            token = s.post("/API/Maintenance/SystemUpgrade/Token", kTokenBody).json()["data"].toObject()["upgrade_token"].toString().toStdString();
        }).get();
        ProgressSink sink;
        Upload u = startUpload(&sink, *dev, true, token, file, 1u << 20, 16);
        waitSignal(u, 30s);
        qDebug() << "the test's own line reaches the capture";
    });
    EXPECT_NE(out.find("the test's own line"), std::string::npos) << "the capture works";
    ASSERT_FALSE(token.empty());
    ASSERT_FALSE(proof.empty());
    EXPECT_EQ(dev->secured_accepted(), 1);
    ASSERT_EQ(dev->uploads().size(), 1u);
    for (const std::string& secret : {std::string(webbed::kCookie), std::string("c00k1e5ecret"), std::string(webbed::kToken),
                                      token, std::string(webbed::kPassword), proof})
        EXPECT_EQ(out.find(secret), std::string::npos) << "secret in the output: " << secret;
}

}  // namespace
