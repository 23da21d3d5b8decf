// The interface the decode holder calls: one compressed frame in, one decoded picture out.
#pragma once

#include "picture/jt_picture.h"

#include <cstdint>

// Decoder results.
enum : int32_t {
    JT_DEC_OK = 0,
    JT_DEC_FAILED = -1,      // library not started, codec not supported, disabled, decode error
    JT_DEC_RESOURCES = -2,   // the codec could not be allocated or opened
    JT_DEC_NO_PICTURE = -3,  // the codec took the data but has no picture yet
};

class CBaseDecoder {
public:
    CBaseDecoder(int32_t type, bool creator_flag) : m_type(type), m_creatorFlag(creator_flag) {}
    virtual ~CBaseDecoder() = default;
    CBaseDecoder(const CBaseDecoder&) = delete;
    CBaseDecoder& operator=(const CBaseDecoder&) = delete;

    // frame: head and payload (payload length in FrameSize, checked by the caller against the
    // bytes present).
    virtual int32_t DecodeFrame(__JT_FRAME_S__* frame, __JT_DEC_FRAME_S__* dec) = 0;
    virtual int32_t DecodeFrameAU(__JT_FRAME_S__* frame, __JT_DEC_FRAME_S__* dec) { return DecodeFrame(frame, dec); }
    virtual void SetDecodeEnable(bool) {}
    virtual int32_t Init(const __JT_FRAME_S__* head) = 0;
    virtual int32_t UnInit() = 0;

    int32_t Type() const { return m_type; }
    int32_t Width() const { return m_width; }
    int32_t Height() const { return m_height; }
    int32_t Channel() const { return m_channel; }

protected:
    int32_t m_type;
    bool m_creatorFlag;
    bool m_opened = false;
    bool m_hardware = false;
    bool m_enabled = true;
    bool m_firstPictureLogged = false;
    int32_t m_width = 0;
    int32_t m_height = 0;
    int32_t m_frameRate = 0;
    int32_t m_channel = -1;
};
