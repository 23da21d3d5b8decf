// The flat entries on device objects. No exception leaves an entry: each catches at the boundary
// and answers its failure code.
#include "jt_sdk_wrapper.h"

#include "CWZDevice.h"
#include "JTNet.h"

#include <memory>
#include <new>

namespace {

// Runs f at once on the caller's stack, which is why the entries can capture their arguments by
// reference. The callers sit behind a C interface, where a C++ exception could not be handled.
template <typename F>
int guarded(int failure, F&& f)
{
    try {
        return f();
    } catch (...) {
        return failure;
    }
}

}  // namespace

extern "C" {

jt_device_handle jt_create_device(void)
{
    try {
        return CWZDevice::add_device(std::make_shared<CWZDevice>());
    } catch (...) {
        return nullptr;
    }
}

int jt_destroy_device(jt_device_handle device)
{
    // Answers 0 in every case, also for a handle that is not live or when something throws, so the
    // result does not tell whether a device was destroyed.
    return guarded(0, [&] {
        // Shut first: a destroy racing this one (from a callback, say) that finds the object
        // taken returns once none of its callbacks can begin. The object goes when the last call
        // still using it returns.
        if (auto d = CWZDevice::get_device(device))
            d->shut();
        // Taking the device out of the table comes before the logout, and d holds the object until
        // the logout has returned.
        if (auto d = CWZDevice::take_device(device))
            d->logout();
        return 0;
    });
}

int jt_get_device_type(jt_device_handle device)
{
    return guarded(-1, [&] {
        // The local d holds the device for the length of the call, so a destroy running at the
        // same time cannot free it under the method being called.
        auto d = CWZDevice::get_device(device);
        return d ? d->device_type() : -1;
    });
}

int jt_get_channel_number(jt_device_handle device)
{
    return guarded(-1, [&] {
        auto d = CWZDevice::get_device(device);
        return d ? d->channel_number() : -1;
    });
}

int jt_get_analogy_channel_number(jt_device_handle device)
{
    return guarded(-1, [&] {
        auto d = CWZDevice::get_device(device);
        return d ? d->analogy_channel_number() : -1;
    });
}

int jt_reset_connection(jt_device_handle device)
{
    return guarded(-1, [&] {
        auto d = CWZDevice::get_device(device);
        return d ? d->reset_connection() : -4;
    });
}

int jt_send_simple_command(jt_device_handle device, const simple_command_param* param)
{
    return guarded(-1, [&] {
        auto d = CWZDevice::get_device(device);
        if (!d)
            return -4;
        // A live device with no param answers 0 without sending anything; the device is checked
        // first, so a dead handle gives -4 even then.
        return param ? d->send_simple_command(*param) : 0;
    });
}

int jt_set_even_check_data(jt_device_handle device, const char* text)
{
    return guarded(-1, [&] {
        auto d = CWZDevice::get_device(device);
        return d ? d->set_even_check_data(text) : -1;
    });
}

int jt_cms_register_callback(jt_device_handle device, const cms_register_callback_param* param)
{
    return guarded(-1, [&] {
        auto d = CWZDevice::get_device(device);
        // A dead handle is -5 here, while the login and command entries answer -4 for it.
        if (!d)
            return -5;
        // A null param removes the callback: both the function and its user pointer are set to
        // null.
        d->set_cms_callback(param ? param->callback : nullptr, param ? param->user : nullptr);
        return 0;
    });
}

int jt_network_status_changed(const _network_status_changed_param_*)
{
    // The argument is ignored and a fixed 0 is passed on. Any result other than 0 becomes -1.
    return JTNetNetworkStatusChanged(0) == 0 ? 0 : -1;
}

int jt_set_operator_plmn(const char* text) { return JTNetSetOperatorPlmn(text) == 0 ? 0 : -1; }

int jt_device_login_ex(const device_login_param* param)
{
    return guarded(-1, [&] {
        // Has to come before the lookup, which reads the handle out of param.
        if (!param)
            return -4;
        auto d = CWZDevice::get_device(param->device);
        return d ? d->login(*param) : -4;
    });
}

int jt_device_login(jt_device_handle device, const char* json, jt_json_callback status_callback,
                    jt_alarm_callback alarm_callback, void* user)
{
    // Zeroed first, so a field not set below is 0 or null. The struct lives only until this entry
    // returns, so nothing may keep its address.
    device_login_param p{};
    p.device = device;
    p.login_json = json;
    p.status_callback = status_callback;
    p.alarm_callback = alarm_callback;
    p.user = user;
    return jt_device_login_ex(&p);
}

int jt_device_halt(jt_device_handle device)
{
    return guarded(-1, [&] {
        auto d = CWZDevice::get_device(device);
        if (!d)
            return -4;
        d->halt();
        return 0;
    });
}

int jt_device_logout(jt_device_handle device)
{
    return guarded(-1, [&] {
        auto d = CWZDevice::get_device(device);
        return d ? d->logout() : -4;
    });
}

int jt_get_login_rsp(jt_device_handle device, char* buffer, int length)
{
    return guarded(-1, [&] {
        auto d = CWZDevice::get_device(device);
        return d ? d->get_login_rsp(buffer, length) : -4;
    });
}

int jt_has_authority(jt_device_handle device, const char* json)
{
    // The failure code is 0, so a dead handle or an exception reads as "no authority" and not as a
    // negative error. jt_has_ability follows the same rule.
    return guarded(0, [&] {
        auto d = CWZDevice::get_device(device);
        return d ? d->has_authority(json) : 0;
    });
}

int jt_has_ability(jt_device_handle device, const char* json)
{
    return guarded(0, [&] {
        auto d = CWZDevice::get_device(device);
        return d ? d->has_ability(json) : 0;
    });
}

int jt_remote_test(jt_device_handle device, uint32_t type, const char* json, jt_message_callback callback,
                   void* user)
{
    return guarded(-1, [&] {
        auto d = CWZDevice::get_device(device);
        return d ? d->remote_test(type, json, callback, user) : -4;
    });
}

}  // extern "C"
