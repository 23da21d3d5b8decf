#include "WebApiRoutes.h"

namespace devsim {
namespace {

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

// The groups a reset may name and, on a device that offers them ("factory_types" in its state),
// the kinds of factory reset.
Json::Value default_reset_range(const Json::Value& state)
{
    Json::Value d(Json::objectValue);
    for (const char* g : {"channel", "record", "event", "ai", "network", "except_network_param", "device", "system",
                          "alarm"})
        d[g] = Json::Value(Json::objectValue);
    if (state.isMember("factory_types"))
        d["factory_type"]["items"] = state["factory_types"];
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


// The stream settings of one stream ("stream_MainStream" ...), as the device reports them until
// a set changes them.
Json::Value streamOf(const Json::Value& state, const std::string& name)
{
    const std::string key = "stream_" + name;
    if (state.isMember(key))
        return state[key];
    Json::Value ch(Json::objectValue);
    ch["resolution"] = name == "MainStream" ? "1920*1080" : "640*360";
    ch["fps"] = 25;
    ch["bitrate_mode"] = "Predefined";
    ch["bitrate"] = name == "MainStream" ? 4096 : 512;
    ch["custom_bitrate"] = 0;
    ch["video_encode_type"] = "H264";
    ch["chn_index"] = "CH1";
    return ch;
}

WebRoute streamGet(const std::string& name)
{
    return [name](const Json::Value&, Json::Value& state) {
        Json::Value d(Json::objectValue);
        d["channel_info"]["CH1"] = streamOf(state, name);
        return success(d);
    };
}

// A set must carry every member a device checks; a stream keeps its old values otherwise.
WebRoute streamSet(const std::string& name)
{
    return [name](const Json::Value& request, Json::Value& state) -> std::pair<int, std::string> {
        const Json::Value& ch = request["data"]["channel_info"]["CH1"];
        for (const char* key : {"resolution", "bitrate_mode", "video_encode_type", "chn_index"})
            if (!ch.isObject() || !ch[key].isString())
                return {400, "{\"result\":\"error\"}"};
        for (const char* key : {"fps", "bitrate", "custom_bitrate"})
            if (!ch[key].isInt())
                return {400, "{\"result\":\"error\"}"};
        state["stream_" + name] = ch;
        state["stream_sets"] = state.get("stream_sets", 0).asInt() + 1;
        return success();
    };
}


// The OSD of the first channel, as the device reports it until a set changes it.
Json::Value osdOf(const Json::Value& state)
{
    if (state.isMember("osd_CH1"))
        return state["osd_CH1"];
    Json::Value ch(Json::objectValue);
    ch["status"] = "Online";
    ch["name"]["show"] = true;
    ch["name"]["text"] = state.get("device_name", "devsim").asString();
    ch["name"]["pos"]["x"] = 10;
    ch["name"]["pos"]["y"] = 20;
    ch["datetime"]["show"] = true;
    ch["datetime"]["pos"]["x"] = 300;
    ch["datetime"]["pos"]["y"] = 40;
    return ch;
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
             return success(state.isMember("reset_range") ? state["reset_range"] : default_reset_range(state));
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
        // Stream settings of the three streams (stream and time page).
        {"/API/StreamConfig/MainStream/Get", streamGet("MainStream")},
        {"/API/StreamConfig/SubStream/Get", streamGet("SubStream")},
        {"/API/StreamConfig/MobileStream/Get", streamGet("MobileStream")},
        {"/API/StreamConfig/MainStream/Set", streamSet("MainStream")},
        {"/API/StreamConfig/SubStream/Set", streamSet("SubStream")},
        {"/API/StreamConfig/MobileStream/Set", streamSet("MobileStream")},
        // The OSD of the first channel; the query names the channels it asks for.
        {"/API/ChannelConfig/OSD/Get",
         [](const Json::Value& request, Json::Value& state) -> std::pair<int, std::string> {
             if (!request["channel"].isArray() || request["channel"].empty())
                 return {400, "{\"result\":\"error\"}"};
             state["osd_channels_asked"] = request["channel"];
             Json::Value d(Json::objectValue);
             d["channel_info"]["CH1"] = osdOf(state);
             return success(d);
         }},
        {"/API/ChannelConfig/OSD/Set",
         [](const Json::Value& request, Json::Value& state) -> std::pair<int, std::string> {
             const Json::Value& ch = request["data"]["channel_info"]["CH1"];
             if (!ch["name"]["text"].isString() || !ch["name"]["pos"]["x"].isInt() ||
                 !ch["datetime"]["pos"]["y"].isInt())
                 return {400, "{\"result\":\"error\"}"};
             state["osd_CH1"] = ch;
             return success();
         }},
        // The parameter set as one text; both requests must carry the secondary authentication
        // (its check runs before any route).
        {"/API/Maintenance/ParamManagement/Get",
         [](const Json::Value& request, Json::Value& state) -> std::pair<int, std::string> {
             if (!request["data"]["base_secondary_authentication"].isObject())
                 return {401, "{\"result\":\"error\"}"};
             Json::Value d(Json::objectValue);
             d["param"] = state.get("param_text", "c3lz\nLm5h bWU9\r\nZGV2c2lt\n").asString();
             return success(d);
         }},
        {"/API/Maintenance/ParamManagement/Set",
         [](const Json::Value& request, Json::Value& state) -> std::pair<int, std::string> {
             if (!request["data"]["base_secondary_authentication"].isObject() || !request["data"]["param"].isString())
                 return {401, "{\"result\":\"error\"}"};
             state["param_text"] = request["data"]["param"];
             state["param_sets"] = state.get("param_sets", 0).asInt() + 1;
             return success();
         }},
        // The clock: Get answers the last set; Set keeps date, time and zone as sent.
        {"/API/SystemConfig/DateTime/Get",
         [](const Json::Value&, Json::Value& state) {
             state["date_time_gets"] = state.get("date_time_gets", 0).asInt() + 1;
             return success(state.get("date_time", Json::Value(Json::objectValue)));
         }},
        {"/API/SystemConfig/DateTime/Set",
         [](const Json::Value& request, Json::Value& state) -> std::pair<int, std::string> {
             const Json::Value& d = request["data"];
             if (!d.isObject() || !d["date"].isString() || !d["time"].isString() || !d["time_zone"].isString())
                 return {400, "{\"result\":\"error\"}"};
             state["date_time"] = d;
             return success();
         }},
    };
    return table;
}

}  // namespace devsim
