/*
 * Plays, seeks and converts recorded files and takes single pictures from them. StartPlay posts
 * ReadFrame as a task that passes frames from m_file to the network play's input until that
 * refuses one; GetFrame starts the task again when there is room. A file list is played by moving
 * m_current on at each file's end. Reading and converting both use m_file, and m_reading and
 * m_converting, each under its own mutex, tell whether such a task still runs. Opening, closing,
 * starting and seeking go through DeferFromCallback first, so a call made inside a callback can
 * run later.
 */
#include "file/LocalFilePlay.h"

#include "picture/PictureSaver.h"
#include "record/PlayRecordFile.h"

#include <libyuv/convert_argb.h>

#include <cstdio>
#include <cstring>
#include <new>

namespace {

// A reader comes back only with a code of 0. A path without a dot or a file that CreateRecordFile
// does not accept gives -1; otherwise the code is that of the reader's Open.
std::unique_ptr<CBaseRecordFile> open_reader(const char* path, const char* password, bool check_password, int segment,
                                             int* code)
{
    *code = -1;
    if (path == nullptr || std::strrchr(path, '.') == nullptr)
        return nullptr;
    std::unique_ptr<CBaseRecordFile> f = CreateRecordFile(path);
    if (!f)
        return nullptr;
    *code = f->Open(path, true, password, check_password, nullptr, false, segment);
    if (*code != 0)
        return nullptr;
    return f;
}

// dst is zeroed and takes at most N - 1 bytes, so it always ends in a zero. src may be a fixed
// field without a terminator, which is why max bounds the scan: a full 300-byte field copied into
// 256 bytes keeps 255.
template <size_t N>
void copy_text(char (&dst)[N], const char* src, size_t max)
{
    std::memset(dst, 0, N);
    if (src == nullptr)
        return;
    const size_t n = strnlen(src, max < N ? max : N - 1);
    std::memcpy(dst, src, n);
}

}  // namespace

CLocalFilePlay::CLocalFilePlay()
{
    m_nPlayKind = JT_PLAY_LOCAL_FILE;
    m_bRealTime = false;
    m_inputLimit = 800;
    m_pictureLimit = 4;
}

CLocalFilePlay::~CLocalFilePlay()
{
    // The reader and a conversion point at this instance: end them before anything goes.
    StopPlay();
    PlayConvertFileStop();
    m_tasks.WaitIdle();
    CloseFile();
}

int CLocalFilePlay::OpenPlayFile(const char* path, const char* password, int segment)
{
    // From a callback after a stop there: the file changes once the stop has finished.
    if (path != nullptr) {
        // The strings are copied because the caller's pointers may be gone when the deferred call
        // runs. The flag keeps a null password apart from an empty one. A deferred call returns 0
        // before the file has been tried.
        const bool with_password = password != nullptr;
        auto later = [this, p = std::string(path), pw = std::string(with_password ? password : ""), with_password,
                      segment] { OpenFile(p.c_str(), with_password ? pw.c_str() : nullptr, segment); };
        if (DeferFromCallback(later, false))
            return 0;
    }
    return OpenFile(path, password, segment);
}

int CLocalFilePlay::OpenFile(const char* path, const char* password, int segment)
{
    // The old file goes first, so a failed open leaves no file at all. The new reader and its
    // buffer are stored only once both exist.
    CloseFile();
    int code = -1;
    std::unique_ptr<CBaseRecordFile> f = open_reader(path, password, true, segment, &code);
    if (!f)
        return code;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[jtrec::kMaxFrameBytes]);
    if (!buf)
        return -1;
    m_pFrameBuf = std::move(buf);
    m_file = std::move(f);
    return 0;
}

int CLocalFilePlay::ClosePlayFile()
{
    if (DeferFromCallback([this] { CloseFile(); }, false))
        return 0;
    return CloseFile();
}

