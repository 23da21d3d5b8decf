// Entry points of the UDP search and the broadcast network modify.
#include "JTNet.h"

#include "net_modify.h"
#include "search_record.h"
#include "udp_search.h"

// A null param returns before the search code sees it, since the call below dereferences it.
void JTNetSearchDev(const JTNetSearchDevParam* param)
{
    if (!param)
        return;
    // Exceptions end here because this flat entry has no result through which to report a failed
    // start.
    try {
        wznet::start_broadcast_search(*param);
    } catch (...) {
    }
}

void JTNetSearchDevPoint2Point(const JTNetSearchDevPoint2PointParam* param)
{
    if (!param)
        return;
    try {
        wznet::start_range_search(*param);
    } catch (...) {
    }
}

int8_t JTNetSetNewDevInfoEx(const JTNetNewDevInfoEx* info)
{
    if (!info)
        return 0;
    try {
        return wznet::set_new_dev_info(*info);
    } catch (...) {
        // A throw gives the same 0 as a null info, so callers cannot tell the two apart.
        return 0;
    }
}

int8_t JTNetSetNewDevInfo(const JTNetNewDevInfo* info)
{
    if (!info)
        return 0;
    try {
        // The old record is converted to the Ex form first, so both entries end in the same
        // set_new_dev_info call.
        const JTNetNewDevInfoEx wide = wznet::modify_record_from_old(*info);
        return wznet::set_new_dev_info(wide);
    } catch (...) {
        return 0;
    }
}
