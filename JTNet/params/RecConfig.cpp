/*
 * Shows and saves one record per channel together with a single head block. A query keeps the
 * records and the head in the page state and repeats the head's fields in each channel's JSON
 * object. A save passes both layouts to the shared head-and-list helper.
 */
#include "RecConfig.h"

#include "param_pages.h"

namespace jtparam {

// The eight entries of the items fields are 12 bytes apart and interleaved: frame rates at 12 and
// 13, width at 16, height at 18, bitrate at 20, the next entry at 24. The last ends at 12 + 8 * 12
// = 108, where Num begins.
RecConfig::RecConfig()
    : CParamBase(kPageRecConfig),
      head_{num("RecordMode", 4, ftype::u8), num("PackTime", 5, ftype::u8), num("PreRecordTime", 6, ftype::u8),
            num("RedundanceRec", 7, ftype::u8)},
      fields_{num("ChnCloseOrOpen", 8, ftype::u8), num("RecordStreamMode", 9, ftype::u8),
              num("PreRecSwitch", 10, ftype::u8), num("RecordAudioEnable", 11, ftype::u8),
              items("FrameRateMin", 12, ftype::u8, 8, 12, Q), items("FrameRateMax", 13, ftype::u8, 8, 12, Q),
              items("ResolutionWidth", 16, ftype::u16, 8, 12, Q), items("ResolutionHight", 18, ftype::u16, 8, 12, Q),
              items("BitrateRange", 20, ftype::u32, 8, 12, Q), num("Num", 108, ftype::u8, Q),
              num("ResolutionIndex", 109, ftype::u8), num("OffLineRecSwitch", 111, ftype::u8),
              num("EncTypeList", 113, ftype::u8, Q), num("EncTypeVal", 114, ftype::u8), num("pageBit", 115, ftype::u8, Q)}
{
}

std::string RecConfig::QueryAll(param_call& call, bool defaults)
{
    page_state& s = call.state();
    s.forget();
    record_list got;
    record head;
    // An empty text from settle means success; otherwise it is the answer to return.
    const std::string fail = settle(s, call.query(kPageRecConfig, -1, kRecConfigSize, defaults, got, &head, kRecPlanHeadSize));
    if (!fail.empty())
        return fail;
    s.list = std::move(got);
    s.head = std::move(head);
    Json::Value a(Json::arrayValue);
    for (size_t i = 0; i < s.list.size(); ++i) {
        Json::Value o;
        o["ch"] = static_cast<int>(i);
        to_json(head_, s.head.data(), kRecPlanHeadSize, o);
        to_json(fields_, s.list[i].data(), kRecConfigSize, o);
        a.append(o);
    }
    s.queried = true;
    return write(a);
}

int RecConfig::SaveAll(param_call& call, const std::string& json)
{
    return head_list_save(call, json, kPageRecConfig, fields_, kRecConfigSize, head_, kRecPlanHeadSize);
}

}  // namespace jtparam
