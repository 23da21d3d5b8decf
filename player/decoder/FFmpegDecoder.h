// The libavcodec decoder of H.264, H.265 and MJPEG frames (send/receive API, software only).
#pragma once

#include "decoder/BaseDecoder.h"
#include "decoder/FFmpegDecoderBase.h"
#include "picture/PictureConverter.h"

#include <cstdint>
#include <deque>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

class CFFmpegDecoder : public CFFmpegDecoderBase, public CBaseDecoder {
public:
    CFFmpegDecoder(bool creator_flag, bool hardware_requested);
    ~CFFmpegDecoder() override;

    int32_t Init(const __JT_FRAME_S__* head) override;
    int32_t UnInit() override;
    int32_t DecodeFrame(__JT_FRAME_S__* frame, __JT_DEC_FRAME_S__* dec) override;
    int32_t DecodeFrameAU(__JT_FRAME_S__* frame, __JT_DEC_FRAME_S__* dec) override;
    void SetDecodeEnable(bool enable) override { m_enabled = enable; }

    // End of stream: takes the next picture the codec still holds (0), or -3 when none is left;
    // after the last one the codec is ready for a new stream.
    int32_t Drain(__JT_DEC_FRAME_S__* dec);
    // Copies the picture of the last 0 result into dst as I420 by the frame's real pixel format.
    [[nodiscard]] bool CopyLastPicture(__JT_PICTURE_S__* dst) const;
    // The libavcodec id chosen by the last Init (0 when none).
    int32_t CodecId() const { return m_codecId; }

    void ResetDecoder();

private:
    int32_t Decode(__JT_FRAME_S__* frame, __JT_DEC_FRAME_S__* dec);
    int32_t TakePicture(__JT_DEC_FRAME_S__* dec);
    void ReceiveAll();

    AVCodecContext* m_ctx = nullptr;
    AVFrame* m_frame = nullptr;   // the picture handed out last
    AVPacket* m_packet = nullptr;
    std::deque<AVFrame*> m_ready;  // pictures received from the codec, not yet handed out
    mutable jtplay::PictureConverter m_converter;
    int32_t m_codecId = 0;
    uint8_t m_codecByte = 0;
    bool m_hardwareRequested;
    bool m_draining = false;
};
