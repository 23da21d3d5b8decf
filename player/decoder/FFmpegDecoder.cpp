/*
 * Turns one compressed H.264, H.265 or MJPEG frame into at most one picture per call. Decode opens
 * the codec on the first frame, copies the payload into a packet, sends it and moves what the
 * codec gives back into m_ready, from which TakePicture hands out the oldest. Drain empties the
 * same queue at the end of a stream. The planes given to the caller belong to m_frame, so they
 * last only until the next picture is taken or the decoder is reset.
 */
#include "decoder/FFmpegDecoder.h"

#include "core/PlayLog.h"
#include "jt_extra_data.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cstdio>
#include <cstring>

namespace {

// 0 stands for a codec byte with no decoder here; Init turns it into JT_DEC_FAILED.
int codec_id_of(uint8_t codec)
{
    switch (wznet::jt_video_codec(codec)) {
    case wznet::JtVideoCodec::h264: return AV_CODEC_ID_H264;
    case wznet::JtVideoCodec::h265: return AV_CODEC_ID_HEVC;
    case wznet::JtVideoCodec::mjpeg: return AV_CODEC_ID_MJPEG;
    default: return 0;
    }
}

// Decode asks this before is_length_prefixed, because a start code also reads as a length of 1: 00
// 00 00 01 67 would pass as one prefixed unit of a single byte.
bool begins_with_start_code(const uint8_t* p, size_t n)
{
    return n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1;
}

// True when the payload is made of whole 4-byte big-endian length-prefixed units.
bool is_length_prefixed(const uint8_t* p, size_t n)
{
    size_t at = 0;
    // For 00 00 00 02 AA BB 00 00 00 01 CC, n is 11: the first length 2 moves at to 6, the second
    // length 1 moves it to 11, and at == n gives true. The loop condition keeps n - at - 4 from
    // wrapping below zero.
    while (n - at >= 4) {
        const size_t len = (size_t(p[at]) << 24) | (size_t(p[at + 1]) << 16) | (size_t(p[at + 2]) << 8) | p[at + 3];
        if (len == 0 || len > n - at - 4)
            return false;
        at += 4 + len;
    }
    return at == n && n > 0;
}

}  // namespace

CFFmpegDecoder::CFFmpegDecoder(bool creator_flag, bool hardware_requested)
    : CBaseDecoder(1, creator_flag), m_hardwareRequested(hardware_requested)
{
    UnInit();
}

CFFmpegDecoder::~CFFmpegDecoder()
{
    UnInit();
    // UnInit keeps the packet so that it can be used again after a new Init; it goes only with the
    // decoder.
    av_packet_free(&m_packet);
}

void CFFmpegDecoder::ResetDecoder()
{
    for (AVFrame* f : m_ready)
        av_frame_free(&f);
    // The loop frees through a copy of each pointer, so the deque holds stale pointers until it is
    // cleared.
    m_ready.clear();
    av_frame_free(&m_frame);
    avcodec_free_context(&m_ctx);
    m_opened = false;
    m_draining = false;
    if (m_hardware) {
        std::lock_guard<std::mutex> lock(s_ffmpeg_mutex);
        if (s_ffmpeg_cur_hardware_decode_num > 0)
            --s_ffmpeg_cur_hardware_decode_num;
    }
}

int32_t CFFmpegDecoder::UnInit()
{
    // This comes before m_hardware is cleared, because ResetDecoder tests that flag.
    ResetDecoder();
    m_codecId = 0;
    m_hardware = false;
    m_enabled = true;
    m_width = m_height = m_frameRate = 0;
    return 0;
}

