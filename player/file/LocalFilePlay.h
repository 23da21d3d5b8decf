// Plays record files from disk (one file or a list as one stream) through the stream pipeline: a
// reader task feeds frames into InputNetFrame in bursts. Also seeks, file information and the
// conversion of a record file into another.
#pragma once

#include "BaseRecordFile.h"
#include "file/file_list.h"
#include "stream/NetStreamPlay.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CLocalFilePlay : public CNetStreamPlay {
public:
    CLocalFilePlay();
    ~CLocalFilePlay() override;

    void End() override;
    int StartPlay() override;
    int SetCurPlayedTime(uint64_t time) override;
    int SetCurPlayedTimeEx(uint64_t time) override;
    int OpenPlayFile(const char* path, const char* password, int segment) override;
    int OpenPlayFileList(const char* list, uint64_t count) override;
    int OpenPlayFileList(JTPlayNewOpenPlayFileListExParam* param) override;
    int OpenPlayFileList(JTPlayNewOpenPlayFileListExParamV1* param) override;
    int ClosePlayFile() override;
    int GetPlayFileTimeRange(uint64_t& begin, uint64_t& end) override;
    int PlayConvertFileStart(const char* source, const char* target, void* user,
                             jt_convert_progress_callback callback) override;
    int PlayConvertFileStop() override;
    int GetKeyFrameCount() override;
    int SeekByKeyFrameIndex(int index) override;
    int CreatePicbylocalFile(JTFILE_INFOEx* info) override;
    // One picture of the open file at a time: to the picture file (format by its name; -1 when
    // it cannot be written), or into the caller's ARGB buffer when info is given.
    int GetPosImage(uint64_t time, const char* picture_path, const IMAGE_INFO* info);

    static int GetFileInfo(JTPlayGetFileInfoParam* param);
    uint64_t GetFileTotalSize();
    bool IsConverting();
    // Settled also means the reader task is not running.
    bool IsSettled() override;

protected:
    bool GetFrame(FramePtr& frame, bool& end) override;
    void WaitSourceTasks() override;

private:
    struct Restore {
        bool sound;
        ModeState mode;
        int volume;
        int mute;
    };
    static void* ReadFrameWorkItem(void* self);
    static void* ConvertWorkItem(void* self);
    void ReadFrame();
    void ConvertFileWrite();
    void Progress(int percent);
    bool StartReader();
    Restore Remember();
    void Recall(const Restore& r);
    template <typename Seek>
    int SeekWith(Seek seek);
    int OpenNextFromCurrent();
    // OpenPlayFile, OpenPlayFileList and ClosePlayFile without deferring.
    int OpenFile(const char* path, const char* password, int segment);
    int OpenList(const std::vector<JTPlayFileListEntryV1>& list);
    int CloseFile();

    std::unique_ptr<uint8_t[]> m_pFrameBuf;
    std::mutex m_readMutex;
    std::condition_variable m_readDone;
    bool m_reading = false;
    std::vector<JTPlayFileListEntryV1> m_list;
    std::unique_ptr<CBaseRecordFile> m_file;
    size_t m_current = 0;
    bool m_firstFrameReported = false;

    std::unique_ptr<CBaseRecordFile> m_target;
    void* m_progressUser = nullptr;
    jt_convert_progress_callback m_progress = nullptr;
    std::atomic<bool> m_convertStop{false};
    std::mutex m_convertMutex;
    std::condition_variable m_convertDone;
    bool m_converting = false;
    std::string m_sourcePath;
    std::string m_targetPath;
};
