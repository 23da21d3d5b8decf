/*
 * Builds a push registration record from a JSON object and sends it straight to the device, with
 * no query needed beforehand. The JSON also carries the timeout for the call, which must lie
 * between 0 and 600000 ms.
 */
#include "WZPush.h"

#include "JTNet.h"
#include "le_bytes.h"
#include "param_records.h"
#include "sys_info_layout.h"

#include <cstdio>
#include <cstring>

namespace jtparam {

WZPush::WZPush()
    : CParamBase(kPagePush),
      fields_{num("msg type", 4, ftype::u32), num("device type", 8, ftype::u32), num("push flag", 12, ftype::u32),
              num("push type", 16, ftype::u32), num("status", 20, ftype::u32), secret_text("device token", 32, 256),
              text("channel id", 288, 256), secret_text("api key", 544, 256), secret_text("secret key", 800, 256),
              text("deviece name", 1056, 256), text("phone name", 1312, 256), text("phone type", 1568, 256)}
{
}

int WZPush::SaveAll(param_call& call, const std::string& json)
{
    const auto v = parse_save(json);
    if (!v || !v->isObject())
        return kSaveFailed;
    // Starting from zeros matters because the layout has gaps, such as bytes 24 to 31, which are
    // sent as they stand.
    record r(kPushSize, 0);
    if (!from_json(fields_, *v, r.data(), r.size()))
        return kSaveFailed;
    int64_t timeout = 0;
    if (!read_int((*v)["time out"], timeout) || timeout < 0 || timeout > 600000)
        return kSaveFailed;
    set_struct_size(r, kPushSize);
    JTNetSetParamParam p;
    std::memset(&p, 0, sizeof p);
    p.param_type = kPagePush;
    p.param = r.data();
    p.timeout_ms = static_cast<uint32_t>(timeout);
    const int res = call.connection() ? save_result(JTNetSetParam(call.connection(), &p)) : kSaveFailed;
    // The zeroing has to wait until the call has returned, since p.param points into this buffer.
    std::fill(r.begin(), r.end(), 0);
    return res;
}

}  // namespace jtparam
