/*
 * Stores recordings as MP4 and hands them back as frames, each a 40-byte head followed by its
 * payload. Writing goes through m_muxer. Reading tries m_demuxer first and, when that answers -1
 * or -2, changes to mp4_ffmpeg_reader, which builds the heads itself from libavformat packets.
 * m_ffmpeg records which of the two is reading, and the read and seek methods branch on it. Open
 * must succeed before frames can move, and it closes whatever was open before.
 */
#include "JTMP4RecordFile.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include "ffmpeg_input.h"
#include "jt_extra_data.h"
#include "mp4_parameter_sets.h"

#include <algorithm>
#include <cstring>

using jtrec::ffmpeg_open_input;
using wznet::store_le16;
using wznet::store_le32;
using wznet::store_le64;

namespace {
constexpr const char* kMp4Tag = "WZ_MP4";
}

mp4_ffmpeg_reader::~mp4_ffmpeg_reader() { close(); }

bool mp4_ffmpeg_reader::open(const char* path)
{
    // A reader serves one open only: m_opened is not cleared again, not even by close(), so the
    // owner makes a new object for each file.
    if (m_opened) {
        std::printf("[%s], L:%d again open\n", kMp4Tag, __LINE__);
        return false;
    }
    m_opened = true;
    m_path = path;
    if (!ffmpeg_open_input(&m_ctx, path, kMp4Tag, __LINE__))
        return false;
    for (unsigned i = 0; i < m_ctx->nb_streams; ++i) {
        const AVStream* st = m_ctx->streams[i];
        if (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
            m_audio = static_cast<int>(i);
        } else if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            m_video = static_cast<int>(i);
            // The duration comes from the video stream, in milliseconds. A stream that states none
            // leaves it 0, and time_range then ends at 0.
            if (st->time_base.num > 0 && st->time_base.den > 0 && st->duration > 0)
                m_durationMs = av_rescale_q(st->duration, st->time_base, AVRational{1, 1000});
        } else {
            break;
        }
    }
    av_dump_format(m_ctx, 0, path, 0);
    if (m_audio >= 0) {
        const AVCodecParameters* par = m_ctx->streams[m_audio]->codecpar;
        m_audioCodec = par->codec_id == AV_CODEC_ID_PCM_MULAW ? 2 : par->codec_id == AV_CODEC_ID_PCM_ALAW ? 1 : 10;
        m_channels = static_cast<uint8_t>(std::min(par->ch_layout.nb_channels, 255));
        m_rate = static_cast<uint32_t>(par->sample_rate);
        // ADTS carries the real profile and rate index: a fixed "main profile, 16 or 8 kHz" header
        // would make every other AAC stream undecodable. What ADTS cannot describe is not read.
        static const uint32_t rates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                           22050, 16000, 12000, 11025, 8000,  7350};
        // find gives 13 for a rate outside the table, which the check below turns away; 44100
        // gives index 4.
        m_adtsIndex = static_cast<uint8_t>(std::find(rates, rates + 13, m_rate) - rates);
        // ADTS has two bits for the profile, so only 0 to 3 fit; anything else goes out as 1, AAC
        // LC.
        m_adtsProfile = par->profile >= 0 && par->profile <= 3 ? static_cast<uint8_t>(par->profile) : 1;
        // With m_audio at -1, next_frame skips the audio packets and the video can still be read.
        // PCM, codecs 1 and 2, needs no ADTS header and is kept.
        if (m_audioCodec == 10 && (m_adtsIndex >= 13 || m_channels > 7 || par->codec_id != AV_CODEC_ID_AAC))
            m_audio = -1;
    }
    if (m_video < 0) {
        std::printf("[%s], L:%d no video stream\n", kMp4Tag, __LINE__);
        avformat_close_input(&m_ctx);
        return false;
    }
    if (m_video >= 0) {
        const AVCodecParameters* par = m_ctx->streams[m_video]->codecpar;
        m_videoCodec = par->codec_id == AV_CODEC_ID_H264 ? 2 : par->codec_id == AV_CODEC_ID_MJPEG ? 4 : 8;
        m_width = static_cast<uint16_t>(par->width);
        m_height = static_cast<uint16_t>(par->height);
        // A standard MP4 keeps SPS/PPS (and VPS) only in its avcC/hvcC record: key frames get
        // them in front, or the decoder has nothing to start from.
        if (m_videoCodec != 4 && par->extradata != nullptr && par->extradata_size > 0)
            m_paramSets = jtrec::annexb_parameter_sets(m_videoCodec == 8, par->extradata,
                                                       static_cast<size_t>(par->extradata_size));
    }
    // Until m_open is set, close() does nothing, so a failure here has to close the context
    // itself.
    m_pkt = av_packet_alloc();
    if (m_pkt == nullptr) {
        avformat_close_input(&m_ctx);
        return false;
    }
    m_open = true;
    return true;
}

