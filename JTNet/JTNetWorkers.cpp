// Flat entries that start and stop the job workers: each start looks the connection up, makes
// the worker, registers it in its handle table and queues its tasks; each stop takes the handle
// out of the table (so a stale or repeated stop does nothing), ends the tasks, waits for them
// and lets the worker go.
#include "JTNet.h"

#include "DevConnection.h"
#include "hl/handle_table.h"
#include "sl_task.h"
#include "workers/AlarmWorkers.h"
#include "workers/DevRemoteUpgrade.h"
#include "workers/job_worker.h"
#include "workers/PictureWorkers.h"

#include <initializer_list>
#include <memory>

using wznet::DevConnection;
using wznet::DevRemoteUpgrade;
using namespace wznet;

namespace {

// Gives null for a null conn, which the starts treat like a failed lookup. The shared_ptr keeps
// the connection alive while a start works with it.
std::shared_ptr<DevConnection> find_conn(void* conn)
{
    return conn ? hl::handle_table<DevConnection>::instance().find(conn) : nullptr;
}

// Turns the caller's handle into an owning pointer and clears the caller's variable, so a second
// stop through the same variable returns at the null check. W must be the type the start
// registered, because each worker type has a handle table of its own and the void* carries no
// type.
template <typename W>
std::shared_ptr<W> take(void** handle)
{
    if (!handle || !*handle)
        return nullptr;
    auto w = hl::handle_table<W>::instance().take(*handle);
    *handle = nullptr;
    return w;
}

// Shared body of both upgrade starts. It stands apart from start_job because SetParam here takes
// the ex flag as well, which is the one difference between the two entries.
void* start_upgrade(void* conn, const JTNetRemoteUpgradeParam* param, bool ex)
{
    try {
        auto c = find_conn(conn);
        if (!c || !param)
            return nullptr;
        auto w = std::make_shared<DevRemoteUpgrade>(c);
        if (!w->SetParam(*param, ex))
            return nullptr;
        void* h = hl::handle_table<DevRemoteUpgrade>::instance().add(w);
        // The worker is registered before its task is queued. If queueing fails the handle must
        // come out again: the caller gets null and could never stop the worker itself.
        if (!queue_worker_task(&DevRemoteUpgrade::TransFun, w)) {
            hl::handle_table<DevRemoteUpgrade>::instance().take(h);
            return nullptr;
        }
        return h;
    } catch (...) {
        return nullptr;
    }
}

// Makes a job worker, lets it take its parameters, registers it and queues its tasks.
template <typename W, typename P>
void* start_job(void* conn, const P* param, std::initializer_list<sl_task_fn> tasks)
{
    try {
        auto c = find_conn(conn);
        if (!c || !param)
            return nullptr;
        auto w = std::make_shared<W>(c);
        // Parameters are checked before registration, so a refusal has nothing to undo and the
        // worker simply goes with its last reference.
        if (!w->SetParam(*param))
            return nullptr;
        void* h = hl::handle_table<W>::instance().add(w);
        // Index of the task being queued, raised only after a success, so on failure it names the
        // first task that was not queued. With two tasks, a failure on the second leaves i at 1
        // and reports only task 1; a failure on the first reports 0 and 1.
        int i = 0;
        for (sl_task_fn fn : tasks) {
            if (!queue_worker_task(fn, w)) {
                // The tasks already queued end on the stop; those never queued count as ended.
                for (int k = i; k < static_cast<int>(tasks.size()); ++k)
                    w->TaskNeverRan(k);
                w->Stop();
                // The handle was never handed out, so the table's reference has to be dropped
                // here.
                hl::handle_table<W>::instance().take(h);
                return nullptr;
            }
            ++i;
        }
        return h;
    } catch (...) {
        return nullptr;
    }
}

// Common stop for the job workers. Exceptions are swallowed, and the handle variable is already
// cleared if Stop throws.
template <typename W>
void stop_job(void** handle)
{
    try {
        if (auto w = take<W>(handle))
            w->Stop();
    } catch (...) {
    }
}

}  // namespace

