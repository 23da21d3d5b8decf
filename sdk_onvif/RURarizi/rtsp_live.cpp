#include "rtsp_live.h"

#include "device.h"

namespace wz_onvifs {

bool rtsp_live::start(const JTNetPreviewParam &param) {
  auto d = dev_.lock();
  return start(param, d ? d->get_rtsp_url(param) : std::string());
}

bool rtsp_live::start(const JTNetPreviewParam &, const std::string &url) {
  std::lock_guard<std::mutex> lock(mutex_);
  url_ = url;
  return false;  // no RTSP client in this build
}

bool rtsp_live::start(const JTNetRecordPlayParamEx &, const std::string &url) {
  std::lock_guard<std::mutex> lock(mutex_);
  url_ = url;
  return false;
}

void rtsp_live::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
}

std::string rtsp_live::url() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return url_;
}

bool rtsp_live::stopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

}  // namespace wz_onvifs
