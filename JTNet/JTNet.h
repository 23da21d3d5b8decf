// Flat API of the device network SDK.
//
// Handles are opaque pointers; start functions return a handle or null, stop functions take the
// address of the caller's handle variable and clear it. Synchronous requests return 1 success,
// 2 refused for lack of rights, 0 failure; asynchronous requests return a non-zero request number
// or 0. Every record is owned by the caller and copied before the call returns.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdbool.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------------------------
// Start-up, log, P2P server configuration
// ---------------------------------------------------------------------------------------------

typedef struct JTNetLogParam {
    char log_path[256];
    // gEnableNetErr .. gEnableHttpStreamHeartBeatStatus, non-zero for on.
    uint8_t enable_net_err;
    uint8_t enable_broadcast_status;
    uint8_t enable_conn_status;
    uint8_t enable_login_status;
    uint8_t enable_msg_status;
    uint8_t enable_preview_status;
    uint8_t enable_frame_data;
    uint8_t enable_record_play_status;
    uint8_t enable_dualtalk_status;
    uint8_t enable_download_record_status;
    uint8_t enable_remote_upgrade_status;
    uint8_t enable_remote_param_import_status;
    uint8_t enable_p2p_status;
    uint8_t enable_http_status;
    uint8_t enable_http_stream_heartbeat_status;
    uint8_t reserved0[65];
    const char* log_dir;
    uint8_t reserved1[184];
} JTNetLogParam;

typedef struct JTNetP2PServerInfo {
    char main_server_addr[128];
    int32_t main_server_port;
    char second_server_addr[128];
    int32_t second_server_port;
    uint8_t oem_type;
    uint8_t us_region;
    uint8_t no_p2p;
    uint8_t reserved0[13];
    void* reserved_ptr[2];
    const char* iot_router_addr;
    const char* cache_dir;
    const char* library_path;
    uint8_t reserved1[208];
} JTNetP2PServerInfo;

int JTNetInit(void);
int JTNetRelease(void);
void JTNetInitLog(const JTNetLogParam* param);
unsigned int JTNetGetLastError(void);
void JTNetSetEncription(int enable);
void JTNetInitP2PServerInfo(const JTNetP2PServerInfo* info);
int JTNetEnableTutkManyConnection(int enable);

// ---------------------------------------------------------------------------------------------
// UDP search (port 9333)
// ---------------------------------------------------------------------------------------------

#pragma pack(push, 1)
// The search reply record. A device sends the first 452 bytes; the tool's multicast search fills
// the longer 632-byte form. Texts are NUL-terminated within their fields; integers little-endian.
typedef struct SearchDevRsp {
    char ip[16];                    // 0
    char hostName[36];              // 16
    char netmask[16];               // 52
    char gateway[16];               // 68
    char dns1[16];                  // 84
    char dns2[16];                  // 100
    int32_t mediaPort;              // 116
    int32_t webPort;                // 120
    int32_t netMode;                // 124: 0 DHCP, 1 PPPoE, 2 static
    char deviceType[28];            // 128
    uint64_t deviceTypeCode;        // 156
    char deviceVersion[36];         // 164
    int32_t deviceId;               // 200
    char deviceName[36];            // 204
    char mac[36];                   // 240: key of duplicate removal
    int32_t channelCount;           // 276
    uint8_t version;                // 280
    int8_t netInterface;            // 281
    char p2pId[38];                 // 282
    char manufacture[32];           // 320
    uint16_t rtspPort;              // 352
    int8_t analogChannelCount8;     // 354
    uint8_t reserved0;              // 355
    uint16_t timeYear;              // 356
    uint8_t timeMonth;              // 358
    uint8_t timeDay;                // 359
    uint8_t timeHour;               // 360
    uint8_t timeMinute;             // 361
    uint8_t timeSecond;             // 362
    uint8_t reserved1;              // 363
    int8_t firstLogin;              // 364
    uint8_t alarmInCount;           // 365
    uint8_t alarmOutCount;          // 366
    int8_t dualtalk;                // 367
    char httpApiVersion[16];        // 368
    int32_t httpsPort;              // 384
    int8_t httpNetConfig;           // 388
    uint8_t reserved2[3];           // 389
    int32_t sysChannelCount;        // 392
    char serialNumber[32];          // 396
    uint8_t ipv6Binary[16];         // 428: absent when the first byte is 0
    uint8_t reserved3[8];           // 444
    // 632-byte form only (filled by the multicast search; zero from the UDP search).
    char devIdB64[64];              // 452
    char devEncB64[64];             // 516
    char ipv6Text[48];              // 580
    int32_t analogChannelCount;     // 628
} SearchDevRsp;
#pragma pack(pop)

#define JTNET_SEARCH_RSP_WIRE_SIZE 452

// Called once per distinct device, then once with a null record. The record lives only during
// the call.
typedef void (*JTNetSearchDevCallback)(const SearchDevRsp* rsp, void* user);

typedef struct JTNetSearchDevParam {
    JTNetSearchDevCallback callback;
    void* user;
    int8_t oemType;           // search type: selects the request's message type
    uint16_t recvTimeoutMs;   // 0: 250 ms; at most 60000
} JTNetSearchDevParam;

typedef struct JTNetSearchDevPoint2PointParam {
    JTNetSearchDevCallback callback;
    void* user;
    int8_t oemType;
    char beginIp[64];         // dotted IPv4, first address of the range
    char endIp[64];           // dotted IPv4, last address (included)
    uint16_t recvTimeoutMs;
} JTNetSearchDevPoint2PointParam;

