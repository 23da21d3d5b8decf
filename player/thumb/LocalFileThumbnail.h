// Still pictures of a record file at requested times, for a bar of thumbnails: one task serves
// the queued times in order (seek, read, decode) and hands each picture to the capture callback
// with the requested time.
#pragma once

#include "BaseRecordFile.h"
#include "file/file_list.h"
#include "stream/NetStreamPlay.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

class CLocalFileThumbnail : public CNetStreamPlay {
public:
    CLocalFileThumbnail() { m_nPlayKind = JT_PLAY_THUMBNAIL; }
    ~CLocalFileThumbnail() override;

    int StartPlay() override;
    int StopPlay() override;
    int SetCurPlayedTime(uint64_t time) override { return SetCurPlayedTimeEx(time); }
    int SetCurPlayedTimeEx(uint64_t time) override;
    int OpenPlayFileList(const char* list, uint64_t count) override;
    int OpenPlayFileList(JTPlayNewOpenPlayFileListExParam* param) override;
    int OpenPlayFileList(JTPlayNewOpenPlayFileListExParamV1* param) override;
    int ClosePlayFile() override;

private:
    int OpenFile(const char* path, const char* password);
    static void* ReadFrameWorkItem(void* self);
    void ReadFrame();

    std::unique_ptr<uint8_t[]> m_frameBuf;
    std::unique_ptr<CBaseRecordFile> m_file;
    std::vector<JTPlayFileListEntryV1> m_list;
    std::mutex m_mutex;  // requests and the task's run flag
    std::condition_variable m_cv;
    std::deque<uint64_t> m_requests;
    bool m_running = false;
    bool m_taskActive = false;
    int m_stopping = 0;  // stops waiting for the task to end
};