void* JTNetStartGetPlaybackThumbnails(void* conn, const JTNetThumbnailsParam* param)
{
    // List order sets the task indexes that TaskNeverRan receives: 0 for RecvFun, 1 for DecodeFun.
    return start_job<CThumbnailsConn>(conn, param, {&CThumbnailsConn::RecvFun, &CThumbnailsConn::DecodeFun});
}
void JTNetStopGetPlaybackThumbnails(void** handle) { stop_job<CThumbnailsConn>(handle); }

void* JTNetStartGetChannelThumbnails(void* conn, const JTNetThumbnailsParam* param)
{
    return start_job<CChannelThumbnailsConn>(conn, param, {&CChannelThumbnailsConn::RecvFun});
}
void JTNetStopGetChannelThumbnails(void** handle) { stop_job<CChannelThumbnailsConn>(handle); }

void* JTNetStartTiming(void* conn, const JTNetTimingParam* param)
{
    return start_job<CTimingConn>(conn, param, {&CTimingConn::RecvFun});
}
void JTNetStopTiming(void** handle) { stop_job<CTimingConn>(handle); }

void* JTNetAsyncCapture(void* conn, const JTNetAsyncCaptureParam* param)
{
    return start_job<CAsyncDeviceCapture>(conn, param, {&CAsyncDeviceCapture::RecvFun});
}
void JTNetStopCapture(void** handle) { stop_job<CAsyncDeviceCapture>(handle); }

void* JTNetStartGetPicture(void* conn, const JTNetGetPictureParam* param)
{
    return start_job<GetDevicePicture>(conn, param, {&GetDevicePicture::GetDevicePictureRecvFun});
}
void JTNetStopGetPicture(void** handle) { stop_job<GetDevicePicture>(handle); }

// Does not go through start_job: the parameters go to the constructor and the implementation
// starts itself. The table holds a wrapper around it, so the matching stop must name the wrapper
// type.
void* JTNetStartAlarmRequestInfo(void* conn, const JTNetAlarmRequestParam* param)
{
    try {
        auto c = find_conn(conn);
        if (!c || !param)
            return nullptr;
        auto impl = std::make_shared<CAlarmRequestInfoWrapper::CAlarmRequestImpl>(c, *param);
        impl->start();
        return hl::handle_table<CAlarmRequestInfoWrapper>::instance().add(std::make_shared<CAlarmRequestInfoWrapper>(impl));
    } catch (...) {
        return nullptr;
    }
}
void JTNetStopAlarmRequestInfo(void** handle) { stop_job<CAlarmRequestInfoWrapper>(handle); }

void* JTNetStartAlarmParamInfo(void* conn, const JTNetAlarmParamInfoParam* param)
{
    return start_job<CAlarmParamInfo>(conn, param,
                                      {&CAlarmParamInfo::AlarmRequestInfoRecvFun, &CAlarmParamInfo::AlarmRequestInfoSendFun});
}
void JTNetStopAlarmParamInfo(void** handle) { stop_job<CAlarmParamInfo>(handle); }

void JTNetSendAlarmParamJson(void* handle, const JTNetAlarmParamJson* info)
{
    try {
        if (!info)
            return;
        // Uses find, not take, so the worker stays registered for further sends, and the
        // shared_ptr keeps it alive through this one. When the lookup gives nothing, the JSON is
        // dropped without notice.
        if (auto w = hl::handle_table<CAlarmParamInfo>::instance().find(handle))
            w->SendJson(info->param, info->param_size);
    } catch (...) {
    }
}

void* JTNetStartRemoteUpgrade(void* conn, const JTNetRemoteUpgradeParam* param)
{
    return start_upgrade(conn, param, false);
}

void* JTNetStartRemoteUpgradeEx(void* conn, const JTNetRemoteUpgradeParam* param)
{
    return start_upgrade(conn, param, true);
}

void JTNetStopRemoteUpgrade(void** handle)
{
    try {
        // Unlike stop_job, this also calls WaitDone. Stop has to come first, so that the wait is
        // for an upgrade already told to end.
        if (auto w = take<DevRemoteUpgrade>(handle)) {
            w->Stop();
            w->WaitDone();
        }
    } catch (...) {
    }
}