int32_t CFFmpegDecoder::Init(const __JT_FRAME_S__* head)
{
    // Decode calls Init for each frame, so an open codec must return at once. The values of later
    // heads are not taken over until ResetDecoder or UnInit has closed the codec.
    if (m_opened)
        return JT_DEC_OK;
    if (!s_ffmpeg_init_success || head == nullptr)
        return JT_DEC_FAILED;
    m_width = head->video.width;
    m_height = head->video.height;
    m_frameRate = head->video.fps;
    m_channel = head->channel;
    m_codecByte = head->codec;
    m_codecId = codec_id_of(head->codec);
    if (m_codecId == 0 || !m_enabled)
        return JT_DEC_FAILED;
    if (m_codecId == AV_CODEC_ID_MJPEG)
        m_hardware = false;
    const AVCodec* codec = avcodec_find_decoder(static_cast<AVCodecID>(m_codecId));
    if (codec == nullptr)
        return JT_DEC_FAILED;
    if (m_frame == nullptr)
        m_frame = av_frame_alloc();
    if (m_packet == nullptr)
        m_packet = av_packet_alloc();
    if (m_ctx == nullptr)
        m_ctx = avcodec_alloc_context3(codec);
    if (m_ctx == nullptr || m_frame == nullptr || m_packet == nullptr) {
        std::printf("[%s ch:%d this:%p] ===dravo [resources shortage] avcodec_alloc_context3, type:%d, w:%d, h:%d, ch:%d\n",
                    "null", m_channel, static_cast<void*>(this), head->codec, m_width, m_height, head->channel);
        return JT_DEC_RESOURCES;
    }
    // One thread per decoder: instances run side by side, and pictures leave in the order given.
    m_ctx->thread_count = 1;
    int rc;
    {
        // The lock is shared by all decoders, so only one codec opens at a time; decoding itself
        // runs without it.
        std::lock_guard<std::mutex> lock(s_ffmpeg_mutex);
        rc = avcodec_open2(m_ctx, codec, nullptr);
    }
    if (rc < 0) {
        std::printf("[%s ch:%d this:%p] ===dravo [resources shortage] avcodec_open2, type:%d, w:%d, h:%d, ch:%d\n", "null",
                    m_channel, static_cast<void*>(this), head->codec, m_width, m_height, head->channel);
        // A context that failed to open is dropped, so the next Init starts with a new one.
        avcodec_free_context(&m_ctx);
        return JT_DEC_RESOURCES;
    }
    m_opened = true;
    return JT_DEC_OK;
}

int32_t CFFmpegDecoder::DecodeFrame(__JT_FRAME_S__* frame, __JT_DEC_FRAME_S__* dec)
{
    // Read before decoding, because TakePicture sets the flag: the call that yields the first
    // picture still writes its end line, and later calls write neither.
    const bool log = !m_firstPictureLogged && frame != nullptr;
    if (log)
        jtplay::PlayLog::Write("===dravo ffmpeg decoder channel:%d, begin", m_channel);
    const int32_t rc = Decode(frame, dec);
    if (log)
        jtplay::PlayLog::Write("===dravo ffmpeg decoder channel:%d, end, ret:%d", m_channel, rc);
    return rc;
}

int32_t CFFmpegDecoder::DecodeFrameAU(__JT_FRAME_S__* frame, __JT_DEC_FRAME_S__* dec)
{
    m_hardware = false;
    return Decode(frame, dec);
}

void CFFmpegDecoder::ReceiveAll()
{
    for (;;) {
        AVFrame* f = av_frame_alloc();
        if (f == nullptr)
            return;
        if (avcodec_receive_frame(m_ctx, f) < 0) {
            av_frame_free(&f);
            return;
        }
        m_ready.push_back(f);
    }
}

