/*
 * Turns one settings head and a list of drive records into a JSON array, and passes an edited
 * array on to the shared head-and-list save. A query leaves both the head and the drives in the
 * call's page state. Query and save use the same two layouts, so a field keeps one offset in both
 * directions.
 */
#include "VeltoCloSto.h"

#include "param_pages.h"

#include "le_bytes.h"

#include <cstdio>

namespace jtparam {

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

// The old page state is dropped first and filled again only after the device has answered, so a
// failed query puts no new records there.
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
    // The head values are repeated in each element: three drives give three objects, ch 0 to 2,
    // while no drives give an empty array without any head values.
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
    return head_list_save(call, json, kPageCloud, drive_, kDriveSize, head_, kCloudHead);
}

}  // namespace jtparam
