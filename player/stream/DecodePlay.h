// Decoding without a view: every input frame is decoded; callers take the pictures through the
// render callback, the picture callback or the capture callback.
#pragma once

#include "stream/NetStreamPlay.h"

class CDecodePlay : public CNetStreamPlay {
public:
    CDecodePlay()
    {
        m_nPlayKind = JT_PLAY_DECODE;
        m_bRealTime = false;
        m_inputLimit = 10000;
    }
    ~CDecodePlay() override { EndTasks(); }
};