// Sends the search from every local IPv4 interface that is up (not loopback). When it could not
// leave through any of them, the callback is called once with a null record on this thread.
void JTNetSearchDev(const JTNetSearchDevParam* param);
// The same, reporting the start: 1 when the request left through at least one interface (the
// callback then ends the search as above), 0 when it left through none (no interface, or every
// send failed) or the record is null; no callback follows a 0.
int8_t JTNetSearchDevEx(const JTNetSearchDevParam* param);
void JTNetSearchDevPoint2Point(const JTNetSearchDevPoint2PointParam* param);

// ---------------------------------------------------------------------------------------------
// Broadcast network modify
// ---------------------------------------------------------------------------------------------

#pragma pack(push, 1)
// The 744-byte modify request (also the body sent to the device).
typedef struct JTNetNewDevInfoEx {
    char checkText[16];       // 0: the answer must begin with it (the tool passes "12")
    char user[64];            // 16
    char password[64];        // 80
    uint8_t curIp[4];         // 144: first octet first
    uint8_t newIp[4];         // 148
    uint8_t newMask[4];       // 152
    uint8_t newGateway[4];    // 156
    uint8_t newDns1[4];       // 160
    uint8_t newDns2[4];       // 164
    char mac[32];             // 168
    uint32_t word200;         // 200: carried over to the older layout
    uint8_t reserved0[4];     // 204
    uint64_t deviceTypeCode;  // 208
    uint32_t mediaPort;       // 216
    uint32_t webPort;         // 220
    uint8_t netMode;          // 224: 0 DHCP, 2 static
    uint8_t byte225;          // 225: carried over (the tool sets 1)
    uint8_t byte226;          // 226: carried over
    uint8_t unicast;          // 227: send to curIp instead of broadcasting
    uint8_t reserved1[516];   // 228
} JTNetNewDevInfoEx;

// The older 116-byte layout.
typedef struct JTNetNewDevInfo {
    char checkText[16];       // 0
    char user[10];            // 16
    char password[14];        // 26
    uint8_t curIp[4];         // 40
    uint8_t newIp[4];         // 44
    uint8_t newMask[4];       // 48
    uint8_t newGateway[4];    // 52
    uint32_t newDns1;         // 56
    uint32_t newDns2;         // 60
    uint16_t mediaPort;       // 64
    uint16_t webPort;         // 66
    uint8_t netMode;          // 68
    uint8_t byte225;          // 69
    uint8_t byte226;          // 70
    uint8_t reserved0;        // 71
    uint64_t deviceTypeCode;  // 72
    char mac[32];             // 80
    uint32_t word200;         // 112
} JTNetNewDevInfo;
#pragma pack(pop)

int8_t JTNetSetNewDevInfoEx(const JTNetNewDevInfoEx* info);
int8_t JTNetSetNewDevInfo(const JTNetNewDevInfo* info);

// ---------------------------------------------------------------------------------------------
// Interface search and broadcast tool (asynchronous, on the SDK's I/O threads)
// ---------------------------------------------------------------------------------------------

typedef struct JTNetSearchDeviceParam {
    JTNetSearchDevCallback callback;
    void* user;
    int8_t oemType;
    const char* beginIp;      // with either range text null: broadcast search
    const char* endIp;
    uint32_t recvTimeoutMs;   // clamped to 1000..60000
} JTNetSearchDeviceParam;

typedef void (*JTNetBoardCastToolCallback)(const char* json, void* user);

typedef struct JTNetBoardCastToolParam {
    // {"ssid": text, "ssid_password": text, "send_interval_millisecond": integer}
    const char* json;
    JTNetBoardCastToolCallback callback;
    void* user;
} JTNetBoardCastToolParam;

void* JTNetStartSearchDevice(const JTNetSearchDeviceParam* param);
void JTNetStopSearchDevice(void** handle);
// Null also when the Wi-Fi key is longer than the 36 bytes its field holds.
void* JTNetStartBoardCastTool(const JTNetBoardCastToolParam* param);
void JTNetStopBoardCastTool(void** handle);

// ---------------------------------------------------------------------------------------------
// Connections
// ---------------------------------------------------------------------------------------------

typedef void (*JTNetMessageCallback)(uint16_t type, void* data, uint32_t length, void* user_data);
typedef void (*JTNetStatusCallback)(uint32_t status, void* user_data);
typedef void (*JTNetStatusCallbackEx)(uint32_t status, void* data, void* user_data);
typedef void (*JTNetHttpLoginCallback)(uint32_t code, const char* a, const char* b, void* user_data);

// Login record of JTNetConnectionStartV1. JTNetConnectionStart honours ip_or_id..status_callback,
// JTNetConnectionStartEx additionally login_type, id_server_addr, login_flags and oem_type.
typedef struct JTNetConnectionParamV1 {
    const char* ip_or_id;
    int32_t port;
    const char* user;
    const char* password;
    uint8_t reserved0[8];
    int32_t reserved1;
    void* user_data;
    uint8_t auto_reconnect;
    JTNetMessageCallback message_callback;
    uint8_t reserved2;
    JTNetStatusCallback status_callback;
    int32_t login_type;
    const char* id_server_addr;
    uint8_t login_flags;
    uint8_t auto_protocol;
    uint8_t oem_type;
    uint8_t protocol;         // 1 media, 2 HTTP, 4 HTTPS, other non-zero automatic
    JTNetHttpLoginCallback http_callback;
    JTNetStatusCallbackEx status_callback_ex;
    const char* remote_terminal_info;
    uint8_t enable_http_api_version_check;
    uint8_t has_real_protocol;
    uint8_t disable_media_in_auto_mode;
    uint8_t enable_new_cgi_check;
    const char* register_uid;
    const char* event_check_ext_data;
    uint8_t support_new_schedule;
    uint8_t reserved3[256];
} JTNetConnectionParamV1;

