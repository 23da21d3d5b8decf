// Parameter adapters: the device SDK's parameter calls (id + record) turned into ONVIF
// operations, and the ONVIF answers into the SDK's fixed records. 1 success, 0 failure or not
// supported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <shared_mutex>
#include <string>

#include "JTNet.h"
#include "nvc_api.h"
#include "param_records.h"

// Parameter 331 (list form): where the device takes a firmware upload (280 bytes).
struct UpgradeAddr {
  uint32_t StructSize;  // 280
  uint64_t UploadDelay;  // milliseconds
  int64_t DownTime;      // milliseconds
  char UploadUri[256];
};
static_assert(sizeof(UpgradeAddr) == 280 && offsetof(UpgradeAddr, UploadDelay) == 8 &&
                  offsetof(UpgradeAddr, UploadUri) == 24,
              "UpgradeAddr");

// Parameter 510 (list form): one PTZ preset (136 bytes).
struct PresetEntry {
  char Name[64];
  char token[64];
  uint32_t StructSize;  // 136
  uint32_t reserved;
};
static_assert(sizeof(PresetEntry) == 136 && offsetof(PresetEntry, StructSize) == 128, "PresetEntry");

namespace wz_onvifs {

// src into a fixed field, cut to leave room for the zero; the rest of the field zeroed.
template <size_t N>
void copy_text(char (&dst)[N], const char *src) {
  std::memset(dst, 0, N);
  if (src) std::memcpy(dst, src, strnlen(src, N - 1));
}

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
  // Held with the handle, for the operation: the profile cache stays as it is meanwhile.
  mutable std::shared_lock<std::shared_mutex> media_;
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
// The upgrade answer as the 331 record; false when the device named no address that fits.
bool upgrade_to_record(const WZ_FirmwareUpgrade_s &up, UpgradeAddr &out);
// One overlay into the live record (a "Plain" or "DateAndTime" one; false for any other).
bool overlay_to_live(const WZNet_OSD_s &osd, ChLive &out);
// The channel name (`plain`) or the date and time overlay of a live record, into `osd`.
void live_to_overlay(const ChLive &live, bool plain, WZNet_OSD_s &osd);
// {"presets":[{"name":..,"token":..},..],"max presets":N}
std::string presets_json(const WZNet_Ptz_Preset_s &list, int max_presets);
void system_info_to_record(const WZNet_DevInfo_s &info, const WZNet_NetworkInfo_s &net, const char *ip,
                           int http_port, CSysInfBase &out);

}  // namespace wz_onvifs
