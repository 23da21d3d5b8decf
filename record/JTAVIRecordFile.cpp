/*
 * Reads and writes record frames in AVI files through avilib, with FFmpeg as a second way to read.
 * For reading, Open probes the file with Cherck_Format, which sets m_ffmpeg when avilib answers
 * -8; ReadFrame, SeekByTime and GetTimeRange then go to m_reader, which builds a 40-byte frame
 * head for each packet, and otherwise to m_avi. WriteFrame waits for an 'I' frame, then stores
 * payloads as chunks and passes the heads along beside them. The base class's stream is not opened
 * here, only its shared state is used.
 */
#include "JTAVIRecordFile.h"

#include "avilib.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include "ffmpeg_input.h"

#include <cstring>

using wznet::kJtFrameHeadSize;
using wznet::load_le16;
using wznet::load_le32;
using wznet::load_le64;
using wznet::store_le16;
using wznet::store_le32;
using wznet::store_le64;

namespace jtrec {

namespace {
constexpr const char* kAviTag = "WZ_AVI";
}

int avi_audio_format_tag(uint8_t codec)
{
    switch (codec) {
    case 0: return 0x0001;  // PCM
    case 1: return 0x0006;  // A-law
    case 2: return 0x0007;  // µ-law
    case 3:
    case 35: return 0x0011;  // IMA ADPCM
    case 4: case 5: case 6: case 7:
    case 36: case 37: case 38: case 39: return 0x0045;  // G.726 ADPCM
    case 8: case 9: return 0;
    case 10: return 0x00FF;  // AAC
    case 200: return 0xF1AC;  // FLAC
    // Codes 0 to 10 each have a case, so only higher ones get here, and they take the A-law tag;
    // 12 is one.
    default: return codec > 10 ? 0x0006 : 0;
    }
}

AviFFmpegReader::~AviFFmpegReader() { Close(); }

bool AviFFmpegReader::Open(const char* path)
{
    // A second Open is refused and leaves the first file in use; Close has to come between.
    if (m_open) {
        std::printf("[%s], L:%d again open\n", kAviTag, __LINE__);
        return false;
    }
    if (!ffmpeg_open_input(&m_ctx, path, kAviTag, __LINE__))
        return false;
    m_video = m_audio = -1;
    // The first audio and the first video stream are used. The scan ends at the first stream of
    // another kind, so streams behind it are not considered.
    for (unsigned i = 0; i < m_ctx->nb_streams; ++i) {
        const AVCodecParameters* par = m_ctx->streams[i]->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
            if (m_audio < 0)
                m_audio = static_cast<int>(i);
        } else if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
            if (m_video < 0)
                m_video = static_cast<int>(i);
            // FFmpeg gives the container's duration in microseconds, so TimeRange can hand it on
            // unscaled.
            m_duration = m_ctx->duration;
        } else {
            break;
        }
    }
    av_dump_format(m_ctx, 0, path, 0);
    if (m_audio >= 0) {
        const AVCodecParameters* par = m_ctx->streams[m_audio]->codecpar;
        // Audio that is neither µ-law nor A-law is labelled 10, and video other than H.264 is
        // labelled 8 below.
        m_audioCodec = par->codec_id == AV_CODEC_ID_PCM_MULAW ? 2 : par->codec_id == AV_CODEC_ID_PCM_ALAW ? 1 : 10;
        m_channels = par->ch_layout.nb_channels;
        m_rate = par->sample_rate;
    }
    if (m_video >= 0) {
        const AVCodecParameters* par = m_ctx->streams[m_video]->codecpar;
        m_videoCodec = par->codec_id == AV_CODEC_ID_H264 ? 2 : 8;
        m_width = par->width;
        m_height = par->height;
    }
    m_pkt = av_packet_alloc();
    if (m_pkt == nullptr) {
        // Close does nothing until m_open is set, so the context has to be released here.
        avformat_close_input(&m_ctx);
        return false;
    }
    m_name = path;
    m_keySeen = false;
    m_videoCount = m_audioCount = 0;
    m_open = true;
    return true;
}