// Leading part of JTNetConnectionParamV1, through oem_type.
typedef struct JTNetConnectionParam {
    const char* ip_or_id;
    int32_t port;
    const char* user;
    const char* password;
    uint8_t reserved0[8];
    int32_t reserved1;
    void* user_data;
    uint8_t auto_reconnect;
    JTNetMessageCallback message_callback;
    uint8_t reserved2;
    JTNetStatusCallback status_callback;
    int32_t login_type;
    const char* id_server_addr;
    uint8_t login_flags;
    uint8_t auto_protocol;    // not read by JTNetConnectionStartEx
    uint8_t oem_type;
} JTNetConnectionParam;

typedef struct JTNetHttpDevInfo {
    char address[64];
    char actual_address[32];
    int32_t actual_port;
    uint8_t https;
    uint8_t password_enc;
    uint8_t support_recover_password;
    uint8_t use_recover_password;
    char session_text2[128];
    char session_text1[256];
    char default_username[32];
    int32_t requested_port;
    char protocol[16];
    int32_t channel_num;
    int32_t analog_channel_num;
    uint8_t activation_pwd;
    uint8_t syn_activation_pwd_enable;
    uint8_t bHas_default_connect_pwd;
    uint8_t bHas_system_default_pwd;
    uint8_t recover_password_need_authentication;
    uint8_t set_recover_password_flag;
    uint8_t set_recover_password_enable;
    char actual_address2[64];
} JTNetHttpDevInfo;

// Data of the path-mode statuses 121, 122 and 127.
typedef struct JTNetP2PModeInfo {
    uint32_t size;            // 144
    uint32_t port;            // the port the probe found; 0 when not from a probe
    uint16_t vid;
    uint16_t pid;
    uint16_t gid;
    const char* regions_list; // null when empty; valid during the callback only
    const char* current_region;
    uint8_t reserved[112];
} JTNetP2PModeInfo;

void* JTNetConnectionStart(const JTNetConnectionParam* param);
void* JTNetConnectionStartEx(const JTNetConnectionParam* param);
void* JTNetConnectionStartV1(const JTNetConnectionParamV1* param);
void JTNetConnectionStop(void** handle);
// Returns at once, from any thread: nothing of the connection begins any more (no probe, login
// step, poll, keep-alive, request or reconnect goes out; an open HTTP API session still gets its
// logout when the connection is stopped), and its one-shot exchanges are cut. A caller stopping
// many connections tells them all first, then stops each with JTNetConnectionStop.
void JTNetConnectionHalt(void* handle);
int JTNetResetConnection(void* handle);
int JTNetSetAutoReconect(void* handle, int flag);
int JTNetSetEvenCheck(void* handle, const char* text);
int JTNetGetDevInfo(void* handle, void* buffer, uint32_t size);
int JTNetGetDevInfoEx(void* handle, void* buffer, uint32_t size);
int JTNetGetHttpDevInfo(void* handle, JTNetHttpDevInfo* info, uint32_t size);
int JTNetSetIPAndPort(void** address);
void* JTNetStartSavePasword(void* param);
void JTNetStopSavePasword(void** handle);
void* JTNetStartSendPushParam(void* param);
void JTNetStopSendPushParam(void** handle);

// ---------------------------------------------------------------------------------------------
// Requests through a connection's session
// ---------------------------------------------------------------------------------------------

typedef void (*JTNetBlockCallback)(const void* block, void* user);

typedef struct JTNetSimpleCmdParam {
    uint32_t main_type;
    uint16_t sub_type;
    const void* body;         // length-prefixed block, may be null
} JTNetSimpleCmdParam;

typedef struct JTNetReqControlParam {
    uint32_t main_type;
    uint16_t sub_type;
    const void* body;
    uint32_t body_length;
    void* answer;
    uint32_t answer_size;
    uint32_t timeout_ms;      // 0: 25000
} JTNetReqControlParam;

typedef struct JTNetRemoteTestParam {
    uint16_t test_type;       // 723: chunked test, sent as message type 211
    const void* body;
    uint32_t body_length;
    void* user;
    void* callback;           // argument list depends on the answer's message type
} JTNetRemoteTestParam;

typedef struct JTNetQueryParamParam {
    uint32_t param_type;      // low 16 bits: sub type
    const void* request;      // length-prefixed block, may be null
    uint32_t param_length;
    JTNetBlockCallback param_callback;
    uint32_t list_element_length;
    JTNetBlockCallback list_callback;
    void* user;
    uint32_t timeout_ms;      // 0: 25000
} JTNetQueryParamParam;

typedef struct JTNetQueryParamParamEx {
    uint32_t param_type;
    const void* request;
    void* dest;
    uint32_t param_length;
    void* list_dest;
    uint32_t list_element_length;
    uint32_t list_capacity;
    uint32_t timeout_ms;
} JTNetQueryParamParamEx;

typedef struct JTNetQueryTemporaryParamParam {
    uint32_t main_type;
    uint16_t sub_type;        // non-zero: the answer is taken raw
    const void* body;
    void* dest;
    uint32_t body_length;
    uint32_t param_length;
    JTNetBlockCallback param_callback;
    uint32_t list_element_length;
    JTNetBlockCallback list_callback;
    void* user;
} JTNetQueryTemporaryParamParam;

