// The one place the render holder gets a renderer from. The drawing layer installs its factory
// at start-up; without one every view gets a NullRenderer.
#pragma once

#include "render/PictureRenderer.h"

#include <functional>
#include <memory>

namespace jtplay {

struct RendererRequest {
    void* view = nullptr;     // the platform view (never the "pictures without a view" mark)
    int render_type = 0;      // 4 selects the overlay renderer, anything else the picture view
    bool fisheye = false;     // a fish-eye capable view is wanted
    int render_variant = 1;   // 2 when hardware rendering was asked for
};

using RendererFactory = std::function<std::unique_ptr<PictureRenderer>(const RendererRequest&)>;

class RendererFactoryRegistry {
public:
    // Installs the factory (an empty function restores the null renderer).
    static void Install(RendererFactory factory);
    // A renderer for the request; never null unless the factory itself returns null.
    static std::unique_ptr<PictureRenderer> Create(const RendererRequest& request);
};

}  // namespace jtplay
