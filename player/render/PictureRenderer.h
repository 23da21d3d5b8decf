// What the render step needs of a renderer: take one picture and show it. The rendering layer's
// renderers derive from this; the render holder owns one per bound view.
#pragma once

#include "picture/jt_picture.h"

namespace jtplay {

class PictureRenderer {
public:
    virtual ~PictureRenderer() = default;
    // Shows the picture. 0 shown, -1 refused, -2 out of resources. The picture stays the
    // caller's; flag is the renderer's own out value (unused by the player).
    virtual int UpdateBase(__JT_PICTURE_S__* picture, bool& flag) = 0;
};

}  // namespace jtplay
