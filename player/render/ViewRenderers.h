// Installs the view renderers into the player's renderer factory: render type 4 gets the
// overlay renderer, every other type the picture renderer. The view pointer given to
// JTPlay's window binding is a jtplay::ViewHost.
#pragma once

namespace jtplay {

void InstallViewRenderers();

}  // namespace jtplay
