// How the device makes its stream objects. The RTSP client's `rtsp_live` by default; tests put
// a recorder of the handed addresses in its place.
#pragma once

#include <functional>
#include <memory>

namespace wz_onvifs {

class device;
class rtsp_base;

using stream_maker = std::function<std::shared_ptr<rtsp_base>(std::weak_ptr<device> dev, int seq)>;

// Empty restores the default.
void set_stream_maker(stream_maker maker);

}  // namespace wz_onvifs
