/*
 * Runs the picture jobs and the timing query, each on tasks and a socket of its own. SetParam
 * checks and copies the request, so the task no longer needs the caller's memory; the task then
 * sends it, reads the answer and hands results to the callbacks through deliver. Playback
 * thumbnails use two tasks joined by a locked list, where a null record marks the end; the other
 * jobs do everything on one. Streamed answers come as packs: an information pack announces a
 * picture, data packs build its frame, and an end pack closes the stream.
 */
#include "PictureWorkers.h"

#include "hl/file/aside_file.h"
#include "le_bytes.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace wznet {

namespace {

// These two bound what is copied from an information pack, whatever length it states. The playback
// area below is 144 bytes, so at least its last 4 stay zero.
constexpr size_t kPlaybackInfoMax = 140;
constexpr size_t kChannelInfoMax = 40;
constexpr size_t kRecordInfoArea = 144;
constexpr uint8_t kPackInfo = 5;
constexpr uint8_t kPackEnd = 3;
constexpr uint8_t kPackNoData = 2;
constexpr size_t kPictureRequestMax = 64;
constexpr size_t kTimingRequestMax = 65536;

// Shared by the playback jobs of the process, so two of them writing into one folder take
// different names; it starts at 1 again in each process.
std::atomic<int> g_thumb_counter{1};

// Written aside and renamed: a picture that does not fit leaves no cut file, nor a cut one in
// place of the caller's.
bool write_whole(const std::string& path, const uint8_t* p, size_t n)
{
    return hl::aside_file::replace(path, p, n);
}

const char* extension(uint8_t kind) { return kind == 2 ? ".png" : ".jpg"; }

bool file_exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Copies the caller's items into fixed slots. The first word of the first item is taken as the
// stride of the whole list, so the items must be of equal length. With a stride of 48 and a slot
// of 64, item 2 is read at 96 and written at 128, its last 16 bytes zero. An empty result means
// the list was refused.
std::vector<uint8_t> copy_thumbnail_items(const void* list, uint64_t count, size_t slot, bool set_length)
{
    if (!list || count == 0 || count > 100000)
        return {};
    const auto* src = static_cast<const uint8_t*>(list);
    const size_t stride = load_le32(src);
    if (stride < 4 || stride > slot)
        return {};
    std::vector<uint8_t> out(slot * count, 0);
    for (uint64_t i = 0; i < count; ++i) {
        std::memcpy(out.data() + i * slot, src + i * stride, stride);
        // The item has grown to the slot, so its own length word must say so.
        if (set_length)
            store_le32(out.data() + i * slot, static_cast<uint32_t>(slot));
    }
    return out;
}

bool create_dir_recursive(const std::string& path)
{
    if (path.empty())
        return false;
    // Starts at 1 so that a leading slash does not give an empty part. For "/a/b" it makes "/a"
    // and then "/a/b".
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at != path.size() && path[at] != '/')
            continue;
        const std::string part = path.substr(0, at);
        // Never group- or world-writable, whatever the process's umask.
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    // EEXIST is also what mkdir gives for a plain file of that name, so the end result is checked
    // to be a directory.
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// ---------------------------------------------------------------------------------------------
// Playback thumbnails

CThumbnailsConn::~CThumbnailsConn() { wz_event_destroy(&wake_ev_); }

bool CThumbnailsConn::SetParam(const JTNetThumbnailsParam& p)
{
    // The user pointer is required here, unlike in the channel form.
    if (!p.output_dir || !p.callback || !p.user)
        return false;
    items_ = copy_thumbnail_items(p.list_param, p.list_param_size, kPlaybackThumbItem, true);
    if (items_.empty())
        return false;
    // At most 255 characters of the directory are read, so the field need not be terminated.
    folder_.assign(p.output_dir, strnlen(p.output_dir, 255));
    if (!create_dir_recursive(folder_))
        return false;
    count_ = static_cast<int32_t>(p.list_param_size);
    callback_ = p.callback;
    user_ = p.user;
    return true;
}

void* CThumbnailsConn::RecvFun(void* arg)
{
    auto self = task_holder<CThumbnailsConn>(arg);
    self->Recv();
    self->task_done(0);
    return nullptr;
}

void* CThumbnailsConn::DecodeFun(void* arg)
{
    auto self = task_holder<CThumbnailsConn>(arg);
    self->Decode();
    self->task_done(1);
    return nullptr;
}

// The event is set after the lock is released, so the woken task does not run straight into it.
void CThumbnailsConn::Queue(std::unique_ptr<Record> r)
{
    {
        std::lock_guard<std::mutex> lock(list_mu_);
        list_.push_back(std::move(r));
    }
    wz_event_set(&wake_ev_);
}

void CThumbnailsConn::Recv()
{
    request_items(kMainPlaybackThumbnails, items_, kPlaybackThumbItem, answered_, count_, retries_, [this] { ReceiveStep(); }, [] {});
    // Queued once the requests are over, however they went: the decode task waits without a time
    // limit and needs this null record to finish.
    Queue(nullptr);
    wz_event_set(&stop_ev_);
}

// Reads packs until the end pack, a failed read, a stop or a logout. An information pack is held
// until its picture is complete, and the two go to the decode task as one record.
void CThumbnailsConn::ReceiveStep()
{
    PackBuf pack;
    std::vector<uint8_t> info;
    uint32_t announced = 0;
    while (running_ && conn_->logged_in()) {
        if (!socket_.sock().RecvPack(pack))
            return;
        const uint8_t* pl = pack.payload();
        const size_t n = pack.head.pack_size;
        if (pack.head.pack_type == kPackInfo) {
            if (n < 12)
                continue;
            // The smallest of the stated length, 140 and the bytes received, so a wrong length
            // word cannot read past the pack.
            const size_t len = std::min<size_t>({load_le32(pl), kPlaybackInfoMax, n});
            const uint32_t size = load_le32(pl + 4);
            // Size 0 means there is no picture for this item; it still counts as answered, and its
            // record goes out with an empty frame.
            if (size == 0) {
                auto r = std::make_unique<Record>();
                r->info.assign(kRecordInfoArea, 0);
                std::memcpy(r->info.data(), pl, len);
                ++answered_;
                Queue(std::move(r));
            } else {
                info.assign(kRecordInfoArea, 0);
                std::memcpy(info.data(), pl, len);
                announced = size;
            }
        } else if (pack.head.pack_type == kPackEnd) {
            return;
        } else if (AddPackToFrame(fb_, pack, true)) {
            // A picture without its information, or of another size than announced, is dropped.
            if (info.empty() || fb_.frame_len() != announced)
                continue;
            auto r = std::make_unique<Record>();
            r->info = std::move(info);
            // Emptied so that the next picture needs an information pack of its own.
            info.clear();
            r->frame.assign(fb_.frame(), fb_.frame() + fb_.frame_len());
            ++answered_;
            Queue(std::move(r));
        }
    }
}

// Writes each picture to a file and reports it. The file work and the callbacks run outside the
// list lock, so receiving can go on meanwhile.
void CThumbnailsConn::Decode()
{
    bool end = false;
    while (running_ && !end) {
        wz_event_wait(&wake_ev_, 0xFFFFFFFFu);
        // Empties the list on each wake, because several records may have been queued for one
        // setting of the event.
        for (;;) {
            std::unique_ptr<Record> r;
            {
                std::lock_guard<std::mutex> lock(list_mu_);
                if (list_.empty())
                    break;
                r = std::move(list_.front());
                list_.pop_front();
            }
            if (!r) {
                end = true;
                // A null result tells the caller that no more thumbnails follow.
                deliver([&] { callback_(nullptr, user_); });
                continue;
            }
            // Its pointers lead into the record and the local path, so they hold only until the
            // callback returns.
            ThumbnailsDecode d{};
            d.info = r->info.data();
            d.frame = r->frame.empty() ? nullptr : r->frame.data();
            std::string path;
            if (r->frame.empty()) {
                d.status = 3;
            } else {
                // Byte 8 of the information gives the form: 1 is saved as .jpg with status 5, 2 as
                // .png with status 6. Other values save nothing and give status 1, a failed write
                // gives 2, and a missing picture 3.
                const uint8_t kind = r->info[8];
                if (kind == 1 || kind == 2) {
                    path = folder_ + "/" + std::to_string(g_thumb_counter.fetch_add(1)) + extension(kind);
                    const bool ok = write_whole(path, r->frame.data() + kFrameHeadSize, r->frame.size() - kFrameHeadSize);
                    d.status = ok ? (kind == 1 ? 5 : 6) : 2;
                    if (ok)
                        d.path = path.c_str();
                } else {
                    d.status = 1;
                }
            }
            deliver([&] { callback_(&d, user_); });
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Channel thumbnails

bool CChannelThumbnailsConn::SetParam(const JTNetThumbnailsParam& p)
{
    if (!p.output_dir)
        return false;
    // The items keep their own length words here; only the padding up to the slot is added.
    items_ = copy_thumbnail_items(p.list_param, p.list_param_size, kChannelThumbItem, false);
    if (items_.empty())
        return false;
    folder_.assign(p.output_dir, strnlen(p.output_dir, 255));
    if (!create_dir_recursive(folder_))
        return false;
    count_ = static_cast<int32_t>(p.list_param_size);
    callback_ = p.callback;
    user_ = p.user;
    return true;
}

void* CChannelThumbnailsConn::RecvFun(void* arg)
{
    auto self = task_holder<CChannelThumbnailsConn>(arg);
    self->Recv();
    self->task_done(0);
    return nullptr;
}

// The callback is optional in this job: without one the pictures are still saved.
void CChannelThumbnailsConn::Result(const uint8_t* info, int32_t status, const char* path)
{
    if (!callback_)
        return;
    ChannelThumbnailsResult r{info, status, path};
    deliver([&] { callback_(&r, user_); });
}

void CChannelThumbnailsConn::Recv()
{
    request_items(kMainChannelThumbnails, items_, kChannelThumbItem, answered_, count_, retries_, [this] { ReceiveStep(); },
                  [this] { std::printf("======send :%d\n", count_ - answered_); });
    // The null result closes the series, after the last request has ended.
    if (callback_)
        deliver([&] { callback_(nullptr, user_); });
    wz_event_set(&stop_ev_);
}

// Does receiving, saving and reporting on one task, so a slow callback holds up the next pack.
void CChannelThumbnailsConn::ReceiveStep()
{
    PackBuf pack;
    uint8_t info[kChannelInfoMax] = {};
    bool have_info = false;
    uint32_t announced = 0;
    uint8_t kind = 0;
    while (running_ && conn_->logged_in()) {
        if (!socket_.sock().RecvPack(pack))
            return;
        const uint8_t* pl = pack.payload();
        const size_t n = pack.head.pack_size;
        if (pack.head.pack_type == kPackInfo) {
            // The kind is read at offset 17, so at least 18 bytes are needed.
            if (n < 18)
                continue;
            // Clears what a longer earlier information pack may have left behind the new one.
            std::memset(info, 0, sizeof info);
            std::memcpy(info, pl, std::min<size_t>({load_le32(pl), kChannelInfoMax, n}));
            const uint32_t size = load_le32(pl + 12);
            if (size == 0) {
                ++answered_;
                Result(info, 3, nullptr);
                have_info = false;
            } else {
                have_info = true;
                announced = size;
                kind = pl[17];
            }
        } else if (pack.head.pack_type == kPackEnd) {
            std::printf("======recv file end\n");
            retries_ = 0;
            return;
        } else if (AddPackToFrame(fb_, pack, true)) {
            // The announced size covers the frame head as well, as it is compared with the whole
            // frame; the head is cut off only when writing.
            if (!have_info || fb_.frame_len() != announced)
                continue;
            have_info = false;
            ++answered_;
            std::printf("======recv :%d\n", answered_);
            using namespace std::chrono;
            const long long ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
            // Two pictures within one millisecond would share a name: the second gets a suffix.
            std::string path = folder_ + "/" + std::to_string(ms) + extension(kind);
            // Tries the suffixes in turn: 1000.jpg, then 1000_1.jpg, then 1000_2.jpg.
            for (int k = 1; file_exists(path); ++k)
                path = folder_ + "/" + std::to_string(ms) + "_" + std::to_string(k) + extension(kind);
            const bool ok = write_whole(path, fb_.frame() + kFrameHeadSize, fb_.frame_len() - kFrameHeadSize);
            Result(info, ok ? (kind == 2 ? 6 : 5) : 2, ok ? path.c_str() : nullptr);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Timing

bool CTimingConn::SetParam(const JTNetTimingParam& p)
{
    if (!p.request)
        return false;
    const auto* r = static_cast<const uint8_t*>(p.request);
    // The request states its own length in its first word, and that many bytes are copied, so the
    // caller's buffer must really hold them.
    const uint32_t len = load_le32(r);
    if (len < 4 || len > kTimingRequestMax)
        return false;
    request_.assign(r, r + len);
    callback_ = p.callback;
    user_ = p.user;
    return true;
}

void* CTimingConn::RecvFun(void* arg)
{
    auto self = task_holder<CTimingConn>(arg);
    auto answer = std::make_unique<MsgBuf>();
    const bool ok = self->request(kMainTiming, self->request_, socket_times{5, 35, 4096, 5000}, *answer) &&
                    answer->head.ack == kAckOk;
    // A failed or refused request gives the callback null. The answer body belongs to this task
    // and is gone after the call.
    if (self->callback_)
        self->deliver([&] { self->callback_(ok ? answer->body() : nullptr, self->user_); });
    wz_event_set(&self->stop_ev_);
    self->task_done(0);
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Asynchronous capture

bool CAsyncDeviceCapture::SetParam(const JTNetAsyncCaptureParam& p)
{
    param_ = p;
    // Ends the path inside the copied field; a path that fills it loses its last character. An
    // empty path is refused.
    param_.path[sizeof param_.path - 1] = '\0';
    return param_.path[0] != '\0';
}

void* CAsyncDeviceCapture::RecvFun(void* arg)
{
    auto self = task_holder<CAsyncDeviceCapture>(arg);
    auto answer = std::make_unique<MsgBuf>();
    std::vector<uint8_t> body(20, 0);
    store_le32(body.data(), 20);
    store_le32(body.data() + 8, static_cast<uint32_t>(self->param_.channel));
    // The value fills bytes 12 to 19. The request word goes to offset 4, passed to request below,
    // because offset 0 holds the length.
    store_le64(body.data() + 12, self->param_.value);
    // A refused capture carries no picture: its answer code is checked before anything is read.
    if (self->request(kMainCapture, body, socket_times{5, 15, 1 << 20, 5000}, *answer, 4) && answer->head.ack == kAckOk &&
        answer->head.size >= 4) {
        const uint32_t len = load_le32(answer->body());
        if (len != 0 && len <= kRecvMax) {
            std::vector<uint8_t> pic(len);
            // A capture stopped while the picture was arriving is not written.
            if (self->socket_.sock().Recv(pic.data(), len) && self->running_)
                write_whole(self->param_.path, pic.data(), pic.size());
        }
    }
    self->socket_.close();
    self->task_done(0);
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Device pictures

bool GetDevicePicture::SetParam(const JTNetGetPictureParam& p)
{
    if (!p.request)
        return false;
    const auto* r = static_cast<const uint8_t*>(p.request);
    const uint32_t len = load_le32(r);
    // At least 36 bytes, because Recv has the request word written at offset 32 and it takes four.
    if (len < 36 || len > kPictureRequestMax)
        return false;
    request_.assign(r, r + len);
    frame_callback_ = p.frame_callback;
    status_callback_ = p.status_callback;
    user_ = p.user;
    return true;
}

void GetDevicePicture::Report(int32_t code)
{
    if (status_callback_)
        deliver([&] { status_callback_(code, user_); });
}

void* GetDevicePicture::GetDevicePictureRecvFun(void* arg)
{
    auto self = task_holder<GetDevicePicture>(arg);
    self->Recv();
    self->task_done(0);
    return nullptr;
}

// Repeats the request until the stream is closed by the device, the attempts run out or the job is
// stopped. The outcome codes go out along the way, and 300 follows at the end in each case.
void GetDevicePicture::Recv()
{
    auto answer = std::make_unique<MsgBuf>();
    bool again = true;
    while (again) {
        if (request(kMainDevicePicture, request_, socket_times{5, 5, 1 << 20, 5000}, *answer, 32)) {
            if (answer->head.ack == kAckOk) {
                PackBuf pack;
                while (running_ && conn_->logged_in() && socket_.sock().RecvPack(pack)) {
                    if (pack.head.pack_type == kPackEnd) {
                        std::printf("======recv file end\n");
                        Report(309);
                        // Makes the test at the foot of the loop fail, so a finished stream is not
                        // asked for again.
                        attempts_ = 0;
                        break;
                    }
                    if (pack.head.pack_type == kPackNoData) {
                        std::printf("======recv file no data\n");
                        Report(301);
                        attempts_ = 0;
                        break;
                    }
                    if (!AddPackToFrame(fb_, pack, true))
                        continue;
                    const uint8_t* f = fb_.frame();
                    std::printf("======recv frame:no:%u, type:%c, encode type:%d\n", jt_frame_no(f), f[4], f[5]);
                    // The record points into the frame buffer, which the next packs reuse, so the
                    // callback must copy the data.
                    JTNetPictureRecord rec{};
                    rec.data = f + kFrameHeadSize;
                    rec.length = jt_frame_size(f);
                    rec.kind = f[5] == 5 ? 5 : 1;
                    rec.time = load_le64(f + 16);
                    if (frame_callback_)
                        deliver([&] { frame_callback_(&rec, user_); });
                }
            } else if (running_ && attempts_ > 1) {
                switch (answer->head.ack) {
                case kAckNoPermission: case kAckNoPlaybackAuth: Report(310); break;
                case kAckNoBandwidth: Report(308); break;
                case kAckDevicePlayback: Report(306); break;
                case kAckHddFormat: Report(307); break;
                case kAckModifyHdd: Report(311); break;
                case kAckActivateFailed: Report(323); break;
                default: break;
                }
            }
        }
        // Closes the old socket before waiting, so the next attempt starts on a new one; skipped
        // when the stop event is already set.
        if (running_ && attempts_ > 1 && !wz_event_wait(&stop_ev_, 0)) {
            socket_.close();
            pause(worker_ms(1000));
        }
        // Tests, then counts down: starting from 3, the loop sends at most three requests, as 3
        // and 2 pass the test and 1 does not.
        again = running_ && attempts_-- > 1;
    }
    Report(300);
    wz_event_set(&stop_ev_);
}

}  // namespace wznet