int32_t CFFmpegDecoder::Decode(__JT_FRAME_S__* frame, __JT_DEC_FRAME_S__* dec)
{
    if (frame == nullptr || dec == nullptr)
        return JT_DEC_FAILED;
    const int32_t rc = Init(frame);
    if (rc != 0)
        return rc;
    if (m_draining) {
        // A new stream after an end of stream: pictures still queued stay queued.
        avcodec_flush_buffers(m_ctx);
        m_draining = false;
    }
    uint8_t* payload = reinterpret_cast<uint8_t*>(frame) + wznet::kJtFrameHeadSize;
    const size_t len = frame->FrameSize;
    // The upper bound keeps the length positive when it is cast to int for av_new_packet.
    if (len == 0 || len > 0x7FFFFFF0u)
        return JT_DEC_FAILED;
    // An MP4 sample (length prefixes) is turned into start-code form before the codec sees it.
    if (m_codecId != AV_CODEC_ID_MJPEG && !begins_with_start_code(payload, len) && is_length_prefixed(payload, len))
        wz_write_mp4_to_annexb(payload, len);
    // A packet of our own: libavcodec wants zeroed padding behind the data.
    av_packet_unref(m_packet);
    if (av_new_packet(m_packet, static_cast<int>(len)) < 0)
        return JT_DEC_RESOURCES;
    std::memcpy(m_packet->data, payload, len);
    m_packet->pts = static_cast<int64_t>(frame->pts);
    m_packet->dts = AV_NOPTS_VALUE;
    m_packet->pos = -1;
    int sent = avcodec_send_packet(m_ctx, m_packet);
    // EAGAIN means the codec takes no more input until its pictures are read. If reading brings
    // none, the loop ends instead of spinning, and the frame counts as failed.
    while (sent == AVERROR(EAGAIN)) {
        const size_t before = m_ready.size();
        ReceiveAll();
        if (m_ready.size() == before)
            break;
        sent = avcodec_send_packet(m_ctx, m_packet);
    }
    av_packet_unref(m_packet);
    if (sent < 0)
        return JT_DEC_FAILED;
    // One packet may release several pictures or none. Extra ones wait in m_ready for later calls,
    // and an empty queue gives JT_DEC_NO_PICTURE.
    ReceiveAll();
    return TakePicture(dec);
}

int32_t CFFmpegDecoder::Drain(__JT_DEC_FRAME_S__* dec)
{
    if (!m_opened || dec == nullptr)
        return JT_DEC_NO_PICTURE;
    if (!m_draining) {
        // A null packet tells the codec that the stream has ended, so it releases the pictures it
        // held back. It is sent once per stream; with two pictures left, three calls return 0, 0
        // and -3, and the third flushes the codec for new input.
        if (avcodec_send_packet(m_ctx, nullptr) == 0)
            ReceiveAll();
        m_draining = true;
    }
    const int32_t rc = TakePicture(dec);
    if (rc != JT_DEC_OK && m_draining) {
        avcodec_flush_buffers(m_ctx);
        m_draining = false;
    }
    return rc;
}

int32_t CFFmpegDecoder::TakePicture(__JT_DEC_FRAME_S__* dec)
{
    if (m_ready.empty())
        return JT_DEC_NO_PICTURE;
    // This releases the previous picture, so plane pointers handed out for it are no longer valid.
    // The queued frame's buffers are then moved, not copied, into m_frame.
    av_frame_unref(m_frame);
    av_frame_move_ref(m_frame, m_ready.front());
    av_frame_free(&m_ready.front());
    m_ready.pop_front();
    if (m_frame->format < 0)
        return JT_DEC_NO_PICTURE;
    if (dec->hw_frame == nullptr) {
        dec->y = m_frame->data[0];
        dec->u = m_frame->data[1];
        dec->v = m_frame->data[2];
        dec->width = m_frame->width;
        dec->height = m_frame->height;
    }
    dec->y_stride = m_frame->linesize[0];
    dec->uv_stride = m_frame->linesize[1];
    if (!m_firstPictureLogged) {
        char line[256];
        std::snprintf(line, sizeof line,
                      "===dravo ffmpeg decoder channel:%d, flag:%d, num:%d, type:%d, w:%d, h:%d, y:%d, uv:%d, w:%d, h:%d, "
                      "format:%d\n",
                      m_channel, int(m_hardware), s_ffmpeg_cur_hardware_decode_num, m_codecByte, dec->width,
                      dec->height, dec->y_stride, dec->uv_stride, m_frame->width, m_frame->height, m_frame->format);
        std::fputs(line, stdout);
        jtplay::PlayLog::Write("%s", line);
        m_firstPictureLogged = true;
    }
    return JT_DEC_OK;
}

bool CFFmpegDecoder::CopyLastPicture(__JT_PICTURE_S__* dst) const
{
    // An emptied AVFrame has a format of -1, so this also covers the time before the first
    // picture.
    if (m_frame == nullptr || m_frame->format < 0)
        return false;
    return m_converter.Convert(m_frame, dst);
}
