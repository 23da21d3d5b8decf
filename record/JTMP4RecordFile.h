// MP4 record files: written by the muxer, read by the demuxer, and MP4 files of other origin
// read through libavformat.
#pragma once

#include "BaseRecordFile.h"
#include "mp4_demuxer.h"
#include "mp4_muxer.h"

#include <memory>
#include <string>

struct AVFormatContext;
struct AVPacket;

class mp4_ffmpeg_reader {
public:
    ~mp4_ffmpeg_reader();
    bool open(const char* path);
    void close();
    // The next frame (head and payload); false at the end or on an error.
    bool next_frame(std::vector<uint8_t>& out);
    bool seek(int64_t seconds);
    bool time_range(uint64_t& start, uint64_t& end);

private:
    bool m_opened = false;
    bool m_open = false;
    std::string m_path;
    AVFormatContext* m_ctx = nullptr;
    AVPacket* m_pkt = nullptr;
    int m_video = -1, m_audio = -1;
    int64_t m_durationMs = 0;
    uint8_t m_videoCodec = 8, m_audioCodec = 10;
    uint16_t m_width = 0, m_height = 0;
    uint8_t m_channels = 0;
    uint32_t m_rate = 0;
    uint8_t m_adtsProfile = 1, m_adtsIndex = 15;
    int32_t m_videoNo = 0, m_audioNo = 0;
    std::vector<uint8_t> m_paramSets;  // of the video track's configuration record, Annex B
};

class CWZMP4RecordFile : public CBaseRecordFile {
public:
    ~CWZMP4RecordFile() override;
    int Open(const char* path, bool read, const char* password, bool checkPassword,
             const backupspecialinfo_t* backup, bool passwordInHead, int segment) override;
    int Close() override;
    int ReadFrame(void* frame, int& size) override;
    int WriteFrame(void* frame, int& size, const JTFrameTail* tail) override;
    int SeekByTime(uint64_t time) override;
    int GetTimeRange(uint64_t& start, uint64_t& end) override;
    int GetKeyFrameCount() override;
    int SeekByKeyFrameIndex(int index) override;
    bool ReadsThroughFFmpeg() const { return m_ffmpeg; }

private:
    bool m_ffmpeg = false;
    bool m_writing = false;
    bool m_writer = false;  // opened for writing, closed or not
    bool m_reading = false;
    bool m_started = false;  // a frame has been stored: the writer's start time is set
    mp4_demuxer m_demuxer;
    mp4_muxer m_muxer;
    std::unique_ptr<mp4_ffmpeg_reader> m_fallback;
    std::vector<uint8_t> m_frame;
};
