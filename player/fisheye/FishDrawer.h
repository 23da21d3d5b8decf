// What the correction model asks of its drawing side: build the GL objects, draw a layout or the
// plain picture, release. The GL implementation is FishGLDrawer; the model runs without one.
#pragma once

#include "fish_types.h"

#include <sys/time.h>

struct FishDrawArea {
    int32_t width = 0, height = 0, x = 0, y = 0;
};

class FishDrawer {
public:
    virtual ~FishDrawer() = default;
    virtual bool Build(const jtFISH_INTRIC_PARA_S& para) = 0;
    virtual void Render(const FishDrawArea& area, const timeval& now, jtFISHEYE_ATTR_S& attr,
                        const jtFISHEYE_INITANGLE_S& init, jtFISH_OUT_INFO_S* out) = 0;
    virtual void Flip(const FishDrawArea& area, const jtFISHEYE_ATTR_S& attr, jtFISH_OUT_INFO_S* out) = 0;
    // The caller's Y, U and V plane textures, sampled on units 0, 1 and 2.
    virtual void SetSourceTextures(unsigned y, unsigned u, unsigned v) = 0;
    // The framebuffer a capture reads (0: the default one).
    virtual void SetReadFramebuffer(unsigned fbo) = 0;
};