int CLocalFilePlay::CloseFile()
{
    if (m_file)
        m_file->Close();
    m_file.reset();
    // Since OpenFile comes through here, message 39 is sent again for the first frame of each file
    // in a list.
    m_firstFrameReported = false;
    return 0;
}

int CLocalFilePlay::OpenNextFromCurrent()
{
    int code = -1;
    // Entries that do not open are skipped. With m_current at 1, a bad entry 1 and a good entry 2,
    // it ends at 2 and returns 0. If none opens, the result is the last error, or -1 when no entry
    // was left to try.
    while (m_current < m_list.size()) {
        const JTPlayFileListEntryV1& e = m_list[m_current];
        code = OpenFile(e.path, e.password, e.segment);
        if (code == 0)
            return 0;
        ++m_current;
    }
    return code;
}

int CLocalFilePlay::OpenPlayFileList(JTPlayNewOpenPlayFileListExParamV1* param)
{
    // A copy of the entries, since param need not outlive this call when the opening is deferred.
    std::vector<JTPlayFileListEntryV1> list;
    if (param != nullptr && param->entries != nullptr && param->count > 0)
        list.assign(param->entries, param->entries + param->count);
    if (DeferFromCallback([this, list] { OpenList(list); }, false))
        return 0;
    return OpenList(list);
}

int CLocalFilePlay::OpenList(const std::vector<JTPlayFileListEntryV1>& list)
{
    CloseFile();
    m_list = list;
    m_current = 0;
    if (m_list.empty())
        return -1;
    // The last byte of each text is forced to zero, as the entries come from the caller and are
    // read as C strings later.
    for (auto& e : m_list) {
        e.path[sizeof e.path - 1] = '\0';
        e.password[sizeof e.password - 1] = '\0';
    }
    return OpenNextFromCurrent();
}

int CLocalFilePlay::OpenPlayFileList(JTPlayNewOpenPlayFileListExParam* param)
{
    if (param == nullptr || param->entries == nullptr || param->count <= 0)
        return OpenPlayFileList(static_cast<JTPlayNewOpenPlayFileListExParamV1*>(nullptr));
    // Older entries are widened to the V1 layout with the missing fields zero, so there is no
    // password and the segment is 0. The V1 call copies the vector before this one returns.
    std::vector<JTPlayFileListEntryV1> v(size_t(param->count));
    for (size_t i = 0; i < v.size(); ++i) {
        std::memset(&v[i], 0, sizeof v[i]);
        copy_text(v[i].path, param->entries[i].path, sizeof param->entries[i].path);
        v[i].start_time = param->entries[i].start_time;
        v[i].end_time = param->entries[i].end_time;
        std::memcpy(v[i].reserved0, param->entries[i].reserved, sizeof v[i].reserved0);
    }
    JTPlayNewOpenPlayFileListExParamV1 p{v.data(), param->count, {}};
    return OpenPlayFileList(&p);
}

int CLocalFilePlay::OpenPlayFileList(const char* list, uint64_t count)
{
    // The count is bounded before the vector is sized from it; a refused list still closes the
    // current file and returns -1.
    if (list == nullptr || count == 0 || count > 100000)
        return OpenPlayFileList(static_cast<JTPlayNewOpenPlayFileListExParamV1*>(nullptr));
    const auto* entries = reinterpret_cast<const JTPlayFileListEntry*>(list);
    std::vector<JTPlayFileListEntryV1> v(count);
    for (size_t i = 0; i < v.size(); ++i) {
        std::memset(&v[i], 0, sizeof v[i]);
        copy_text(v[i].path, entries[i].path, sizeof entries[i].path);
        v[i].start_time = entries[i].start_time;
        v[i].end_time = entries[i].end_time;
    }
    JTPlayNewOpenPlayFileListExParamV1 p{v.data(), int32_t(count), {}};
    return OpenPlayFileList(&p);
}

