/*
 * Registers a factory that picks a renderer by view and render type; it must run before renderers
 * are created, or Create hands out the null one.
 */
#include "ViewRenderers.h"

#include "CAppleRender.h"
#include "CSafariRender.h"
#include "render/NullRenderer.h"
#include "render/RendererFactory.h"

namespace jtplay {

void InstallViewRenderers() {
    RendererFactoryRegistry::Install([](const RendererRequest& r) -> std::unique_ptr<PictureRenderer> {
        if (!r.view)
            return std::make_unique<NullRenderer>(nullptr);
        if (r.render_type == 4)
            return std::make_unique<CAppleRender>(r.view, false);
        // Only this renderer receives the fish-eye request; the overlay one is passed a fixed
        // false.
        return std::make_unique<CSafariRender>(r.view, r.fisheye);
    });
}

}  // namespace jtplay
