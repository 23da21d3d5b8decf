// Zoom window and aspect mode turned into rectangles and the overlay view's vertex transform.
#pragma once

#include "render/RenderTypes.h"

#include <array>

namespace jtplay {

struct ZoomState {
    bool active = false;
    int32_t change_count = 0;
    RECT window{0, 0, 0, 0};  // picture pixels
};

class RenderGeometry {
public:
    // The part of the picture shown (pic, picture pixels) and where it goes in the view (blt).
    // With a zero picture dimension blt is left as the caller set it.
    static void PicRectAndBltRect(int32_t pic_width, int32_t pic_height, const ZoomState& zoom,
                                  int32_t aspect_mode, RECT& pic, RECT& blt, const RECT& view);

    // Column-major 4x4 matrix that maps the zoom window onto the whole viewport in clip
    // coordinates; the identity when zoom is off or the window or picture is empty.
    static std::array<float, 16> ZoomTransform(int32_t pic_width, int32_t pic_height,
                                               const ZoomState& zoom);
};

}  // namespace jtplay