// Starts a reader unless one is running, so two tasks never read m_file and m_pFrameBuf at once.
// The flag is set before posting and under the lock, so a quick task cannot clear it before it is
// set. The result is false when a reader was already there.
bool CLocalFilePlay::StartReader()
{
    std::lock_guard<std::mutex> lock(m_readMutex);
    if (m_reading)
        return false;
    m_reading = true;
    if (!PostTask(&CLocalFilePlay::ReadFrameWorkItem))
        m_reading = false;
    return m_reading;
}

int CLocalFilePlay::StartPlay()
{
    if (DeferFromCallback([this] { StartPlay(); }, false))
        return 0;
    if (IsPlaying())
        return 0;
    if (CNetStreamPlay::StartPlay() != 0)
        return -1;
    StartReader();
    return 0;
}

// Waits for ReadFrame's last step. It must not be called with m_readMutex held, as the reader
// needs that mutex to finish.
void CLocalFilePlay::WaitSourceTasks()
{
    std::unique_lock<std::mutex> lock(m_readMutex);
    m_readDone.wait(lock, [this] { return !m_reading; });
}

bool CLocalFilePlay::GetFrame(FramePtr& frame, bool& end)
{
    const bool room = CNetStreamPlay::GetFrame(frame, end);
    // The reader leaves when the input is full, so this is what keeps a long file going.
    if (room && IsPlaying())
        StartReader();
    return room;
}

void* CLocalFilePlay::ReadFrameWorkItem(void* self)
{
    auto* me = static_cast<CLocalFilePlay*>(self);
    me->RunTask([me] { me->ReadFrame(); });
    return nullptr;
}

void CLocalFilePlay::ReadFrame()
{
    bool ended = false;
    int last_code = 0;
    while (m_file && IsPlaying()) {
        // size goes in as the buffer's capacity and comes back as the frame's length, so it is set
        // anew for each read.
        int size = int(jtrec::kMaxFrameBytes);
        const int rc = m_file->ReadFrame(m_pFrameBuf.get(), size);
        if (rc == 0) {
            if (!m_firstFrameReported) {
                m_firstFrameReported = true;
                SendMsgToPlayWnd(39);
            }
            if (InputNetFrame(reinterpret_cast<__JT_FRAME_S__*>(m_pFrameBuf.get()), size) != 0)
                break;  // over 200 frames wait: GetFrame starts the reader again
            continue;
        }
        last_code = rc;
        // For a single file the list is empty: m_current becomes 1, which is not below 0 entries,
        // and the play ends. In a list, reading goes on with the next entry that opens.
        ++m_current;
        if (m_current >= m_list.size()) {
            ended = true;
            break;
        }
        if (OpenNextFromCurrent() != 0) {
            ended = true;
            break;
        }
    }
    // A play that was stopped meanwhile gets neither an end message nor the closing null input.
    // Read codes other than -8, -4 and -9 end the play without a message.
    if (ended && IsPlaying()) {
        if (last_code == -8 || last_code == -4)
            SendMsgToPlayWnd(36);
        else if (last_code == -9)
            SendMsgToPlayWnd(37);
        InputNetFrame(nullptr, 0);
    }
    // Done last, after the final use of m_file, because WaitSourceTasks lets its caller go on as
    // soon as the flag is clear.
    std::lock_guard<std::mutex> lock(m_readMutex);
    m_reading = false;
    m_readDone.notify_all();
}

int CLocalFilePlay::GetPlayFileTimeRange(uint64_t& begin, uint64_t& end)
{
    if (!m_file)
        return -1;
    uint64_t b = 0, e = 0;
    m_file->GetTimeRange(b, e);
    begin = b;
    end = e;
    return 0;
}

CLocalFilePlay::Restore CLocalFilePlay::Remember()
{
    return {IsSoundOpen(), GetModeState(), GetPlayVolume(), GetMute()};
}

