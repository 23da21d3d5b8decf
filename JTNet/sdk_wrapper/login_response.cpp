// The login response: the device information record of the login as one JSON object.
#include "connection.h"
#include "json_io.h"

namespace connection {

namespace {

// How a row is read and which JSON type it becomes. A bits row loads a whole 32-bit word at its
// byte offset, which need not be a multiple of four, and cuts the field out of that word; u32x8
// becomes an array of eight numbers.
enum class kind { u8, u16, u32, text, bits, u32x8 };

// One row of the table that login_response() walks: the JSON key and where its value lies in the
// record. Rows of the plain number kinds leave lo and width at 0, as only bits and text use them.
struct member {
    const char* name;
    uint16_t offset;
    kind k;
    uint8_t lo = 0;     // bits: first bit
    uint8_t width = 0;  // bits: bit count; text: field width
};

// Text widths run to the next field the record defines.
const member kMembers[] = {
    {"DevVer", 8, kind::text, 0, 36},
    {"DeviceName", 44, kind::text, 0, 36},
    {"MacAddr", 80, kind::text, 0, 36},
    {"DeviceID", 116, kind::u32},
    {"DeviceType", 588, kind::text, 0, 36},
    {"SerialNumber", 624, kind::text, 0, 96},
    {"UserSetRight", 120, kind::u32},
    {"PreviewChannel", 124, kind::u32},
    {"PlayBackChannel", 128, kind::u32},
    {"BackupChannel", 132, kind::u32},
    {"PtzControlChannel", 136, kind::u32},
    {"UserPreview", 140, kind::u8},
    {"UserPlayBack", 141, kind::u8},
    {"UserBackup", 142, kind::u8},
    {"UserPtzControl", 143, kind::u8},
    {"UserKey", 160, kind::u32},
    {"TotalFPS", 164, kind::u16},
    {"ChannelNum", 166, kind::u8},
    {"VideoFormat", 167, kind::u8},
    {"AlarmInNum", 168, kind::u8},
    {"AlarmOutNum", 169, kind::u8},
    {"AIAnalyzeCap", 170, kind::u8},
    {"AIAnalyzeChannels", 171, kind::u8},
    {"SerialNum", 172, kind::u8},
    {"ISAdmin", 173, kind::u8},
    {"AudioNum", 174, kind::u8},
    {"ResolutioFrameFix", 175, kind::u8},
    {"PreviewOff", 176, kind::u8},
    {"VideoCoverNum", 177, kind::u8},
    {"SupportSpot", 178, kind::u8},
    {"SubStreamMin", 179, kind::u8},
    {"SubStreamMax", 180, kind::u8},
    {"PlatformSupport", 181, kind::u8},
    {"ChnInfoSize", 182, kind::u16},
    {"SubStreamRestrict", 184, kind::u8},
    {"DualtalkShowTag", 185, kind::u8},
    {"RouterShowTag", 186, kind::u8},
    {"LANShowTag", 187, kind::u8},
    {"PlatFormShowTag", 188, kind::u32},
    {"ProductName", 192, kind::text, 0, 24},
    {"PlatFormSwitch", 216, kind::u32},
    {"VideoActivateSwitch", 220, kind::u8},
    {"MotionMode", 221, kind::u8},
    {"ResolutionMode", 222, kind::u8},
    {"HidePhonePage", 223, kind::u8},
    {"UpgradeType", 224, kind::u8},
    {"ElecLockFlag", 225, kind::u8},
    {"TotalFPS_960", 226, kind::u16},
    {"WifiStatus", 228, kind::bits, 0, 1},
    {"RtspPageEnable", 228, kind::bits, 1, 1},
    {"FtpPageFlag", 228, kind::bits, 2, 1},
    {"c32PasswordFlag", 228, kind::bits, 3, 1},
    {"NorvaDevStatusFlag", 228, kind::bits, 4, 1},
    {"FileSystemFlag", 228, kind::bits, 5, 1},
    {"DorvexP2pUidFlag", 228, kind::bits, 6, 1},
    {"EmailFlagSwitch", 228, kind::bits, 7, 1},
    {"EmailScheduleFlag", 228, kind::bits, 8, 1},
    {"PtzHiddenFlag", 228, kind::bits, 9, 1},
    {"c3GFlagSwitch", 228, kind::bits, 10, 1},
    {"c3GFlag", 228, kind::bits, 11, 1},
    {"RecordTypeFlag", 228, kind::bits, 12, 1},
    {"SystemIDCtrl", 228, kind::bits, 13, 1},
    {"FtpPcSendFlag", 228, kind::bits, 14, 1},
    {"CloudStorageFlag", 228, kind::bits, 15, 1},
    {"AutoMaintenance", 228, kind::bits, 16, 1},
    {"CloudSGSerSwitch", 228, kind::bits, 17, 4},
    {"ShieldColorSetFlag", 228, kind::bits, 21, 1},
    {"IntelligentAnalysis", 228, kind::bits, 22, 1},
    {"RemoteUpgradeMode", 228, kind::bits, 23, 1},
    {"CloudeSGType", 228, kind::bits, 24, 4},
    {"CloudeStorageMode", 228, kind::bits, 28, 1},
    {"VBRFlag", 228, kind::bits, 29, 1},
    {"RemoteFtpUpgradeSupport", 228, kind::bits, 30, 1},
    {"MainStreamMutex", 228, kind::bits, 31, 1},
    {"NewAapterQTParamFlag", 232, kind::bits, 0, 1},
    {"PtzSupported", 232, kind::bits, 1, 1},
    {"PasswordSwitch", 232, kind::bits, 2, 2},
    {"NvrFlag", 232, kind::bits, 4, 2},
    {"MaintainUserEnabled", 232, kind::bits, 6, 1},
    {"MaxPOENum", 233, kind::u8},
    {"ChipNum", 235, kind::u8},
    {"ProtocolType", 236, kind::u32},
    {"PageControl", 416, kind::u32},
    {"PreviewNum", 430, kind::u8},
    {"AnalogChNum", 245, kind::u8},
    {"GetAlarmChns", 247, kind::bits, 2, 1},
    {"NewEmailTest", 287, kind::bits, 4, 1},
    {"UserNameFlag", 287, kind::bits, 5, 1},
    {"eSATAEnabled", 247, kind::bits, 4, 4},
    {"RemoteSearchLogFlag", 286, kind::u8},
    {"hybirdDVRFlag", 244, kind::bits, 0, 4},
    {"customProtolFlag", 244, kind::bits, 5, 1},
    {"showVersionFlag", 240, kind::bits, 5, 1},
    {"CoaxialFlag", 247, kind::bits, 3, 1},
    {"DefualtStream", 431, kind::u8},
    {"PageControl2", 432, kind::u32},
    {"HkDomeFlag", 287, kind::bits, 1, 1},
    {"PirAreaMode", 461, kind::u8},
    {"WizardFlag", 460, kind::bits, 0, 1},
    {"TalkMode", 462, kind::u8},
    {"pppoeFlag", 240, kind::bits, 7, 1},
    {"PreviewChannel_EX", 288, kind::u32x8},
    {"PlayBackChannel_EX", 320, kind::u32x8},
    {"BackupChannel_EX", 352, kind::u32x8},
    {"PtzControlChannel_Ex", 384, kind::u32x8},
    {"ZeroChFlag", 247, kind::bits, 1, 1},
    {"ControlBit", 464, kind::u32},
    {"ControlBit2", 500, kind::u32},
    {"ClientAutoLogoutTime", 508, kind::u32},
    {"MaxCloudVideoUploadNum", 512, kind::u8},
    {"MaxCloudPictureUploadNum", 720, kind::u8},
    {"MaxFtpVideoUploadNum", 721, kind::u8},
    {"MaxFtpPictureUploadNum", 722, kind::u8},
    {"SupportEncAbility", 584, kind::u32},
    {"SupportedModifIpcNetmode", 728, kind::u32},
    {"ControlBitArray", 552, kind::u32x8},
    {"UserId", 513, kind::u8},
    {"PreviewCovert", 516, kind::u32x8},
    {"PushType", 283, kind::u8},
    {"PushInfoType", 548, kind::u32},
    {"DeviceName2", 736, kind::text, 0, 128},
    {"mobileRemoteSettingProtocol", 864, kind::u32},
    {"SupportRecordTypes", 868, kind::u32},
    {"sys_channel_num", 724, kind::u32},
    {"support_new_schedule", 893, kind::u8},
};

// Eight consecutive 32-bit words, so one such row covers 32 bytes: PreviewChannel_EX spans 288 to
// 319 and PlayBackChannel_EX starts at 320. All eight are written even when zero, which keeps an
// element's index equal to its word number.
Json::Value u32_array(const jtapi::record_view& r, size_t off)
{
    Json::Value a(Json::arrayValue);
    for (size_t i = 0; i < 8; ++i)
        a.append(r.u32(off + 4 * i));
    return a;
}

}  // namespace

// Builds the object in two parts: the table loop for members that map one to one, then the members
// that need a nested object, a rewritten value or a condition. The highest byte read is at offset
// 893, inside a record of kDevInfoSize (1232) bytes.
Json::Value login_response(const uint8_t* dev_info, size_t size)
{
    const jtapi::record_view r(dev_info, size);
    Json::Value v(Json::objectValue);
    const uint64_t type = r.u64(0);
    // The 64-bit type is split into halves that rejoin as HighType * 2^32 + LowType. The device
    // class that login_context takes from bits 40 to 43 is therefore found in bits 8 to 11 of
    // HighType.
    v["HighType"] = static_cast<Json::UInt>(type >> 32);
    v["LowType"] = static_cast<Json::UInt>(type & 0xFFFFFFFFu);
    for (const member& m : kMembers) {
        switch (m.k) {
        case kind::u8: v[m.name] = static_cast<int>(r.u8(m.offset)); break;
        case kind::u16: v[m.name] = static_cast<int>(r.u16(m.offset)); break;
        // Stays unsigned, unlike the 8- and 16-bit kinds that always fit an int; a mask with its
        // top bit set would otherwise come out negative.
        case kind::u32: v[m.name] = static_cast<Json::UInt>(r.u32(m.offset)); break;
        case kind::text: v[m.name] = r.text(m.offset, m.width); break;
        case kind::bits:
            // CloudSGSerSwitch has lo 17 and width 4: a word of 0x000A0000 shifted by 17 is 5, and
            // the mask 15 keeps 5. The width has to stay below 32 for the mask's shift to be
            // defined; the widest row uses 4.
            v[m.name] = static_cast<int>((r.u32(m.offset) >> m.lo) & ((1u << m.width) - 1));
            break;
        case kind::u32x8: v[m.name] = u32_array(r, m.offset); break;
        }
    }
    const uint8_t ui = r.u8(234);
    // Value 52 is reported as 50 with UI52Type beside it, while a real 50 gives UiType 50 alone.
    // The extra key is absent, not false, in the other cases, so a reader must test for its
    // presence.
    v["UiType"] = ui == 52 ? 50 : static_cast<int>(ui);
    if (ui == 52)
        v["UI52Type"] = true;
    Json::Value fish(Json::objectValue);
    fish["isFishEye"] = r.u8(420);
    fish["isSupportHard_dec"] = r.u8(421);
    fish["curShowMode"] = r.u8(422);
    fish["curStreamNum"] = r.u8(423);
    fish["fishEyeflag"] = r.u8(424);
    // Assignment copies the object, so the nested members have to be filled in before this point.
    v["FishEye"] = fish;
    Json::Value focus(Json::objectValue);
    focus["PTZVersion"] = r.u8(452);
    focus["mixZoomPosition"] = r.u32(436);
    focus["maxZoomPosition"] = r.u32(440);
    focus["mixFocusPosition"] = r.u32(444);
    focus["maxFocusPosition"] = r.u32(448);
    v["autoFocus"] = focus;
    // The field takes 34 bytes, 248 to 281, and so ends before PushType at 283.
    v["p2pId"] = r.name_text(248, 34);
    const std::string api = r.text(876, 16);
    // These three members appear together or not at all, depending on how the version text starts.
    // A reader should look for http_api_version first instead of taking a missing https_port for
    // port 0.
    if (jtapi::starts_alnum(api)) {
        v["http_api_version"] = api;
        v["https_port"] = r.u32(872);
        v["support_http_api_config_net"] = static_cast<int>(r.u8(892));
    }
    return v;
}

}  // namespace connection