void mp4_ffmpeg_reader::close()
{
    if (!m_open)
        return;
    av_packet_free(&m_pkt);
    avformat_close_input(&m_ctx);
    m_open = false;
}

bool mp4_ffmpeg_reader::next_frame(std::vector<uint8_t>& out)
{
    if (!m_open)
        return false;
    // Keeps reading past packets of other streams and audio that cannot be wrapped; each packet is
    // released before the next read reuses m_pkt.
    while (av_read_frame(m_ctx, m_pkt) >= 0) {
        const int si = m_pkt->stream_index;
        if ((si != m_video && si != m_audio) || si < 0) {
            av_packet_unref(m_pkt);
            continue;
        }
        const AVRational tb = m_ctx->streams[si]->time_base;
        // The decoding time stands in when a packet has no presentation time. Heads carry
        // microseconds: pts 90000 in a 1/90000 time base becomes 1000000. A negative or missing
        // time becomes 0.
        const int64_t pts = m_pkt->pts != AV_NOPTS_VALUE ? m_pkt->pts : m_pkt->dts;
        const uint64_t time = pts >= 0 && tb.num > 0 ? static_cast<uint64_t>(av_rescale_q(pts, tb, AVRational{1, 1000000}))
                                                     : 0;
        const uint8_t* data = m_pkt->data;
        const size_t size = m_pkt->data != nullptr && m_pkt->size > 0 ? static_cast<size_t>(m_pkt->size) : 0;
        uint8_t head[40] = {};
        std::memcpy(head, "WZFm", 4);
        store_le64(head + 16, time);
        store_le64(head + 24, time);
        if (si == m_video) {
            ++m_videoNo;
            head[4] = m_pkt->flags == AV_PKT_FLAG_KEY ? 'I' : 'P';
            head[5] = m_videoCodec;
            store_le32(head + 8, static_cast<uint32_t>(m_videoNo));
            store_le16(head + 32, m_width);
            store_le16(head + 34, m_height);
            head[36] = 0x1E;
            head[37] = 0x4E;
            head[38] = 0x01;
            size_t body = size;
            // Some video packets end in a complete 40-byte head of their own. It replaces the one
            // built above and is cut off the payload, but the times stay those of the container,
            // so that they agree with seek.
            if (size >= 40 && std::memcmp(data + size - 40, "WZFm", 4) == 0) {
                std::memcpy(head, data + size - 40, 40);
                body = size - 40;
                store_le64(head + 16, time);
                store_le64(head + 24, time);
            }
            out.assign(head, head + 40);
            out.insert(out.end(), data, data + body);
            // MJPEG, codec 4, has no length prefixes to convert. For the others the conversion
            // works in place, because a length and a start code both take four bytes.
            if (m_videoCodec != 4) {
                // 4-byte big-endian lengths that fill the packet exactly become start codes.
                if (wz_write_mp4_to_annexb(out.data() + 40, body) != body) {
                    std::printf("[%s], L:%d video data error\n", kMp4Tag, __LINE__);
                    av_packet_unref(m_pkt);
                    return false;
                }
            }
            out.resize(40 + body);
            // The codec is compared again because a head taken from the packet's end may name
            // another one, for which these parameter sets would be wrong. Key frames that bring
            // their own SPS are left alone.
            if (head[4] == 'I' && !m_paramSets.empty() && out[5] == m_videoCodec &&
                !jtrec::annexb_has_sps(m_videoCodec == 8, out.data() + 40, body)) {
                out.insert(out.begin() + 40, m_paramSets.begin(), m_paramSets.end());
                body += m_paramSets.size();
            }
            // The length is stored last, as the parameter sets may just have made the payload
            // longer.
            store_le32(out.data() + 12, static_cast<uint32_t>(body));
        } else {
            ++m_audioNo;
            head[4] = 'A';
            head[5] = m_audioCodec;
            store_le32(head + 8, static_cast<uint32_t>(m_audioNo));
            out.assign(head, head + 40);
            if (m_audioCodec == 10) {
                if (size + 7 > 8191) {  // longer than an ADTS frame can say
                    // The number is given back, so that a dropped packet leaves no gap in the
                    // audio count.
                    --m_audioNo;
                    av_packet_unref(m_pkt);
                    continue;
                }
                const uint32_t len = static_cast<uint32_t>(size + 7);
                const uint8_t sfi = m_adtsIndex;
                // The 13-bit frame length counts the header too and is spread over three bytes. A
                // 198-byte packet gives 205: the top bits are 0, then 205 >> 3 is 25, and the low
                // bits 5 become 0xBF together with the filler 0x1F.
                const uint8_t adts[7] = {0xFF, 0xF1, static_cast<uint8_t>((m_adtsProfile << 6) | (sfi << 2) | ((m_channels >> 2) & 1)),
                                         static_cast<uint8_t>(((m_channels & 3) << 6) | ((len >> 11) & 3)),
                                         static_cast<uint8_t>(len >> 3), static_cast<uint8_t>(((len & 7) << 5) | 0x1F), 0xFC};
                out.insert(out.end(), adts, adts + 7);
            } else {
                // PCM gets a four-byte prefix whose last two bytes hold half the packet size, low
                // byte first: 320 bytes give 160, stored as 0xA0 0x00.
                const uint8_t pack[4] = {0x00, 0x01, static_cast<uint8_t>(size / 2), static_cast<uint8_t>((size / 2) >> 8)};
                out.insert(out.end(), pack, pack + 4);
            }
            out.insert(out.end(), data, data + size);
            // The length covers the ADTS header or PCM prefix as well as the samples, and is
            // stored twice, at 12 and again in 16 bits at 38.
            const uint32_t len = static_cast<uint32_t>(out.size() - 40);
            store_le32(out.data() + 12, len);
            store_le32(out.data() + 32, m_rate);
            out[36] = m_channels;
            out[37] = 16;
            store_le16(out.data() + 38, static_cast<uint16_t>(len));
        }
        av_packet_unref(m_pkt);
        return true;
    }
    return false;
}

