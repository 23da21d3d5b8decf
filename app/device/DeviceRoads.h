// The entry points through which device records reach the transports and the worker pool.
//
// Records never call a transport directly: they go through the table installed here, which by
// default holds the real entry points (device SDK, JSON device API, ONVIF facade, multicast
// discovery, worker pool). A transport whose library is not part of the build answers with its
// failure value. Tests install recording stand-ins.
#pragma once

#include "JTNet.h"

#include <cstdint>
#include <string>

using MultiResultFn = void (*)(const char* json, void* user);
using JsonStatusFn = void (*)(const char* json, void* user);
using JsonAlarmFn = void (*)(const char* name, const char* json, void* user);
using WorkFn = void (*)(void* arg);

// The part of the JSON device API's login record that the tool fills.
struct WebLoginRequest {
    void* device = nullptr;
    const char* loginJson = nullptr;
    JsonStatusFn statusCallback = nullptr;
    JsonAlarmFn alarmCallback = nullptr;
    void* user = nullptr;
};

// One request of the web-API HTTP client: URL directly followed by the JSON body.
struct WebPostRequest {
    const char* urlAndBody = nullptr;
    const char* cookie = nullptr;
    const char* csrfToken = nullptr;
    bool https = false;
    const char* host = nullptr;
};

// What a web post brought back: the HTTP status (0 when none arrived) and the body.
struct WebPostReply {
    int status = 0;
    std::string body;
};

// What the device SDK's answer-awaited requests return: 1 when the device accepted, 2 when it
// refused for lack of rights, 0 on any other failure. Only 1 is success.
constexpr int kSdkAccepted = 1;
inline bool sdkAccepted(int result) { return result == kSdkAccepted; }

struct DeviceRoads {
    // Device SDK (private protocol, broadcast modify).
    void* (*connectionStartEx)(const JTNetConnectionParam*);
    void (*connectionStop)(void**);
    int8_t (*setNewDevInfoEx)(const JTNetNewDevInfoEx*);
    int (*setParam)(void*, JTNetSetParamParam*);
    int (*setParamEx)(void*, JTNetSetParamParamEx*);
    int (*queryParamEx)(void*, JTNetQueryParamParamEx*);
    int (*ptzControl)(void*, int, void*);
    void (*searchDev)(const JTNetSearchDevParam*);

    // ONVIF facade.
    void* (*onvifConnectionStart)(const JTNetConnectionParam*);
    void (*onvifConnectionStop)(void**);
    int (*onvifQueryParamEx)(void**, JTNetQueryParamParamEx*);
    int (*onvifSetParam)(void**, JTNetSetParamParam*);

    // JSON device API and the web-API HTTP client.
    void* (*createDevice)();
    int (*deviceLoginEx)(const WebLoginRequest*);
    int (*getDeviceType)(void*);
    int (*deviceLogout)(void*);
    int (*destroyDevice)(void*);
    // One web-API POST; runs on the calling thread, which must not be the GUI thread (such a
    // call fails without sending). `reply` may be null.
    bool (*webPost)(const WebPostRequest*, WebPostReply* reply);

    // Multicast discovery (the jt_ forwarders).
    void* (*startMultiSearch)(const char*, MultiResultFn, void*);
    int (*stopMultiSearch)(void*);
    void* (*startMultiActivate)(const char*, MultiResultFn, void*);
    int (*stopMultiActivate)(void*);
    void* (*startMultiUpdate)(const char*, MultiResultFn, void*);
    int (*stopMultiUpdate)(void*);

    // Worker pool.
    bool (*addWork)(WorkFn, void*, bool priority);

    // Device SDK: firmware upgrade over the private protocol and the login response it reads.
    // A table that leaves them null has no private upgrade road (the upgrade then fails).
    int (*getDevInfo)(void*, void*, uint32_t);
    void* (*startRemoteUpgrade)(void*, const JTNetRemoteUpgradeParam*);
    void (*stopRemoteUpgrade)(void**);

    // Device SDK: commands that wait for the device's answer (reboot, 303) and list queries (the
    // user page, 505). A table that leaves them null has no such road (the operation then fails).
    int (*reqControl)(void*, JTNetReqControlParam*);
    int (*queryParam)(void*, JTNetQueryParamParam*);
    // Device SDK: the parameter backup block (export answers through the callback; import takes
    // the 40-byte head and the content). A table that leaves them null has no private road for it.
    int (*exportBackup)(void*, const JTNetExportBackupParam*);
    int (*importBackup)(void*, const void*);

    // ONVIF facade: the pages it answers through the request's callbacks (system information).
    // A table that leaves it null has no such road (the query then fails).
    int (*onvifQueryParam)(void**, JTNetQueryParamParam*);

    // What a Stop tells each transport before it closes any, returning at once: a device-SDK
    // connection, an ONVIF login or a JSON device API login begins nothing more (no probe, poll,
    // keep-alive or request), a private-road upload is cut (nothing more of the image is sent; 1
    // when the whole image had left before). A table that leaves one null skips that step; the
    // close that follows still ends the transport.
    void (*connectionHalt)(void*);
    void (*onvifConnectionHalt)(void**);
    int (*deviceHalt)(void*);
    int (*cutRemoteUpgrade)(void*);

    // The table in use; never null.
    static const DeviceRoads& current();
    // The production table.
    static const DeviceRoads& defaults();
    // Replaces the table (tests); the previous one is returned. Threads reading the table meanwhile
    // see the old table or the new one whole, never a mix.
    static DeviceRoads install(const DeviceRoads& roads);
};
