#include "SysParamDst.h"

#include "param_pages.h"

#include "le_bytes.h"

#include <cstdio>

namespace jtparam {

namespace {

// The DST and NTP sub-records, each led by its own size field.
constexpr size_t kDstSubOffset = 4, kNtpSubOffset = 48;
constexpr uint32_t kDstSubSize = 44, kNtpSubSize = 20;

// The date rule of the DST start and end dates: a value of 256 or more is stored as v + 48.
bool date_bytes(const Json::Value& v, uint8_t* p)
{
    if (!v.isArray())
        return false;
    for (Json::ArrayIndex k = 0; k < 3 && k < v.size(); ++k) {
        int64_t n = 0;
        if (!read_int(v[k], n))
            return false;
        p[k] = static_cast<uint8_t>(n >= 256 ? n + 48 : n);
    }
    return true;
}

}  // namespace

SysParamDst::SysParamDst()
    : RecordPage(kPageDst, kDstSize,
                 {num("LanguageMask", 68, ftype::u32), num("Language", 72, ftype::u8), num("VideoFormat", 73, ftype::u8),
                  num("AutoLogout", 74, ftype::u8), num("DateMode", 76, ftype::u8), num("TimeMode", 77, ftype::u8),
                  num("ShowWizard", 79, ftype::u8), num("hybirdEnable", 80, ftype::u8, Q),
                  num("vgaresolution", 81, ftype::u8), num("bIEChangeTime", 82, ftype::u8, S),
                  num("ExtendLanguageMask", 84, ftype::u32, Q), text("NtpServAddr", 88, 64),
                  num("TimeZone_EX", 152, ftype::u16), num("WaterMark", 154, ftype::u8), num("FishOrFace", 155, ftype::u8),
                  num("ClientAutoLogoutTime", 156, ftype::u32), num("SiteNumber", 160, ftype::u32),
                  text("ServiceUrl", 164, 128)}),
      dst_{num("Year", 8, ftype::u16), num("Month", 10, ftype::u8), num("Day", 11, ftype::u8), num("Hour", 12, ftype::u8),
           num("Minute", 13, ftype::u8), num("Second", 14, ftype::u8), num("TimeMode", 16, ftype::u8),
           num("DateMode", 17, ftype::u8), num("Dst", 18, ftype::u8), num("Offset", 19, ftype::u8),
           num("DstMode", 20, ftype::u8), num("StartMonth", 21, ftype::u8), num("StartWeek", 22, ftype::u8),
           num("StartWeekDay", 23, ftype::u8), num("EndMonth", 24, ftype::u8), num("EndWeek", 25, ftype::u8),
           num("EndWeekDay", 26, ftype::u8), num("StartSecond", 27, ftype::u8), num("EndSecond", 28, ftype::u8),
           arr("StartDate", 32, ftype::u8, 3, Q), arr("StartHour", 36, ftype::u8, 3), arr("EndDate", 40, ftype::u8, 3, Q),
           arr("EndHour", 44, ftype::u8, 3)},
      ntp_{num("NtpIPAddr", 52, ftype::u8), num("UseNtp", 56, ftype::u8), num("TimeZone", 57, ftype::u8),
           num("SyncPeriod", 64, ftype::u32)}
{
}

std::string SysParamDst::QueryAll(param_call& call, bool defaults)
{
    page_state& s = call.state();
    s.forget();
    record r;
    const std::string fail = settle(s, call.query_record(page_, size_, defaults, r));
    if (!fail.empty())
        return fail;
    // A device with a shorter record leaves its own length in the size field; the bytes it did
    // not send read as zeros and are never sent back.
    Json::Value o(Json::objectValue), dst(Json::objectValue), ntp(Json::objectValue);
    to_json(fields_, r.data(), size_, o);
    to_json(dst_, r.data(), size_, dst);
    to_json(ntp_, r.data(), size_, ntp);
    o["DSTSet"] = dst;
    o["NtpSet"] = ntp;
    s.own = std::move(r);
    s.queried = true;
    return write(o);
}

int SysParamDst::SaveAll(param_call& call, const std::string& json)
{
    return one_record_save(
        call, json,
        [this](const Json::Value& v, record& r) {
            if (!from_json(fields_, v, r.data(), r.size()))
                return false;
            if (v.isMember("DSTSet")) {
                const Json::Value& d = v["DSTSet"];
                if (!from_json(dst_, d, r.data(), r.size()))
                    return false;
                if ((d.isMember("StartDate") && !date_bytes(d["StartDate"], r.data() + 32)) ||
                    (d.isMember("EndDate") && !date_bytes(d["EndDate"], r.data() + 40)))
                    return false;
            }
            if (v.isMember("NtpSet") && !from_json(ntp_, v["NtpSet"], r.data(), r.size()))
                return false;
            // Every save names the sizes of both sub-records, whatever the query delivered.
            wznet::store_le32(r.data() + kDstSubOffset, kDstSubSize);
            wznet::store_le32(r.data() + kNtpSubOffset, kNtpSubSize);
            // The size field stays as the device sent it: the save sends back no more than it delivered.
            return true;
        },
        [&call, this](record& r) { return call.set_one(page_, r); });
}

}  // namespace jtparam
