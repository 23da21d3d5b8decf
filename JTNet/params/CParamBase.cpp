#include "CParamBase.h"

#include "le_bytes.h"

namespace jtparam {

const char* const kErr = "err";
const char* const kNoRight = "no_right";

std::string CParamBase::QueryAll(param_call&, bool) { return kErr; }
std::string CParamBase::QueryAll(param_call&, const std::string&) { return kErr; }
std::string CParamBase::GetAll(param_call&) { return kErr; }
std::string CParamBase::QueryOne(param_call&, int) { return kErr; }
std::string CParamBase::QueryOne2(param_call&, int) { return kErr; }
std::string CParamBase::QueryAll2(param_call&) { return kErr; }
int CParamBase::SaveAll(param_call&, const std::string&) { return kSaveFailed; }
int CParamBase::SaveOne(param_call&, int, const std::string&) { return kSaveFailed; }
int CParamBase::ModifyPassword(param_call&, const std::string&) { return kSaveFailed; }
int CParamBase::ModifyUserAndPassword(param_call&, const std::string&) { return kSaveFailed; }

std::string CParamBase::write(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    b["commentStyle"] = "None";
    return Json::writeString(b, v) + "\n";
}

std::optional<Json::Value> CParamBase::parse_save(const std::string& json)
{
    if (json == "null")
        return std::nullopt;
    Json::CharReaderBuilder b;
    b["allowComments"] = true;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    Json::Value v;
    std::string errors;
    if (!reader->parse(json.data(), json.data() + json.size(), &v, &errors))
        return std::nullopt;
    return v;
}

std::string CParamBase::query_failure(int sdk_result)
{
    if (sdk_result == 0)
        return kErr;
    if (sdk_result == 2)
        return kNoRight;
    return {};
}

std::string CParamBase::settle(page_state& s, int sdk_result)
{
    s.refused = sdk_result == 2;
    const std::string fail = query_failure(sdk_result);
    if (!fail.empty())
        s.forget();
    return fail;
}

std::optional<int> CParamBase::unqueried(const page_state& s)
{
    if (s.queried)
        return std::nullopt;
    return s.refused ? kSaveRefused : kSaveFailed;
}

void set_struct_size(record& r, uint32_t size)
{
    if (r.size() >= 4)
        wznet::store_le32(r.data(), size);
}

}  // namespace jtparam
