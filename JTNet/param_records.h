// Fixed records of the device SDK that other protocol layers (the ONVIF facade) fill in the same
// form: the login description, the PTZ request and the parameter records of ids 502, 511 and 573.
// Only the members those layers touch are named; the rest of each record is kept as opaque bytes
// at its place so that the sizes and offsets are the device's.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

// Device description of a logged-in connection (1232 bytes).
typedef struct LoginRsp {
    uint64_t DevType;          // 1: two or more channels, 2: one
    char DevVer[36];           // firmware version
    char DeviceName[36];       // hardware id
    char MacAddr[36];
    uint8_t reserved0[50];
    uint8_t ChannelNum;
    uint8_t reserved1[61];
    uint32_t CapFlags;         // bit 9 (0x200): no PTZ service
    uint8_t reserved2[356];
    char DeviceType[36];       // model
    char SerialNumber[36];
    uint8_t reserved3[572];
} LoginRsp;

typedef struct PTZControlReq_t {
    int32_t channel;
    char text[64];             // preset or tour name
    int32_t value;             // preset or tour number, stop flag or tour mode
    uint8_t speed;
    uint8_t stay_time;
    uint8_t speed2;
} PTZControlReq_t;

// Parameter 502: system information (700 bytes).
typedef struct CSysInfBase {
    uint32_t StructSize;
    char DeviceName[36];
    uint32_t DeviceID;
    uint8_t TvSystem;
    char DeviceType[36];
    char MacAddr[36];
    char SoftwareVer[36];
    char HardwareVer[36];
    char IEVer[36];
    char IpAddr[19];
    uint32_t MobilePort;
    uint32_t Port;
    uint32_t WebPort;
    uint8_t reserved0[261];
    char SerialNumberEX[32];
    uint8_t reserved1[143];
    uint32_t HttpsIntPort;
    uint32_t HttpsExtPort;
} CSysInfBase;

// Parameter 511: network settings (460 bytes).
typedef struct NetBase {
    uint32_t StructSize;
    uint8_t IPAddr[4];
    uint8_t NetMask[4];
    uint8_t GateWay[4];
    uint32_t Port;
    uint32_t WebPort;
    uint8_t NetworkMode;       // 0 DHCP, 1 static
    uint8_t UseUPNP;
    uint16_t MobilePort;
    uint8_t dns1[4];
    uint8_t dns2[4];
    uint8_t reserved0[232];
    uint8_t EnableDHCP;
    uint8_t reserved1[116];
    uint8_t TOEFlag;
    uint16_t OnvifRtspPort;
    uint8_t reserved2[12];
    char ExternIP[16];
    uint8_t reserved3[36];
    uint32_t HttpsIntPort;
    uint32_t HttpsExtPort;
} NetBase;

// Parameter 573: live overlay of one channel (1696 bytes), positions on a 704 x 576 grid.
typedef struct ChLive {
    uint32_t StructSize;
    uint32_t ChannelMask;
    uint16_t ChnNamePos_X;
    uint16_t ChnNamePos_Y;
    uint16_t DateTimePos_X;
    uint16_t DateTimePos_Y;
    char ChnName[40];
    uint8_t ChnNameFlag;
    uint8_t PreviewTimeFlag;
    uint8_t TimeDateMode;      // low nibble TimeMode (0 24-hour), high nibble DateMode
    uint8_t reserved[1637];
} ChLive;

#pragma pack(pop)

static_assert(sizeof(LoginRsp) == 1232, "LoginRsp");
static_assert(offsetof(LoginRsp, DevVer) == 8 && offsetof(LoginRsp, DeviceName) == 44 &&
                  offsetof(LoginRsp, MacAddr) == 80 && offsetof(LoginRsp, ChannelNum) == 166 &&
                  offsetof(LoginRsp, CapFlags) == 228 && offsetof(LoginRsp, DeviceType) == 588 &&
                  offsetof(LoginRsp, SerialNumber) == 624,
              "LoginRsp offsets");
static_assert(sizeof(CSysInfBase) == 700, "CSysInfBase");
static_assert(offsetof(CSysInfBase, MacAddr) == 81 && offsetof(CSysInfBase, SoftwareVer) == 117 &&
                  offsetof(CSysInfBase, HardwareVer) == 153 && offsetof(CSysInfBase, IpAddr) == 225 &&
                  offsetof(CSysInfBase, WebPort) == 252 && offsetof(CSysInfBase, SerialNumberEX) == 517 &&
                  offsetof(CSysInfBase, HttpsExtPort) == 696,
              "CSysInfBase offsets");
static_assert(sizeof(NetBase) == 460, "NetBase");
static_assert(offsetof(NetBase, Port) == 16 && offsetof(NetBase, WebPort) == 20 &&
                  offsetof(NetBase, NetworkMode) == 24 && offsetof(NetBase, dns1) == 28 &&
                  offsetof(NetBase, EnableDHCP) == 268 && offsetof(NetBase, TOEFlag) == 385 &&
                  offsetof(NetBase, OnvifRtspPort) == 386 && offsetof(NetBase, ExternIP) == 400 &&
                  offsetof(NetBase, HttpsExtPort) == 456,
              "NetBase offsets");
static_assert(sizeof(ChLive) == 1696, "ChLive");
static_assert(offsetof(ChLive, ChnNamePos_X) == 8 && offsetof(ChLive, ChnName) == 16 &&
                  offsetof(ChLive, ChnNameFlag) == 56 && offsetof(ChLive, TimeDateMode) == 58,
              "ChLive offsets");
