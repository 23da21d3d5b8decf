#include "VeltoCloSto.h"

#include "le_bytes.h"

#include <cstdio>

namespace jtparam {

namespace {

constexpr uint32_t kPageHdd = 503, kPageRecInfo = 702, kPageCloud = 805, kPageDst = 524;
constexpr uint32_t kHddHead = 912, kDiskSize = 48, kRecInfoSize = 32, kCloudHead = 196, kDriveSize = 164, kDstSize = 292;

}  // namespace

VeltoCloSto::VeltoCloSto()
    : CParamBase(kPageCloud),
      head_{num("CloudType", 4, ftype::u8), secret_text("Dropboxtoken", 5, 128), num("cloudEnable", 133, ftype::u8),
            num("HttpsEnable", 134, ftype::u8, Q), num("SupportVideo", 135, ftype::u8, Q),
            num("MaxChnRecNum", 136, ftype::u8, Q), num("CloudOverwrite", 137, ftype::u8),
            num("CloudStatus", 138, ftype::u8), num("IntervalTime", 139, ftype::u8), num("VideoType", 140, ftype::u8),
            arr("ChnRecordEnable", 164, ftype::u32, 8)},
      drive_{arr("ChannelMask", 4, ftype::u32, 8), text("DriveName", 36, 64), num("MotionEnable", 100, ftype::u8),
             num("VideoBKFormat", 101, ftype::u8), num("StreamType", 102, ftype::u8), num("RecordTime", 103, ftype::u8),
             num("MotionRecordEnable", 104, ftype::u8), num("IoAlamRecordEnable", 105, ftype::u8),
             num("PirRecordEnable", 106, ftype::u8), num("IntelRecordEnable", 107, ftype::u8)}
{
}

std::string VeltoCloSto::QueryAll(param_call& call, bool defaults)
{
    page_state& s = call.state();
    s.forget();
    record_list drives;
    record head;
    const std::string fail = settle(s, call.query(kPageCloud, -1, kDriveSize, defaults, drives, &head, kCloudHead));
    if (!fail.empty())
        return fail;
    Json::Value a(Json::arrayValue);
    for (size_t i = 0; i < drives.size(); ++i) {
        Json::Value o(Json::objectValue);
        o["ch"] = static_cast<int>(i);
        to_json(head_, head.data(), kCloudHead, o);
        to_json(drive_, drives[i].data(), kDriveSize, o);
        a.append(o);
    }
    s.list = std::move(drives);
    s.head = std::move(head);
    s.queried = true;
    return write(a);
}

int VeltoCloSto::SaveAll(param_call& call, const std::string& json)
{
    page_state& s = call.state();
    if (auto u = unqueried(s))
        return *u;
    const auto v = parse_save(json);
    if (!v || !v->isArray() || v->empty() || v->size() > s.list.size() || !(*v)[0].isObject())
        return kSaveFailed;
    int64_t cur = 0;
    if (!read_int((*v)[0]["curCh"], cur) || cur < 0 || cur >= static_cast<int64_t>(v->size()))
        return kSaveFailed;
    record_list drives = s.list;
    record head = s.head;
    for (Json::ArrayIndex i = 0; i < v->size(); ++i) {
        if (!from_json(drive_, (*v)[i], drives[i].data(), drives[i].size()))
            return kSaveFailed;
        set_struct_size(drives[i], kDriveSize);
    }
    if (!from_json(head_, (*v)[static_cast<Json::ArrayIndex>(cur)], head.data(), head.size()))
        return kSaveFailed;
    set_struct_size(head, kCloudHead);
    const int r = save_result(call.set(kPageCloud, &head, drives));
    if (r == kSaved) {
        s.list = std::move(drives);
        s.head = std::move(head);
    }
    return r;
}

}  // namespace jtparam
