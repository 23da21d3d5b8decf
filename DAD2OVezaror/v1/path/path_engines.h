#pragma once
// Installs the real path engines (the punching and the relay managers) in path_factory, so that
// v1 sessions punch and relay. Called once at library start; tests install scripted paths instead.

namespace wz_p2p_v1 {

void install_path_engines();
// At library start: the real engines, unless makers of a test are installed; true if it installed.
bool install_default_path_engines();

}  // namespace wz_p2p_v1
