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
        // Restore defaults: the groups the device offers ("reset_range", a default set when
        // absent), and the reset, counted with the groups it named ("resets", "last_reset").
        {"/API/Maintenance/Reset/Range",
         [](const Json::Value&, Json::Value& state) {
             if (state.isMember("reset_range"))
                 return success(state["reset_range"]);
             Json::Value d(Json::objectValue);
             for (const char* g : {"channel", "network", "except_network_param", "system", "storage"})
                 d[g] = Json::Value(Json::objectValue);
             return success(d);
         }},
        {"/API/Maintenance/Reset/Set",
         [](const Json::Value& request, Json::Value& state) {
             if (!request.isObject() || !request["data"].isObject() ||
                 !request["data"].isMember("base_secondary_authentication")) {
                 Json::Value v(Json::objectValue);
                 v["result"] = "secondary_authentication_failed";
                 return std::make_pair(200, compact(v));
             }
             state["resets"] = state.get("resets", 0).asInt() + 1;
             state["last_reset"] = request["data"];
             return success();
         }},
    };
    return table;
}

}  // namespace devsim
