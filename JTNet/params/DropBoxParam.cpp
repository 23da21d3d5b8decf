/*
 * Sends a set of upload credentials as one fresh record, without a query before it and without
 * keeping anything in the page state.
 */
#include "DropBoxParam.h"

#include "JTNet.h"
#include "le_bytes.h"
#include "param_records.h"
#include "sys_info_layout.h"

#include <cstdio>
#include <cstring>

namespace jtparam {

DropBoxParam::DropBoxParam()
    : CParamBase(kPageDropbox),
      fields_{secret_text("token", 8, 256), text("clientKey", 264, 32), secret_text("clientSecret", 296, 32),
              secret_text("refreshToken", 328, 384)}
{
}

int DropBoxParam::SaveAll(param_call& call, const std::string& json)
{
    const auto v = parse_save(json);
    if (!v || !v->isObject())
        return kSaveFailed;
    record r(kDropboxSize, 0);
    if (!from_json(fields_, *v, r.data(), r.size()))
        return kSaveFailed;
    set_struct_size(r, kDropboxSize);
    const int res = save_result(call.set_one(kPageDropbox, r));
    // The result is taken first, so the credentials in the record are overwritten whether or not
    // the device accepted them.
    std::fill(r.begin(), r.end(), 0);
    return res;
}

}  // namespace jtparam