typedef struct JTNetSetParamParam {
    uint32_t param_type;
    const void* param;        // length-prefixed block, may be null
    const void* list;         // first of equal length-prefixed elements, may be null
    uint32_t list_count;
    uint32_t timeout_ms;
} JTNetSetParamParam;

typedef struct JTNetSetParamParamEx {
    uint32_t main_type;
    uint16_t sub_type;
    const void* body;
    uint32_t body_length;
    const void* list;
    uint32_t list_count;
    uint8_t structured;
} JTNetSetParamParamEx;

typedef struct JTNetQueryOrDelPictureParam {
    uint32_t kind;            // 104 query, 105 delete
    uint8_t query[152];
    JTNetBlockCallback list_callback;
    void (*result_callback)(uint32_t code, const void* data);
    void* user;
} JTNetQueryOrDelPictureParam;

typedef struct JTNetQueryRecordParam {
    uint32_t kind;            // 101 record files, 102 days with recordings
    uint8_t query[152];
    JTNetBlockCallback file_callback;
    JTNetBlockCallback day_callback;
    void* user;
    uint8_t stream_type;
    JTNetBlockCallback no_permission_callback;
    uint32_t extra_value;
} JTNetQueryRecordParam;

typedef struct JTNetParamJsonParam {
    uint32_t main_type;
    const char* text;
    uint32_t text_length;
    void* callback;
    void* user;
    uint8_t single_answer;
} JTNetParamJsonParam;

#pragma pack(push, 1)
typedef struct JTNetRecordTime {
    uint16_t year;
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint8_t extra;            // the record type in day-list records, else 0
} JTNetRecordTime;

typedef struct JTNetRecordDayInfo {
    uint32_t size;            // 12
    JTNetRecordTime day;
} JTNetRecordDayInfo;

typedef struct JTNetRecordFileInfo {
    uint32_t size;            // 56
    JTNetRecordTime start;
    JTNetRecordTime end;
    uint32_t record_type;
    uint32_t file_size;
    int32_t record_type_ex[4];
    char new_record_type[8];
    uint8_t lock;
    uint8_t reserved[3];
} JTNetRecordFileInfo;

typedef struct JTNetRecordFileInfoEx {
    uint32_t size;            // 76
    JTNetRecordTime start;
    JTNetRecordTime end;
    uint32_t record_type;
    uint32_t file_size;
    uint32_t record_id;
    uint32_t disk_event_id;
    uint8_t reserved0[2];
    uint8_t daylight_saving;
    uint8_t reserved1[9];
    int32_t record_type_ex[4];
    char new_record_type[8];
    uint8_t lock;
    uint8_t reserved2[3];
} JTNetRecordFileInfoEx;
#pragma pack(pop)

typedef struct JTNetRecordFileInfoEx2 {
    JTNetRecordFileInfoEx info;   // size 84
    const char* record_type_array;
} JTNetRecordFileInfoEx2;

typedef struct JTNetRecordSearchError {
    uint8_t kind;             // 1: no permission
    uint8_t reserved[255];
} JTNetRecordSearchError;

typedef void (*JTNetRecordCallback)(const void* record, void* user);
typedef void (*JTNetRecordListCallback)(const void* records, int count, void* user);
typedef void (*JTNetRecordErrorCallback)(const JTNetRecordSearchError* error, void* user);

typedef struct JTNetQueryRecordFileByMonthParam {
    uint32_t channel_mask[8]; // bit j of word i: channel 32i + j
    uint32_t record_type;
    int8_t stream_type;
    uint8_t smart_search;
    uint32_t smart_region[18];
    JTNetRecordTime start;    // year and month name the month searched
    JTNetRecordTime end;
    JTNetRecordCallback day_callback;          // 12-byte JTNetRecordDayInfo, then null
    void* user;
    void (*day_list_callback)(const void* records, uint64_t count, void* user);
    JTNetRecordErrorCallback no_permission_callback;
    uint32_t extra_value;
    uint8_t reserved[64];
} JTNetQueryRecordFileByMonthParam;

typedef struct JTNetQueryRecordFileByDayParam {
    int32_t channel;
    uint32_t record_type;
    int8_t stream_type;
    uint8_t smart_search;
    uint32_t smart_region[18];
    JTNetRecordTime start;
    JTNetRecordTime end;
    int32_t result_form;      // 1 to 5
    void* callback;           // shape by result form
    void* user;
    JTNetRecordErrorCallback no_permission_callback;
    uint32_t extra_value;
    uint16_t search_variant;  // non-zero: sub type 106
    uint32_t record_type_ex[4];
    const char* record_type_array;
    uint8_t reserved[64];
} JTNetQueryRecordFileByDayParam;