bool mp4_ffmpeg_reader::seek(int64_t seconds)
{
    if (!m_open || m_video < 0)
        return false;
    const AVRational tb = m_ctx->streams[m_video]->time_base;
    if (tb.num <= 0)
        return false;
    // Ten seconds become 900000 in a 1/90000 time base. The backward flag lands on a key frame at
    // or before that point, so decoding can start there. Frame numbers go on counting after a
    // seek.
    const int64_t ts = av_rescale_q(seconds, AVRational{1, 1}, tb);
    return av_seek_frame(m_ctx, m_video, ts, AVSEEK_FLAG_BACKWARD) >= 0;
}

bool mp4_ffmpeg_reader::time_range(uint64_t& start, uint64_t& end)
{
    if (!m_open)
        return false;
    start = 0;
    end = static_cast<uint64_t>(m_durationMs) * 1000;
    return true;
}

CWZMP4RecordFile::~CWZMP4RecordFile() { Close(); }

int CWZMP4RecordFile::Open(const char* path, bool read, const char*, bool, const backupspecialinfo_t*, bool, int)
{
    Close();
    m_writer = false;
    if (path == nullptr)
        return -1;
    m_ffmpeg = false;
    if (read) {
        const int rc = m_demuxer.open(path);
        if (rc == -1 || rc == -2) {
            m_demuxer.close();
            // m_demuxer is closed before libavformat opens the same path. If the fallback fails as
            // well, m_reading stays false, so the read methods refuse to work until another Open.
            m_ffmpeg = true;
            m_fallback = std::make_unique<mp4_ffmpeg_reader>();
            if (!ffmpeg_load::s_ffmpeg_init_success || !m_fallback->open(path))
                return -1;
        } else if (rc != 0) {
            return rc;
        }
        m_reading = true;
    } else {
        const int rc = m_muxer.open(path);
        if (rc != 0)
            return rc;
        m_writing = m_writer = true;
    }
    m_waitKeyFrame = true;
    m_started = false;
    m_startTime = m_endTime = 0;
    m_readMode = read;
    return 0;
}

