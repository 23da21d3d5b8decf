// Flat entries that start and stop the job workers: each start looks the connection up, makes
// the worker, registers it in its handle table and queues its tasks; each stop takes the handle
// out of the table (so a stale or repeated stop does nothing), ends the tasks, waits for them
// and lets the worker go.
#include "JTNet.h"

#include "DevConnection.h"
#include "hl/handle_table.h"
#include "io_context_pool.h"
#include "sl_task.h"
#include "workers/AlarmWorkers.h"
#include "workers/DevDownloadRecordImpl.h"
#include "workers/DevRecordPlayWrapper.h"
#include "workers/DevDualtalkWrapper.h"
#include "workers/DevRemoteUpgrade.h"
#include "workers/job_worker.h"
#include "workers/PictureWorkers.h"

#include <initializer_list>
#include <memory>

using wznet::DevConnection;
using wznet::DevRemoteUpgrade;
using namespace wznet;

namespace {

// The lookups of every entry but the stops: nothing is found once the SDK is released, so a
// start or a request after it fails at once.
std::shared_ptr<DevConnection> find_conn(void* conn)
{
    return conn && wz_net_running() ? hl::handle_table<DevConnection>::instance().find(conn) : nullptr;
}

// The returned pointer shares ownership, so the worker outlives the call even if another thread
// stops the handle meanwhile.
template <typename W>
std::shared_ptr<W> find_worker(void* handle)
{
    return handle && wz_net_running() ? hl::handle_table<W>::instance().find(handle) : nullptr;
}

// Unlike the lookups it does not ask whether the SDK is running, so a worker can still be stopped
// after the release. The caller's variable is cleared even when the table no longer knows the
// handle.
template <typename W>
std::shared_ptr<W> take(void** handle)
{
    if (!handle || !*handle)
        return nullptr;
    auto w = hl::handle_table<W>::instance().take(*handle);
    *handle = nullptr;
    return w;
}

// Separate from start_job because the upgrade worker takes the extra flag, has a single task and
// offers no TaskNeverRan.
void* start_upgrade(void* conn, const JTNetRemoteUpgradeParam* param, bool ex)
{
    try {
        auto c = find_conn(conn);
        if (!c || !param)
            return nullptr;
        auto w = std::make_shared<DevRemoteUpgrade>(c);
        if (!w->SetParam(*param, ex))
            return nullptr;
        // Registered before the task is queued, so a failed queue has to take the handle out
        // again; otherwise the table would keep a worker that no caller can name.
        void* h = hl::handle_table<DevRemoteUpgrade>::instance().add(w);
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
        if (!w->SetParam(*param))
            return nullptr;
        void* h = hl::handle_table<W>::instance().add(w);
        // The index is the number a task later passes to task_done, so the order of the list is
        // part of the contract with the worker. For playback thumbnails RecvFun is 0 and DecodeFun
        // is 1; if the second cannot be queued, i is 1 and only task 1 is marked as never run.
        int i = 0;
        for (sl_task_fn fn : tasks) {
            if (!queue_worker_task(fn, w)) {
                // The tasks already queued end on the stop; those never queued count as ended.
                for (int k = i; k < static_cast<int>(tasks.size()); ++k)
                    w->TaskNeverRan(k);
                // Has to follow the marking above: a stop that waits for the tasks would otherwise
                // wait for ones that were never queued.
                w->Stop();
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

// The handle leaves the table before the stop begins, so a new request on it finds nothing. The
// local pointer then drops this side's share of the worker.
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
    // RecvFun must stay first and DecodeFun second, matching the 0 and 1 they report when done.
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

// Does not go through start_job: the implementation takes its parameters in the constructor and is
// started directly, with no task queued here. The handle stands for the wrapper around it, whose
// Stop is what stop_job later calls.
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
    // The receiving task is number 0 and the sending task number 1.
    return start_job<CAlarmParamInfo>(conn, param,
                                      {&CAlarmParamInfo::AlarmRequestInfoRecvFun, &CAlarmParamInfo::AlarmRequestInfoSendFun});
}
void JTNetStopAlarmParamInfo(void** handle) { stop_job<CAlarmParamInfo>(handle); }

// Gives no result: a null info or a handle that is no longer known is passed over silently.
void JTNetSendAlarmParamJson(void* handle, const JTNetAlarmParamJson* info)
{
    try {
        if (!info)
            return;
        if (auto w = find_worker<CAlarmParamInfo>(handle))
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

// Takes the handle by value and leaves it in the table, so the caller still has to call
// JTNetStopRemoteUpgrade to wait for the task and let the worker go. The result is 1 when the stop
// found the whole transfer already sent, and 0 when it did not.
int JTNetCutRemoteUpgrade(void* handle)
{
    try {
        if (auto w = handle ? hl::handle_table<DevRemoteUpgrade>::instance().find(handle) : nullptr)
            return w->Stop() ? 1 : 0;
    } catch (...) {
    }
    // Reached when the handle is null or unknown, or when the stop threw; it tells these apart
    // from a cut that found the image incomplete.
    return -1;
}

void JTNetStopRemoteUpgrade(void** handle)
{
    try {
        if (auto w = take<DevRemoteUpgrade>(handle)) {
            // The upgrade's Stop does not wait for the task, which is why this entry does not use
            // stop_job. The stop comes first, as waiting alone would let the transfer run to its
            // own end.
            w->Stop();
            w->WaitDone();
        }
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------------------------
// Record download: the handle is a job that owns the parameters (with copies of everything they
// point to), the resume record and the current worker. A pause ends the worker and keeps the open
// file in the resume record; a resume starts a new worker that appends to it.

namespace {

// The mutex lets one start or stop through at a time, so at most one worker is current. That
// worker gets a plain pointer to resume_ and must therefore be ended before the job is destroyed.
class download_job {
public:
    explicit download_job(std::shared_ptr<DevConnection> conn) : conn_(std::move(conn)) {}
    // Closes the file a pause left open. A job stopped while paused has no worker any more, so
    // nothing else would close it.
    ~download_job()
    {
        if (resume_.file)
            resume_.file->Close();
    }

    bool set(const JTNetDownloadByFileParam& p)
    {
        // The count is bounded before it is multiplied into byte sizes below; the list type
        // decides the record size, so only the three known forms pass.
        if (!p.records || !p.file_names || p.count <= 0 || p.count > 100000 || p.list_type < 1 || p.list_type > 3)
            return false;
        by_time_ = false;
        file_ = p;
        // A record takes 56, 76 or 84 bytes by list type, and a file name takes 512. Three records
        // of type 2 thus copy 228 bytes of records and 1536 bytes of names.
        const size_t form = p.list_type == 1 ? 56 : p.list_type == 2 ? 76 : 84;
        const auto* r = static_cast<const uint8_t*>(p.records);
        records_.assign(r, r + form * size_t(p.count));
        names_.assign(p.file_names, p.file_names + 512 * size_t(p.count));
        // The struct copy still points at the caller's arrays until these lines turn it to the
        // job's own; a resume reads them long after the start call has returned.
        file_.records = records_.data();
        file_.file_names = names_.data();
        keep_texts(file_.password, file_.record_type_array, file_.special_info);
        return true;
    }

    // This form has no record or name arrays, so only the texts and the special information need
    // copies.
    bool set(const JTNetDownloadByTimeParam& p)
    {
        by_time_ = true;
        time_ = p;
        keep_texts(time_.password, time_.record_type_array, time_.special_info);
        return true;
    }

    bool start(bool resume)
    {
        std::lock_guard<std::mutex> lock(mu_);
        // A job that still holds a worker refuses a second start, so a resume takes effect only
        // after a pause has cleared it.
        if (worker_)
            return false;
        auto w = std::make_shared<DevDownloadRecordImpl>(conn_, &resume_);
        // The flag tells the worker whether to continue from the resume record or to begin anew;
        // the parameters are the same kept copies both times.
        if (!(by_time_ ? w->SetTimeParam(time_, resume) : w->SetFileParam(file_, resume)))
            return false;
        if (!queue_worker_task(&DevDownloadRecordImpl::DownloadRecordRecvFiles, w))
            return false;
        // Stored only once the task is queued, so a failed start leaves the job without a worker
        // and a later resume can try again.
        worker_ = std::move(w);
        return true;
    }

    // The reason is 0 for a final stop and 1 for a pause. Without a worker it does nothing, so a
    // second pause is harmless.
    void stop(uint8_t reason)
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (worker_) {
            worker_->Stop(reason);
            worker_.reset();
        }
    }

private:
    // The pointers come in by reference and are turned to the job's own copies. A null text
    // becomes an empty string, while a null special stays null. The strings must not be changed
    // afterwards, or the stored pointers would dangle.
    void keep_texts(const char*& password, const char*& array, const void*& special)
    {
        password_ = password ? password : "";
        password = password_.c_str();
        array_ = array ? array : "";
        array = array_.c_str();
        if (special) {
            const auto* b = static_cast<const uint8_t*>(special);
            special_.assign(b, b + sizeof(backupspecialinfo_t));
            special = special_.data();
        }
    }

    std::shared_ptr<DevConnection> conn_;
    std::mutex mu_;
    bool by_time_ = false;
    JTNetDownloadByFileParam file_{};
    JTNetDownloadByTimeParam time_{};
    // Backing store for the pointers inside file_ and time_; it must live as long as they are in
    // use.
    std::vector<uint8_t> records_, special_;
    std::vector<char> names_;
    std::string password_, array_;
    // Outlives the single workers and carries the open file from a paused one to the next.
    DownloadResumeInfo resume_;
    std::shared_ptr<DevDownloadRecordImpl> worker_;
};

template <typename P>
void* start_download(void* conn, const P* param)
{
    try {
        auto c = find_conn(conn);
        if (!c || !param)
            return nullptr;
        auto job = std::make_shared<download_job>(c);
        if (!job->set(*param) || !job->start(false))
            return nullptr;
        // Registered only after the start has succeeded, so a failure needs no clean-up in the
        // table.
        return hl::handle_table<download_job>::instance().add(job);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

void* JTNetStartDownloadByFile(void* conn, const JTNetDownloadByFileParam* param) { return start_download(conn, param); }
void* JTNetStartDownloadByTime(void* conn, const JTNetDownloadByTimeParam* param) { return start_download(conn, param); }

void JTNetStopDownloadFile(void** handle)
{
    try {
        if (auto job = take<download_job>(handle))
            job->stop(0);
    } catch (...) {
    }
}

// Takes the address of the handle but neither clears it nor removes it from the table: the same
// handle serves the resume or the final stop.
void JTNetPauseDownloadFile(void** handle)
{
    try {
        if (handle)
            if (auto job = find_worker<download_job>(*handle))
                job->stop(1);
    } catch (...) {
    }
}

// The result of the start is dropped, so a resume of a job that is not paused passes without
// notice.
void JTNetResumeDownloadFile(void** handle)
{
    try {
        if (handle)
            if (auto job = find_worker<download_job>(*handle))
                job->start(true);
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------------------------
// Record play

namespace {

// Shared by the three play entries; the size tells SetParam which form of the parameters the
// caller filled in.
void* start_play(void* conn, const JTNetRecordPlayParamV2* param, size_t size)
{
    try {
        auto c = find_conn(conn);
        if (!c || !param)
            return nullptr;
        auto w = std::make_shared<DevRecordPlayWrapper>(c);
        if (!w->SetParam(*param, size))
            return nullptr;
        void* h = hl::handle_table<DevRecordPlayWrapper>::instance().add(w);
        if (!queue_worker_task(&DevRecordPlayWrapper::RecordPlayFun, w)) {
            hl::handle_table<DevRecordPlayWrapper>::instance().take(h);
            // The only task is number 0; it is marked as ended before the worker is let go, since
            // it will not report itself.
            w->TaskNeverRan(0);
            return nullptr;
        }
        return h;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

void* JTNetStartRecordPlay(void* conn, const JTNetRecordPlayParam* param)
{
    return start_play(conn, param, JTNET_RECORD_PLAY_PARAM_SIZE);
}
void* JTNetStartRecordPlayEx(void* conn, const JTNetRecordPlayParamEx* param)
{
    return start_play(conn, param, JTNET_RECORD_PLAY_PARAM_EX_SIZE);
}
void* JTNetStartRecordPlayV2(void* conn, const JTNetRecordPlayParamV2* param)
{
    return start_play(conn, param, sizeof(JTNetRecordPlayParamV2));
}
void JTNetStopRecordPlay(void** handle) { stop_job<DevRecordPlayWrapper>(handle); }

// Acts only on a player still in the table; after a stop or the SDK's release the request is
// dropped.
void JTNetReqRecordData(void* handle)
{
    try {
        if (auto w = find_worker<DevRecordPlayWrapper>(handle))
            w->ReqRecordData();
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------------------------
// Two-way talk

void* JTNetStartDualtalk(void* conn, const JTNetDualtalkParam* param)
{
    // SendFun is task 0 and RecvFun task 1, the numbers used if one cannot be queued.
    return start_job<DevDualtalkWrapper>(conn, param, {&DevDualtalkWrapper::SendFun, &DevDualtalkWrapper::RecvFun});
}
void JTNetStopDualtalk(void** handle) { stop_job<DevDualtalkWrapper>(handle); }

// Hands the frame to the talk worker without a length, and tells the caller nothing when the
// handle is gone.
void JTNetSendDualtalkData(void* handle, const void* frame)
{
    try {
        if (auto w = find_worker<DevDualtalkWrapper>(handle))
            w->SendData(static_cast<const uint8_t*>(frame));
    } catch (...) {
    }
}
