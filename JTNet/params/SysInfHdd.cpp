/*
 * Lists the disks, with the head fields repeated in each disk's object, and saves only the head. A
 * query keeps both the disks and the head in the page state. A save edits a copy of that head from
 * the first array element and sends it without a disk list, so it needs an earlier query.
 */
#include "SysInfHdd.h"

#include "param_pages.h"

#include "le_bytes.h"

#include <cstdio>

namespace jtparam {

SysInfHdd::SysInfHdd()
    : CParamBase(kPageHdd),
      head_{num("OverWrite", 4, ftype::u8), num("RecordState", 5, ftype::u8, Q), num("ESataRecEnable", 7, ftype::u8),
            texts("OverWriteList", 528, 16, 24, Q)},
      disk_{num("HddState", 8, ftype::u32, Q), num("HddFreeRecord", 32, ftype::u32, Q), num("HddType", 40, ftype::u8, Q),
            num("HddNo", 41, ftype::u8, Q), num("HddFreeRecord_Min", 42, ftype::u8, Q)}
{
}

std::string SysInfHdd::QueryAll(param_call& call, bool defaults)
{
    page_state& s = call.state();
    s.forget();
    record_list disks;
    record head;
    const std::string fail = settle(s, call.query_uncond(kPageHdd, kDiskSize, defaults, disks, &head, kHddHead));
    if (!fail.empty())
        return fail;
    Json::Value a(Json::arrayValue);
    for (const auto& d : disks) {
        Json::Value o(Json::objectValue);
        to_json(head_, head.data(), kHddHead, o);
        to_json(disk_, d.data(), kDiskSize, o);
        // Shown divided by 1024 and cut to 32 bits: 2097152 becomes 2048, and stored values from
        // 2^42 up wrap round.
        o["HddTotalSize"] = static_cast<Json::UInt>((wznet::load_le64(d.data() + 16) / 1024) & 0xFFFFFFFFu);
        o["HddFreeSize"] = static_cast<Json::UInt>((wznet::load_le64(d.data() + 24) / 1024) & 0xFFFFFFFFu);
        a.append(o);
    }
    s.list = std::move(disks);
    s.head = std::move(head);
    s.queried = true;
    return write(a);
}

int SysInfHdd::SaveAll(param_call& call, const std::string& json)
{
    page_state& s = call.state();
    if (auto u = unqueried(s))
        return *u;
    const auto v = parse_save(json);
    // Only element 0 is read below, so only it must be an object; an empty array is refused.
    if (!v || !v->isArray() || v->empty() || !(*v)[0].isObject())
        return kSaveFailed;
    record head = s.head;
    if (!from_json(head_, (*v)[0], head.data(), head.size()))
        return kSaveFailed;
    set_struct_size(head, kHddHead);
    const int r = save_result(call.set(kPageHdd, &head, {}));
    // The kept head changes only on success, so after a failed save the next one starts from the
    // old values.
    if (r == kSaved)
        s.head = std::move(head);
    return r;
}

}  // namespace jtparam
