// The device side of the alarm channels on a MediaSessionDevice: the report channel
// (kMainStreamOpen, then AI alarm reports as 'I' frames carrying the report head in the media
// description) and the alarm-parameter channel (kMainAlarmParamOpen, then JSON text both ways as
// kMainAlarmParam).
#pragma once

#include "MediaSessionDevice.h"

#include <mutex>
#include <string>
#include <vector>

namespace devsim {

struct AlarmReport {
    uint8_t type;      // report head byte 0
    uint8_t version;   // report head byte 1
    std::string json;  // payload
};

struct AlarmDeviceConfig {
    std::vector<AlarmReport> reports;   // pushed on every report channel once it is open
    bool close_after_reports = false;   // then drops the channel (the worker reopens it)
    std::string params = R"({"FaceDetect":{"Enable":true,"Sensitivity":3}})";
    uint16_t param_open_ack = 0;
};

class AlarmDevice : public std::enable_shared_from_this<AlarmDevice> {
public:
    explicit AlarmDevice(AlarmDeviceConfig cfg) : cfg_(std::move(cfg)) {}
    void attach(MediaSessionDevice& dev);
    int report_channels() const;
    int param_channels() const;
    // The JSON texts the device received as kMainAlarmParam, in order.
    std::vector<std::string> params_received() const;

private:
    bool on_message(const std::shared_ptr<MediaLink>& link, const wznet::MsgHeadWrap& h, const uint8_t* b, size_t n);

    AlarmDeviceConfig cfg_;
    mutable std::mutex mu_;
    int report_channels_ = 0, param_channels_ = 0;
    std::vector<std::string> received_;
};

}  // namespace devsim
