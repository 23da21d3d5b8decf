/*
 * Runs one firmware upload on a worker thread and reports its result by signal. The setters fill
 * plain, unlocked members, so they must be done before start(); run() then calls upload(), which
 * obtains the image, checks its length and hands it to the client. A failure to get enough bytes
 * sets fileReadFailed_, while the client's own reason goes to failure_.
 */
#include "httpRequest.h"

#include "FirmwareImage.h"
#include "RegularFile.h"

#include <QFile>

#include <limits>

httpRequest::httpRequest(QObject* parent) : QThread(parent), client_(std::make_unique<httpCurl>()), owner_(parent)
{
    client_->set_parent(parent);
    client_->set_quit_flag(&quit_);
}

httpRequest::~httpRequest()
{
    // Deleting a running upload would free the client under it: stop it and wait.
    quitThread();
    wait();
}

void httpRequest::setHttpInfo(const std::string& cookie, const std::string& token, const std::string& ip, int https,
                              int port)
{
    client_->set_cookie(cookie);
    client_->set_token(token);
    client_->set_dstIp(ip);
    client_->set_isHttps(https);
    client_->set_port(port);
}

void httpRequest::addCurlRequest(const std::string& url, const std::string& upgradeToken, const std::string& filePath,
                                 unsigned long fileSize, int speedFactor)
{
    url_ = url;
    upgradeToken_ = upgradeToken;
    filePath_ = filePath;
    fileSize_ = fileSize;
    speedFactor_ = speedFactor;
}

void httpRequest::setImage(std::shared_ptr<const QByteArray> image) { image_ = std::move(image); }

bool httpRequest::upload()
{
    // This local reference keeps the bytes alive for the whole transfer, since the client sends
    // them from memory without a copy.
    std::shared_ptr<const QByteArray> image = image_;
    // With a 32-bit int the largest size accepted is 2147483646.
    if (fileSize_ > static_cast<unsigned long>(std::numeric_limits<int>::max() - 1)) {
        fileReadFailed_.store(true);  // larger than one in-memory image can hold
        return false;
    }
    if (!image) {
        // Read-only and once: the bytes sent are the bytes read.
        QFile file;
        if (RegularFile::openRead(QString::fromStdString(filePath_), file) != RegularFile::Status::Ok) {
            fileReadFailed_.store(true);
            return false;
        }
        const qint64 size = file.size();
        // The negative test comes first because -1 cast to quint64 would be huge and pass the
        // length test. A longer file is accepted: with fileSize_ 1000, a file of 1200 bytes passes
        // and one of 900 fails.
        if (size < 0 || static_cast<quint64>(size) < fileSize_ ||
            !(image = FirmwareImage::readExactly(file, static_cast<qint64>(fileSize_)))) {
            fileReadFailed_.store(true);
            return false;
        }
    } else if (static_cast<quint64>(image->size()) < fileSize_) {
        fileReadFailed_.store(true);
        return false;
    }
    if (owner_)
        client_->set_parent(owner_);
    client_->set_batch(autoUpgrade_);
    // A quit that arrived during the file read ends here, before any request is built.
    if (quit_.load()) {
        failure_.store(WebFailure::Cancelled);
        return false;
    }
    const bool ok = client_->build_curl_upgrade(url_, upgradeToken_, filePath_, image->constData(), fileSize_,
                                                speedFactor_);
    failure_.store(client_->last_failure());
    return ok;
}

void httpRequest::run()
{
    bool ok = false;
    try {
        ok = upload();
    } catch (...) {
        // Nothing may end the thread without its signal (bad_alloc on a huge file).
        fileReadFailed_.store(true);
        ok = false;
    }
    // Set before the signal, so a slot that reads the status already finds it true.
    setCheckStatu(true);
    if (autoUpgrade_)
        emit taskAutoFinished(ok);
    else
        emit taskFinished(ok);
}
