// libFuzzer target of the player's front: stream input (size checks, deciphering, control
// frames, continuity, overflow, the start-code copy) and the decoder front (decode holder,
// libavcodec, the I420 copy). Input: records of [u32 size given][frame bytes].
#include "jt_frame.h"
#include "le_bytes.h"
#include "decoder/FFmpegDecoder.h"
#include "picture/jt_picture.h"
#include "stream/NetStreamPlay.h"
#include "stream/StartCodeNormaliser.h"
#include "stream/VideoDecodeHolder.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    CFFmpegDecoder::LoadDll(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CNetStreamPlay input;
    _SetPlayWndParam_ param{};
    param.key_base64 = "MDEyMzQ1Njc4OWFiY2RlZkdISUpLTE1OT1BRUlNUVVZpdi10ZXh0NDhieXRlcy1rZXkhIQ==";
    input.SetPlayWndEx(nullptr, &param);
    jtplay::VideoDecodeHolder decoder;
    size_t at = 0;
    int frames = 0;
    while (size - at >= 4 && frames++ < 16) {
        const uint32_t given = wznet::load_le32(data + at) & 0xFFFF;
        at += 4;
        const size_t n = given < size - at ? given : size - at;
        // The frame in a buffer of exactly its bytes, so reads past it are found.
        std::vector<uint8_t> bytes(data + at, data + at + n);
        at += n;
        if (n < wznet::kJtFrameHeadSize) {
            if (!bytes.empty())
                (void)input.InputNetFrame(reinterpret_cast<__JT_FRAME_S__*>(bytes.data()), int(bytes.size()));
            continue;
        }
        auto* f = reinterpret_cast<__JT_FRAME_S__*>(bytes.data());
        (void)input.InputNetFrame(f, int(bytes.size()));
        // The decoder front takes frames the way the decode task does: a normalised copy.
        if (uint64_t(f->FrameSize) + 40 > bytes.size() || f->FrameSize > 0xFFFFFF)
            continue;
        const size_t need = jtplay::normalised_copy_size(f);
        std::vector<uint8_t> copy(need);
        __JT_FRAME_S__* g = jtplay::normalise_start_codes(f, copy.data(), copy.size(), true);
        if (g == nullptr)
            continue;
        // Keep the decoder's pictures small.
        g->video.width &= 0x1FF;
        g->video.height &= 0x1FF;
        __JT_DEC_FRAME_S__ dec{};
        if (decoder.Decode(g, g->FrameSize, &dec, false) == 0 && dec.width > 0 && dec.height > 0 &&
            dec.width <= 4096 && dec.height <= 4096) {
            __JT_PICTURE_S__* pic = jtplay::picture_alloc(dec.width, dec.height);
            if (pic != nullptr)
                (void)decoder.CopyPicture(dec, pic);
            jtplay::WZFreePicture(pic);
        }
    }
    return 0;
}
