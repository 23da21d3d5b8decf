// Reads MP4 files written by the system's muxer back into media frames, using the sample
// tables and the trailing frame-table box. Every count, size and offset from the file is
// checked against the file before use.
#pragma once

#include "mp4file.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class mp4_demuxer {
public:
    explicit mp4_demuxer(const char* path = nullptr);
    ~mp4_demuxer();

    // 0; -1/-2/-3 file open; -5 "IMKH" file; -1 broken or without video; -2 no frame table
    // (an MP4 of another origin, fragmented files included).
    int open(const char* path);
    int close();
    // One frame into frame (at most capacity bytes); size receives its length.
    int ReadFrame(void* frame, int& size, size_t capacity);
    int SeekByTime(uint64_t time);
    int SeekByKeyFrameIndex(int index);
    int GetKeyFrameCount() const;
    int GetTimeRange(uint64_t& start, uint64_t& end);

private:
    struct Sample {
        uint64_t offset = 0;
        uint32_t size = 0;
    };
    struct Track {
        uint32_t id = 0;
        int kind = -1;
        std::vector<Sample> samples;
        std::vector<uint8_t> table;  // 48-byte frame records
        size_t cursor = 0;
        std::unordered_map<uint64_t, size_t> by_offset;
        size_t records() const { return table.size() / 48; }
        const uint8_t* record(size_t i) const { return table.data() + 48 * i; }
    };
    struct KeyEntry {
        uint64_t time;
        uint64_t key_offset;
        uint64_t start_offset;
        bool excluded;
    };

    bool parse_boxes(const uint8_t* p, size_t n, Track* track, int depth);
    bool parse_track(const uint8_t* p, size_t n);
    bool build_index(Track& t, const uint8_t* stsc, size_t stscLen, const uint8_t* stsz, size_t stszLen,
                     const uint8_t* stco, size_t stcoLen, bool co64);
    bool read_at(uint64_t offset, void* buffer, size_t n);
    int deliver(Track& t, size_t i, uint8_t* out, int& size, size_t capacity);

    mp4file m_file;
    uint64_t m_size = 0;
    bool m_open = false;
    std::vector<Track> m_tracks;
    Track* m_video = nullptr;
    Track* m_audio = nullptr;
    std::vector<uint8_t> m_free;  // payload of the frame-table box
    bool m_haveFree = false;
    uint64_t m_mdat = 0;
    bool m_haveMdat = false;
    uint64_t m_pos = 0;
    uint64_t m_filePos = UINT64_MAX;  // where the stream stands, so sequential reads need no seek
    bool m_markDone = true;
    uint64_t m_pendingSeek = 0;
    std::vector<KeyEntry> m_keys;
    std::vector<uint8_t> m_sample;
};