// Returns the next audio or video packet as head plus payload. Times come from frame counters, not
// from the packets' own timestamps. Packets of other streams are skipped, and false means the end
// or a read error.
bool AviFFmpegReader::NextFrame(std::vector<uint8_t>& out)
{
    if (!m_open)
        return false;
    while (av_read_frame(m_ctx, m_pkt) >= 0) {
        const int si = m_pkt->stream_index;
        const uint8_t* data = m_pkt->data;
        const size_t size = m_pkt->data != nullptr && m_pkt->size > 0 ? static_cast<size_t>(m_pkt->size) : 0;
        uint8_t head[kJtFrameHeadSize] = {};
        std::memcpy(head, "WZFm", 4);
        if (si == m_video && m_video >= 0) {
            const bool key = (m_pkt->flags & AV_PKT_FLAG_KEY) != 0;
            // Nothing is handed out before the first key frame, since a 'P' frame cannot be
            // decoded without it.
            if (!key && !m_keySeen) {
                av_packet_unref(m_pkt);
                continue;
            }
            m_keySeen = m_keySeen || key;
            ++m_videoCount;
            const AVRational fr = m_ctx->streams[m_video]->avg_frame_rate;
            // The rate is cut to a whole number, 30000/1001 becoming 29. At 25 frames a second,
            // video frame 30 gets 30 * 1000 / 25 = 1200 ms, stored as 1200000 microseconds. An
            // unknown rate gives time 0.
            const int64_t fps = fr.den != 0 ? fr.num / fr.den : 0;
            const uint64_t time = fps > 0 ? uint64_t(m_videoCount) * 1000 / uint64_t(fps) * 1000 : 0;
            head[4] = key ? 'I' : 'P';
            head[5] = m_videoCodec;
            store_le32(head + 8, m_videoCount);
            store_le32(head + 12, static_cast<uint32_t>(size));
            store_le64(head + 16, time);
            store_le64(head + 24, time);
            store_le16(head + 32, static_cast<uint16_t>(m_width));
            store_le16(head + 34, static_cast<uint16_t>(m_height));
            head[36] = 30;
            head[37] = 78;
            head[38] = 1;
            head[39] = 0;
            size_t body = size;
            // A file in the system's layout read this way carries the real head behind the data.
            if (size >= kJtFrameHeadSize && std::memcmp(data + size - kJtFrameHeadSize, "WZFm", 4) == 0) {
                // The stored head replaces the built one whole, then length and times are set
                // again: a 1040-byte packet has a body of 1000, and its time must follow the same
                // counter as the other frames.
                std::memcpy(head, data + size - kJtFrameHeadSize, kJtFrameHeadSize);
                body = size - kJtFrameHeadSize;
                store_le32(head + 12, static_cast<uint32_t>(body));
                store_le64(head + 16, time);
                store_le64(head + 24, time);
            }
            out.assign(head, head + sizeof head);
            out.insert(out.end(), data, data + body);
            av_packet_unref(m_pkt);
            return true;
        }
        // Audio ahead of the first key frame is dropped too, so the output starts with an 'I'
        // frame.
        if (si == m_audio && m_audio >= 0 && m_keySeen) {
            ++m_audioCount;
            const AVRational tb = m_ctx->streams[m_audio]->time_base;
            uint64_t time = 0;
            // Codec 10 advances by a fixed 128000 microseconds a packet. Otherwise a packet counts
            // as one tick of the time base: at 1/50, packet 3 gets 3 * 1000 / 50 = 60 ms, stored
            // as 60000.
            if (m_audioCodec == 10)
                time = uint64_t(m_audioCount) * 128000;
            else if (tb.den != 0)
                time = uint64_t(m_audioCount) * uint64_t(tb.num) * 1000 / uint64_t(tb.den) * 1000;
            const uint32_t len = static_cast<uint32_t>(size + (m_audioCodec != 10 ? 4 : 0));
            head[4] = 'A';
            head[5] = m_audioCodec;
            store_le32(head + 8, m_audioCount);
            store_le32(head + 12, len);
            store_le64(head + 16, time);
            store_le64(head + 24, time);
            store_le32(head + 32, static_cast<uint32_t>(m_rate));
            head[36] = static_cast<uint8_t>(m_channels);
            head[37] = 16;
            store_le16(head + 38, static_cast<uint16_t>(len));
            out.assign(head, head + sizeof head);
            if (m_audioCodec != 10) {
                // The four bytes in front of non-AAC data end with its length in 16-bit units, low
                // byte first: 1000 bytes give 500, stored as F4 01. The head's length fields count
                // these four bytes.
                const uint8_t pack[4] = {0x00, 0x01, static_cast<uint8_t>(size / 2), static_cast<uint8_t>((size / 2) >> 8)};
                out.insert(out.end(), pack, pack + 4);
            }
            out.insert(out.end(), data, data + size);
            av_packet_unref(m_pkt);
            return true;
        }
        av_packet_unref(m_pkt);
    }
    return false;
}