int JTNetPTZControl(void* handle, int command, void* data);
int JTNetSimpleCmd(void* handle, const JTNetSimpleCmdParam* param);
int JTNetReqControl(void* handle, JTNetReqControlParam* param);
int JTNetRemoteTest(void* handle, JTNetRemoteTestParam* param);
int JTNetRemoteTestEx(void* handle, JTNetRemoteTestParam* param);
void JTNetRemoteTestStopEx(void* handle, JTNetRemoteTestParam* param, int number);
int JTNetQueryOrDelPicture(void* handle, JTNetQueryOrDelPictureParam* param);
void JTNetQueryOrDelPictureStop(void* handle, int number);
int JTNetQueryParam(void* handle, JTNetQueryParamParam* param);
int JTNetQueryParamEx(void* handle, JTNetQueryParamParamEx* param);
int JTNetQueryDefaultParam(void* handle, JTNetQueryParamParam* param, int type);
int JTNetQueryDefaultParamEx(void* handle, JTNetQueryParamParamEx* param, int type);
int JTNetQueryTemporaryParam(void* handle, JTNetQueryTemporaryParamParam* param);
int JTNetQueryRecord(void* handle, JTNetQueryRecordParam* param);
int JTNetQueryRecordEx(void* handle, JTNetQueryRecordParam* param);
int JTNetNewQueryRecordEx(void* handle, JTNetQueryRecordParam* param);
int JTNetAsyncQueryRecord(void* handle, JTNetQueryRecordParam* param);
int JTNetAsyncQueryRecordEx(void* handle, JTNetQueryRecordParam* param);
void JTNetAsyncQueryRecordStop(void* handle, int number);
int JTNetSetParam(void* handle, JTNetSetParamParam* param);
int JTNetSetParamEx(void* handle, JTNetSetParamParamEx* param);
int JTNetQueryParamJson(void* handle, JTNetParamJsonParam* param);
int JTNetSetParamJson(void* handle, JTNetParamJsonParam* param);
int JTNetAsyncStartQueryParamJson(void* handle, JTNetParamJsonParam* param);
int JTNetAsyncStartSetParamJson(void* handle, JTNetParamJsonParam* param);
void JTNetAsyncStopQueryParamJson(void* handle, int number);
void JTNetAsyncStopSetParamJson(void* handle, int number);
int JTNetSyncQueryRecordFileByMonth(void* handle, JTNetQueryRecordFileByMonthParam* param);
int JTNetSyncQueryRecordFileByDay(void* handle, JTNetQueryRecordFileByDayParam* param);
int JTNetAsyncQueryRecordFileByMonth(void* handle, JTNetQueryRecordFileByMonthParam* param);
int JTNetAsyncQueryRecordFileByDay(void* handle, JTNetQueryRecordFileByDayParam* param);
void JTNetAsyncQueryRecordFileStop(void* handle, int number);
void* JTNetAsyncQueryRecordFileByMonthV1(void* handle, JTNetQueryRecordFileByMonthParam* param);
void* JTNetAsyncQueryRecordFileByDayV1(void* handle, JTNetQueryRecordFileByDayParam* param);
void JTNetAsyncQueryRecordFileStopV1(void* handle, void* search);

// ---------------------------------------------------------------------------------------------
// Generic HTTP request
// ---------------------------------------------------------------------------------------------

typedef struct JTNetHttpClientResult {
    const char* json;  // outcome JSON; valid only during the callback
    void* user_data;
    uint8_t reserved[256];
} JTNetHttpClientResult;

typedef void (*JTNetHttpClientCallback)(JTNetHttpClientResult* result);

typedef struct _JTNetHttpClientInfo_ {
    const char* url;            // absolute URL; required
    const char* body;           // POST body (request_type 1); null sends an empty body
    uint8_t request_type;       // 1 POST with the body, anything else GET without one
    JTNetHttpClientCallback callback;  // required; called at most once, on an SDK I/O thread
    void* user_data;
    const char* user_name;      // answer to a 401 (Basic or Digest)
    const char* password;
    const char* cookie;         // "Cookie", sent together with the CSRF token only
    const char* csrf_token;     // "X-csrftoken"
    const char* burn_token;     // "x-burn-token"
    int32_t order_device_id;    // "x_order_device_id" when not 0
    int32_t connect_timeout;    // seconds; 0 selects 15
    int32_t exchange_timeout;   // seconds; 0 selects 15
} _JTNetHttpClientInfo_;

void* JTNetStartHttpClient(const _JTNetHttpClientInfo_* info);
void JTNetStopHttpClient(void** handle);

// ---------------------------------------------------------------------------------------------
// P2P
// ---------------------------------------------------------------------------------------------

typedef struct JTP2POnlineParam JTP2POnlineParam;  // defined with the P2P adapters
typedef struct JTP2POnlineInfo JTP2POnlineInfo;

int JTNetInitP2P(int kind);
int JTNetCheckP2POnlineStatus(JTP2POnlineParam* param, JTP2POnlineInfo* info);
int JTNetRegisterP2PProcessCallback(void* callback, void* user);
int JTNetStartP2PTunnel(void* param);
void JTNetStopP2PTunnel(void* handle);
void JTNetP2PEnterBackgroundDestroy(int flag);
void JTNetInitQM2PPath(const char* path);

// ---------------------------------------------------------------------------------------------
// Media and job workers
// ---------------------------------------------------------------------------------------------

// Short preview record: the leading part of the full preview record of the preview worker.
typedef struct JTNetPreviewParam {
    uint64_t value0;
    uint32_t value1;
    uint8_t value2;
    uint64_t value3;
    uint64_t value4;
    uint64_t value5;
    uint32_t value6;
    uint64_t value7;
} JTNetPreviewParam;
// The full preview record (320 bytes); JTNetPreviewParam is its first 56 bytes.
typedef void (*JTNetPreviewFrameCallback)(const void* frame, uint32_t length, void* user);
typedef void (*JTNetPreviewStatusCallback)(uint32_t code, void* user);
typedef void (*JTNetPreviewStatusTextCallback)(const char* text, void* user);
typedef struct JTNetPreviewParamV1 {
    uint32_t channel;
    uint8_t stream_type;     // 0 main, 1 sub, 2 mobile, 4 zero, 6 fourth
    uint8_t content;
    uint8_t time_position;
    uint8_t reserved0;
    uint32_t protocol;       // 1 UDP, any other value TCP
    uint8_t auto_reconnect;  // non-zero: on
    uint8_t reserved1[3];
    JTNetPreviewFrameCallback frame_callback;
    void* user;
    uintptr_t silence;       // non-zero: no status codes for this user
    uint32_t value40;
    uint8_t reserved2[4];
    JTNetPreviewStatusCallback status_callback;
    JTNetPreviewStatusTextCallback status_text_callback;  // JSON media stream only
    uint8_t reserved3[256];
} JTNetPreviewParamV1;