int CWZMP4RecordFile::Close()
{
    int rc = 0;
    if (m_writing)
        rc = m_muxer.close();
    if (m_reading) {
        m_demuxer.close();
        if (m_fallback)
            m_fallback->close();
    }
    // Dropping the reader is needed because it cannot be opened twice. m_writer and the times are
    // left as they are for GetTimeRange.
    m_fallback.reset();
    m_writing = m_reading = false;
    const int base = CBaseRecordFile::Close();
    // The base class is closed even when the muxer failed, and the muxer's failure decides the
    // result.
    return rc != 0 ? -1 : base;
}

int CWZMP4RecordFile::WriteFrame(void* frame, int& size, const JTFrameTail*)
{
    if (!m_writing || frame == nullptr || size < 40)
        return -1;
    const uint8_t* f = static_cast<const uint8_t*>(frame);
    const uint64_t time = wznet::load_le64(f + 16);
    // Video waits for its first key frame; audio is kept, so that an audio-only stream still gives
    // a playable file.
    const bool audio = f[4] == 'A';
    if (m_waitKeyFrame && !audio) {
        if (f[4] != 'I')
            return 0;
        m_waitKeyFrame = false;
    }
    // A flag marks the first stored frame, so a frame time of 0 is still a valid start.
    if (!m_started) {
        m_started = true;
        m_startTime = time;
    }
    m_endTime = time;
    if (m_muxer.WriteFrame(frame, size) != 0)
        return -1;
    // 2 tells the caller that CrossDay holds for this frame's time; the frame itself is already
    // stored.
    return CrossDay(m_endTime) ? 2 : 0;
}

int CWZMP4RecordFile::ReadFrame(void* frame, int& size)
{
    if (!m_reading || frame == nullptr || size <= 0)
        return -1;
    // size comes in as the room in the buffer and goes out as the bytes delivered, so it is 0
    // after a failure below. A fallback frame too large for the buffer gives -1, with the reader
    // already past it.
    const size_t capacity = static_cast<size_t>(size);
    size = 0;
    if (m_ffmpeg) {
        if (!ffmpeg_load::s_ffmpeg_init_success || !m_fallback || !m_fallback->next_frame(m_frame) ||
            m_frame.size() > capacity)
            return -1;
        std::memcpy(frame, m_frame.data(), m_frame.size());
        size = static_cast<int>(m_frame.size());
        return 0;
    }
    return m_demuxer.ReadFrame(frame, size, capacity) == 0 ? 0 : -1;
}

int CWZMP4RecordFile::SeekByTime(uint64_t time)
{
    if (!m_reading)
        return -1;
    // The fallback seeks in whole seconds: 12700000 microseconds become 12.
    if (m_ffmpeg)
        return ffmpeg_load::s_ffmpeg_init_success && m_fallback && m_fallback->seek(static_cast<int64_t>(time / 1000000)) ? 0 : -1;
    return m_demuxer.SeekByTime(time);
}

int CWZMP4RecordFile::GetTimeRange(uint64_t& start, uint64_t& end)
{
    // A writer keeps its range after Close: the recording's stop reads it from the closed file.
    if (m_writer) {
        start = m_startTime;
        end = m_endTime;
        return 0;
    }
    if (!m_reading)
        return -1;
    if (m_ffmpeg)
        return ffmpeg_load::s_ffmpeg_init_success && m_fallback && m_fallback->time_range(start, end) ? 0 : -1;
    return m_demuxer.GetTimeRange(start, end);
}

int CWZMP4RecordFile::GetKeyFrameCount()
{
    // The fallback keeps no key frame index, hence a count of 0.
    return m_reading && !m_ffmpeg ? m_demuxer.GetKeyFrameCount() : 0;
}

int CWZMP4RecordFile::SeekByKeyFrameIndex(int index)
{
    if (m_writing)
        return 0;
    if (!m_reading)
        return -1;
    // Without an index the number is taken as seconds from the start: 5 seeks to the fifth second.
    if (m_ffmpeg)
        return ffmpeg_load::s_ffmpeg_init_success && m_fallback && m_fallback->seek(index) ? 0 : -1;
    return m_demuxer.SeekByKeyFrameIndex(index);
}