// Works in whole seconds and in the time base of stream 0: 12700000 at 1/25 is cut to 12 s and
// becomes tick 300. FFmpeg goes to a key frame at or before it. The video counter takes the tick,
// so the next video frame is numbered 301; tick and frame number agree when the time base is one
// frame.
bool AviFFmpegReader::Seek(uint64_t time)
{
    if (!m_open) {
        std::printf("[%s], L:%d There is no call open\n", kAviTag, __LINE__);
        return false;
    }
    if (m_ctx->nb_streams == 0)
        return false;
    const AVRational tb = m_ctx->streams[0]->time_base;
    if (tb.num == 0)
        return false;
    const int64_t ts = static_cast<int64_t>(time / 1000000) * tb.den / tb.num;
    if (av_seek_frame(m_ctx, 0, ts, AVSEEK_FLAG_BACKWARD) < 0)
        return false;
    m_videoCount = static_cast<uint32_t>(ts);
    return true;
}

bool AviFFmpegReader::TimeRange(uint64_t& start, uint64_t& end)
{
    if (!m_open) {
        std::printf("[%s], L:%d There is no call open\n", kAviTag, __LINE__);
        std::printf("[%s], L:%d  beginTime:%lld  endTime:%lld\n", kAviTag, __LINE__, 0LL, 0LL);
        return false;
    }
    start = 0;
    // An unknown duration is negative in FFmpeg and becomes 0, which GetTimeRange then reports as
    // a failure.
    end = m_duration > 0 ? static_cast<uint64_t>(m_duration) : 0;
    return true;
}

void AviFFmpegReader::Close()
{
    if (!m_open)
        return;
    av_packet_free(&m_pkt);
    avformat_close_input(&m_ctx);
    m_open = false;
}

}  // namespace jtrec

CWZAVIRecordFile::CWZAVIRecordFile() = default;

// Finishes a file that was not closed explicitly; the base destructor knows nothing of m_avi.
CWZAVIRecordFile::~CWZAVIRecordFile() { Close(); }

// Reads one frame as a trial: -2 if avilib cannot open the file, 1 if FFmpeg has to read it, 0
// otherwise. Other read errors also give 0, so such a file opens and fails later in ReadFrame.
int CWZAVIRecordFile::Cherck_Format(const char* path)
{
    avi_t* avi = AVI_open_input_file(path, 1);
    if (avi == nullptr)
        return -2;
    std::vector<uint8_t> buf(jtrec::kMaxFrameBytes);
    const int rc = AVI_read_data(avi, buf.data(), static_cast<long>(buf.size()));
    AVI_close(avi);
    if (rc == -8) {
        m_ffmpeg = true;
        return 1;
    }
    return 0;
}

int CWZAVIRecordFile::Open(const char* path, bool read, const char*, bool, const backupspecialinfo_t*, bool, int)
{
    // Runs before m_ffmpeg is cleared, because Close uses that flag to decide whether the reader
    // needs closing.
    Close();
    if (path == nullptr)
        return -1;
    m_ffmpeg = false;
    m_firstSeen = false;
    m_formatChanged = false;
    m_audioSet = false;
    if (read) {
        const int format = Cherck_Format(path);
        if (format == -2)
            return -1;
        if (format == 1) {
            // If this fails m_ffmpeg stays set, but the reader is not open, so reads return -1
            // until the next Close clears the flag.
            if (!ffmpeg_load::s_ffmpeg_init_success || !m_reader.Open(path))
                return -1;
        } else {
            // Opened afresh, since the trial read had moved its own handle past the first frame.
            m_avi = AVI_open_input_file(path, 1);
            if (m_avi == nullptr)
                return -1;
        }
    } else {
        m_avi = AVI_open_output_file(path);
        if (m_avi == nullptr)
            return -1;
    }
    m_waitKeyFrame = true;
    m_startTime = m_endTime = 0;
    m_frame.clear();
    m_readMode = read;
    return 0;
}