typedef bool (*JTNetRecordDataCallback)(const void* data, uint32_t length, void* user);
typedef void (*JTNetWorkerStatusCallback)(int32_t code, void* user);
typedef void (*JTNetJsonStatusCallback)(const char* json, void* user);

// The playback record: JTNetStartRecordPlay reads the first 64 bytes (up to the extension
// value), JTNetStartRecordPlayEx the first 80, JTNetStartRecordPlayV2 all 368.
typedef struct JTNetRecordPlayParamV2 {
    uint32_t channel;
    uint32_t record_type;
    JTNetRecordTime begin;
    JTNetRecordTime end;
    JTNetRecordDataCallback data_callback;   // true: the data was taken
    JTNetWorkerStatusCallback status_callback;
    void* user;
    void* caller;                 // non-null: status reports only once the stop has begun
    uint8_t stream_type;          // 0 main, 1 sub, 2 mobile, 6 fourth
    uint8_t play_mode;
    uint8_t first_frame_marker_a;
    uint8_t first_frame_marker_b;
    uint32_t extension;           // sent in the open request
    JTNetJsonStatusCallback http_status_callback;
    uint8_t reserved0[8];
    JTNetRecordTime original_begin;
    JTNetRecordTime original_end;
    uint32_t record_type_ex[4];
    int32_t dst_flag;
    uint8_t reserved1[4];
    const char* record_type_list;  // JSON text, or null
    uint8_t reserved2[240];
} JTNetRecordPlayParamV2;
typedef JTNetRecordPlayParamV2 JTNetRecordPlayParam;
typedef JTNetRecordPlayParamV2 JTNetRecordPlayParamEx;
#define JTNET_RECORD_PLAY_PARAM_SIZE 64
#define JTNET_RECORD_PLAY_PARAM_EX_SIZE 80

typedef void (*JTNetTalkDataCallback)(const void* data, uint32_t length, void* user);

typedef struct JTNetDualtalkParam {
    JTNetTalkDataCallback data_callback;
    void* user;
    void* caller;                 // non-null: reports never fall back to the connection
    uint32_t value;               // kept, not used
    uint8_t new_protocol;
    uint8_t full_duplex;
    uint8_t analog_audio;
    int32_t channel;
    JTNetWorkerStatusCallback status_callback;
    JTNetJsonStatusCallback http_status_callback;
    uint8_t speaker_audio;
} JTNetDualtalkParam;

// Upgrade status: 390 to 399, 402 (value: a JTNetUpgradeChannelProgress valid during the call)
// and 764; value is a per cent for 394.
typedef void (*JTNetUpgradeCallback)(uint32_t code, uintptr_t value, void* user);

typedef struct JTNetRemoteUpgradeParam {
    const char* file_path;
    JTNetUpgradeCallback callback;
    void* user;
    int32_t variant;              // 3..7
    uint32_t channel_mask;        // channels 0..31 (variants 4 and 5)
    // JTNetStartRemoteUpgradeEx only; the plain start reads neither.
    int32_t pause_ms;             // pause after each data chunk
    uint32_t ext_channel_mask[8]; // word i: channels 32(i+1) .. 32(i+1)+31
} JTNetRemoteUpgradeParam;

// One element of a channel progress message (variants 4 and 5), as the device sends it.
typedef struct JTNetUpgradeChannelProgress {
    uint32_t length;
    uint32_t channel;
    uint8_t state;                // 0 in progress, 1 success, 254 error, 255 failed
    uint8_t percent;
} JTNetUpgradeChannelProgress;

// Playback thumbnails: result per item; info and frame valid during the call.
typedef struct ThumbnailsDecode {
    const void* info;
    const void* frame;            // 40-byte frame head, then the picture
    int32_t status;               // 1 unknown kind, 2 write failed, 3 no picture, 5 JPEG, 6 PNG
    const char* path;             // statuses 5 and 6
} ThumbnailsDecode;
typedef struct ChannelThumbnailsResult {
    const void* info;
    int32_t status;
    const char* path;
} ChannelThumbnailsResult;
// Null result: the work has ended.
typedef void (*JTNetThumbnailsCallback)(const void* result, void* user);

typedef struct JTNetThumbnailsParam {
    const void* list_param;       // first item; each begins with its own 32-bit StructSize
    uint64_t list_param_size;     // item count
    JTNetThumbnailsCallback callback;
    void* user;
    const char* output_dir;
    uint64_t value;               // kept, not used
} JTNetThumbnailsParam;

// Null answer: no answer came.
typedef void (*JTNetTimingCallback)(const void* answer, void* user);
typedef struct JTNetTimingParam {
    JTNetTimingCallback callback;
    void* user;
    const void* request;          // first 32-bit field is its own length
} JTNetTimingParam;

