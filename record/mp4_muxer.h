// Turns media frames into an MP4 file with at most one video and one audio track. Sample data
// is appended as frames arrive; the movie box and a trailing table of the frame heads are
// written at close.
#pragma once

#include "mp4_atoms.h"
#include "mp4file.h"

#include <cstdint>
#include <vector>

struct g726_state_s;
struct g711_state_s;

class mp4_muxer {
public:
    explicit mp4_muxer(const char* path = nullptr);
    ~mp4_muxer();
    mp4_muxer(const mp4_muxer&) = delete;
    mp4_muxer& operator=(const mp4_muxer&) = delete;

    int open(const char* path);
    // 0, or -1 when the frame could not be stored (G.726 transcoding, a failed write).
    int WriteFrame(void* frame, int& size);
    void add_video_track(uint32_t timescale, int width, int height, int codec);
    void add_audio_track(uint32_t rate, int channels, int bits, int codec);
    void write_sample(const uint8_t* data, int length, const uint8_t* record, int recordLength, uint64_t time, int type,
                      int codec);
    void build_root_atom();
    void write_free_tag();
    // 0, or -1 when any byte of the file failed to reach the disk.
    int close();

    atom_trak* atom_trak_audio_ = nullptr;
    atom_trak* atom_trak_video_ = nullptr;
    bool has_h264 = false, has_h265 = false, has_jpeg = false;
    uint32_t next_track_id = 1;
    uint64_t creation_time = 0;
    mp4file& file() { return m_file; }

private:
    int transcode_g726(const uint8_t* frame, std::vector<uint8_t>& out);

    mp4file m_file;
    atom_basic* m_root = nullptr;
    atom_mdat* m_mdat = nullptr;
    uint32_t m_audioScale = 0;
    uint32_t m_videoScale = 90000;
    uint64_t m_lastVideo = 0, m_lastAudio = 0;
    bool m_videoAdded = false, m_audioAdded = false;
    g726_state_s* m_g726[4] = {};
    g711_state_s* m_g711 = nullptr;
    std::vector<int16_t> m_pcm;
    std::vector<uint8_t> m_out;
    std::vector<uint8_t> m_scratch;
    bool m_firstSeen = false;
    bool m_streamChanged = false;
    uint8_t m_refHead[40] = {};
};

// Writes an Annex B payload as length-prefixed NAL units (3- and 4-byte start codes alike) in one
// scan, none of them empty; returns the bytes written (0: no unit, nothing written), or -1 when a
// write failed (it stops there).
int ff_avc_parse_nal_units(const unsigned char* data, int length, mp4file& file);