int CWZAVIRecordFile::Close()
{
    int rc = 0;
    if (m_avi != nullptr) {
        rc = AVI_close(m_avi);
        m_avi = nullptr;
    }
    if (m_ffmpeg) {
        m_reader.Close();
        m_ffmpeg = false;
    }
    m_frame.clear();
    m_frame.shrink_to_fit();
    // Called for its state, not for a stream: CrossDay's memory and the scratch frame must not
    // carry over to the next file. It runs even if AVI_close failed, and that failure is still
    // reported.
    const int base = CBaseRecordFile::Close();
    return rc != 0 ? -1 : base;
}

// Returns 0 when the frame was stored or skipped, 2 when it was stored and the day changed, -1 on
// failure. The tail is ignored and size is left as it was.
int CWZAVIRecordFile::WriteFrame(void* frame, int& size, const JTFrameTail*)
{
    if (m_avi == nullptr || m_readMode || frame == nullptr || size < static_cast<int>(kJtFrameHeadSize))
        return -1;
    const uint8_t* bytes = static_cast<const uint8_t*>(frame);
    const uint32_t len = load_le32(bytes + 12);
    // Added in 64 bits, so a length near 2^32 cannot wrap round and pass.
    if (static_cast<uint64_t>(len) + kJtFrameHeadSize > static_cast<uint64_t>(size) || len > 0x7FFFFF00u)
        return -1;
    const uint8_t type = bytes[4];
    const uint64_t time = load_le64(bytes + 16);
    const bool audio = type == 'A';
    if (!audio) {
        // The first video head is the reference for codec and picture size; going from 1920x1080
        // to 1280x720 sets m_formatChanged until the next Open. Frames dropped by the key-frame
        // wait below count as well.
        if (!m_firstSeen) {
            m_firstSeen = true;
            std::memcpy(m_firstHead, bytes, kJtFrameHeadSize);
        } else if (bytes[5] != m_firstHead[5] || std::memcmp(bytes + 32, m_firstHead + 32, 4) != 0) {
            m_formatChanged = true;
        }
    }
    // Everything before the first 'I', audio included, is dropped with result 0. That 'I' sets the
    // start time, and each later frame of either kind moves the end time.
    if (m_waitKeyFrame) {
        if (type != 'I')
            return 0;
        m_waitKeyFrame = false;
        m_startTime = m_endTime = time;
    } else {
        m_endTime = time;
    }
    const uint8_t* payload = bytes + kJtFrameHeadSize;
    if (audio) {
        // Length of one audio pack with its 4-byte header; a payload may hold several packs. At 4
        // or less there is no data to store.
        const uint32_t pack = load_le16(bytes + 38);
        if (pack <= 4)
            return 0;
        if (!m_audioSet) {
            const uint8_t codec = bytes[5];
            int bits;
            long bitrate;
            const long rate = static_cast<long>(load_le32(bytes + 32));
            // With 16 in the head's bits field, A-law and µ-law at 8000 Hz get 8 bits and 64000
            // bit/s. Other codecs get 4 bits and a rate from the pack size: 164 gives 160 * 8000 /
            // 40 = 32000, and 248 gives 244 * 8000 / 60 = 32533.
            if (codec == 1 || codec == 2) {
                bits = bytes[37] / 2;
                bitrate = rate * bits;
            } else {
                bits = bytes[37] / 4;
                bitrate = static_cast<long>(pack - 4) * 8000 / (pack == 248 ? 60 : 40);
            }
            // The audio format is set once per file, from the first audio frame with data; later
            // changes do not alter it.
            AVI_set_audio(m_avi, bytes[36], rate, bits, static_cast<int>(pack - 4), bitrate,
                          jtrec::avi_audio_format_tag(codec));
            m_audioSet = true;
        }
        // Side data for each chunk: the frame's head, its length cut to one pack, then that pack's
        // own 4-byte header, which the chunk leaves out.
        uint8_t extra[48] = {};
        std::memcpy(extra, bytes, kJtFrameHeadSize);
        store_le32(extra + 12, pack);
        // A payload of 328 with packs of 164 makes two chunks of 160 bytes. A remainder shorter
        // than a pack is not written. With len at most 0x7FFFFF00 and pack at most 65535, off +
        // pack cannot wrap.
        for (uint32_t off = 0; off + pack <= len; off += pack) {
            std::memcpy(extra + 40, payload + off, 4);
            if (AVI_write_audio(m_avi, payload + off + 4, static_cast<long>(pack - 4), extra, sizeof extra) != 0)
                return -1;
        }
        return 0;
    }
    // The first frame past the key-frame wait is an 'I', so the video format is set before any
    // chunk, audio included. Codecs other than H.265 and MJPEG are marked H264.
    if (AVI_video_frames(m_avi) == 0 && type == 'I') {
        const wznet::JtVideoCodec vc = wznet::jt_video_codec(bytes[5]);
        const char* fourcc = vc == wznet::JtVideoCodec::h265 ? "hvc1" : vc == wznet::JtVideoCodec::mjpeg ? "MJPG" : "H264";
        AVI_set_video(m_avi, load_le16(bytes + 32), load_le16(bytes + 34), bytes[36], fourcc, 12);
    }
    // The chunk holds the payload and 40 more bytes: zeros, or a copy of the head once the
    // format has changed (the reader drops either).
    m_frame.resize(len + kJtFrameHeadSize);
    std::memcpy(m_frame.data(), payload, len);
    // m_frame may still hold bytes of an earlier frame, so the last 40 are written in both cases.
    if (m_formatChanged)
        std::memcpy(m_frame.data() + len, bytes, kJtFrameHeadSize);
    else
        std::memset(m_frame.data() + len, 0, kJtFrameHeadSize);
    if (AVI_write_frame(m_avi, m_frame.data(), static_cast<long>(m_frame.size()), type == 'I', bytes,
                        static_cast<int>(kJtFrameHeadSize)) != 0)
        return -1;
    // CrossDay counts its calls and is asked for 'I' frames only, so the day is compared at every
    // fifth one. The frame is already stored when 2 is returned.
    if (type == 'I' && CrossDay(time))
        return 2;
    return 0;
}

