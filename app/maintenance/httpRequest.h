// The firmware upload of one device on a thread of its own: reads the firmware once (or takes an
// image the caller already holds), posts it with httpCurl::build_curl_upgrade, and ends with
// exactly one of its two signals. Progress reaches the owner as posted QUpgradeEvents.
//
// Lifecycle: configure on the owner's thread, start() once, then only quitThread() and the
// check status may be touched until a signal arrives. quitThread() stops a running upload at once
// (its connection is closed); the signal then carries false.
#pragma once

#include "httpCurl.h"

#include <QByteArray>
#include <QThread>

#include <atomic>
#include <memory>
#include <string>

class httpRequest : public QThread {
    Q_OBJECT
public:
    using Callback = void (*)(const char*, void*);

    explicit httpRequest(QObject* parent = nullptr);
    ~httpRequest() override;

    void setHttpInfo(const std::string& cookie, const std::string& token, const std::string& ip, int https, int port);
    void addCurlRequest(const std::string& url, const std::string& upgradeToken, const std::string& filePath,
                        unsigned long fileSize, int speedFactor);
    // The firmware already in memory (shared by every device of a run): no file is read. The
    // image must hold at least the file size given to addCurlRequest.
    void setImage(std::shared_ptr<const QByteArray> image);
    void setAutoUpgrade(bool on) { autoUpgrade_ = on; }
    void setCallbackFunc(Callback* callback) { callback_ = callback; }
    // Where progress events go (DeviceInfo::postToRecord for a record); postEvent by default.
    void setEventPoster(httpCurl::EventPoster poster) { client_->set_event_poster(poster); }
    void setTimeouts(long connectSec, long totalSec) { client_->set_timeouts(connectSec, totalSec); }
    void quitThread()
    {
        quit_.store(true);
        client_->cut();
    }
    void setCheckStatu(bool on) { checkStatus_.store(on); }
    bool getCheckStatu() const { return checkStatus_.load(); }
    // Why the upload failed (read after the signal).
    WebFailure failure() const { return failure_.load(); }
    bool fileReadFailed() const { return fileReadFailed_.load(); }

signals:
    void taskFinished(bool ok);
    void taskAutoFinished(bool ok);

protected:
    void run() override;

private:
    bool upload();

    std::unique_ptr<httpCurl> client_;
    Callback* callback_ = nullptr;
    QObject* owner_ = nullptr;
    std::atomic<bool> quit_{false};
    std::atomic<bool> checkStatus_{false};
    std::string url_;
    std::string upgradeToken_;
    std::string filePath_;
    std::shared_ptr<const QByteArray> image_;
    unsigned long fileSize_ = 0;
    int speedFactor_ = 16;
    bool autoUpgrade_ = false;
    std::atomic<WebFailure> failure_{WebFailure::None};
    std::atomic<bool> fileReadFailed_{false};
};
