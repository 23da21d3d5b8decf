// The system's AVI layout: RIFF AVI with a 2048-byte header, every movie chunk followed by the
// frame's 40-byte head (not counted in the chunk size), key frames as "00db", an "idx1" index
// and a "JUNK" chunk with the time of every video frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct avi_idx1_entry {
    char id[4];
    uint32_t flags;
    uint32_t offset;
    uint32_t size;
};

struct avi_video_entry {
    uint64_t offset = 0;  // chunk data
    uint32_t size = 0;
    bool seekable = false;
    uint64_t key_offset = 0;  // V frames: the I frame before
    int64_t key_pos = 0;
    bool reference = false;
    uint64_t time = 0;
};

struct avi_audio_entry {
    uint64_t offset = 0;
    uint32_t size = 0;
    uint64_t total = 0;  // audio bytes before this chunk
};

struct avi_t {
    int fd = -1;
    int mode = 0;  // 0 write, 1 read, 2 repair
    uint64_t pos = 0;  // file length (writer) or file size (reader)
    int width = 0, height = 0;
    double fps = 0;
    char compressor[5] = {};
    int bits_per_pixel = 0;
    long video_frames = 0;
    int a_fmt = 0, a_chans = 0;
    long a_rate = 0;
    int a_bits = 0, a_align = 0;
    long a_bitrate = 0;
    uint64_t audio_bytes = 0;
    long audio_chunks = 0;
    double first_time = 0, last_time = 0;
    bool first_time_set = false;
    std::vector<avi_idx1_entry> idx;
    std::vector<uint64_t> times;
    uint64_t last_pos = 0;
    uint32_t last_len = 0;
    // reader
    uint64_t movi_start = 0, movi_end = 0;
    std::vector<avi_video_entry> video_index;
    std::vector<avi_audio_entry> audio_index;
    char video_tag[4] = {'0', '0', 'd', 'b'};
    char audio_tag[4] = {'0', '1', 'w', 'b'};
    bool has_audio = false;
    long video_pos = 0;
    uint64_t audio_posb = 0;
    long audio_posc = 0;
    uint64_t resume_target = 0;
    bool mark_pending = false;
    bool leading_ref = false;
    uint64_t read_pos = 0;  // file position of the sequential reader
    // The sequential reader's window on the file: whole chunks come out of one large read.
    std::vector<uint8_t> window;
    uint64_t window_off = 0;
    size_t window_len = 0;
    bool key_frames_scanned = false;  // the V-frame fields of video_index are filled
    bool failed = false;    // a chunk write failed: the file is not closed as complete
};

extern long AVI_errno;

avi_t* AVI_open_output_file(const char* path);
void AVI_set_video(avi_t* avi, int width, int height, double fps, const char* compressor, int bpp);
void AVI_set_audio(avi_t* avi, int channels, long rate, int bits, int align, long bitrate, int format);
int AVI_write_frame(avi_t* avi, const void* data, long len, int keyframe, const void* head, int headLen);
int AVI_write_audio(avi_t* avi, const void* data, long len, const void* head, int headLen);
int AVI_dup_frame(avi_t* avi);
long AVI_bytes_remain(avi_t* avi);
int AVI_close(avi_t* avi);

avi_t* AVI_open_input_file(const char* path, int getIndex);
int AVI_read_data(avi_t* avi, void* buffer, long capacity);
void AVI_read_ref_frame_info(avi_t* avi);
int AVI_seek_by_time(avi_t* avi, uint64_t time);
int AVI_get_time_range(avi_t* avi, uint64_t& start, uint64_t& end);
uint64_t AVI_get_first_frame_time(avi_t* avi);

long AVI_video_frames(avi_t* avi);
int AVI_video_width(avi_t* avi);
int AVI_video_height(avi_t* avi);
double AVI_video_frame_rate(avi_t* avi);
const char* AVI_video_compressor(avi_t* avi);
int AVI_audio_channels(avi_t* avi);
int AVI_audio_bits(avi_t* avi);
int AVI_audio_format(avi_t* avi);
long AVI_audio_rate(avi_t* avi);
long AVI_audio_bytes(avi_t* avi);
long AVI_frame_size(avi_t* avi, long frame);
int AVI_seek_start(avi_t* avi);
int AVI_set_video_position(avi_t* avi, long frame, long* size);
long AVI_read_frame(avi_t* avi, void* buffer, long capacity);
int AVI_set_audio_position(avi_t* avi, long byte);
int AVI_set_audio_frame(avi_t* avi, long frame);
long AVI_read_audio(avi_t* avi, void* buffer, long bytes);
int AVI_repair(const char* path);

const char* AVI_strerror();
void AVI_print_error(const char* text);

enum {
    AVI_ERR_SIZELIM = 1,
    AVI_ERR_OPEN = 2,
    AVI_ERR_READ = 3,
    AVI_ERR_WRITE = 4,
    AVI_ERR_WRITE_INDEX = 5,
    AVI_ERR_CLOSE = 6,
    AVI_ERR_NOT_PERM = 7,
    AVI_ERR_NO_MEM = 8,
    AVI_ERR_NO_AVI = 9,
    AVI_ERR_NO_HDRL = 10,
    AVI_ERR_NO_MOVI = 11,
    AVI_ERR_NO_VIDS = 12,
    AVI_ERR_NO_IDX = 13,
};
