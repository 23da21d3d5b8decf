#include "WebApiRoutes.h"

namespace devsim {
namespace {

std::string compact(const Json::Value& v)
{
    Json::StreamWriterBuilder w;
    w["indentation"] = "";
    return Json::writeString(w, v);
}

std::pair<int, std::string> success(Json::Value data = Json::Value(Json::objectValue))
{
    Json::Value v(Json::objectValue);
    v["result"] = "success";
    v["data"] = std::move(data);
    return {200, compact(v)};
}

}  // namespace

const std::map<std::string, WebRoute>& web_routes()
{
    static const std::map<std::string, WebRoute> table = {
        // The device's firmware version, as the upgrade and version checks read it.
        {"/API/SystemInfo/Base/Get",
         [](const Json::Value&, Json::Value& state) {
             Json::Value d(Json::objectValue);
             d["firmware_version"] = state.get("firmware_version", "V1.0.0").asString();
             d["device_name"] = state.get("device_name", "devsim").asString();
             return success(d);
         }},
    };
    return table;
}

}  // namespace devsim
