// Remote playback of a recording sent over the network: stream play, paced by pts, with room
// reports for flow control.
#pragma once

#include "stream/NetStreamPlay.h"

class CNetFilePlay : public CNetStreamPlay {
public:
    CNetFilePlay()
    {
        m_nPlayKind = JT_PLAY_NET_FILE;
        m_bRealTime = false;
        m_inputLimit = 10000;
        m_pictureLimit = 4;
    }
    ~CNetFilePlay() override { EndTasks(); }
};