void CLocalFilePlay::Recall(const Restore& r)
{
    // The mode is put back in any case, volume and mute only if sound was open before the stop,
    // and then after OpenSound.
    SetModeState(r.mode);
    if (r.sound) {
        OpenSound();
        SetPlayVolume(r.volume);
        SetMute(r.mute != 0);
    }
}

template <typename Seek>
int CLocalFilePlay::SeekWith(Seek seek)
{
    // A seek stops and restarts: from a callback it runs once the callback's task has ended.
    if (DeferFromCallback([this, seek] { SeekWith(seek); }, true))
        return 0;
    // State is taken before the stop and given back after the start. The seek sits between them
    // because ReadFrame uses the same reader. The seek's own result is not passed on.
    const Restore r = Remember();
    StopPlay();
    if (m_file)
        seek(*m_file);
    StartPlay();
    Recall(r);
    return 0;
}

int CLocalFilePlay::SetCurPlayedTime(uint64_t time)
{
    return SeekWith([time](CBaseRecordFile& f) { f.SeekByTime(time); });
}

int CLocalFilePlay::SeekByKeyFrameIndex(int index)
{
    return SeekWith([index](CBaseRecordFile& f) { f.SeekByKeyFrameIndex(index); });
}

int CLocalFilePlay::SetCurPlayedTimeEx(uint64_t time)
{
    if (m_list.size() < 2)
        return SetCurPlayedTime(time);
    if (DeferFromCallback([this, time] { SetCurPlayedTimeEx(time); }, true))
        return 0;
    const Restore r = Remember();
    StopPlay();
    CloseFile();
    // Finds the first entry that ends after time. With entries 100 to 200 and 300 to 400, a time
    // of 250 skips the first, as 250 >= 200, and is raised to 300, the start of the second. An
    // entry that does not open is passed over for the next one.
    for (size_t i = 0; i < m_list.size(); ++i) {
        const JTPlayFileListEntryV1& e = m_list[i];
        if (time >= e.end_time)
            continue;
        const uint64_t t = time < e.start_time ? e.start_time : time;
        m_current = i;
        if (OpenFile(e.path, e.password, e.segment) != 0)
            continue;
        m_file->SeekByTime(t);
        StartPlay();
        Recall(r);
        return 0;
    }
    return 0;
}

int CLocalFilePlay::GetKeyFrameCount()
{
    return m_file ? m_file->GetKeyFrameCount() : 0;
}

int CLocalFilePlay::GetFileInfo(JTPlayGetFileInfoParam* param)
{
    if (param == nullptr)
        return -1;
    // One byte longer than the field, so the text ends in a zero even if the field is full.
    char path[sizeof param->path + 1] = {};
    std::memcpy(path, param->path, sizeof param->path);
    if (std::strrchr(path, '.') == nullptr)
        return -1;
    int code = -1;
    std::unique_ptr<CBaseRecordFile> f = open_reader(path, nullptr, false, 0, &code);
    if (!f)
        return code;
    uint64_t start = 0, end = 0;
    const int rc = f->GetTimeRange(start, end);
    if (rc == 0) {
        param->start_time = start;
        param->end_time = end;
        // Channel and caller data lie next to each other in the backup block, the channel as four
        // little-endian bytes. Without a block both are set to zero, so nothing stale stays in
        // param.
        if (f->HasBackupBlock()) {
            const backupspecialinfo_t& b = f->BackupBlock();
            param->channel = wznet::load_le32(b.bytes + jtrec::kBackupChannelOffset);
            std::memcpy(param->caller_data, b.bytes + jtrec::kBackupChannelOffset + 4, sizeof param->caller_data);
        } else {
            param->channel = 0;
            std::memset(param->caller_data, 0, sizeof param->caller_data);
        }
    }
    f->Close();
    return rc;
}

