// Parameter adapters: the device SDK's parameter calls (id + record) turned into ONVIF
// operations, and the ONVIF answers into the SDK's fixed records. 1 success, 0 failure or not
// supported.
#pragma once

#include <cstdint>
#include <memory>

#include "JTNet.h"
#include "nvc_api.h"
#include "param_records.h"

namespace wz_onvifs {

class device;

class param_base {
 public:
  explicit param_base(std::weak_ptr<device> dev) : dev_(std::move(dev)) {}
  virtual ~param_base() = default;
  virtual int QueryParam(const JTNetQueryParamParam &) { return 0; }
  virtual int QueryParamEx(const JTNetQueryParamParamEx &) { return 0; }
  virtual int SetParam(const JTNetSetParamParam &) { return 0; }

 protected:
  // The device and its open handle, both held for one operation; false when either is gone.
  bool lock(std::shared_ptr<device> &dev, std::shared_ptr<NVC_Dev_s> &handle) const;

  std::weak_ptr<device> dev_;
};

#define WZ_PARAM_CLASS(name)                                 \
  class name : public param_base {                           \
   public:                                                   \
    using param_base::param_base;                            \
    int QueryParam(const JTNetQueryParamParam &) override;   \
    int QueryParamEx(const JTNetQueryParamParamEx &) override; \
    int SetParam(const JTNetSetParamParam &) override;       \
  };

WZ_PARAM_CLASS(param_reboot)
WZ_PARAM_CLASS(param_firmware_upgrade)
WZ_PARAM_CLASS(param_system_info)
WZ_PARAM_CLASS(param_user)
WZ_PARAM_CLASS(param_color)
WZ_PARAM_CLASS(param_ptz)
WZ_PARAM_CLASS(param_network)
WZ_PARAM_CLASS(param_motion)
WZ_PARAM_CLASS(param_default)
WZ_PARAM_CLASS(param_general)
WZ_PARAM_CLASS(param_main_stream)
WZ_PARAM_CLASS(param_sub_stream)
WZ_PARAM_CLASS(param_live)
WZ_PARAM_CLASS(param_image_control)

#undef WZ_PARAM_CLASS

// The adapter of a parameter id; empty for an id outside the table.
std::unique_ptr<param_base> get_param_class(uint32_t id, std::weak_ptr<device> dev);

// The conversions on their own (the adapters call them around the ONVIF operations).
void network_to_record(const WZNet_NetworkInfo_s &net, int rtsp_port, NetBase &out);
void protocols_to_record(const WZNet_Protol_s &proto, NetBase &out);
void record_to_network(const NetBase &in, WZNet_NetworkInfo_s &net, WZNet_Protol_s &proto);
void system_info_to_record(const WZNet_DevInfo_s &info, const WZNet_NetworkInfo_s &net, const char *ip,
                           int http_port, CSysInfBase &out);

}  // namespace wz_onvifs
