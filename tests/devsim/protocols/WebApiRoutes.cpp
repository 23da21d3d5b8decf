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

std::pair<int, std::string> result(const char* text)
{
    Json::Value v(Json::objectValue);
    v["result"] = text;
    return {200, compact(v)};
}

// A maintenance request must carry the secondary authentication (the device has checked it
// before the route runs, when it is there).
bool proven(const Json::Value& request)
{
    return request.isObject() && request["data"].isObject() &&
           request["data"]["base_secondary_authentication"].isObject();
}

Json::Value default_reset_range()
{
    Json::Value d(Json::objectValue);
    for (const char* g : {"channel", "record", "event", "ai", "network", "except_network_param", "device", "system",
                          "alarm"})
        d[g] = Json::Value(Json::objectValue);
    return d;
}

// The factory identity a Customfactory set writes: name and type, each only when given.
std::pair<int, std::string> set_factory(const Json::Value& request, Json::Value& state)
{
    if (!request.isObject() || (request.isMember("data") && !request["data"].isObject()))
        return result("invalid_param");
    const Json::Value& d = request["data"];
    for (const char* m : {"device_name", "device_type"}) {
        if (d.isMember(m) && !d[m].isString())
            return result("invalid_param");
        if (d.isMember(m))
            state[m] = d[m];
    }
    state["factory_sets"] = state.get("factory_sets", 0).asInt() + 1;
    return success();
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
             d["device_type"] = state.get("device_type", "IPC").asString();
             return success(d);
         }},
        // The groups a reset may name; "reset_range" in the state replaces them (factory types too).
        {"/API/Maintenance/Reset/Range",
         [](const Json::Value&, Json::Value& state) {
             return success(state.isMember("reset_range") ? state["reset_range"] : default_reset_range());
         }},
        // A reset keeps what it named (without the proof) and counts.
        {"/API/Maintenance/Reset/Set",
         [](const Json::Value& request, Json::Value& state) {
             if (!proven(request))
                 return result("secondary_authentication_failed");
             Json::Value named = request["data"];
             named.removeMember("base_secondary_authentication");
             state["last_reset"] = named;
             state["resets"] = state.get("resets", 0).asInt() + 1;
             return success();
         }},
        // The restart itself is the device's (WebApiDevice, with restart_ms); the route counts.
        {"/API/Maintenance/DeviceReboot/Set",
         [](const Json::Value& request, Json::Value& state) {
             if (!proven(request))
                 return result("secondary_authentication_failed");
             state["reboots"] = state.get("reboots", 0).asInt() + 1;
             return success();
         }},
        {"/API/Maintenance/Customfactory/Set", set_factory},
        {"/API/Maintenance/Custom/Factory/Set",
         [](const Json::Value& request, Json::Value& state) {
             state["factory_path"] = "Custom/Factory";
             return set_factory(request, state);
         }},
        // The developer switches as stored ("telnet_switch", "export_disk_switch"; off by default).
        {"/API/Maintenance/DeveloperMode/Get",
         [](const Json::Value& request, Json::Value& state) {
             state["developer_queries"] = state.get("developer_queries", 0).asInt() + 1;
             state["developer_last_request"] = request;
             Json::Value d(Json::objectValue);
             d["telnet_switch"] = state.get("telnet_switch", false);
             d["export_disk_switch"] = state.get("export_disk_switch", false);
             return success(d);
         }},
    };
    return table;
}

}  // namespace devsim
