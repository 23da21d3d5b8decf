/*
 * Keeps one process-wide renderer factory behind a mutex and builds renderers through it, falling
 * back to one that draws nothing while none is installed.
 */
#include "render/RendererFactory.h"

#include "render/NullRenderer.h"

#include <mutex>

namespace jtplay {

namespace {
std::mutex& factory_mutex()
{
    static std::mutex m;
    return m;
}
RendererFactory& factory_slot()
{
    static RendererFactory f;
    return f;
}
}  // namespace

void RendererFactoryRegistry::Install(RendererFactory factory)
{
    std::lock_guard<std::mutex> lock(factory_mutex());
    factory_slot() = std::move(factory);
}

std::unique_ptr<PictureRenderer> RendererFactoryRegistry::Create(const RendererRequest& request)
{
    RendererFactory f;
    {
        // Copied under the lock but called outside it, so a factory may itself call Install or
        // Create without deadlock.
        std::lock_guard<std::mutex> lock(factory_mutex());
        f = factory_slot();
    }
    if (f)
        return f(request);
    return std::make_unique<NullRenderer>(request.view);
}

}  // namespace jtplay