uint64_t CLocalFilePlay::GetFileTotalSize()
{
    // m_sourcePath is set by PlayConvertFileStart, so the size is that of the last conversion's
    // source. It is 0 when there is none or the file cannot be measured.
    if (m_sourcePath.empty())
        return 0;
    FILE* f = std::fopen(m_sourcePath.c_str(), "rb");
    if (f == nullptr)
        return 0;
    uint64_t n = 0;
    if (std::fseek(f, 0, SEEK_END) == 0) {
        const long at = std::ftell(f);
        n = at > 0 ? uint64_t(at) : 0;
    }
    std::fclose(f);
    return n;
}

int CLocalFilePlay::PlayConvertFileStart(const char* source, const char* target, void* user,
                                         jt_convert_progress_callback callback)
{
    if (source == nullptr || target == nullptr || source[0] == '\0' || target[0] == '\0' || callback == nullptr)
        return -1;
    {
        std::lock_guard<std::mutex> lock(m_convertMutex);
        if (m_converting)
            return -1;  // one conversion at a time per instance
    }
    // The source takes the place of the file that was open in m_file.
    if (OpenFile(source, nullptr, 0) != 0)
        return -1;
    if (!m_target) {
        m_target = CreateRecordFile(target);
        if (!m_target)
            return -1;
    }
    if (m_target->Open(target, false, nullptr, true, nullptr, false, 0) != 0) {
        CloseFile();
        m_target.reset();
        return -1;
    }
    m_progress = callback;
    m_progressUser = user;
    m_convertStop = false;
    m_sourcePath = source;
    m_targetPath = target;
    // The lock is held until posting has succeeded or been undone, so a stop sees the conversion
    // either running or not started.
    std::lock_guard<std::mutex> lock(m_convertMutex);
    m_converting = true;
    if (!PostTask(&CLocalFilePlay::ConvertWorkItem)) {
        m_converting = false;
        CloseFile();
        m_target->Close();
        m_target.reset();
        return -1;
    }
    return 0;
}

void* CLocalFilePlay::ConvertWorkItem(void* self)
{
    auto* me = static_cast<CLocalFilePlay*>(self);
    // A destroy from a progress callback ends the conversion: no progress call follows it.
    me->RunTask([me] { me->ConvertFileWrite(); }, [me] { me->m_convertStop = true; });
    return nullptr;
}

void CLocalFilePlay::ConvertFileWrite()
{
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[jtrec::kMaxFrameBytes]);
    // A source under ten bytes never opens as a record file; a zero step still must not divide.
    uint64_t step = GetFileTotalSize() / 10;
    if (step == 0)
        step = 1;
    uint64_t written = 0;
    uint64_t n = 0;
    // Without a buffer the loop is skipped, but the files are still closed and the waiters woken.
    while (buf && !m_convertStop.load()) {
        int size = int(jtrec::kMaxFrameBytes);
        if (!m_file || m_file->ReadFrame(buf.get(), size) != 0) {
            if (n <= 10)
                Progress(100);
            break;
        }
        jtplay::InputRecordFileFrame(m_target.get(), reinterpret_cast<__JT_FRAME_S__*>(buf.get()), size);
        written += uint64_t(size);
        // q is the number of tenths written, n the number of calls made. For a source of 1000
        // bytes step is 100: frames of 10 bytes report 0, 10, 20 up to 100, which makes n 11, so
        // the end adds no call. Frames of 250 bytes report 20, 50, 70 and 100 with n at 4, and the
        // end sends 100 once more.
        const uint64_t q = (written == 0 ? 1 : written) / step;
        if (q >= n) {
            Progress(int(q * 10));
            ++n;
        }
    }
    // Both files are closed before m_converting is cleared, so whoever waits in
    // PlayConvertFileStop finds the target finished.
    CloseFile();
    if (m_target) {
        m_target->Close();
        m_target.reset();
    }
    std::lock_guard<std::mutex> lock(m_convertMutex);
    m_converting = false;
    m_convertDone.notify_all();
}

