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

std::pair<int, std::string> refused(const char* result)
{
    Json::Value v(Json::objectValue);
    v["result"] = result;
    return {200, compact(v)};
}

// The request carried the key exchange's proof (the device has checked it before the route runs).
bool secured(const Json::Value& request)
{
    return request.isObject() && request["data"].isObject() &&
           request["data"]["base_secondary_authentication"].isObject();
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
        // Restore defaults: the groups the device can reset ("reset_range", every group unless a
        // test set it), and the reset itself, kept as "last_reset" with the count in "resets".
        {"/API/Maintenance/Reset/Range",
         [](const Json::Value&, Json::Value& state) {
             if (state.isMember("reset_range"))
                 return success(state["reset_range"]);
             Json::Value d(Json::objectValue);
             for (const char* g : {"channel", "record", "event", "ai", "network", "except_network_param", "device",
                                   "system", "alarm"})
                 d[g] = Json::Value(Json::objectValue);
             return success(d);
         }},
        {"/API/Maintenance/Reset/Set",
         [](const Json::Value& request, Json::Value& state) {
             if (!secured(request))
                 return refused("secondary_authentication_failed");
             Json::Value choice = request["data"];
             choice.removeMember("base_secondary_authentication");
             state["last_reset"] = choice;
             state["resets"] = state.get("resets", 0).asInt() + 1;
             return success();
         }},
        // Reboot: counted in "reboots".
        {"/API/Maintenance/DeviceReboot/Set",
         [](const Json::Value& request, Json::Value& state) {
             if (!secured(request))
                 return refused("secondary_authentication_failed");
             state["reboots"] = state.get("reboots", 0).asInt() + 1;
             return success();
         }},
    };
    return table;
}

}  // namespace devsim
