// The flat entries of the device tasks: PTZ, record search and download, firmware upgrade and
// playback thumbnails. No exception leaves an entry.
#include "jt_sdk_wrapper.h"

#include "CWZDevice.h"
#include "task_registry.h"
#include "tasks/ptz_control.h"

namespace {

template <typename R, typename F>
R guarded(R failure, F&& f)
{
    try {
        return f();
    } catch (...) {
        return failure;
    }
}

}  // namespace

extern "C" {

int jt_ptz_control(jt_device_handle device, const char* json)
{
    return guarded(-1, [&] {
        auto d = CWZDevice::get_device(device);
        return d ? jtapi::ptz_operation(*d, json) : -4;
    });
}

int jt_new_ptz_control(jt_device_handle device, const char* json)
{
    return guarded(-1, [&] {
        auto d = CWZDevice::get_device(device);
        return d ? jtapi::new_ptz_operation(*d, json) : -4;
    });
}

}  // extern "C"
