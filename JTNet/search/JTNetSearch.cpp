// Entry points of the UDP search and the broadcast network modify.
#include "JTNet.h"

#include "CBoardCastTool.h"
#include "CSearchDevice.h"
#include "hl/handle_table.h"
#include "io_context_pool.h"
#include "net_modify.h"
#include "search_record.h"
#include "udp_search.h"

#include <memory>

int8_t JTNetSearchDevEx(const JTNetSearchDevParam* param)
{
    if (!param)
        return 0;
    try {
        return wznet::start_broadcast_search(*param) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

void JTNetSearchDev(const JTNetSearchDevParam* param)
{
    if (!param)
        return;
    // Callers of this form wait for the end call: a search that could not start still ends.
    if (JTNetSearchDevEx(param) == 0 && param->callback) {
        try {
            param->callback(nullptr, param->user);
        } catch (...) {
        }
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
        return 0;
    }
}

int8_t JTNetSetNewDevInfo(const JTNetNewDevInfo* info)
{
    if (!info)
        return 0;
    try {
        const JTNetNewDevInfoEx wide = wznet::modify_record_from_old(*info);
        return wznet::set_new_dev_info(wide);
    } catch (...) {
        return 0;
    }
}

void* JTNetStartSearchDevice(const JTNetSearchDeviceParam* param)
{
    // The clients live on the SDK's I/O contexts: without them running nothing could end.
    if (!param || !param->callback || !wz::net_context_pool::instance().running())
        return nullptr;
    try {
        auto search = std::make_shared<wznet::CSearchDevice>();
        if (!search->Start(*param))
            return nullptr;
        return hl::handle_table<wznet::CSearchDevice>::instance().add(std::move(search));
    } catch (...) {
        return nullptr;
    }
}

void JTNetStopSearchDevice(void** handle)
{
    if (!handle || !*handle)
        return;
    // Stopped and freed outside the table's lock; the stop waits for the clients' I/O threads.
    auto search = hl::handle_table<wznet::CSearchDevice>::instance().take(*handle);
    *handle = nullptr;
    search.reset();
}

void* JTNetStartBoardCastTool(const JTNetBoardCastToolParam* param)
{
    if (!param || !param->callback || !wz::net_context_pool::instance().running())
        return nullptr;
    try {
        auto tool = std::make_shared<wznet::CBoardCastTool>();
        if (!tool->Start(*param))
            return nullptr;
        return hl::handle_table<wznet::CBoardCastTool>::instance().add(std::move(tool));
    } catch (...) {
        return nullptr;
    }
}

void JTNetStopBoardCastTool(void** handle)
{
    if (!handle || !*handle)
        return;
    auto tool = hl::handle_table<wznet::CBoardCastTool>::instance().take(*handle);
    *handle = nullptr;
    tool.reset();
}
