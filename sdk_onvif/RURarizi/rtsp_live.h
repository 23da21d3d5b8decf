// Stream objects of the ONVIF side: the device hands them live and playback addresses. Until the
// RTSP client is part of the build, every start answers with its failure and no frame flows.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "JTOnvif.h"

namespace wz_onvifs {

class device;

class rtsp_base {
 public:
  virtual ~rtsp_base() = default;
  // Live view of a channel, the stream address taken from the device.
  virtual bool start(const JTNetPreviewParam &param) = 0;
  // Live view of a given RTSP address.
  virtual bool start(const JTNetPreviewParam &param, const std::string &url) = 0;
  // Playback of a given replay address.
  virtual bool start(const JTNetRecordPlayParamEx &param, const std::string &url) = 0;
  virtual void stop() = 0;
  virtual void notify_status(bool connected) = 0;
  virtual void set_command(const rtsp_play_control *cmd) = 0;
};

class rtsp_live : public rtsp_base {
 public:
  rtsp_live(std::weak_ptr<device> dev, int seq) : dev_(std::move(dev)), seq_(seq) {}
  bool start(const JTNetPreviewParam &param) override;
  bool start(const JTNetPreviewParam &param, const std::string &url) override;
  bool start(const JTNetRecordPlayParamEx &param, const std::string &url) override;
  void stop() override;
  void notify_status(bool) override {}
  void set_command(const rtsp_play_control *) override {}

  // What the stream was last asked to play (empty before a start).
  std::string url() const;
  bool stopped() const;

 private:
  std::weak_ptr<device> dev_;
  int seq_;
  mutable std::mutex mutex_;
  std::string url_;
  bool stopped_ = false;
};

}  // namespace wz_onvifs