void CLocalFilePlay::Progress(int percent)
{
    // A conversion is not a play: a stop leaves it going, the instance's end silences it.
    jtplay::CallbackGate::Call(&m_gate, jtplay::CallbackGate::Kind::UntilEnd,
                               [&] { m_progress(percent, m_progressUser); });
}

void CLocalFilePlay::End()
{
    CNetStreamPlay::End();
    PlayConvertFileStop();
}

int CLocalFilePlay::PlayConvertFileStop()
{
    std::unique_lock<std::mutex> lock(m_convertMutex);
    if (!m_converting)
        return 0;
    m_convertStop = true;
    // From the progress callback the conversion ends on its own once the callback returns.
    if (jtplay::InstanceTasks::Inside(Owner()))
        return 0;
    // The wait gives up m_convertMutex, which ConvertFileWrite needs to clear the flag. Inside the
    // conversion's own callback this would wait for itself, hence the return above.
    m_convertDone.wait(lock, [this] { return !m_converting; });
    return 0;
}

bool CLocalFilePlay::IsConverting()
{
    std::lock_guard<std::mutex> lock(m_convertMutex);
    return m_converting;
}

// Decodes the frame found at time, then either saves it to picture_path or, when info is given,
// passes it on as ARGB through the info callbacks. It reads through m_file and m_pFrameBuf, which
// ReadFrame uses too, and leaves the file at the new position.
int CLocalFilePlay::GetPosImage(uint64_t time, const char* picture_path, const IMAGE_INFO* info)
{
    if (!m_pFrameBuf || !m_file)
        return -1;
    int size = int(jtrec::kMaxFrameBytes);
    if (m_file->SeekByTime(time) != 0 || m_file->ReadFrame(m_pFrameBuf.get(), size) != 0)
        return -1;
    auto* frame = reinterpret_cast<__JT_FRAME_S__*>(m_pFrameBuf.get());
    PicturePtr pic;
    if (DecodeOne(frame, &pic, true) != 0 || !pic)
        return -1;
    if (info == nullptr) {
        // A picture that could not be written is no picture made.
        if (picture_path != nullptr && !jtplay::save_picture_file(pic.get(), picture_path))
            return -1;
        return 0;
    }
    if (info->allocate == nullptr)
        return -1;
    const int w = pic->dec.width, h = pic->dec.height;
    IMAGE_BUFFER* out = info->allocate(w, h, info->user_b);
    if (out == nullptr || out->argb == nullptr)
        return -1;
    // Rows are written without gaps at 4 bytes a pixel, so the allocated buffer must hold w * 4 *
    // h bytes: 640 by 480 needs 1228800.
    libyuv::I420ToARGB(pic->dec.y, pic->dec.y_stride, pic->dec.u, pic->dec.uv_stride, pic->dec.v, pic->dec.uv_stride,
                       out->argb, w * 4, w, h);
    if (info->complete == nullptr)
        return -1;
    info->complete(out->handle, info->value, 0, info->user_a);
    return 0;
}

int CLocalFilePlay::CreatePicbylocalFile(JTFILE_INFOEx* info)
{
    if (info == nullptr || info->record_path == nullptr)
        return -1;
    if (OpenFile(info->record_path, nullptr, 0) != 0)
        return -1;
    uint64_t start = 0, end = 0;
    int rc = -1;
    // The picture is taken at the file's start time. rc stays -1 if no range is available, and the
    // file is closed either way.
    if (GetPlayFileTimeRange(start, end) == 0)
        rc = GetPosImage(start, info->picture_path, nullptr);
    CloseFile();
    return rc;
}

bool CLocalFilePlay::IsSettled()
{
    {
        // A running reader can still add input, so the base class is asked only when none runs,
        // and after the lock has been released.
        std::lock_guard<std::mutex> lock(m_readMutex);
        if (m_reading)
            return false;
    }
    return CNetStreamPlay::IsSettled();
}