typedef struct JTNetPictureRecord {
    const void* data;             // the picture, after the frame head
    uint32_t length;
    int32_t kind;                 // 5 when the frame's encoding is 5, else 1
    uint64_t time;
    uint8_t reserved[16];
} JTNetPictureRecord;
typedef void (*JTNetPictureCallback)(const JTNetPictureRecord* picture, void* user);

typedef struct JTNetGetPictureParam {
    const void* request;          // first 32-bit field is its length; at most 64 bytes
    JTNetPictureCallback frame_callback;
    JTNetWorkerStatusCallback status_callback;
    void* user;
} JTNetGetPictureParam;

typedef struct JTNetDevCaptureParam {
    int32_t channel;          // counted from 0
    uint8_t reserved0[12];
    char path[260];
    uint64_t value;           // carried into the request (the JSON device API passes 8)
} JTNetDevCaptureParam;
typedef JTNetDevCaptureParam JTNetAsyncCaptureParam;

typedef void (*JTNetDownloadStatusCallback)(uint32_t code, uint32_t value, uint32_t index, void* user);
typedef int (*JTNetDownloadDataCallback)(const void* frame, uint32_t length, void* user);

typedef struct JTNetDownloadByFileParam {
    int32_t channel;
    int8_t stream_type;
    int32_t list_type;            // 1, 2 or 3: records of 56, 76 or 84 bytes
    const void* records;
    const char* file_names;       // 512 bytes per record
    int32_t count;
    JTNetDownloadStatusCallback status_callback;
    void* user;
    int32_t max_single_file_mb;   // 0: no limit
    const void* special_info;     // 512-byte block, or null
    uint32_t pass_through;
    JTNetJsonStatusCallback http_status_callback;
    JTNetDownloadDataCallback data_callback;   // 0: do not write this frame
    const char* password;
    uint32_t record_type_ex[4];
    const char* record_type_array;
    uint8_t reserved[200];
} JTNetDownloadByFileParam;

typedef struct JTNetDownloadByTimeParam {
    uint32_t channel;
    uint32_t record_type;
    int8_t stream_type;
    JTNetRecordTime begin;
    JTNetRecordTime end;
    char file_name[256];
    int32_t segment_count;
    uint64_t total_size;          // 0: progress by time
    JTNetDownloadStatusCallback status_callback;
    void* user;
    int32_t max_single_file_mb;
    const void* special_info;
    uint32_t pass_through;
    JTNetJsonStatusCallback http_status_callback;
    JTNetDownloadDataCallback data_callback;
    const char* password;
    uint32_t record_type_ex[4];
    const char* record_type_array;
    uint8_t reserved[208];
} JTNetDownloadByTimeParam;

typedef void (*JTNetAlarmDataCallback)(const void* data, uint32_t length, const void* report_head, void* user);
typedef struct JTNetAlarmRequestParam {
    JTNetAlarmDataCallback data_callback;
    JTNetWorkerStatusCallback status_callback;   // 1 channel open, 2 closed
    void* user;
} JTNetAlarmRequestParam;

typedef void (*JTNetAlarmParamCallback)(const void* json, uint32_t length, void* user);
typedef struct JTNetAlarmParamInfoParam {
    JTNetAlarmParamCallback data_callback;       // required
    JTNetWorkerStatusCallback status_callback;   // 1 channel open, 2 closed
    void* user;
} JTNetAlarmParamInfoParam;

typedef struct JTNetAlarmParamJson {
    const char* param;
    uint32_t param_size;
} JTNetAlarmParamJson;

void* JTNetStartPreview(void* conn, const JTNetPreviewParam* param);
void* JTNetStartPreviewV1(void* conn, const JTNetPreviewParamV1* param);
void JTNetStopPreview(void* conn, void** handle);
void* JTNetStartRecordPlay(void* conn, const JTNetRecordPlayParam* param);
void* JTNetStartRecordPlayEx(void* conn, const JTNetRecordPlayParamEx* param);
void* JTNetStartRecordPlayV2(void* conn, const JTNetRecordPlayParamV2* param);
void JTNetStopRecordPlay(void** handle);
void JTNetReqRecordData(void* handle);
void* JTNetStartDualtalk(void* conn, const JTNetDualtalkParam* param);
void JTNetStopDualtalk(void** handle);
void JTNetSendDualtalkData(void* handle, const void* frame);
void* JTNetStartRemoteUpgrade(void* conn, const JTNetRemoteUpgradeParam* param);
void* JTNetStartRemoteUpgradeEx(void* conn, const JTNetRemoteUpgradeParam* param);
void JTNetStopRemoteUpgrade(void** handle);
// Returns at once, from any thread: the transfer stops now, no report follows, and nothing more of
// the image reaches the device (its connection is reset, what waits unsent is dropped). The handle
// stays valid; JTNetStopRemoteUpgrade still ends and frees it. Returns 1 when the whole transfer
// had left before the cut (every byte of the image and the checksum that closes it on the wire):
// the device has the image, and its answer will not be heard; 0 when the cut came before that; -1
// for an unknown handle. A second cut returns what the first found.
int JTNetCutRemoteUpgrade(void* handle);
void* JTNetStartGetPlaybackThumbnails(void* conn, const JTNetThumbnailsParam* param);
void JTNetStopGetPlaybackThumbnails(void** handle);
void* JTNetStartGetChannelThumbnails(void* conn, const JTNetThumbnailsParam* param);
void JTNetStopGetChannelThumbnails(void** handle);
void* JTNetStartTiming(void* conn, const JTNetTimingParam* param);
void JTNetStopTiming(void** handle);
void* JTNetStartGetPicture(void* conn, const JTNetGetPictureParam* param);
void JTNetStopGetPicture(void** handle);
void* JTNetAsyncCapture(void* conn, const JTNetAsyncCaptureParam* param);
void JTNetStopCapture(void** handle);
void* JTNetStartDownloadByFile(void* conn, const JTNetDownloadByFileParam* param);
void* JTNetStartDownloadByTime(void* conn, const JTNetDownloadByTimeParam* param);
void JTNetStopDownloadFile(void** handle);
void JTNetPauseDownloadFile(void** handle);
void JTNetResumeDownloadFile(void** handle);
void* JTNetStartAlarmRequestInfo(void* conn, const JTNetAlarmRequestParam* param);
void JTNetStopAlarmRequestInfo(void** handle);
void* JTNetStartAlarmParamInfo(void* conn, const JTNetAlarmParamInfoParam* param);
void JTNetSendAlarmParamJson(void* handle, const JTNetAlarmParamJson* info);
void JTNetStopAlarmParamInfo(void** handle);

