/*
 * Turns queued times into still pictures of a record file. The OpenPlayFileList overloads end in
 * the V1 one, which opens the first entry that works; StartPlay posts one task, SetCurPlayedTimeEx
 * queues times, and ReadFrame takes them in order to seek, read, decode and deliver. m_mutex and
 * m_cv cover the queue and the run flags. The task uses m_file and m_frameBuf outside that lock,
 * so a file has to be opened before StartPlay and closed after StopPlay.
 */
#include "thumb/LocalFileThumbnail.h"

#include <cstring>
#include <new>

CLocalFileThumbnail::~CLocalFileThumbnail()
{
    EndTasks();
    ClosePlayFile();
}

int CLocalFileThumbnail::OpenFile(const char* path, const char* password)
{
    ClosePlayFile();
    if (path == nullptr || std::strrchr(path, '.') == nullptr)
        return -1;
    std::unique_ptr<CBaseRecordFile> f = CreateRecordFile(path);
    if (!f)
        return -1;
    const int rc = f->Open(path, true, password, true, nullptr, false, 0);
    if (rc != 0)
        return rc;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[jtrec::kMaxFrameBytes]);
    if (!buf)
        return -1;
    m_frameBuf = std::move(buf);
    m_file = std::move(f);
    return 0;
}

int CLocalFileThumbnail::ClosePlayFile()
{
    if (m_file)
        m_file->Close();
    m_file.reset();
    return 0;
}

// Stops at the first entry that opens: with a missing first file and a good second one the result
// is 0 and the rest is not tried. If none opens, the last entry's code is returned. A null or
// empty list still closes the current file.
int CLocalFileThumbnail::OpenPlayFileList(JTPlayNewOpenPlayFileListExParamV1* param)
{
    ClosePlayFile();
    m_list.clear();
    if (param == nullptr || param->entries == nullptr || param->count <= 0)
        return -1;
    m_list.assign(param->entries, param->entries + param->count);
    int rc = -1;
    for (auto& e : m_list) {
        e.path[sizeof e.path - 1] = '\0';
        e.password[sizeof e.password - 1] = '\0';
        rc = OpenFile(e.path, e.password);
        if (rc == 0)
            return 0;
    }
    return rc;
}

int CLocalFileThumbnail::OpenPlayFileList(JTPlayNewOpenPlayFileListExParam* param)
{
    // Null goes on to the V1 overload so that the file is closed and m_list cleared in this case
    // too.
    if (param == nullptr || param->entries == nullptr || param->count <= 0)
        return OpenPlayFileList(static_cast<JTPlayNewOpenPlayFileListExParamV1*>(nullptr));
    std::vector<JTPlayFileListEntryV1> v(size_t(param->count));
    for (size_t i = 0; i < v.size(); ++i) {
        std::memset(&v[i], 0, sizeof v[i]);
        std::memcpy(v[i].path, param->entries[i].path, sizeof param->entries[i].path);
        v[i].path[sizeof param->entries[i].path - 1] = '\0';
        v[i].start_time = param->entries[i].start_time;
        v[i].end_time = param->entries[i].end_time;
    }
    JTPlayNewOpenPlayFileListExParamV1 p{v.data(), param->count, {}};
    return OpenPlayFileList(&p);
}

// count is in entries, not bytes. Its cap of 100000 bounds the allocation and keeps the int32_t
// cast below exact.
int CLocalFileThumbnail::OpenPlayFileList(const char* list, uint64_t count)
{
    if (list == nullptr || count == 0 || count > 100000)
        return OpenPlayFileList(static_cast<JTPlayNewOpenPlayFileListExParamV1*>(nullptr));
    const auto* entries = reinterpret_cast<const JTPlayFileListEntry*>(list);
    std::vector<JTPlayFileListEntryV1> v(count);
    for (size_t i = 0; i < v.size(); ++i) {
        std::memset(&v[i], 0, sizeof v[i]);
        std::memcpy(v[i].path, entries[i].path, sizeof entries[i].path);
        v[i].path[sizeof entries[i].path - 1] = '\0';
        v[i].start_time = entries[i].start_time;
        v[i].end_time = entries[i].end_time;
    }
    JTPlayNewOpenPlayFileListExParamV1 p{v.data(), int32_t(count), {}};
    return OpenPlayFileList(&p);
}

