// AVI record files: the system's layout through the AVI_ functions, AVI files of other origin
// through libavformat.
#pragma once

#include "BaseRecordFile.h"

#include <memory>
#include <string>

struct avi_t;
struct AVFormatContext;
struct AVPacket;

namespace jtrec {

// AVI format tag of the audio codec a frame head names.
int avi_audio_format_tag(uint8_t codec);

// Turns the packets of a foreign AVI file back into media frames.
class AviFFmpegReader {
public:
    ~AviFFmpegReader();
    bool Open(const char* path);
    // The next frame (head and payload) into out; false at the end or on failure.
    bool NextFrame(std::vector<uint8_t>& out);
    bool Seek(uint64_t time);
    bool TimeRange(uint64_t& start, uint64_t& end);
    void Close();
    bool IsOpen() const { return m_open; }

private:
    bool m_open = false;
    std::string m_name;
    AVFormatContext* m_ctx = nullptr;
    AVPacket* m_pkt = nullptr;
    int m_video = -1;
    int m_audio = -1;
    int64_t m_duration = 0;
    uint8_t m_videoCodec = 0;
    int m_width = 0, m_height = 0;
    uint8_t m_audioCodec = 0;
    int m_channels = 0, m_rate = 0;
    bool m_keySeen = false;
    uint32_t m_videoCount = 0;
    uint32_t m_audioCount = 0;
};

}  // namespace jtrec

class CWZAVIRecordFile : public CBaseRecordFile {
public:
    CWZAVIRecordFile();
    ~CWZAVIRecordFile() override;

    int Open(const char* path, bool read, const char* password, bool checkPassword,
             const backupspecialinfo_t* backup, bool passwordInHead, int segment) override;
    int Close() override;
    int ReadFrame(void* frame, int& size) override;
    int WriteFrame(void* frame, int& size, const JTFrameTail* tail) override;
    int SeekByTime(uint64_t time) override;
    int GetTimeRange(uint64_t& start, uint64_t& end) override;
    int GetKeyFrameCount() override;
    int SeekByKeyFrameIndex(int index) override;

    // -2 not an AVI file the library opens, 0 the system's layout, 1 another AVI file.
    int Cherck_Format(const char* path);
    bool ReadsThroughFFmpeg() const { return m_ffmpeg; }

private:
    avi_t* m_avi = nullptr;
    bool m_ffmpeg = false;
    jtrec::AviFFmpegReader m_reader;
    bool m_firstSeen = false;
    uint8_t m_firstHead[wznet::kJtFrameHeadSize] = {};
    bool m_formatChanged = false;
    bool m_audioSet = false;
    std::vector<uint8_t> m_frame;
};
