// Reads MP4 files back into media frames. Two kinds of file: plain files written by the system's
// muxer (sample tables, and the trailing frame-table box that gives every frame its head back),
// and fragmented files ("moov" with "mvex"/"trex", then "moof" boxes), whose heads are made up
// from the track parameters. Every size, count and offset from the file is checked against its
// parent box and the file before use.
#pragma once

#include "mp4_atoms.h"
#include "mp4file.h"

#include <cstdint>
#include <vector>

class mp4_demuxer {
public:
    explicit mp4_demuxer(const char* path = nullptr);
    ~mp4_demuxer();
    mp4_demuxer(const mp4_demuxer&) = delete;
    mp4_demuxer& operator=(const mp4_demuxer&) = delete;

    // 0; -1/-2/-3 file open; -5 "IMKH" file; -1 broken or nothing to read; -2 no frame table
    // (a plain MP4 of another origin).
    int open(const char* path);
    int close();
    // -5 for an "IMKH" file, 0 when the file ends with a frame head, else -6.
    int get_mp4_file_type();
    // Parses size bytes of boxes from the file's position as children of parent: 0 or -1.
    static int read_atom_tag(atom_basic* parent, mp4file& file, int64_t size, atom_trak* track);
    int do_after_read_all(int64_t fileSize);
    int parse_fmp4_file(int64_t fileSize);

    // One frame (head and payload) into frame, at most capacity bytes; its length is added to size.
    int ReadFrame(void* frame, int& size, size_t capacity);
    int SeekByTime(uint64_t time);
    int SeekByKeyFrameIndex(int index);
    int GetKeyFrameCount() const { return get_total_key_frame_count(); }
    int get_total_key_frame_count() const;
    int GetTimeRange(uint64_t& start, uint64_t& end);

    bool fragmented() const { return m_root != nullptr && m_root->fragmented; }
    atom_trak* video_track() const { return m_video; }
    atom_trak* audio_track() const { return m_audio; }
    int frame_rate() const { return m_frameRate; }

private:
    struct FragmentSample {
        int64_t offset;
        int64_t time;  // media time scale while parsing, microseconds afterwards
        uint32_t size;
        bool key;
    };
    // 0, -1, or 1 when a run of 0 samples ended the enclosing track fragment.
    int parse_default_atom(int64_t end, int depth);
    int parse_tfhd(const std::vector<uint8_t>& p);
    int parse_trun(const std::vector<uint8_t>& p);
    bool read_at(uint64_t offset, uint8_t* buffer, size_t n);
    int deliver_plain(atom_trak& t, size_t i, uint8_t* out, int& size, size_t capacity);
    int deliver_fragment_video(uint8_t* out, int& size, size_t capacity);
    int deliver_fragment_audio(uint8_t* out, int& size, size_t capacity);
    int read_plain(uint8_t* out, int& size, size_t capacity);
    int read_fragmented(uint8_t* out, int& size, size_t capacity);
    void build_key_index();

    mp4file m_file;
    atom_basic* m_root = nullptr;
    atom_trak* m_audio = nullptr;
    atom_trak* m_video = nullptr;
    bool m_open = false;
    int64_t m_size = 0;
    bool m_markDone = true;
    uint64_t m_pendingSeek = 0;
    int m_frameRate = 0;
    uint64_t m_pos = 0;               // logical position: where the next sample should start
    uint64_t m_filePos = UINT64_MAX;  // where the stream stands, so sequential reads need no seek
    // Samples of both tracks of a plain file in file order, for finding the one at a position.
    struct Placed {
        uint64_t offset;
        uint32_t index;
        bool audio;
    };
    std::vector<Placed> m_order;

    // Fragment state.
    uint32_t m_curTrack = 0;
    int64_t m_moofStart = 0, m_baseOffset = 0, m_nextBase = 0, m_baseTime = 0;
    uint32_t m_defDuration = 0, m_defSize = 0, m_defFlags = 0;
    const atom_trex* m_videoTrex = nullptr;
    const atom_trex* m_audioTrex = nullptr;
    std::vector<FragmentSample> m_videoSamples, m_audioSamples;
    size_t m_videoCursor = 0, m_audioCursor = 0;
};