// Times may be queued before StartPlay. StopPlay does not empty the queue, so what is left is
// served after the next start.
int CLocalFileThumbnail::SetCurPlayedTimeEx(uint64_t time)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.push_back(time);
    m_cv.notify_all();
    return 0;
}

// m_running says the loop should go on, m_taskActive that a task is posted or still in its loop;
// between a stop and the loop's end they differ.
int CLocalFileThumbnail::StartPlay()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_running)
        return 0;
    if (m_taskActive) {
        // Stopped from a capture callback whose task has not ended yet: from that callback the
        // task goes on (unless another thread's stop waits for its end); from elsewhere the new
        // task follows its end.
        if (jtplay::InstanceTasks::Inside(Owner())) {
            if (m_stopping > 0 || !m_gate.Open())
                return -1;
            m_running = true;
            return 0;
        }
        m_cv.wait(lock, [this] { return !m_taskActive; });
        // The wait gave up the mutex, so another thread may have started playing meanwhile.
        if (m_running)
            return 0;
    }
    // A destroyed instance does not start again.
    if (!m_gate.Open())
        return -1;
    m_running = true;
    m_taskActive = true;
    if (!PostTask(&CLocalFileThumbnail::ReadFrameWorkItem)) {
        m_running = false;
        m_taskActive = false;
    }
    return 0;
}

int CLocalFileThumbnail::StopPlay()
{
    m_gate.Close();
    std::unique_lock<std::mutex> lock(m_mutex);
    m_running = false;
    m_cv.notify_all();
    // From the capture callback the task ends on its own once the callback returns.
    if (!jtplay::InstanceTasks::Inside(Owner())) {
        // A StartPlay from the capture callback reads this count: reviving the loop then would
        // leave this wait without an end.
        ++m_stopping;
        m_cv.wait(lock, [this] { return !m_taskActive; });
        --m_stopping;
    }
    return 0;
}

void* CLocalFileThumbnail::ReadFrameWorkItem(void* self)
{
    auto* me = static_cast<CLocalFileThumbnail*>(self);
    me->RunTask([me] { me->ReadFrame(); });
    return nullptr;
}

void CLocalFileThumbnail::ReadFrame()
{
    uint64_t last = 0;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_cv.wait(lock, [this] { return !m_running || !m_requests.empty(); });
        if (!m_running)
            break;
        const uint64_t t = m_requests.front();
        m_requests.pop_front();
        // Unlocked for the slow work, which also lets the capture callback queue times, stop or
        // start without a deadlock on m_mutex.
        lock.unlock();
        auto* frame = reinterpret_cast<__JT_FRAME_S__*>(m_frameBuf.get());
        int size = int(jtrec::kMaxFrameBytes);
        bool ok = m_file && m_file->SeekByTime(t) == 0 && m_file->ReadFrame(m_frameBuf.get(), size) == 0;
        // If the frame found for t has the time of the last one handled, the request yields no
        // second picture.
        if (ok && frame->time != last) {
            // A frame to be decoded but not shown (the 'I' before a 'V'): decode it, then the next.
            if (frame->flags & wznet::kJtFrameDecodeOnly) {
                // ReadFrame replaced size with the stored length, so it is set back to the
                // buffer's capacity.
                size = int(jtrec::kMaxFrameBytes);
                ok = DecodeOne(frame, nullptr) == 0 && m_file->ReadFrame(m_frameBuf.get(), size) == 0;
            }
            PicturePtr pic;
            if (ok && DecodeOne(frame, &pic, true) == 0 && pic)
                DeliverToCaptureCallback(pic->dec, t);
            last = frame->time;
        }
        lock.lock();
    }
    m_taskActive = false;
    m_cv.notify_all();
}
