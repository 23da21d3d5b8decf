/*
 * Turns the linkage records of alarm inputs into a JSON array and edits them back from one. Most
 * fields have fixed places in one layout, but the output switches form an array whose length is
 * the alarm output count, known only at run time. QueryAll leaves that count and the page it used
 * in the call's state, and SaveAll takes both from there, so a save goes to the page that was
 * queried.
 */
#include "AlarmIO.h"

#include "param_pages.h"

#include "detect_region.h"
#include "le_bytes.h"

namespace jtparam {

AlarmIO::AlarmIO()
    : CParamBase(kPageIO),
      fields_{num("StructSize", 0, ftype::u32, Q), num("IoAlarmSet", 8, ftype::u8), num("AlarmOut", 9, ftype::u8),
              num("AlarmOutTime", 10, ftype::u8), num("BuzzerMooTime", 11, ftype::u8),
              num("RecordChannel", 12, ftype::u32), num("RecordDelayTime", 16, ftype::u8),
              num("ShowMessage", 17, ftype::u8), num("SendEmail", 18, ftype::u8), num("FullScreen", 19, ftype::u8),
              num("Record", 36, ftype::u8), num("AlarmIO", 37, ftype::u8), num("FtpLink", 38, ftype::u8),
              num("c2CloudNotify", 39, ftype::u8), arr("RecordChannel_EX", 40, ftype::u32, 8),
              num("PushSwitch", 72, ftype::u8), num("sendToFTP", 73, ftype::u8), num("FtpVideoLink", 74, ftype::u8),
              num("CloudPicUpload", 75, ftype::u8), num("CloudVideoUpload", 76, ftype::u8),
              num("FTPUpload", 77, ftype::u8)}
{
}

std::string AlarmIO::QueryAll(param_call& call, bool defaults)
{
    const auto n = alarm_outputs(call);
    if (!n) {
        call.state().forget();
        return kErr;
    }
    const uint32_t page = call.device_type() == 4 ? kPageIOType4 : kPageIO;
    std::string out = list_query(call, page, kIOSize, defaults, [&](size_t i, Json::Value& o) {
        const uint8_t* r = call.state().list[i].data();
        o["ch"] = static_cast<int>(i);
        to_json(fields_, r, kIOSize, o);
        // One byte per output from offset 20: with 4 outputs, bytes 20 to 23. With one output or
        // none the key is left out.
        if (*n > 1)
            field_to_json(arr("AlarmOutManager", 20, ftype::u8, static_cast<uint16_t>(*n)), r, o);
        return true;
    });
    call.state().count = *n;
    call.state().flag = static_cast<int>(page);
    return out;
}

int AlarmIO::SaveAll(param_call& call, const std::string& json)
{
    const int n = call.state().count;
    const auto page = static_cast<uint32_t>(call.state().flag);
    const field outs = arr("AlarmOutManager", 20, ftype::u8, static_cast<uint16_t>(n));
    return list_save(call, json, page, kIOSize, [&](size_t, const Json::Value& e, record& r) {
        if (!from_json(fields_, e, r.data(), r.size()))
            return false;
        // A missing AlarmOutManager is no error and leaves those bytes alone, but one that is
        // present must convert or the element is refused.
        return n == 0 || !e.isMember("AlarmOutManager") || field_from_json(outs, e["AlarmOutManager"], r.data());
    });
}

}  // namespace jtparam