// ---------------------------------------------------------------------------------------------
// One-shot exchanges: capture, device log, parameter export and import
// ---------------------------------------------------------------------------------------------


typedef void (*JTNetDataCallback)(const void* data, uint32_t length, void* user);

typedef struct JTNetQueryLogParam {
    const void* request;      // 24-byte block carried unchanged
    void* user;
    JTNetDataCallback callback;
} JTNetQueryLogParam;

typedef struct JTNetExportBackupParam {
    void* user;
    JTNetDataCallback callback;
} JTNetExportBackupParam;

int JTNetCapture(void* conn, const JTNetDevCaptureParam* param);
int JTNetQueryLog(void* conn, const JTNetQueryLogParam* param);
int JTNetExportBackupNew(void* conn, const JTNetExportBackupParam* param);
// data: a 40-byte head whose second 32-bit word is the length of the data behind it.
int JTNetRemoteParamImportNew(void* conn, const void* data);

// ---------------------------------------------------------------------------------------------
// Entry points kept for compatibility; they do nothing.
// ---------------------------------------------------------------------------------------------

void JTNetHttpReqDev(void* handle);
void JTNetHttpReqDevStop(void* handle);
void JTNetStopDownloadRecord(void** handle);
void JTNetReposRecordData(void* handle);
void JTNetReplayRecordData(void* handle);
void JTNetReqRecordPlayCtrol(void* handle);
void JTNetAlarmSubscribe(void* handle);
void JTNetStopCaptureIFrame(void** handle);
void JTNetReposIFrameData(void* handle);
void JTNetReplayIFrameData(void* handle);
void JTNetStopDownloadPicture(void** handle);
void JTNetReverseRecordData(void* handle);
int JTNetSetDevInfo(void* handle, void* param);
int JTNetHttpReqDevStart(void* param);
int JTNetGetPreviewBitRate(void* handle);
int JTNetForceIFrame(void* handle);
int JTNetStartDownloadRecord(void* conn, void* param);
int JTNetStartDownloadRecordEx(void* conn, void* param);
int JTNetExportBackup(void* conn, void* param);
int JTNetRemoteParamImport(void* conn, void* param);
int JTNetStartCaptureIFrame(void* conn, void* param);
int JTNetStartDownloadPictureEx(void* conn, void* param);
int JTNetStartNewDownloadRecordEx(void* conn, void* param);
int JTNetNetworkStatusChanged(int status);
int JTNetSetOperatorPlmn(const char* plmn);
int JTNetPausePreview(void* handle);
int JTNetResumePreview(void* handle);
int JTNetPauseRecordPlay(void* handle);
int JTNetResumeRecordPlay(void* handle);

#ifdef __cplusplus
}  // extern "C"

static_assert(sizeof(SearchDevRsp) == 632, "SearchDevRsp layout");
static_assert(offsetof(SearchDevRsp, mac) == 240, "SearchDevRsp layout");
static_assert(offsetof(SearchDevRsp, ipv6Binary) == 428, "SearchDevRsp layout");
static_assert(offsetof(SearchDevRsp, devIdB64) == JTNET_SEARCH_RSP_WIRE_SIZE, "SearchDevRsp layout");
static_assert(sizeof(JTNetNewDevInfoEx) == 744, "modify record layout");
static_assert(offsetof(JTNetNewDevInfoEx, netMode) == 224, "modify record layout");
static_assert(sizeof(JTNetNewDevInfo) == 116, "older modify record layout");
static_assert(sizeof(JTNetRecordPlayParamV2) == 368, "playback record layout");
static_assert(sizeof(JTNetDownloadByFileParam) == 328, "download record layout");
static_assert(sizeof(JTNetDownloadByTimeParam) == 592, "download record layout");
static_assert(sizeof(JTNetDevCaptureParam) == 288, "capture record layout");
static_assert(offsetof(JTNetRecordPlayParamV2, http_status_callback) == 64, "playback record layout");
static_assert(sizeof(JTNetP2PModeInfo) == 144, "path-mode record layout");
static_assert(sizeof(JTNetRecordTime) == 8, "record time layout");
static_assert(sizeof(JTNetRecordDayInfo) == 12, "day record layout");
static_assert(sizeof(JTNetRecordFileInfo) == 56, "record file layout");
static_assert(sizeof(JTNetRecordFileInfoEx) == 76, "record file layout");
static_assert(offsetof(JTNetRecordFileInfoEx, daylight_saving) == 38, "record file layout");
#endif
