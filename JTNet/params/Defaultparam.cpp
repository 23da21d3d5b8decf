/*
 * Builds a record of restore flags from the saved object and sends it; no earlier query is needed
 * and the device's page state is left alone.
 */
#include "Defaultparam.h"

namespace jtparam {

Defaultparam::Defaultparam()
    : CParamBase(521),
      fields_{num("DisplaySet_flag", 4, ftype::u8), num("RecordSet_flag", 5, ftype::u8),
              num("NetworkSet_flag", 6, ftype::u8), num("AlarmSet_flag", 7, ftype::u8),
              num("DeviceSet_flag", 8, ftype::u8), num("SystemSet_flag", 9, ftype::u8),
              num("AdvanceSet_flag", 10, ftype::u8), num("IntelligentSet_flag", 11, ftype::u8),
              num("Pairing_flag", 12, ftype::u8)}
{
}

int Defaultparam::SaveAll(param_call& call, const std::string& json)
{
    const auto v = parse_save(json);
    if (!v || !v->isObject())
        return kSaveFailed;
    // Starting from zeros, the bytes that no field names go out as 0.
    record r(24, 0);
    if (!from_json(fields_, *v, r.data(), r.size()))
        return kSaveFailed;
    set_struct_size(r, 24);
    return save_result(call.set_one(page_, r));
}

}  // namespace jtparam