int CWZAVIRecordFile::ReadFrame(void* frame, int& size)
{
    if (!m_readMode || frame == nullptr || size <= 0)
        return -1;
    if (m_ffmpeg) {
        // NextFrame has moved on by the time the size is checked, so a frame too large for the
        // caller is skipped, not offered again.
        if (!ffmpeg_load::s_ffmpeg_init_success || !m_reader.IsOpen() || !m_reader.NextFrame(m_frame) ||
            m_frame.size() > static_cast<size_t>(size))
            return -1;
        std::memcpy(frame, m_frame.data(), m_frame.size());
        size = static_cast<int>(m_frame.size());
        return 0;
    }
    if (m_avi == nullptr)
        return -1;
    const int rc = AVI_read_data(m_avi, frame, size);
    if (rc <= 0)
        return -1;
    // Taken from the head's length field, without the padding to 8 that the base class's ReadFrame
    // adds.
    size = static_cast<int>(load_le32(static_cast<uint8_t*>(frame) + 12) + kJtFrameHeadSize);
    return 0;
}

int CWZAVIRecordFile::SeekByTime(uint64_t time)
{
    if (m_ffmpeg)
        return m_readMode && ffmpeg_load::s_ffmpeg_init_success && m_reader.Seek(time) ? 0 : -1;
    if (m_avi == nullptr || !m_readMode)
        return -1;
    // The 0 below says the request went to avilib, not that time lies within the file.
    AVI_seek_by_time(m_avi, time);
    return 0;
}

int CWZAVIRecordFile::GetTimeRange(uint64_t& start, uint64_t& end)
{
    if (m_ffmpeg && m_readMode) {
        if (!ffmpeg_load::s_ffmpeg_init_success || !m_reader.TimeRange(start, end) || start == end)
            return -1;
        return 0;
    }
    if (m_readMode) {
        if (m_avi == nullptr)
            return -1;
        AVI_get_time_range(m_avi, start, end);
        return 0;
    }
    // A writer reports the span accepted so far, 0 to 0 before its first 'I' frame; the values
    // stay until the next Open.
    start = m_startTime;
    end = m_endTime;
    return 0;
}

// Key frames are not indexed for AVI: the count is 0 and seeking by index fails.
int CWZAVIRecordFile::GetKeyFrameCount() { return 0; }
int CWZAVIRecordFile::SeekByKeyFrameIndex(int) { return -1; }
